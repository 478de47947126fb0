// Independent readers the harnesses judge the project's functions by. Each is
// written straight from the rule it reads (the Unicode standard's table of
// well-formed UTF-8, ODBC's connection-string grammar, SQL's delimited
// identifiers and comments, the catalog's search patterns), kept small so that
// it is plainly right, and shares no code with the functions under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_fuzz {

// --- UTF-8 -----------------------------------------------------------------

// The Unicode standard's table 3-7: the well-formed byte sequences.
struct Utf8Row {
    unsigned char lo[4], hi[4];
    int length;
};
inline constexpr Utf8Row kUtf8Rows[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

// Length of the well-formed sequence at `i`, or 0 when there is none.
inline int utf8_sequence_at(std::string_view s, std::size_t i) {
    for (const Utf8Row& row : kUtf8Rows) {
        if (s.size() - i < static_cast<std::size_t>(row.length)) continue;
        bool fits = true;
        for (int k = 0; k < row.length && fits; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            fits = b >= row.lo[k] && b <= row.hi[k];
        }
        if (fits) return row.length;
    }
    return 0;
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence_at(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The code point of a well-formed sequence of `n` bytes at `i`.
inline char32_t code_point_at(std::string_view s, std::size_t i, int n) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// The characters with Unicode's White_Space property (PropList.txt).
inline bool white_space(char32_t c) {
    static constexpr char32_t kList[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t w : kList)
        if (c == w) return true;
    return false;
}

// The white-space character that starts at `i` (its byte length), or 0.
inline int white_space_at(std::string_view s, std::size_t i) {
    const int n = utf8_sequence_at(s, i);
    return n != 0 && white_space(code_point_at(s, i, n)) ? n : 0;
}

// Whether a white-space character ends at `end`.
inline bool white_space_ends_at(std::string_view s, std::size_t end) {
    for (int n = 1; n <= 4; ++n) {
        if (end < static_cast<std::size_t>(n)) break;
        if (white_space_at(s, end - n) == n) return true;
    }
    return false;
}

inline std::string_view trim_ws(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        const int n = white_space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        bool cut = false;
        for (int n = 1; n <= 4 && !cut; ++n) {
            if (e - b >= static_cast<std::size_t>(n) && white_space_at(s, e - n) == n) {
                e -= n;
                cut = true;
            }
        }
        if (!cut) break;
    }
    return s.substr(b, e - b);
}

// --- ODBC connection strings -------------------------------------------------

// One attribute "key=value" of a connection string, as ODBC reads it.
struct OdbcAttribute {
    std::string key;    // as written, white space around it dropped
    std::string value;  // a braced value's content ("}}" read as "}"), else the text trimmed
    bool braced = false;
};

// ODBC's grammar: attributes separated by ";"; a value that starts with "{"
// (after blanks) runs to the "}" that is not doubled, and only blanks may follow
// it before the ";"; any other value runs to the next ";". Nothing when the text
// does not follow the grammar (an attribute without "=", an unclosed brace,
// text after a closing brace).
inline std::optional<std::vector<OdbcAttribute>> read_connection_string(std::string_view s) {
    std::vector<OdbcAttribute> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t eq = s.find('=', i);
        const std::size_t semi = s.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            // Only an empty attribute may stand without "=".
            const std::size_t end = semi == std::string_view::npos ? s.size() : semi;
            if (!trim_ws(s.substr(i, end - i)).empty()) return std::nullopt;
            i = end + 1;
            continue;
        }
        OdbcAttribute a;
        a.key = std::string(trim_ws(s.substr(i, eq - i)));
        std::size_t v = eq + 1;
        while (v < s.size()) {
            const int n = white_space_at(s, v);
            if (n == 0) break;
            v += n;
        }
        if (v < s.size() && s[v] == '{') {
            a.braced = true;
            std::size_t k = v + 1;
            for (;; ++k) {
                if (k >= s.size()) return std::nullopt;  // never closed
                if (s[k] != '}') {
                    a.value.push_back(s[k]);
                } else if (k + 1 < s.size() && s[k + 1] == '}') {
                    a.value.push_back('}');
                    ++k;
                } else {
                    break;
                }
            }
            ++k;  // behind the closing brace
            const std::size_t end = s.find(';', k);
            const std::size_t stop = end == std::string_view::npos ? s.size() : end;
            if (!trim_ws(s.substr(k, stop - k)).empty()) return std::nullopt;
            i = stop + 1;
        } else {
            const std::size_t end = s.find(';', eq + 1);
            const std::size_t stop = end == std::string_view::npos ? s.size() : end;
            a.value = std::string(trim_ws(s.substr(eq + 1, stop - eq - 1)));
            i = stop + 1;
        }
        out.push_back(std::move(a));
    }
    return out;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// --- SQL ---------------------------------------------------------------------

// Reads an SQL delimited identifier starting at `i` (which must be a double
// quote): up to the quote that is not doubled, "" read as ". Returns the
// position behind the closing quote and the name, or nothing when it never closes.
struct Delimited {
    std::size_t end;
    std::string name;
};
inline std::optional<Delimited> read_delimited_identifier(std::string_view s, std::size_t i) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    Delimited d{0, {}};
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (s[k] != '"') {
            d.name.push_back(s[k]);
        } else if (k + 1 < s.size() && s[k + 1] == '"') {
            d.name.push_back('"');
            ++k;
        } else {
            d.end = k + 1;
            return d;
        }
    }
    return std::nullopt;
}

// The "?" markers of SQL text outside string literals ('...'), delimited
// identifiers ("..."), line comments (-- to the line end) and block comments
// (/* to */). Also says whether the text ends outside all of those.
struct MarkerCount {
    uint64_t markers = 0;
    bool ends_plain = true;
};
inline MarkerCount count_sql_markers(std::string_view s) {
    enum { Plain, Literal, Identifier, Line, Block } state = Plain;
    MarkerCount r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        switch (state) {
            case Plain:
                if (c == '?') ++r.markers;
                if (c == '\'') state = Literal;
                if (c == '"') state = Identifier;
                if (c == '-' && next == '-') state = Line, ++i;
                if (c == '/' && next == '*') state = Block, ++i;
                break;
            case Literal:  // a doubled quote closes and reopens: the same count
                if (c == '\'') state = Plain;
                break;
            case Identifier:
                if (c == '"') state = Plain;
                break;
            case Line:
                if (c == '\n') state = Plain;
                break;
            case Block:
                if (c == '*' && next == '/') state = Plain, ++i;
                break;
        }
    }
    r.ends_plain = state == Plain;
    return r;
}

// --- catalog search patterns ---------------------------------------------------

// One element of a search pattern: a literal byte, "_" (any one character) or
// "%" (any run of characters).
struct PatternElement {
    enum Kind { Literal, One, Any } kind;
    char byte;
};

// The ODBC catalog pattern rules: "_" and "%" are wildcards; the escape
// (one character) makes the character after it literal. Nothing when the
// pattern ends in an escape with nothing after it.
inline std::optional<std::vector<PatternElement>> read_pattern(std::string_view pattern,
                                                               std::string_view escape) {
    std::vector<PatternElement> out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (!escape.empty() && pattern.substr(i, escape.size()) == escape) {
            i += escape.size();
            if (i >= pattern.size()) return std::nullopt;
            // The escaped character, whole (it may take several bytes).
            const int n = utf8_sequence_at(pattern, i);
            const std::size_t len = n == 0 ? 1 : static_cast<std::size_t>(n);
            for (std::size_t k = 0; k < len; ++k) out.push_back({PatternElement::Literal, pattern[i + k]});
            i += len;
            continue;
        }
        const char c = pattern[i++];
        out.push_back({c == '_'   ? PatternElement::One
                       : c == '%' ? PatternElement::Any
                                  : PatternElement::Literal,
                       c});
    }
    return out;
}

// Whether the pattern matches the whole text (wildcards counted in bytes).
inline bool pattern_matches(const std::vector<PatternElement>& p, std::string_view text) {
    // match[j]: the elements read so far match the first j bytes of text.
    std::vector<char> match(text.size() + 1, 0);
    match[0] = 1;
    for (const PatternElement& e : p) {
        std::vector<char> next(text.size() + 1, 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (e.kind == PatternElement::Any) {
                next[j] = match[j] || (j > 0 && next[j - 1]);
            } else if (j > 0 && match[j - 1]) {
                next[j] = e.kind == PatternElement::One || text[j - 1] == e.byte;
            }
        }
        match.swap(next);
    }
    return match[text.size()];
}

// --- decimal numbers -----------------------------------------------------------

// Compares two texts of decimal digits by their values (leading zeros allowed).
inline int compare_decimal(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

inline bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace kestrune_fuzz
