#include "base/connection_keywords.h"

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace kestrune {
namespace {

// One "KEY=value" of a connection string, as views into it: nothing is copied,
// so the values of other keywords (a password) are never held anywhere else.
struct Pair {
    std::string_view key;
    std::string_view value;  // a braced value with its braces, else trimmed
};

bool braced(std::string_view value) noexcept { return !value.empty() && value.front() == '{'; }

// The pair that starts at `pos`, which is moved past its ";". A braced value
// ends at the first "}" that is not doubled; what follows it up to the ";" is
// dropped. A piece without "=" gives an empty key.
Pair next_pair(std::string_view text, std::size_t& pos) noexcept {
    const std::size_t eq = text.find_first_of("=;", pos);
    if (eq == std::string_view::npos || text[eq] == ';') {
        pos = eq == std::string_view::npos ? text.size() : eq + 1;
        return {};
    }
    Pair pair{trim_white_space(text.substr(pos, eq - pos)), {}};
    std::size_t at = eq + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    if (at < text.size() && text[at] == '{') {
        for (end = at + 1; end < text.size(); ++end) {
            if (text[end] != '}') continue;
            if (end + 1 < text.size() && text[end + 1] == '}') {
                ++end;
                continue;
            }
            ++end;  // the closing brace belongs to the value
            break;
        }
        pair.value = text.substr(at, end - at);
    }
    const std::size_t semi = text.find(';', end);
    if (!braced(pair.value)) {
        pair.value =
            trim_white_space(text.substr(at, (semi == std::string_view::npos ? text.size() : semi) - at));
    }
    pos = semi == std::string_view::npos ? text.size() : semi + 1;
    return pair;
}

// A value's text: a braced one without its braces and with "}}" read as "}".
std::string value_text(std::string_view value) {
    if (!braced(value)) return std::string(value);
    std::string text;
    const std::size_t end = value.size() > 1 && value.back() == '}' ? value.size() - 1 : value.size();
    for (std::size_t i = 1; i < end; ++i) {
        text.push_back(value[i]);
        if (value[i] == '}') ++i;
    }
    return text;
}

}  // namespace

std::optional<std::string> keyword_value(std::string_view connection_string,
                                         std::initializer_list<std::string_view> keywords) {
    for (std::string_view keyword : keywords) {
        for (std::size_t pos = 0; pos < connection_string.size();) {
            const Pair pair = next_pair(connection_string, pos);
            if (!ascii_iequal(pair.key, keyword)) continue;
            std::string text = value_text(pair.value);
            if (!trim_white_space(text).empty()) return text;
        }
    }
    return std::nullopt;
}

}  // namespace kestrune
