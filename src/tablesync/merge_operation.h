// The body of TableSync.merge: converted records written into one table of
// the destination engine, as MERGE statements when its key is known and as
// plain INSERTs otherwise, spread over several pooled connections.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_write/arrow_input_rows.h"
#include "bulk/multirow_insert.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "tablesync/merge_report.h"

namespace kestrune {

// Records as rows of parameters: one value per column, in column order.
struct MergeRecords {
    std::vector<std::string> columns;
    BulkRows rows;
};

// No rows or no columns: the "records vacio" report, nothing touched. Without
// a key the catalog is asked on one connection of `dest` (released before the
// writing starts); an empty key means plain INSERT. The rows then go through
// the parallel bulk runner with `merge_chunk_size` rows per statement and at
// most max(workers, 1) connections, the first failure ending the call.
asio::awaitable<Result<MergeReport>> tablesync_merge(CoreHandle dest, std::string schema, std::string table,
                                                     MergeRecords records,
                                                     std::optional<std::vector<std::string>> key,
                                                     uint64_t merge_chunk_size, uint64_t workers);

// The same over Arrow columns (`rows`, its data columns not yet selected),
// matched to the destination's columns by name: the column of that very name,
// else the only one whose name is the same in any letter case. The
// destination's columns are read from its description (a SELECT that returns
// no row); a name with no column, or several in other cases, is Parameter
// "merge(): ...", before anything is written. A source without rows gives the
// "records vacio" report and touches nothing. `held_connections` as SourceRun.
asio::awaitable<Result<MergeReport>> tablesync_merge_arrow(CoreHandle dest, std::string schema,
                                                           std::string table,
                                                           std::unique_ptr<ColumnarRows> rows,
                                                           std::optional<std::vector<std::string>> key,
                                                           uint64_t merge_chunk_size, uint64_t workers,
                                                           uint64_t held_connections);

// The destination column each source name writes to, in source order (see
// tablesync_merge_arrow); `table` names the table in messages.
Result<std::vector<std::string>> match_column_names(const std::vector<std::string>& source,
                                                    const std::vector<std::string>& dest,
                                                    std::string_view table);

}  // namespace kestrune
