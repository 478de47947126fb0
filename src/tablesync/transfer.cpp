#include "tablesync/transfer.h"

#include <algorithm>
#include <stdexcept>

#include "core/column.h"
#include "core/pool.h"
#include "core/row_cursor.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "tablesync/key_discovery.h"
#include "tablesync/write_statements.h"

namespace kestrune {

namespace {

// No other conversion: numbers, dates and times cross as the text the source
// driver gave, character values with their padding.
ParamValue cell_to_param(const CellValue& cell) {
    switch (cell.kind()) {
        case CellValue::Kind::Text:
            return ParamValue::text(cell.as_text());
        case CellValue::Kind::Bytes:
            return ParamValue::bytes(cell.as_bytes());
        case CellValue::Kind::Null:
            break;
    }
    return ParamValue::null();
}

// Each fetched row is released once copied, so the batch is not held twice.
BulkRows cells_to_params(std::vector<CellRow> batch) {
    BulkRows rows;
    rows.reserve(batch.size());
    for (CellRow& fetched : batch) {
        std::vector<ParamValue>& row = rows.emplace_back();
        row.reserve(fetched.size());
        for (const CellValue& cell : fetched) row.push_back(cell_to_param(cell));
        CellRow().swap(fetched);
    }
    return rows;
}

}  // namespace

Result<MergeReport> transfer_core(const PooledConnection& source, const PooledConnection& dest,
                                  SharedBudget& dest_budget, std::string_view select,
                                  const std::string& dest_schema, const std::string& dest_table,
                                  uint64_t merge_chunk_size, std::optional<std::vector<std::string>> key,
                                  RetrySleep sleep) {
    Result<RowCursor> opened = open_cursor(source.handle(), select, {});
    if (!opened) return std::move(opened).error();
    RowCursor cursor = std::move(opened).value();
    if (cursor.columns().empty()) {
        return EngineError::query("42S02",
                                  "transfer(): el SELECT no devolvio columnas: " + std::string(select));
    }
    const std::vector<std::string> columns = column_names(cursor.columns());
    if (!key) {
        Result<std::vector<std::string>> found = discover_primary_key(dest.handle(), dest_schema, dest_table);
        if (!found) return std::move(found).error();
        key = std::move(found).value();
    }
    // A batch of 0 rows would read as the end of the data and copy nothing.
    const uint64_t batch_size = std::max<uint64_t>(merge_chunk_size, 1);
    TableWrite write = choose_table_write(dest_schema, dest_table, *key, columns);
    MergeReport report{0, 0, write.used_merge, std::move(write.warning)};
    for (;;) {
        Result<std::vector<CellRow>> fetched = fetch_batch(cursor, batch_size);
        if (!fetched) return std::move(fetched).error();
        if (fetched->empty()) break;
        const BulkRows rows = cells_to_params(std::move(fetched).value());
        Result<BulkReport> written = write_chunks(dest, dest_budget, *write.builder, rows, batch_size, sleep);
        if (!written) return std::move(written).error();
        add_row_count(report.rows_affected, written->rows_affected);
        report.batches += written->batches;
    }
    return report;
}

namespace {

// transfer_task: owns both connections; the source goes back first, after
// transfer_core has freed its statement.
struct TransferTask {
    HandedOutConnection source;
    HandedOutConnection dest;
    std::shared_ptr<SharedBudget> budget;
    std::string select;
    std::string dest_schema;
    std::string dest_table;
    uint64_t merge_chunk_size;
    std::optional<std::vector<std::string>> key;

    Result<MergeReport> operator()() {
        Result<MergeReport> result = transfer_core(source.connection(), dest.connection(), *budget, select,
                                                   dest_schema, dest_table, merge_chunk_size, std::move(key));
        release_pooled_connection(std::move(source));
        release_pooled_connection(std::move(dest));
        return result;
    }
};

}  // namespace

asio::awaitable<Result<MergeReport>> tablesync_transfer(CoreHandle source, CoreHandle dest,
                                                        std::string select, std::string dest_schema,
                                                        std::string dest_table, uint64_t merge_chunk_size,
                                                        std::optional<std::vector<std::string>> key) {
    auto source_checkout = checkout_connection(source->pool);
    Result<HandedOutConnection> source_connection = co_await std::move(source_checkout);
    if (!source_connection) co_return std::move(source_connection).error();
    auto dest_checkout = checkout_connection(dest->pool);
    Result<HandedOutConnection> dest_connection = co_await std::move(dest_checkout);
    if (!dest_connection) {
        release_pooled_connection(std::move(source_connection).value());
        co_return std::move(dest_connection).error();
    }
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("tablesync_transfer: awaited outside any runtime");
    auto handle = spawn_blocking(
        *rt, TransferTask{std::move(source_connection).value(), std::move(dest_connection).value(),
                          dest->budget, std::move(select), std::move(dest_schema), std::move(dest_table),
                          merge_chunk_size, std::move(key)});
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) co_return EngineError::connect("panic: " + outcome.failure().description());
    co_return std::move(outcome).value();
}

}  // namespace kestrune
