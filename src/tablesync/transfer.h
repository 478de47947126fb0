// Table transfer: the rows of a query on the source engine written into a
// table of the destination engine, one fetched batch at a time, through one
// connection of each engine.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/chunk_executor.h"
#include "core/connection.h"
#include "engine/engine_core.h"
#include "errors/result.h"
#include "tablesync/merge_report.h"

namespace kestrune {

// The copy itself, on the calling thread: opens `select` on the source, takes
// its result columns as the destination columns (none: the "42S02" error),
// settles the key (given, else discovered on the destination), then fetches
// batches of max(merge_chunk_size, 1) rows and writes each one completely, in
// statements sized by the destination's budget, before the next fetch. Values
// cross as fetched: NULL, text or bytes. The first failure ends the copy;
// what was written stays written. The source statement is freed before it
// returns.
Result<MergeReport> transfer_core(const PooledConnection& source, const PooledConnection& dest,
                                  SharedBudget& dest_budget, std::string_view select,
                                  const std::string& dest_schema, const std::string& dest_table,
                                  uint64_t merge_chunk_size, std::optional<std::vector<std::string>> key,
                                  RetrySleep sleep = &sleep_on_this_thread);

// Opens `select` on the source as Arrow batches of max(merge_chunk_size, 1)
// rows (character values with their padding, decimals exact) on one of its
// connections, takes its result columns as the destination columns (none:
// the "42S02" error), settles the key (given, else discovered on the
// destination), then writes the rows through the columnar bulk path:
// converted from the batches while up to max(workers, 1) destination
// connections write them, in statements of at most merge_chunk_size rows
// sized by the destination's budget. The first failure ends the copy; what
// was written stays written. The source statement is freed, and its
// connection given back, before it returns.
//
// A copy whose awaiting coroutine is cancelled stops: no batch is read and
// no statement is sent after the ones under way, and the source statement
// is freed, its connection given back, once its current fetch ends. With a
// watch on the source's core (a limit, cancel_statements), each fetch is one
// of the call's statements: its SQLCancel reaches it like the writes'.
asio::awaitable<Result<MergeReport>> tablesync_transfer(CoreHandle source, CoreHandle dest,
                                                        std::string select, std::string dest_schema,
                                                        std::string dest_table, uint64_t merge_chunk_size,
                                                        uint64_t workers,
                                                        std::optional<std::vector<std::string>> key);

}  // namespace kestrune
