// The body of TableSync.merge: converted records written into one table of
// the destination engine, as MERGE statements when its key is known and as
// plain INSERTs otherwise, spread over several pooled connections.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kestrune
