/*
 * Decodes UTF-8 strictly and builds on that: validating byte strings, full Unicode upper-casing
 * and trimming white space. next_utf8 is the single decoder every public function steps with, so
 * malformed bytes are never altered. Upper-casing copies them through, and trimming stops at them.
 */
#include "config/unicode_text.h"

#include <algorithm>

namespace kestrune {
namespace {

// One decoding step starting at a byte offset; `code` means something only when `valid` is true.
struct Step {
    std::size_t length;  // bytes consumed; for an invalid sequence its maximal subpart (at least 1)
    bool valid;
    char32_t code;
};

// Well-formed UTF-8 byte sequences as Unicode defines them (no overlong forms,
// no surrogates, nothing above U+10FFFF).
Step next_utf8(std::string_view s, std::size_t i) noexcept {
    // The caller guarantees i < s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true, b0};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t code;
    // C0, C1 and F5 and above are refused here, as are stray continuation bytes, each with length
    // 1; C0 and C1 could only start overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        // Narrowed second-byte ranges: after E0 at least A0 (no overlong forms), after ED at most
        // 9F (no surrogates), after F0 at least 90, after F4 at most 8F (nothing above U+10FFFF).
        // The loop resets later bytes to 80..BF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false, 0};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // Running out of input or a bad byte returns k, so the lead and the good continuations are
        // consumed and the offending byte starts the next step: E2 82 41 gives length 2, then 'A'.
        if (i + k >= s.size()) return {k, false, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {k, false, 0};
        lo = 0x80;
        hi = 0xBF;
        // For E2 82 AC the code goes 0x02, 0x82, 0x20AC, and k leaves the loop as 3, the length.
        code = (code << 6) | (b & 0x3F);
    }
    return {k, true, code};
}

// Expects a valid scalar value, as next_utf8 and the table give it.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

const unicode_detail::UpperEntry* find_upper(char32_t c) noexcept {
    using unicode_detail::kUpperTable;
    using unicode_detail::kUpperTableSize;
    const auto* end = kUpperTable + kUpperTableSize;
    // lower_bound needs kUpperTable sorted by `from`.
    const auto* it = std::lower_bound(kUpperTable, end, c,
                                      [](const unicode_detail::UpperEntry& e, char32_t v) { return e.from < v; });
    return (it != end && it->from == c) ? it : nullptr;
}

}  // namespace

// Returns the offset of the first malformed sequence, or bytes.size() when there is none, so empty
// input counts as valid.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step st = next_utf8(bytes, i);
        if (!st.valid) return i;
        i += st.length;
    }
    return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) noexcept { return first_invalid_utf8(bytes) == bytes.size(); }

// The output may be longer than the input because one code point can map to several; reserve
// covers only the same-length case.
std::string to_upper_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const Step st = next_utf8(utf8, i);
        if (!st.valid) {
            out.append(utf8.substr(i, st.length));
        } else if (st.code < 0x80) {
            const char c = static_cast<char>(st.code);
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        } else if (const auto* e = find_upper(st.code)) {
            // Unused slots of `to` hold 0 and are skipped.
            for (char32_t u : e->to) {
                if (u != 0) put_utf8(out, u);
            }
        } else {
            // Code points with no mapping keep their original bytes.
            out.append(utf8.substr(i, st.length));
        }
        i += st.length;
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_end_white_space(std::string_view utf8) noexcept {
    // Walk backwards over whole characters: find each character's lead byte first.
    std::size_t end = utf8.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const Step st = next_utf8(utf8, start);
        if (!st.valid || start + st.length != end || !is_white_space(st.code)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim_start_white_space(std::string_view utf8) noexcept {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const Step st = next_utf8(utf8, begin);
        if (!st.valid || !is_white_space(st.code)) break;
        begin += st.length;
    }
    return utf8.substr(begin);
}

std::string_view trim_white_space(std::string_view utf8) noexcept {
    return trim_end_white_space(trim_start_white_space(utf8));
}

}  // namespace kestrune
