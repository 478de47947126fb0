// The operation bodies of partitioned Arrow reads: the plan (the wrapped
// query described, the partition column found among its columns, its bounds
// read and cut into ranges) in one job on one connection, then the ranges
// read side by side, each its own statement, on up to pool_size connections
// at once. Plain C++; the Python edges are in arrow_read/arrow_methods_py.h and
// arrow_partitions/arrow_partition_py.cpp.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow_batch.h"
#include "arrow/arrow_cursor.h"
#include "arrow_partitions/arrow_partition.h"
#include "arrow_partitions/partition_plan.h"
#include "core/column.h"
#include "core/param_value.h"
#include "engine/engine_core.h"
#include "errors/result.h"

namespace kestrune {

// The column a read is split on (as the caller named it) and how many ranges.
struct PartitionRequest {
    std::string column;
    int64_t partitions = 1;
};

// What is checked before anything runs: 1 <= partitions <= kMaxPartitions
// (EngineError::Parameter "{method}: partitions ...") and the query's text
// (check_wrappable_query).
Status check_partition_request(std::string_view sql, const PartitionRequest& request,
                               std::string_view method);

// The described column that `name` names: the one of that exact name, else
// the only one whose name differs from it in ASCII letter case alone.
// EngineError::Parameter when there is none, or when its type is no integer,
// date or timestamp.
struct PartitionColumn {
    std::string name;  // as described
    PartitionKey key = PartitionKey::Integer;
};
Result<PartitionColumn> find_partition_column(std::span<const ColumnDesc> columns, std::string_view name,
                                              std::string_view method);

struct PartitionPlan {
    PartitionColumn column;
    std::vector<PartitionRange> ranges;  // in order, the range of NULLs last
};

// One job on one pooled connection: the describe statement (its columns, no
// row), then the bounds statement. `method` names the operation in errors
// and must outlive the body (a literal).
asio::awaitable<Result<PartitionPlan>> engine_plan_partitions(CoreHandle core, std::string sql,
                                                              std::vector<ParamValue> params,
                                                              PartitionRequest request,
                                                              std::string_view method);

// The body of arrow_partitions: the plan, as one ArrowPartition per range.
asio::awaitable<Result<std::vector<ArrowPartition>>> engine_arrow_partitions(CoreHandle core, std::string sql,
                                                                             std::vector<ParamValue> params,
                                                                             PartitionRequest request,
                                                                             DecimalColumns decimals);

// The body of fetch_arrow with partition_on: the plan, then every range read
// by min(pool_size, ranges) workers, each on a connection of its own, taking
// the next unread range until none is left; then join_range_results. The
// first failed range (in range order) is the read's error, and no range
// starts after a failure. A worker that could not check a connection out
// leaves the ranges to the others: its error is the read's only when ranges
// were left unread. Cancelling the awaiting coroutine lets the ranges being
// read end and starts no other.
asio::awaitable<Result<ColumnarResult>> engine_fetch_arrow_partitioned(CoreHandle core, std::string sql,
                                                                       std::vector<ParamValue> params,
                                                                       PartitionRequest request,
                                                                       ColumnarReadOptions read);

// The body of ArrowPartition.read: the range's statement as fetch_arrow runs
// it, with the partition's decimals.
asio::awaitable<Result<ColumnarResult>> engine_read_arrow_partition(CoreHandle core, ArrowPartition partition,
                                                                    bool strip_char_padding);

// The ranges' results as one, their batches in range order. A driver may
// describe a column from the rows it has seen, so two ranges can describe
// it differently: the fields are those of the first range that has rows (of
// the first range when none has), and a range with rows whose fields differ
// from them is EngineError::Interface "{method}: los rangos de partition_on
// describen la columna ... con tipos distintos ...": a table's chunks never
// disagree with its schema. Ranges without rows add no batch.
Result<ColumnarResult> join_range_results(std::vector<ColumnarResult> ranges, std::string_view method);

}  // namespace kestrune
