// What SQL text scanners share: where a comment, or a literal or quoted name,
// that begins at a given place ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune {

struct SkippedSql {
    std::size_t end = 0;        // just past it (or the end of the text)
    bool closed = true;         // its end was found before the end of the text
    bool line_comment = false;  // "--", which the end of the text closes as well as a newline
};

// Nothing when no comment ("--", "/*") or quoted text ('...', "...") begins
// at `at`. A doubled quote inside a quoted text scans as two quoted texts in
// a row, which ends at the same place.
std::optional<SkippedSql> skip_comment_or_quoted(std::string_view sql, std::size_t at) noexcept;

}  // namespace kestrune
