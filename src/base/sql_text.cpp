#include "base/sql_text.h"

namespace kestrune {

std::optional<SkippedSql> skip_comment_or_quoted(std::string_view sql, std::size_t at) noexcept {
    if (at >= sql.size()) return std::nullopt;
    const char c = sql[at];
    std::string_view close;
    std::size_t from = at + 1;
    SkippedSql skipped;
    if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
        close = "\n";
        from = at + 2;
        skipped.line_comment = true;
    } else if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
        close = "*/";
        from = at + 2;
    } else if (c == '\'' || c == '"') {
        close = sql.substr(at, 1);
    } else {
        return std::nullopt;
    }
    // Block comments do not nest, and a doubled quote closes the run here: "'it''s'" ends after
    // "'it'", and the rest starts a new quoted run.
    const std::size_t found = sql.find(close, from);
    skipped.closed = found != std::string_view::npos;
    // A line comment's end includes its "\n".
    skipped.end = skipped.closed ? found + close.size() : sql.size();
    return skipped;
}

}  // namespace kestrune
