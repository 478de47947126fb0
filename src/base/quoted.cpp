/*
 * Writes a text between double quotes for messages. It decodes the text one code point at a time
 * and escapes the six characters that have short forms. It writes the code points listed in the
 * two tables as hex escapes and re-encodes every other code point as UTF-8.
 */
#include "base/quoted.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "base/utf16.h"

namespace kestrune {

namespace {

struct CodeRange {
    uint32_t lo;
    uint32_t hi;
};

#include "base/unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) noexcept {
    const auto it = std::upper_bound(std::begin(table), std::end(table), static_cast<uint32_t>(cp),
                                     [](uint32_t v, const CodeRange& r) { return v < r.lo; });
    // upper_bound finds the first range that starts above cp, so only the range before it can hold
    // cp; this needs the tables sorted by lo and without overlaps.
    return it != std::begin(table) && cp <= std::prev(it)->hi;
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = decode_utf8_at(utf8, pos);
        switch (cp) {
            case U'"':
                out += "\\\"";
                // `continue` resumes the while loop, so these characters skip the table lookup
                // below.
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (in_table(kNonPrintable, cp) || in_table(kGraphemeExtend, cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    out.push_back('"');
}

std::string quoted(std::string_view utf8) {
    std::string out;
    // The two extra bytes are for the quotes; escapes can still grow the string beyond this.
    out.reserve(utf8.size() + 2);
    append_quoted(out, utf8);
    return out;
}

}  // namespace kestrune
