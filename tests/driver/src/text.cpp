/*
 * Converts text between ODBC's wide arguments and buffers and UTF-8 strings, and gives the small
 * ASCII-only string helpers the driver uses.
 */
#include "text.h"

#include <cstring>

namespace kdrv {

std::string wide_arg(const SQLWCHAR* s, SQLINTEGER len) {
    // A null pointer and any length other than SQL_NTS or a positive count give an empty string.
    // Each SQLWCHAR is read as one UTF-16 unit.
    if (s == nullptr) return {};
    size_t n = 0;
    if (len == SQL_NTS) {
        while (s[n] != 0) ++n;
    } else if (len > 0) {
        n = static_cast<size_t>(len);
    }
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    // Only a to z change, so the bytes of multi-byte UTF-8 characters pass through untouched.
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// Differing lengths return false before any copy is made.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    // Among control characters only newline, carriage return and tab are escaped; others are
    // copied as they are.
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

bool put_wide(const std::string& text, SQLWCHAR* buf, SQLLEN buf_bytes, SQLLEN* out_chars) {
    std::u16string w = utf8_to_utf16(text);
    if (out_chars) *out_chars = static_cast<SQLLEN>(w.size());
    // The capacity is in UTF-16 units, so an odd last byte is never used. With no buffer or no
    // room, nothing is written and the result reports a cut whenever the text is non-empty.
    SQLLEN cap = buf_bytes / 2;
    if (buf == nullptr || cap <= 0) return !w.empty();
    // One unit is kept for the terminator: "hello" into 8 bytes gives cap 4, writes "hel" and a
    // NUL, reports 5 and returns true.
    size_t n = std::min<size_t>(w.size(), static_cast<size_t>(cap - 1));
    std::memcpy(buf, w.data(), n * 2);
    buf[n] = 0;
    return n < w.size();
}

bool put_wide_chars(const std::string& text, SQLWCHAR* buf, SQLLEN buf_chars, SQLSMALLINT* out_chars) {
    SQLLEN n = 0;
    bool cut = put_wide(text, buf, buf_chars * 2, &n);
    // The full length is capped at 32767 so it fits the SQLSMALLINT output.
    if (out_chars) *out_chars = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
    return cut;
}

}  // namespace kdrv
