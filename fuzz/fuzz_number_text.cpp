// parse_int64_text, parse_uint64_text, parse_double_text: no crash on any text;
// accepted exactly when the text follows the documented grammar and (for the
// integers) lies within range, never wrapped; an accepted value printed back
// parses to the same value; a double is the correctly rounded value of its text.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/number_text.h"
#include "check.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

// The integer grammar: an optional sign (when allowed), then digits only.
struct SignedDigits {
    bool ok = false;
    bool negative = false;
    std::string_view digits;
};
SignedDigits integer_grammar(std::string_view t, bool minus_allowed) {
    SignedDigits r;
    if (!t.empty() && (t.front() == '+' || (minus_allowed && t.front() == '-'))) {
        r.negative = t.front() == '-';
        t.remove_prefix(1);
    }
    r.ok = all_digits(t);
    r.digits = t;
    return r;
}

void check_int64(std::string_view text) {
    const auto v = kestrune::parse_int64_text(text);
    const SignedDigits g = integer_grammar(text, true);
    const bool in_range =
        g.ok && compare_decimal(g.digits, g.negative ? "9223372036854775808" : "9223372036854775807") <= 0;
    CHECK(v.has_value() == in_range, "int64 " + shown(text) + (v ? " accepted" : " refused"));
    if (!v) return;
    // The value is the text's: printed again it gives the same digits.
    const std::string printed = std::to_string(*v);
    std::string_view digits = printed;
    if (*v < 0) digits.remove_prefix(1);
    CHECK(compare_decimal(digits, g.digits) == 0 && ((*v < 0) == (g.negative && *v != 0)),
          "int64 " + shown(text) + " read as " + printed);
    const auto again = kestrune::parse_int64_text(printed);
    CHECK(again && *again == *v, "int64 " + printed + " does not read back");
}

void check_uint64(std::string_view text) {
    const auto v = kestrune::parse_uint64_text(text);
    const SignedDigits g = integer_grammar(text, false);
    const bool in_range = g.ok && compare_decimal(g.digits, "18446744073709551615") <= 0;
    CHECK(v.has_value() == in_range, "uint64 " + shown(text) + (v ? " accepted" : " refused"));
    if (!v) return;
    const std::string printed = std::to_string(*v);
    CHECK(compare_decimal(printed, g.digits) == 0, "uint64 " + shown(text) + " read as " + printed);
    const auto again = kestrune::parse_uint64_text(printed);
    CHECK(again && *again == *v, "uint64 " + printed + " does not read back");
}

// The double grammar: sign, then inf/infinity/nan in any case, or digits with
// an optional point (a digit on at least one side) and an optional exponent.
bool double_grammar(std::string_view t) {
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    for (std::string_view word : {"inf", "infinity", "nan"})
        if (ascii_iequal(t, word)) return true;
    std::size_t i = 0, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!all_digits(t.substr(i))) return false;
        return true;
    }
    return i == t.size();
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

void check_double(std::string_view text) {
    const auto v = kestrune::parse_double_text(text);
    const bool grammar = double_grammar(text);
    CHECK(v.has_value() == grammar, "double " + shown(text) + (v ? " accepted" : " refused"));
    if (!v) return;
    // The C library's strtod rounds correctly; on grammatical text it is the reference.
    const std::string copy(text);
    const double expected = std::strtod(copy.c_str(), nullptr);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.17g", *v);
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%.17g", expected);
    CHECK(same_double(*v, expected),
          "double " + shown(text) + " read as " + printed + ", strtod gives " + wanted);
    const auto again = kestrune::parse_double_text(printed);
    CHECK(again && same_double(*again, *v), std::string("double ") + printed + " does not read back");
}

}  // namespace

FUZZ_ENTRY {
    const std::string_view text = INPUT;
    check_int64(text);
    check_uint64(text);
    check_double(text);
    return 0;
}
