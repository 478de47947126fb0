// Unicode helpers on UTF-8 text: validation, full upper case and white-space trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Byte offset of the first invalid UTF-8 sequence, or bytes.size() when all of it is valid.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

// Full Unicode upper case ("ß" -> "SS", "ﬆ" -> "ST"), independent of the C locale.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_upper_full(std::string_view utf8);

// The characters with the White_Space property.
bool is_white_space(char32_t c) noexcept;

std::string_view trim_white_space(std::string_view utf8) noexcept;
std::string_view trim_start_white_space(std::string_view utf8) noexcept;
std::string_view trim_end_white_space(std::string_view utf8) noexcept;

namespace unicode_detail {
struct UpperEntry {
    char32_t from;
    char32_t to[3];  // unused places are 0
};
extern const UpperEntry kUpperTable[];
extern const std::size_t kUpperTableSize;
}  // namespace unicode_detail

}  // namespace kestrune
