#include "tablesync/transfer.h"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <stdexcept>

#include "arrow/arrow_operations.h"
#include "arrow_read/arrow_c_stream.h"
#include "arrow_write/arrow_input_rows.h"
#include "bulk/source_runner.h"
#include "core/column.h"
#include "core/pool.h"
#include "core/row_cursor.h"
#include "engine/operations.h"
#include "runtime/runtime.h"
#include "tablesync/destination_key.h"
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
    Result<std::vector<std::string>> chosen =
        key_or_discovered(dest.handle(), dest_schema, dest_table, std::move(key));
    if (!chosen) return std::move(chosen).error();
    // A batch of 0 rows would read as the end of the data and copy nothing.
    const uint64_t batch_size = std::max<uint64_t>(merge_chunk_size, 1);
    TableWrite write = choose_table_write(dest_schema, dest_table, *chosen, columns);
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

std::vector<std::string> arrow_field_names(const std::vector<ColumnarField>& fields) {
    std::vector<std::string> names;
    for (const ColumnarField& field : fields) names.push_back(field.name);
    return names;
}

// The opened statement's rows as the write's source, every column in order.
// Its fetches belong to the call (`watch`): its limit, or its task cancelled
// with cancel_statements, cancels a fetch that is running.
Result<std::unique_ptr<ColumnarRows>> rows_of(HeldColumnar held, uint64_t batch_rows,
                                              std::shared_ptr<CallWatch> watch) {
    const std::size_t width = held.cursor().fields().size();
    ArrowArrayStream exported{};
    if (Status made = export_cursor_stream(std::move(held), batch_rows, &exported, std::move(watch)); !made)
        return std::move(made).error();
    Result<std::unique_ptr<ColumnarRows>> rows =
        ColumnarRows::open(OwnedArrowStream(&exported), "transfer()");
    if (!rows) return rows;
    std::vector<std::size_t> all(width);
    for (std::size_t i = 0; i < width; ++i) all[i] = i;
    if (Status typed = (*rows)->select(std::move(all)); !typed) return std::move(typed).error();
    return rows;
}

}  // namespace

namespace {

struct TransferSource {
    std::vector<std::string> columns;
    std::unique_ptr<ColumnarRows> rows;
};

// The select opened on the source as Arrow batches: character values with
// their padding, decimals exact, as the source gave them.
asio::awaitable<Result<TransferSource>> open_transfer_source(CoreHandle source, std::string select,
                                                             uint64_t batch_rows) {
    const ColumnarReadOptions read{false, DecimalColumns::Exact};
    std::shared_ptr<CallWatch> watch = source->watch;
    auto open =
        engine_open_arrow_cursor(std::move(source), select, std::vector<ParamValue>(), read, batch_rows);
    Result<HeldColumnar> held = co_await std::move(open);
    if (!held) co_return std::move(held).error();
    if (held->cursor().fields().empty())
        co_return EngineError::query("42S02", "transfer(): el SELECT no devolvio columnas: " + select);
    std::vector<std::string> columns = arrow_field_names(held->cursor().fields());
    Result<std::unique_ptr<ColumnarRows>> rows =
        rows_of(std::move(held).value(), batch_rows, std::move(watch));
    if (!rows) co_return std::move(rows).error();
    co_return TransferSource{std::move(columns), std::move(rows).value()};
}

}  // namespace

// GCC 12 pairs this coroutine's frame, made by asio's aligned allocation,
// with the frame's sized delete once it has inlined both, and warns of a
// mismatch that is not one (asio frees its own allocations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<MergeReport>> tablesync_transfer(CoreHandle source, CoreHandle dest,
                                                        std::string select, std::string dest_schema,
                                                        std::string dest_table, uint64_t merge_chunk_size,
                                                        uint64_t workers,
                                                        std::optional<std::vector<std::string>> key) {
    // A batch of 0 rows would read as the end of the data and copy nothing.
    const uint64_t batch_rows = std::max<uint64_t>(merge_chunk_size, 1);
    auto open = open_transfer_source(std::move(source), std::move(select), batch_rows);
    Result<TransferSource> opened = co_await std::move(open);
    if (!opened) co_return std::move(opened).error();
    auto keyed = destination_key(dest, dest_schema, dest_table, std::move(key));
    Result<std::vector<std::string>> chosen = co_await std::move(keyed);
    if (!chosen) co_return std::move(chosen).error();
    TableWrite write = choose_table_write(dest_schema, dest_table, *chosen, opened->columns);
    SourceRun run;
    run.builder = write.builder;
    run.batch_size = batch_rows;
    run.max_workers = workers;
    run.fail_fast = true;
    // The rows are still in the source: a cancelled copy stops.
    run.stop_on_leave = true;
    auto copy = run_bulk_from_source(std::move(run), std::move(opened->rows), std::move(dest));
    Result<BulkOutcome> outcome = co_await std::move(copy);
    if (!outcome) co_return std::move(outcome).error();
    MergeReport report{outcome->rows_affected, outcome->batches, write.used_merge, std::move(write.warning)};
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace kestrune
