// mask_passwords: the text outside the password values is unchanged and each
// value is replaced whole by a mask, so no fragment of 4 or more characters of
// a password value survives; masking twice gives the same text as once.
// The values are found by an independent reader of the documented rule: after
// "PWD" or "PASSWORD" (any letter case) and optional blanks, an "="; a value
// that starts with "{" (after blanks) runs to its "}" that is not doubled (or
// to the end of the text), any other value to the next ";" (or the end).
#include <string>
#include <vector>

#include "check.h"
#include "errors/engine_error.h"
#include "oracles.h"

using namespace kestrune_fuzz;

namespace {

struct Span {
    std::size_t begin, end;  // the value: [begin, end)
    bool braced_with_text_after;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// Where the value of a password keyword starting at `i` begins, or 0.
std::size_t value_start(std::string_view s, std::size_t i) {
    for (std::string_view word : {"password", "pwd"}) {
        if (s.size() - i < word.size() || !ascii_iequal(s.substr(i, word.size()), word)) continue;
        std::size_t k = i + word.size();
        while (k < s.size() && blank(s[k])) ++k;
        if (k < s.size() && s[k] == '=') return k + 1;
    }
    return 0;
}

std::vector<Span> password_values(std::string_view s) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t v = value_start(s, i);
        if (v == 0) {
            ++i;
            continue;
        }
        std::size_t k = v;
        while (k < s.size() && blank(s[k])) ++k;
        Span span{v, s.size(), false};
        if (k < s.size() && s[k] == '{') {
            for (std::size_t j = k + 1; j < s.size(); ++j) {
                if (s[j] != '}') continue;
                if (j + 1 < s.size() && s[j + 1] == '}') {
                    ++j;
                    continue;
                }
                span.end = j + 1;
                span.braced_with_text_after = span.end < s.size() && s[span.end] != ';';
                break;
            }
        } else {
            const std::size_t semi = s.find(';', v);
            if (semi != std::string_view::npos) span.end = semi;
        }
        spans.push_back(span);
        i = span.end;
    }
    return spans;
}

}  // namespace

FUZZ_ENTRY {
    const std::string_view text = INPUT;
    const std::string masked = kestrune::mask_passwords(text);

    std::string expected;
    std::size_t copied = 0;
    const std::vector<Span> spans = password_values(text);
    for (const Span& span : spans) {
        expected.append(text.substr(copied, span.begin - copied));
        expected += span.braced_with_text_after ? "{***}" : "***";
        copied = span.end;
    }
    expected.append(text.substr(copied));
    CHECK(masked == expected,
          "mask_passwords " + shown(text) + " gave " + shown(masked) + ", expected " + shown(expected));

    // No piece of 4 characters of a value is left, unless that piece is in the
    // text around the values too (the check above already pins the whole text).
    std::string around;
    copied = 0;
    for (const Span& span : spans) {
        around.append(text.substr(copied, span.begin - copied)).push_back('\n');
        copied = span.end;
    }
    around.append(text.substr(copied));
    for (const Span& span : spans) {
        const std::string_view value = text.substr(span.begin, span.end - span.begin);
        for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
            const std::string_view piece = value.substr(i, 4);
            if (piece.find_first_of("*{}\n") != std::string_view::npos) continue;
            CHECK(masked.find(piece) == std::string::npos || around.find(piece) != std::string::npos,
                  "mask_passwords " + shown(text) + " left " + shown(piece) + " of a password");
        }
    }

    const std::string twice = kestrune::mask_passwords(masked);
    CHECK(twice == masked,
          "masking " + shown(text) + " again changed " + shown(masked) + " into " + shown(twice));
    return 0;
}
