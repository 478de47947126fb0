#include "arrow/arrow_cursor.h"

#include <algorithm>
#include <utility>

#include "arrow/batch_builder.h"
#include "arrow/decimal_text.h"
#include "core/block_rows.h"

namespace kestrune {

namespace {

constexpr SQLLEN kTextSlotBytes = kDatetimeTextBytes;  // times and booleans read as text

// psqlODBC describes a NUMERIC declared without precision as at least this
// many digits, and one declared with precision as declared: from 28 digits on
// the two cannot be told apart.
constexpr uint64_t kGuessedNumericDigits = 28;

}  // namespace

ColumnPlan plan_column(const ColumnDesc& column, const DriverTraits& driver, DecimalColumns decimals) {
    ColumnPlan plan;
    plan.field.name = column.name;
    plan.value_kind = value_kind_of(column.data_type);
    switch (plan.value_kind) {
        case ValueKind::Integer:
            plan.field.kind = column.data_type == SQL_INTEGER  ? ColumnarKind::Int32
                              : column.data_type == SQL_BIGINT ? ColumnarKind::Int64
                                                               : ColumnarKind::Int16;
            plan.c_type = SQL_C_SBIGINT;
            plan.slot_bytes = sizeof(int64_t);
            break;
        case ValueKind::Float:
            // REAL is single precision; FLOAT and DOUBLE are double whatever
            // size the driver reports (psqlODBC describes a double as FLOAT
            // of size 17).
            plan.field.kind = column.data_type == SQL_REAL ? ColumnarKind::Float32 : ColumnarKind::Float64;
            plan.c_type = SQL_C_DOUBLE;
            plan.slot_bytes = sizeof(double);
            break;
        case ValueKind::Bit:
            plan.field.kind = ColumnarKind::Bool;
            plan.c_type = SQL_C_CHAR;
            plan.slot_bytes = kTextSlotBytes;
            break;
        case ValueKind::Decimal: {
            // Unknown: no precision at all, or psqlODBC's guess at one (28
            // digits, or the most it has seen), which a later value may pass.
            const bool unknown = column.column_size == 0 ||
                                 (driver.guessed_numeric_size && column.column_size >= kGuessedNumericDigits);
            if (decimals == DecimalColumns::Float64) {
                plan.value_kind = ValueKind::Float;
                plan.field.kind = ColumnarKind::Float64;
                plan.c_type = SQL_C_DOUBLE;
                plan.slot_bytes = sizeof(double);
                break;
            }
            const int32_t declared = column.column_size == 0
                                         ? 38
                                         : static_cast<int32_t>(std::min<uint64_t>(column.column_size, 1000));
            const int32_t precision = std::clamp(declared, 1, kMaxDecimalDigits);
            plan.c_type = SQL_C_CHAR;
            // Sign, point, a leading zero and the terminator besides the
            // digits; a longer text (a decimal of unknown size) is read again.
            plan.slot_bytes = precision + 8;
            const bool text = decimals == DecimalColumns::Utf8 || unknown ||
                              (decimals == DecimalColumns::Fit && precision > 38);
            if (text) {
                plan.field.kind = ColumnarKind::Utf8;
                break;
            }
            plan.field.precision = precision;
            plan.field.scale = std::clamp<int32_t>(column.decimal_digits, 0, precision);
            plan.field.kind = precision <= 38 ? ColumnarKind::Decimal128 : ColumnarKind::Decimal256;
            break;
        }
        // Dates and timestamps come as the driver's structures: the same
        // fields as its text, without printing and parsing them again (a
        // structure's nanoseconds are cut to microseconds, as the row path
        // cuts Db2's 12-digit fractions). A structure that may not be what the
        // text says is read again as text, and the slot has room for the text
        // should the column be read as text after all (core/block_fetch.h).
        // A time's structure has no fraction: times are read as text.
        case ValueKind::Date:
            plan.field.kind = ColumnarKind::Date32;
            plan.c_type = SQL_C_TYPE_DATE;
            plan.slot_bytes = sizeof(SQL_DATE_STRUCT);
            break;
        case ValueKind::Timestamp:
            plan.field.kind = ColumnarKind::Timestamp;
            plan.c_type = SQL_C_TYPE_TIMESTAMP;
            plan.slot_bytes = sizeof(SQL_TIMESTAMP_STRUCT);
            break;
        case ValueKind::Time:
            plan.field.kind = ColumnarKind::Time64;
            plan.c_type = SQL_C_CHAR;
            plan.slot_bytes = kTextSlotBytes;
            break;
        case ValueKind::Clob:
            plan.field.kind = ColumnarKind::Utf8;
            plan.long_value = true;
            break;
        case ValueKind::Binary:
        case ValueKind::Text: {
            // As the row path reads them: text (as UTF-8 where the driver's
            // 8-bit text is, which spares the driver and the batch a
            // conversion each) and bytes.
            plan.field.kind =
                plan.value_kind == ValueKind::Binary ? ColumnarKind::Binary : ColumnarKind::Utf8;
            const BlockColumn bound = text_column(column, driver);
            plan.c_type = bound.c_type;
            plan.slot_bytes = bound.slot_bytes;
            plan.long_value = bound.slot_bytes == 0;
            break;
        }
    }
    return plan;
}

// ---- Opening -----------------------------------------------------------------------

Result<ColumnarCursor> open_arrow_cursor(SQLHDBC connection, std::string_view sql,
                                         std::span<const ParamValue> params,
                                         const ColumnarReadOptions& options,
                                         const ColumnarReadLimits& limits) {
    auto run = run_statement(connection, sql, params);
    if (!run) return std::move(run).error();
    auto columns = describe_columns(run->statement.get());
    if (!columns) return std::move(columns).error();
    ColumnarCursor cursor;
    cursor.params_ = std::move(run->buffers);
    cursor.statement_ = std::move(run->statement);
    cursor.limits_ = limits;
    cursor.strip_ = options.strip_char_padding;
    const DriverTraits driver = driver_traits(connection);
    bool any_long = false;
    std::vector<BlockColumn> bound;
    for (const ColumnDesc& desc : *columns) {
        ColumnPlan plan = plan_column(desc, driver, options.decimals);
        plan.field.keep_trailing_blanks =
            !options.strip_varying && desc.data_type != SQL_CHAR && desc.data_type != SQL_WCHAR;
        any_long = any_long || plan.long_value;
        bound.push_back(BlockColumn{plan.c_type, plan.slot_bytes, plan.value_kind,
                                    plan.value_kind == ValueKind::Text && plan.c_type == SQL_C_CHAR});
        cursor.fields_.push_back(plan.field);
        cursor.plans_.push_back(std::move(plan));
    }
    // Bound arrays when every column fits them, as many rows as the budget
    // holds for the two rowsets; otherwise one row at a time, each value
    // fetched on its own.
    const bool arrays = !any_long && !cursor.plans_.empty();
    const std::size_t rows = arrays ? rowset_rows(bound, limits.transit_bytes, limits.max_rows_per_fetch) : 1;
    cursor.fetcher_ = BlockFetcher(cursor.statement_.get(), std::move(bound), rows, arrays, driver);
    return cursor;
}

ColumnarCursor::~ColumnarCursor() {
    // No fetch ahead may run on the statement once it is freed.
    fetcher_.pause();
}

// ---- Batches -----------------------------------------------------------------------

Result<ColumnarBatch> ColumnarCursor::read_batch(uint64_t max_rows, bool whole) {
    BatchBuilder builder(fields_, limits_.max_column_bytes, strip_,
                         std::min<uint64_t>(max_rows, kArrowBatchRows));
    if (plans_.empty()) {
        // A statement without result columns: nothing to read.
        finished_ = true;
        return builder.finish();
    }
    while (!finished_ && static_cast<uint64_t>(builder.rows()) < max_rows) {
        const uint64_t room = max_rows - static_cast<uint64_t>(builder.rows());
        const RowsetWalk::Step step = walk_.next(fetcher_, room, whole ? BlockFetcher::kAllRows : room);
        switch (step.kind) {
            case RowsetWalk::Kind::End:
                finished_ = true;
                continue;
            case RowsetWalk::Kind::FetchError:
                return *step.rowset->error();
            case RowsetWalk::Kind::FailedRow:
                return builder.failed_row_error(*step.rowset, *step.failed);
            case RowsetWalk::Kind::Rows:
                break;
        }
        std::size_t end = step.end;
        if (auto failed = builder.rows_that_fit(*step.rowset, step.begin, end)) {
            walk_.read_up_to(failed->row + 1);
            return std::move(failed->error);
        }
        if (end == step.begin) break;  // the batch is full
        if (auto failed = builder.append(*step.rowset, step.begin, end)) {
            walk_.read_up_to(failed->row + 1);
            return std::move(failed->error);
        }
        walk_.read_up_to(end);
    }
    return builder.finish();
}

namespace {

// Whatever way a read ends, no fetch ahead goes on after it.
struct PauseAfter {
    BlockFetcher& fetcher;
    ~PauseAfter() { fetcher.pause(); }
};

}  // namespace

Result<ColumnarBatch> fetch_arrow_batch(ColumnarCursor& cursor, uint64_t max_rows) {
    PauseAfter pause{cursor.fetcher_};
    return cursor.read_batch(max_rows, false);
}

Result<ColumnarResult> fetch_arrow_result(ColumnarCursor& cursor, uint64_t batch_rows,
                                          ProgressCount* progress) {
    PauseAfter pause{cursor.fetcher_};
    ColumnarResult result;
    result.fields = cursor.fields();
    for (;;) {
        auto batch = cursor.read_batch(std::max<uint64_t>(batch_rows, 1), true);
        if (!batch) return std::move(batch).error();
        if (batch->empty()) break;
        count_progress(progress, static_cast<uint64_t>(batch->rows()));
        result.batches.push_back(std::move(batch).value());
    }
    return result;
}

}  // namespace kestrune
