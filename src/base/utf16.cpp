#include "base/utf16.h"

namespace kestrune {

namespace {

inline bool in_range(unsigned char b, unsigned char lo, unsigned char hi) noexcept {
    return b >= lo && b <= hi;
}

}  // namespace

std::optional<char32_t> try_decode_utf8_at(std::string_view s, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (in_range(b0, 0xC2, 0xDF)) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (in_range(b0, 0xF0, 0xF4)) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // no overlong forms
        else if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++pos;
        return std::nullopt;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        const bool ok = i < s.size() && (k == 0 ? in_range(byte(i), lo, hi) : in_range(byte(i), 0x80, 0xBF));
        if (!ok) {
            // The bytes accepted so far form the maximal subpart; the offending
            // byte starts the next sequence.
            pos = i;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    // Most bound text is ASCII: widen the leading ASCII run in one tight loop
    // (this runs for every text parameter) and decode only from the first other byte on.
    std::size_t pos = 0;
    while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) < 0x80) {
        out.push_back(static_cast<char16_t>(utf8[pos++]));
    }
    while (pos < utf8.size()) {
        const char32_t cp = decode_utf8_at(utf8, pos);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::size_t utf16_length(std::string_view utf8) noexcept {
    std::size_t pos = 0;
    while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) < 0x80) ++pos;
    std::size_t units = pos;
    while (pos < utf8.size()) units += decode_utf8_at(utf8, pos) < 0x10000 ? 1 : 2;
    return units;
}

void append_utf16_as_utf8(std::string& out, std::u16string_view utf16) {
    // Most fetched text is ASCII: narrow the leading ASCII run in one tight loop
    // (this runs for every fetched cell) and decode only from the first other unit on.
    std::size_t ascii = 0;
    while (ascii < utf16.size() && utf16[ascii] < 0x80) ++ascii;
    const std::size_t start = out.size();
    out.resize(start + ascii);
    for (std::size_t i = 0; i < ascii; ++i) out[start + i] = static_cast<char>(utf16[i]);
    if (ascii == utf16.size()) return;
    out.reserve(out.size() + (utf16.size() - ascii) * 3 / 2);
    for (std::size_t i = ascii; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else {
            append_utf8(out, u);  // a lone surrogate is written as U+FFFD
        }
    }
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    append_utf16_as_utf8(out, utf16);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy runs of ASCII directly; decode only where multi-byte text starts.
        std::size_t run = pos;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(pos, run - pos));
        pos = run;
        if (pos < bytes.size()) append_utf8(out, decode_utf8_at(bytes, pos));
    }
    return out;
}

}  // namespace kestrune
