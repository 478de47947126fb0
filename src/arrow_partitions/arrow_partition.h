// One range of a partitioned Arrow read as a value that travels on its own:
// the query, its parameters, the column and range it reads, and what DECIMAL
// columns become; and its serialised form, the descriptor, which a worker
// with an engine of its own reads back. Neither holds credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/read_options.h"
#include "arrow_partitions/partition_plan.h"
#include "core/param_value.h"
#include "errors/result.h"

namespace kestrune {

struct ArrowPartition {
    std::string sql;
    std::vector<ParamValue> params;
    std::string column;  // as the driver described it
    PartitionRange range;
    DecimalColumns decimals = DecimalColumns::Exact;

    // The statement that reads the range, and its markers' values.
    std::string statement() const { return range_statement(sql, column, range.kind); }
    std::vector<ParamValue> statement_params() const { return range_parameters(params, range); }
};

// The descriptor: bytes, little-endian, nothing before or after:
//   "KSTRNPRT", version 1 (u8), decimals (u8: 0 exact, 1 fit, 2 float64, 3 utf8),
//   range kind (u8: 0 low <= c < high, 1 low <= c <= high, 2 c IS NULL,
//   3 every row: the query unsplit, its column empty),
//   sql and column (text), the parameter count (u32) and each parameter
//   (value), then low and high (value; both null for kinds 2 and 3).
//   text:  u32 byte length, then UTF-8
//   value: u8 tag, then 0 null: nothing; 1 text: text; 2 int: i64;
//          3 float: the IEEE 754 binary64 bits as u64; 4 bytes: u32 length, the bytes
std::string serialize_partition(const ArrowPartition& partition);

// The partition a descriptor holds. EngineError::Parameter "ArrowPartition:
// descriptor no valido: ..." for anything serialize_partition would not have
// written, and for a split query that check_wrappable_query refuses.
Result<ArrowPartition> parse_partition(std::string_view descriptor);

}  // namespace kestrune
