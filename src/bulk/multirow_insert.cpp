#include "bulk/multirow_insert.h"

#include <optional>

#include "base/ascii.h"
#include "base/sql_text.h"
#include "base/unicode_text.h"
#include "base/utf16.h"

namespace kestrune {

namespace {

constexpr std::string_view kKeyword = "VALUES";

// The character at `pos` matches `letter` when its upper-case form is exactly
// that letter ("s" and the long s both match "S").
bool matches_letter(std::string_view sql, std::size_t pos, std::size_t end, char letter) {
    const unsigned char c = static_cast<unsigned char>(sql[pos]);
    if (c < 0x80) return (c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c) == static_cast<unsigned char>(letter);
    return to_upper_full(sql.substr(pos, end - pos)) == std::string_view(&letter, 1);
}

// Byte offset just behind the last occurrence of the keyword, if any.
std::optional<std::size_t> end_of_last_keyword(std::string_view sql) {
    // Start offsets of every character, so the match can step back and forth.
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < sql.size();) {
        starts.push_back(pos);
        decode_utf8_at(sql, pos);
    }
    starts.push_back(sql.size());
    const std::size_t chars = starts.size() - 1;
    if (chars < kKeyword.size()) return std::nullopt;
    for (std::size_t first = chars - kKeyword.size() + 1; first-- > 0;) {
        bool all = true;
        for (std::size_t k = 0; k < kKeyword.size() && all; ++k) {
            all = matches_letter(sql, starts[first + k], starts[first + k + 1], kKeyword[k]);
        }
        if (all) return starts[first + kKeyword.size()];
    }
    return std::nullopt;
}

struct GroupScan {
    uint64_t markers = 0;
    bool closed = true;       // false when the text ends inside a literal, a quoted name or a comment
    uint64_t tuples = 0;      // parenthesised lists at the top level
    bool only_tuples = true;  // nothing but those, commas and blanks at the top level
};

GroupScan scan_group(std::string_view group) {
    GroupScan scan;
    std::size_t i = 0;
    uint64_t depth = 0;
    while (i < group.size()) {
        if (std::optional<SkippedSql> skipped = skip_comment_or_quoted(group, i)) {
            if (!skipped->closed) scan.closed = false;
            const bool literal = !skipped->line_comment && group[i] != '/';
            if (literal && depth == 0) scan.only_tuples = false;
            i = skipped->end;
            continue;
        }
        const char c = group[i++];
        if (c == '(') {
            if (depth++ == 0) ++scan.tuples;
            continue;
        }
        if (c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth == 0 && c != ',' && c != ' ' && c != '\t' && c != '\n' && c != '\r')
            scan.only_tuples = false;
        if (c == '?') ++scan.markers;
    }
    return scan;
}

// True when the statement begins with the keyword INSERT (any letter case).
bool begins_with_insert(std::string_view prefix) {
    const std::size_t start = prefix.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || prefix.size() - start <= 6) return false;
    const std::string_view word = prefix.substr(start, 6);
    const char next = prefix[start + 6];
    return ascii_iequal(word, "INSERT") && !is_ascii_alpha(next) && !is_ascii_digit(next) && next != '_';
}

class MultirowInsertBuilder final : public StatementBuilder {
public:
    MultirowInsertBuilder(std::string prefix, std::string group)
        : prefix_(std::move(prefix)), group_(std::move(group)) {
        const GroupScan scan = scan_group(group_);
        if (begins_with_insert(prefix_) && scan.only_tuples) table_rows_per_row_ = scan.tuples;
    }
    std::string text(uint64_t n) const override { return render_multirow_insert(prefix_, group_, n); }
    // An INSERT of n copies of the group writes n times its lists of values.
    int64_t rows_written(uint64_t n) const override {
        if (table_rows_per_row_ == 0) return -1;
        return static_cast<int64_t>(n * table_rows_per_row_);
    }

private:
    std::string prefix_;
    std::string group_;
    uint64_t table_rows_per_row_ = 0;  // 0: the text is not one we can count
};

}  // namespace

Result<InsertParts> split_insert_values(std::string_view sql) {
    const std::optional<std::size_t> end = end_of_last_keyword(sql);
    if (!end) return EngineError::parameter("executebatch espera un INSERT ... VALUES (?,...)");
    const std::string_view group = trim_white_space(sql.substr(*end));
    if (group.empty() || group.front() != '(' || group.back() != ')') {
        return EngineError::parameter("executebatch espera exactamente un grupo (?, ...) despues de VALUES");
    }
    // A group that ends inside a literal, a quoted name or a comment would run
    // into the next copy of itself: the statement for n rows would not hold n
    // groups of markers.
    if (!scan_group(group).closed) {
        return EngineError::parameter(
            "executebatch: el grupo despues de VALUES deja abierta una comilla o un comentario");
    }
    InsertParts parts;
    parts.prefix.reserve(*end + 1);
    parts.prefix.append(sql.substr(0, *end));
    parts.prefix.push_back(' ');
    parts.group.assign(group);
    return parts;
}

std::string render_multirow_insert(std::string_view prefix, std::string_view group, uint64_t n) {
    std::string text;
    text.reserve(prefix.size() + n * (group.size() + 1));
    text.append(prefix);
    for (uint64_t i = 0; i < n; ++i) {
        if (i > 0) text.push_back(',');
        text.append(group);
    }
    return text;
}

SharedBuilder build_multirow_insert_statement(std::string prefix, std::string group) {
    return std::make_shared<const MultirowInsertBuilder>(std::move(prefix), std::move(group));
}

uint64_t count_markers(std::string_view group) { return scan_group(group).markers; }

Status check_row_widths(std::string_view group, const BulkRows& rows) {
    const uint64_t markers = count_markers(group);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (rows[index].size() != markers) {
            return EngineError::parameter("executebatch: la fila " + std::to_string(index) + " tiene " +
                                          std::to_string(rows[index].size()) + " valores y el grupo " +
                                          std::string(group) + " espera " + std::to_string(markers));
        }
    }
    return {};
}

Status check_column_count(std::string_view group, std::size_t columns) {
    const uint64_t markers = count_markers(group);
    if (columns == markers) return {};
    return EngineError::parameter("executebatch: las columnas son " + std::to_string(columns) +
                                  " y el grupo " + std::string(group) + " espera " + std::to_string(markers) +
                                  " valores");
}

namespace {

template <class CheckGroup>
Result<SharedBuilder> prepare_checked_insert(std::string_view sql, CheckGroup check_group) {
    Result<InsertParts> parts = split_insert_values(sql);
    if (!parts) return std::move(parts).error();
    if (Status checked = check_group(parts->group); !checked) return std::move(checked).error();
    return build_multirow_insert_statement(std::move(parts->prefix), std::move(parts->group));
}

}  // namespace

Result<SharedBuilder> prepare_insert(std::string_view sql, const BulkRows& rows) {
    return prepare_checked_insert(sql, [&](std::string_view group) { return check_row_widths(group, rows); });
}

Result<SharedBuilder> prepare_insert(std::string_view sql, std::size_t columns) {
    return prepare_checked_insert(sql,
                                  [&](std::string_view group) { return check_column_count(group, columns); });
}

}  // namespace kestrune
