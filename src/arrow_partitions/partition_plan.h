// Partitioned reads: the checks on the query a read wraps, the column it
// splits on, its bounds cut into ranges of values, and the statements that
// describe it, read its bounds and read one range. Plain C++.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

// Ranges one read may be cut into, the range of NULLs aside.
inline constexpr uint64_t kMaxPartitions = 65536;

// The values a partition column holds, as its bounds are counted: integers as
// themselves, dates in days, timestamps in microseconds.
enum class PartitionKey : uint8_t { Integer, Date, Timestamp };

// One range of the partition column: low <= value < high, low <= value <=
// high (the last one), or the rows where it is NULL; or, for a read that is
// not split, every row (All: the query as it is, no column, no bounds; an
// ADBC client's one partition). Integer bounds are Int
// parameters; dates and timestamps are Text, in the form the module sends
// them ("2024-03-07", "2024-03-07 09:05:00.001500").
struct PartitionRange {
    enum class Kind : uint8_t { HalfOpen, Closed, Nulls, All };
    Kind kind = Kind::Nulls;
    ParamValue low;
    ParamValue high;

    friend bool operator==(const PartitionRange&, const PartitionRange&) = default;
};

// The query can be wrapped as a derived table: its text closes every
// parenthesis, literal, quoted name and comment it opens, and it does not end
// in ORDER BY, FETCH FIRST/NEXT, OFFSET or LIMIT (outside literals and
// comments), which each range would apply on its own. EngineError::Parameter
// "{method}: ..." otherwise.
Status check_wrappable_query(std::string_view sql, std::string_view method);

// The statements over `sql` wrapped as the derived table P. The query stands
// on lines of its own, so that a line comment at its end cannot reach the
// text after it. `column` is a described column name; it is quoted here.
//   describe: SELECT * FROM (...) AS P WHERE 1 = 0
//   bounds:   SELECT MIN("C"), MAX("C") FROM (...) AS P
//   range:    SELECT * FROM (...) AS P WHERE "C" >= ? AND "C" < ?   (<= ? when Closed, IS NULL for Nulls;
//             the query itself, unwrapped, for All)
std::string describe_statement(std::string_view sql);
std::string bounds_statement(std::string_view sql, std::string_view column);
std::string range_statement(std::string_view sql, std::string_view column, PartitionRange::Kind kind);

// The range's markers' values: the query's parameters, then the range's bounds.
std::vector<ParamValue> range_parameters(std::span<const ParamValue> params, const PartitionRange& range);

// The bounds as the bounds statement read them (text, or NULL when the column
// holds no value) cut into at most `partitions` ranges of values (fewer when
// there are fewer values between them), in order, then the range of NULLs.
// Timestamps are cut at whole microseconds: the first range starts at the
// lowest value's microsecond and the last ends at or past the highest value.
// EngineError::Data when a bound is no value of the key's kind.
Result<std::vector<PartitionRange>> split_bounds(PartitionKey key, const CellValue& low,
                                                 const CellValue& high, uint64_t partitions,
                                                 std::string_view method);

}  // namespace kestrune
