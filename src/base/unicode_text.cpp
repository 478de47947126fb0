/*
 * Checks UTF-8, makes full Unicode upper case and trims White_Space characters, all built on
 * try_decode_utf8_at through the small next_utf8 wrapper. The scanners skip runs of ASCII bytes
 * cheaply, eight at a time or byte by byte, and decode only where a byte has its high bit set.
 * Upper casing looks each decoded code point up in the sorted kUpperTable. The trim functions
 * return subviews of their input, so the result lives only as long as the input's bytes.
 */
#include "base/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/utf16.h"

namespace kestrune {
namespace {

// One decoding step as next_utf8 reports it; `code` is 0 whenever `valid` is false.
struct Step {
    std::size_t length;  // bytes consumed; for an invalid sequence its maximal subpart (at least 1)
    bool valid;
    char32_t code;
};

// The decoder moves `end` past the sequence, so `end - i` is its length; `i` must be below
// s.size().
Step next_utf8(std::string_view s, std::size_t i) noexcept {
    std::size_t end = i;
    const std::optional<char32_t> code = try_decode_utf8_at(s, end);
    return {end - i, code.has_value(), code.value_or(0)};
}

// Binary search, so kUpperTable must be sorted ascending by `from`; null means the code point has
// no mapping.
const unicode_detail::UpperEntry* find_upper(char32_t c) noexcept {
    using unicode_detail::kUpperTable;
    using unicode_detail::kUpperTableSize;
    const auto* end = kUpperTable + kUpperTableSize;
    const auto* it = std::lower_bound(
        kUpperTable, end, c, [](const unicode_detail::UpperEntry& e, char32_t v) { return e.from < v; });
    return (it != end && it->from == c) ? it : nullptr;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, the most of most texts, eight bytes at a time.
        uint64_t word;
        // memcpy avoids an unaligned read; the loop stops at the first word holding a byte with
        // its high bit set, and the byte loop below then finds that byte.
        while (i + sizeof word <= bytes.size() &&
               (std::memcpy(&word, bytes.data() + i, sizeof word), (word & 0x8080808080808080u) == 0))
            i += sizeof word;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        // The rest was all ASCII, so the whole input is valid.
        if (i == bytes.size()) break;
        const Step st = next_utf8(bytes, i);
        // The offset is where the bad sequence starts, not where its offending byte is.
        if (!st.valid) return i;
        i += st.length;
    }
    return bytes.size();
}

namespace {

// Whether every byte is ASCII, eight at a time; the last eight are read over
// bytes already seen rather than one by one (the short values of a fetched
// column are mostly such tails).
bool all_ascii(std::string_view bytes) noexcept {
    constexpr uint64_t kHighBits = 0x8080808080808080u;
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    uint64_t word = 0;
    // Below eight bytes, OR-ing every byte sets bit 0x80 exactly when some byte has it.
    if (n < sizeof word) {
        unsigned seen = 0;
        for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
        return (seen & 0x80u) == 0;
    }
    // The strict `<` leaves the last chunk to the overlapping read: for n = 20 the loop reads
    // bytes 0..7 and 8..15, then the final read takes 12..19; for n = 8 only the final read runs.
    for (std::size_t i = 0; i + sizeof word < n; i += sizeof word) {
        std::memcpy(&word, p + i, sizeof word);
        if ((word & kHighBits) != 0) return false;
    }
    std::memcpy(&word, p + n - sizeof word, sizeof word);
    return (word & kHighBits) == 0;
}

}  // namespace

// The ASCII check is cheaper and decides most inputs; full decoding runs only when it fails.
bool is_valid_utf8(std::string_view bytes) noexcept {
    return all_ascii(bytes) || first_invalid_utf8(bytes) == bytes.size();
}

std::string to_upper_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const Step st = next_utf8(utf8, i);
        // Invalid bytes are copied as they are, so invalid input gives invalid output.
        if (!st.valid) {
            out.append(utf8.substr(i, st.length));
        } else if (st.code < 0x80) {
            // ASCII goes through ascii_upper, so no locale is involved.
            out.push_back(ascii_upper(static_cast<char>(st.code)));
        } else if (const auto* e = find_upper(st.code)) {
            // A mapping holds up to three code points, and its zero places are skipped.
            for (char32_t u : e->to) {
                if (u != 0) append_utf8(out, u);
            }
        } else {
            // A code point with no mapping keeps its original bytes, with no re-encoding.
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
        // ASCII needs no decoding (and is what almost every fetched value ends with).
        const auto last = static_cast<unsigned char>(utf8[end - 1]);
        if (last < 0x80) {
            if (!is_white_space(last)) break;
            --end;
            continue;
        }
        // Back up over continuation bytes to the lead byte, at most three steps (sequences are at
        // most four bytes). For a three-byte character this stops at end - 3.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        const Step st = next_utf8(utf8, start);
        // The bytes must decode to exactly one character ending at `end`; a stray continuation
        // byte or an invalid tail stops trimming, and those bytes are kept.
        if (!st.valid || start + st.length != end || !is_white_space(st.code)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

std::string_view trim_start_white_space(std::string_view utf8) noexcept {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const auto first = static_cast<unsigned char>(utf8[begin]);
        if (first < 0x80) {
            if (!is_white_space(first)) break;
            ++begin;
            continue;
        }
        const Step st = next_utf8(utf8, begin);
        // An invalid sequence stops trimming like any non-space character.
        if (!st.valid || !is_white_space(st.code)) break;
        begin += st.length;
    }
    return utf8.substr(begin);
}

std::string_view trim_white_space(std::string_view utf8) noexcept {
    // Both ends are trimmed on the same view, and nothing is copied.
    return trim_end_white_space(trim_start_white_space(utf8));
}

}  // namespace kestrune
