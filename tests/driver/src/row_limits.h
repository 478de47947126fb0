// Db2's row-limiting clauses in SQLite's words: "OFFSET n ROWS" and "FETCH FIRST|NEXT [n]
// ROW|ROWS ONLY" become "LIMIT offset, count" ("LIMIT n" without an offset, "LIMIT
// offset, -1" without a count), wherever a (sub)select ends with them. n is a number or a
// parameter marker; the markers keep their order. SQLite's own LIMIT is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace kdrv {

std::string row_limits_as_limit(std::string_view sql);

}  // namespace kdrv
