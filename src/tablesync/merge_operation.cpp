/*
 * Writes rows into one destination table through the bulk runners, choosing MERGE or INSERT from
 * the key. The record path resolves the key with destination_key and hands fixed rows to run_bulk.
 * The Arrow path first peeks for a row on a blocking thread. It then describes the destination and
 * resolves the key in one pooled job, matches source names to destination names, and streams the
 * selected columns through run_bulk_from_source. Both paths build their statements with
 * choose_table_write and report its used_merge and warning alongside the runner's counts.
 */
#include "tablesync/merge_operation.h"

#include <memory>

#include "base/quoted.h"
#include "base/unicode_text.h"
#include "bulk/bulk_runner.h"
#include "bulk/source_runner.h"
#include "core/column.h"
#include "core/sql_identifier.h"
#include "core/statement.h"
#include "engine/operations.h"
#include "tablesync/destination_key.h"
#include "tablesync/key_discovery.h"
#include "tablesync/write_statements.h"

namespace kestrune {

namespace {

// The destination's column names (from the description of a SELECT that
// returns no row) and, unless given, its key.
struct Destination {
    std::vector<std::string> columns;
    std::vector<std::string> key;
};

// Describes the table and picks its key on the same pooled connection, so one connection serves
// both catalog reads.
struct DestinationTask {
    std::string schema;
    std::string table;
    std::optional<std::vector<std::string>> key;

    Result<Destination> operator()(PooledConnection& connection) {
        const std::string sql = "SELECT * FROM " + quote_table(schema, table) + " WHERE 1 = 0";
        Result<ExecutedStatement> run = run_statement(connection.handle(), sql, {});
        if (!run) return std::move(run).error();
        Result<std::vector<ColumnDesc>> described = describe_columns(run->statement.get());
        if (!described) return std::move(described).error();
        Destination found{column_names(*described), {}};
        // The SELECT's statement is released before key discovery runs its own queries on the same
        // connection handle.
        run->statement.reset();
        Result<std::vector<std::string>> chosen =
            key_or_discovered(connection.handle(), schema, table, std::move(key));
        if (!chosen) return std::move(chosen).error();
        found.key = std::move(chosen).value();
        return found;
    }
};

// Whether the Arrow source has a row, asked on a blocking thread (the
// source's producer may do real work to answer); the rows go there and back.
struct PeekRows {
    std::unique_ptr<ColumnarRows> rows;
    Result<std::pair<bool, std::unique_ptr<ColumnarRows>>> operator()() {
        Result<bool> any = rows->has_rows();
        if (!any) return std::move(any).error();
        return std::pair<bool, std::unique_ptr<ColumnarRows>>(*any, std::move(rows));
    }
};

// The same report tablesync_merge gives for empty records: no rows, no batches, used_merge false,
// and the message as the warning.
MergeReport nothing_to_merge() { return MergeReport{0, 0, false, "merge(): records vacio, nada para hacer"}; }

}  // namespace

// For each source name, one scan of dest records an exact match and every case-folded match, and
// the exact one wins even when others fold equal. Example: "id" against ["ID", "Id"] has no exact
// match and two folded ones, so it fails; against ["ID", "name"] it maps to "ID". Two source names
// may map to the same destination column.
Result<std::vector<std::string>> match_column_names(const std::vector<std::string>& source,
                                                    const std::vector<std::string>& dest,
                                                    std::string_view table) {
    std::vector<std::string> matched;
    matched.reserve(source.size());
    for (const std::string& name : source) {
        const std::string* exact = nullptr;
        std::vector<const std::string*> folded;
        const std::string upper = to_upper_full(name);
        for (const std::string& column : dest) {
            if (column == name) exact = &column;
            if (to_upper_full(column) == upper) folded.push_back(&column);
        }
        if (exact != nullptr) {
            matched.push_back(*exact);
        } else if (folded.size() == 1) {
            matched.push_back(*folded.front());
        } else if (folded.empty()) {
            return EngineError::parameter("merge(): la columna " + quoted(name) + " no esta en " +
                                          std::string(table));
        } else {
            return EngineError::parameter("merge(): la columna " + quoted(name) + " coincide con varias de " +
                                          std::string(table) + " salvo mayusculas y con ninguna exactamente");
        }
    }
    return matched;
}

// GCC 12 pairs these coroutines' frames, made by asio's aligned allocation,
// with the frame's sized delete once it has inlined both, and warns of a
// mismatch that is not one (asio frees its own allocations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<MergeReport>> tablesync_merge_arrow(CoreHandle dest, std::string schema,
                                                           std::string table,
                                                           std::unique_ptr<ColumnarRows> rows,
                                                           std::optional<std::vector<std::string>> key,
                                                           uint64_t merge_chunk_size, uint64_t workers,
                                                           uint64_t held_connections) {
    // Indices of the data columns. None means nothing to write, and this is decided before any
    // thread or connection is used.
    std::vector<std::size_t> data = rows->data_columns();
    if (data.empty()) co_return nothing_to_merge();
    auto peek = run_job(PeekRows{std::move(rows)});
    Result<std::pair<bool, std::unique_ptr<ColumnarRows>>> peeked = co_await std::move(peek);
    if (!peeked) co_return std::move(peeked).error();
    if (!peeked->first) co_return nothing_to_merge();
    rows = std::move(peeked->second);
    // dest is copied rather than moved because the bulk run at the end still needs it.
    auto describe = run_pooled_job(dest, DestinationTask{schema, table, std::move(key)});
    Result<Destination> found = co_await std::move(describe);
    if (!found) co_return std::move(found).error();
    std::vector<std::string> names;
    // Names are gathered in data-column order, so the matched columns line up with the columns
    // select keeps below.
    for (std::size_t c : data) names.push_back(rows->names()[c]);
    Result<std::vector<std::string>> columns =
        match_column_names(names, found->columns, quote_table(schema, table));
    if (!columns) co_return std::move(columns).error();
    // The source is narrowed only after matching succeeded, so a name error returns before select
    // runs.
    if (Status typed = rows->select(std::move(data)); !typed) co_return std::move(typed).error();
    TableWrite write = choose_table_write(schema, table, found->key, *columns);
    SourceRun run;
    run.builder = std::move(write.builder);
    run.batch_size = merge_chunk_size;
    run.max_workers = workers;
    // The first failing batch ends the whole run.
    run.fail_fast = true;
    // Passed through from the caller, who counts a source stream that belongs to dest itself as 1.
    run.held_connections = held_connections;
    auto written = run_bulk_from_source(std::move(run), std::move(rows), std::move(dest));
    Result<BulkOutcome> outcome = co_await std::move(written);
    if (!outcome) co_return std::move(outcome).error();
    co_return MergeReport{outcome->rows_affected, outcome->batches, write.used_merge,
                          std::move(write.warning)};
}

asio::awaitable<Result<MergeReport>> tablesync_merge(CoreHandle dest, std::string schema, std::string table,
                                                     MergeRecords records,
                                                     std::optional<std::vector<std::string>> key,
                                                     uint64_t merge_chunk_size, uint64_t workers) {
    // Either kind of emptiness returns before any connection is taken: columns with no rows, or
    // rows with no columns.
    if (records.rows.empty() || records.columns.empty()) {
        co_return MergeReport{0, 0, false, "merge(): records vacio, nada para hacer"};
    }
    // A given key skips the catalog entirely; a given [] reaches choose_table_write as an empty
    // key.
    auto keyed = destination_key(dest, schema, table, std::move(key));
    Result<std::vector<std::string>> chosen = co_await std::move(keyed);
    if (!chosen) co_return std::move(chosen).error();
    TableWrite write = choose_table_write(schema, table, *chosen, records.columns);
    // Shared and const, so every worker of the run can read the same rows.
    auto rows = std::make_shared<const BulkRows>(std::move(records.rows));
    auto run =
        run_bulk(std::move(write.builder), workers, merge_chunk_size, std::move(rows), std::move(dest), true);
    Result<BulkOutcome> outcome = co_await std::move(run);
    if (!outcome) co_return std::move(outcome).error();
    co_return MergeReport{outcome->rows_affected, outcome->batches, write.used_merge,
                          std::move(write.warning)};
}

#pragma GCC diagnostic pop

}  // namespace kestrune
