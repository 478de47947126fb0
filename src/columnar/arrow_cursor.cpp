/*
 * Reads an ODBC result set into Arrow columnar batches. open_arrow_cursor runs the statement and
 * plans each column's Arrow kind, ODBC C type and slot size. It then binds column arrays for block
 * fetches sized by the transit budget; if any column needs unbounded reads, or there are no
 * columns, it fetches one row at a time and reads each value with SQLGetData instead.
 * fetch_arrow_batch pulls rowsets into the cursor's staged rows, and ArrowBatchReader appends them
 * column by column. Along the way it converts text dates, decimals and booleans, and rereads
 * truncated bound values in pieces. A batch ends at max_rows, at the end of data, or before a row
 * that would push a variable column past max_column_bytes.
 */
#include "columnar/arrow_cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/quoted.h"
#include "base/unicode_text.h"
#include "base/utf16.h"
#include "columnar/decimal_text.h"
#include "core/diagnostics.h"
#include "rows/datetime_text.h"

namespace kestrune {

namespace {

constexpr SQLLEN kTextSlotBytes = 48;  // dates, times, timestamps and booleans read as text

// Bytes per value in an Arrow fixed-width buffer. Booleans give 0 because bool_bit packs them into
// bits, and text and binary give 0 because they use offsets and data instead.
std::size_t fixed_width(ArrowKind kind) noexcept {
    switch (kind) {
        case ArrowKind::Int16:
            return 2;
        case ArrowKind::Int32:
        case ArrowKind::Float32:
        case ArrowKind::Date32:
            return 4;
        case ArrowKind::Int64:
        case ArrowKind::Float64:
        case ArrowKind::Time64:
        case ArrowKind::Timestamp:
            return 8;
        case ArrowKind::Decimal128:
            return 16;
        case ArrowKind::Decimal256:
            return 32;
        case ArrowKind::Bool:
        case ArrowKind::Utf8:
        case ArrowKind::Binary:
            return 0;
    }
    return 0;
}

bool is_variable(ArrowKind kind) noexcept { return kind == ArrowKind::Utf8 || kind == ArrowKind::Binary; }

// The bytes a bound value of this C type holds before the driver cuts it.
bool truncated(SQLSMALLINT c_type, SQLLEN indicator, SQLLEN slot_bytes) noexcept {
    if (indicator == SQL_NULL_DATA) return false;
    // SQL_NO_TOTAL means the driver does not know the full length, so the value counts as cut and
    // is read again whole.
    if (indicator == SQL_NO_TOTAL || indicator < 0) return true;
    switch (c_type) {
        case SQL_C_WCHAR:
            // The slot keeps room for a terminator: two bytes for wide text, one for narrow text,
            // none for binary. For example, a 20-byte WCHAR slot holds at most 18 bytes of data,
            // so an indicator of 19 or more means the value was cut.
            return indicator > slot_bytes - 2;
        case SQL_C_CHAR:
            return indicator > slot_bytes - 1;
        case SQL_C_BINARY:
            return indicator > slot_bytes;
        default:
            return false;
    }
}

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    // The year is shifted to start in March, so the leap day falls last. For example, 1970-01-01
    // gives era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A calendar date Python's datetime.date accepts (years 1 to 9999).
bool valid_date(const DateFields& d) noexcept {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
    // This is the Gregorian leap rule: 2000 is a leap year, 1900 is not.
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    const unsigned days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    return d.day <= days;
}

bool valid_time(const TimeFields& t) noexcept {
    // A second of 60 is refused, so a leap second fails like any other out-of-range time.
    return t.hour < 24 && t.minute < 60 && t.second < 60 && t.microsecond < 1000000;
}

int64_t micros_of_day(const TimeFields& t) noexcept {
    // For example, 01:02:03.000004 is (62*60+3)*1000000+4, which is 3723000004 microseconds.
    return ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond;
}

template <class T>
void append_value(ColumnData& col, T value) {
    // Appends the value's bytes as they are in memory, so the buffers come out in the host byte
    // order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    col.values.insert(col.values.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// Chooses, for each column, the Arrow kind, the C type the driver converts to and the bytes per
// bound slot. long_value marks a column that cannot live in a fixed slot; one such column makes
// the whole cursor read row by row.
ColumnPlan plan_column(const ColumnDesc& column) {
    ColumnPlan plan;
    plan.field.name = column.name;
    plan.value_kind = value_kind_of(column.data_type);
    switch (plan.value_kind) {
        case ValueKind::Integer:
            // Every integer is fetched as 64-bit and narrowed when appended, where its range is
            // checked. Integer types other than INTEGER and BIGINT become Int16.
            plan.field.kind = column.data_type == SQL_INTEGER  ? ArrowKind::Int32
                              : column.data_type == SQL_BIGINT ? ArrowKind::Int64
                                                               : ArrowKind::Int16;
            plan.c_type = SQL_C_SBIGINT;
            plan.slot_bytes = sizeof(int64_t);
            break;
        case ValueKind::Float:
            // REAL is single precision; FLOAT and DOUBLE are double whatever
            // size the driver reports (psqlODBC describes a double as FLOAT
            // of size 17).
            plan.field.kind = column.data_type == SQL_REAL ? ArrowKind::Float32 : ArrowKind::Float64;
            plan.c_type = SQL_C_DOUBLE;
            plan.slot_bytes = sizeof(double);
            break;
        case ValueKind::Bit:
            plan.field.kind = ArrowKind::Bool;
            plan.c_type = SQL_C_CHAR;
            plan.slot_bytes = kTextSlotBytes;
            break;
        case ValueKind::Decimal: {
            // An unknown size (0) counts as 38 digits, and very large sizes are capped before
            // narrowing to int32. The result is then clamped to 1..kMaxDecimalDigits, and the
            // scale into 0..precision.
            const int32_t declared = column.column_size == 0
                                         ? 38
                                         : static_cast<int32_t>(std::min<uint64_t>(column.column_size, 1000));
            const int32_t precision = std::clamp(declared, 1, kMaxDecimalDigits);
            plan.field.precision = precision;
            plan.field.scale = std::clamp<int32_t>(column.decimal_digits, 0, precision);
            // Up to 38 digits fit a 128-bit decimal; wider precisions take the 256-bit kind.
            plan.field.kind = precision <= 38 ? ArrowKind::Decimal128 : ArrowKind::Decimal256;
            plan.c_type = SQL_C_CHAR;
            // Sign, point, a leading zero and the terminator besides the digits.
            plan.slot_bytes = precision + 8;
            break;
        }
        case ValueKind::Date:
        case ValueKind::Time:
        case ValueKind::Timestamp:
            plan.field.kind = plan.value_kind == ValueKind::Date   ? ArrowKind::Date32
                              : plan.value_kind == ValueKind::Time ? ArrowKind::Time64
                                                                   : ArrowKind::Timestamp;
            plan.c_type = SQL_C_CHAR;
            plan.slot_bytes = kTextSlotBytes;
            break;
        case ValueKind::Clob:
            // Character LOBs are never bound: c_type and slot_bytes are left unset here, and every
            // value is read in pieces.
            plan.field.kind = ArrowKind::Utf8;
            plan.long_value = true;
            break;
        case ValueKind::Binary: {
            plan.field.kind = ArrowKind::Binary;
            plan.c_type = SQL_C_BINARY;
            const bool bounded = column.data_type == SQL_BINARY || column.data_type == SQL_VARBINARY;
            // Only BINARY and VARBINARY of known size, up to kArrowMaxBoundValueBytes, get a slot.
            // Other binary types and larger sizes are read whole.
            if (bounded && column.column_size > 0 && column.column_size <= kArrowMaxBoundValueBytes)
                plan.slot_bytes = static_cast<SQLLEN>(column.column_size);
            else
                plan.long_value = true;
            break;
        }
        case ValueKind::Text:
            plan.field.kind = ArrowKind::Utf8;
            plan.c_type = SQL_C_WCHAR;
            // A wide slot holds column_size UTF-16 units plus a terminator. For example,
            // VARCHAR(100) needs (100+1)*2, which is 202 bytes. Larger or unknown sizes fall back
            // to reads in pieces.
            if (column.column_size > 0 && (column.column_size + 1) * 2 <= kArrowMaxBoundValueBytes)
                plan.slot_bytes = static_cast<SQLLEN>((column.column_size + 1) * 2);
            else
                plan.long_value = true;
            break;
    }
    return plan;
}

// ---- Opening -----------------------------------------------------------------------

Status ArrowCursor::bind_all() {
    // Sets up column-wise block fetch: each SQLFetch writes up to rowset_ rows into the transit
    // arrays, the row count into fetched_ and a status per row into row_status_. All of these are
    // heap arrays held by pointer, so moving the cursor keeps the addresses the driver was given.
    const SQLHSTMT stmt = statement_.get();
    auto set_attr = [stmt](SQLINTEGER attr, SQLPOINTER value) -> Status {
        if (!odbc_succeeded(KESTRUNE_ODBC(SQLSetStmtAttrW, stmt, attr, value, 0)))
            return odbc_error(SQL_HANDLE_STMT, stmt);
        return {};
    };
    if (auto s = set_attr(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN)); !s)
        return s;
    if (auto s = set_attr(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset_)); !s) return s;
    if (auto s = set_attr(SQL_ATTR_ROWS_FETCHED_PTR, fetched_.get()); !s) return s;
    if (auto s = set_attr(SQL_ATTR_ROW_STATUS_PTR, row_status_.get()); !s) return s;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        const SQLRETURN rc =
            KESTRUNE_ODBC(SQLBindCol, stmt, static_cast<SQLUSMALLINT>(i + 1), plans_[i].c_type,
                          transit_[i].values.get(), plans_[i].slot_bytes, transit_[i].indicators.get());
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    }
    return {};
}

Result<ArrowCursor> open_arrow_cursor(SQLHDBC connection, std::string_view sql,
                                      std::span<const ParamValue> params, bool strip_char_padding,
                                      const ArrowReadLimits& limits) {
    // The parameter buffers from run_statement move into the cursor, so they live as long as the
    // statement that may still read them.
    auto run = run_statement(connection, sql, params);
    if (!run) return std::move(run).error();
    auto columns = describe_columns(run->statement.get());
    if (!columns) return std::move(columns).error();
    ArrowCursor cursor;
    cursor.params_ = std::move(run->buffers);
    cursor.statement_ = std::move(run->statement);
    cursor.limits_ = limits;
    cursor.strip_ = strip_char_padding;
    std::size_t row_bytes = 0;
    bool any_long = false;
    for (const ColumnDesc& desc : *columns) {
        ColumnPlan plan = plan_column(desc);
        any_long = any_long || plan.long_value;
        // Each row costs its slot plus one indicator per column. Long columns add their slot bytes
        // here too, but they turn binding off anyway.
        row_bytes += static_cast<std::size_t>(plan.slot_bytes) + sizeof(SQLLEN);
        cursor.fields_.push_back(plan.field);
        cursor.plans_.push_back(std::move(plan));
    }
    // Bound arrays when every column fits them, as many rows as the budget
    // holds; otherwise one row at a time, each value fetched on its own.
    cursor.bound_ = !any_long && !cursor.plans_.empty();
    // For example, transit_bytes of 1048576 and row_bytes of 256 give 4096 rows, then capped by
    // max_rows_per_fetch. A row wider than the whole budget still gets a rowset of 1.
    cursor.rowset_ = cursor.bound_
                         ? std::clamp<std::size_t>(limits.transit_bytes / std::max<std::size_t>(row_bytes, 1),
                                                   1, std::max<std::size_t>(limits.max_rows_per_fetch, 1))
                         : 1;
    cursor.transit_.resize(cursor.plans_.size());
    for (std::size_t i = 0; i < cursor.plans_.size(); ++i) {
        // Left uninitialised: the driver writes what is read, and a wide
        // column of short values touches only the first bytes of each slot.
        const auto bytes = std::max<std::size_t>(static_cast<std::size_t>(cursor.plans_[i].slot_bytes), 1);
        cursor.transit_[i].values.reset(new unsigned char[bytes * cursor.rowset_]);
        cursor.transit_[i].indicators.reset(new SQLLEN[cursor.rowset_]);
    }
    cursor.row_status_.reset(new SQLUSMALLINT[cursor.rowset_]);
    if (cursor.bound_) {
        if (auto bound = cursor.bind_all(); !bound) return std::move(bound).error();
    }
    return cursor;
}

// ---- Fetching ----------------------------------------------------------------------

Status ArrowCursor::read_row_values() {
    // On the unbound path, reads one row. Integers and doubles go into row 0 of their transit
    // arrays. Every other column is read whole into piece_value, the same storage that raw() uses
    // for rereads. Columns are read in ascending order, as SQLGetData may require.
    const SQLHSTMT stmt = statement_.get();
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        const ColumnPlan& plan = plans_[i];
        Transit& t = transit_[i];
        const auto column = static_cast<SQLUSMALLINT>(i + 1);
        if (plan.c_type == SQL_C_SBIGINT || plan.c_type == SQL_C_DOUBLE) {
            const SQLRETURN rc = KESTRUNE_ODBC(SQLGetData, stmt, column, plan.c_type, t.values.get(),
                                               plan.slot_bytes, t.indicators.get());
            // SQL_NO_DATA from SQLGetData is recorded as a null for this column.
            if (rc == SQL_NO_DATA) {
                t.indicators[0] = SQL_NULL_DATA;
            } else if (!odbc_succeeded(rc)) {
                return odbc_error(SQL_HANDLE_STMT, stmt);
            }
            continue;
        }
        t.piece_value.clear();
        auto kind = reader_.read_cell_into(stmt, column, plan.value_kind, t.piece_value);
        if (!kind) return std::move(kind).error();
        t.piece_null = *kind == CellValue::Kind::Null;
    }
    return {};
}

Status ArrowCursor::fetch_rowset() {
    const SQLHSTMT stmt = statement_.get();
    staged_rows_ = 0;
    staged_next_ = 0;
    *fetched_ = 0;
    // SIZE_MAX means no row of the new rowset has been reread yet, so raw() rereads a truncated
    // value the first time it needs it.
    for (Transit& t : transit_) t.piece_row = SIZE_MAX;
    const SQLRETURN rc = KESTRUNE_ODBC(SQLFetch, stmt);
    if (rc == SQL_NO_DATA) {
        finished_ = true;
        return {};
    }
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    if (!bound_) {
        if (auto read = read_row_values(); !read) return read;
        staged_rows_ = 1;
        return {};
    }
    // The count is clamped to rowset_, so a larger count from the driver never indexes past the
    // arrays.
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(*fetched_), rowset_);
    for (std::size_t r = 0; r < rows; ++r) {
        // A single row in error fails the whole rowset before any of it is staged.
        if (row_status_[r] == SQL_ROW_ERROR) return odbc_error(SQL_HANDLE_STMT, stmt);
    }
    staged_rows_ = rows;
    // A driver that fills fewer rows than asked has reached the end.
    if (rows == 0) finished_ = true;
    return {};
}

// Builds one batch's columns from the staged rows.
class ArrowBatchReader {
public:
    // Reserves room for reserve_rows rows. Variable columns start with the leading 0 offset that
    // Arrow requires, and validity takes one byte per 8 rows.
    explicit ArrowBatchReader(ArrowCursor& cursor, uint64_t reserve_rows)
        : c_(cursor), cols_(cursor.plans_.size()) {
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            const ArrowKind kind = c_.plans_[i].field.kind;
            if (is_variable(kind)) {
                cols_[i].offsets.reserve(reserve_rows + 1);
                cols_[i].offsets.push_back(0);
            } else {
                cols_[i].values.reserve(reserve_rows * fixed_width(kind));
            }
            cols_[i].validity.reserve(reserve_rows / 8 + 1);
        }
    }

    // False when the staged row does not fit this batch's text limit (the
    // batch then ends before it; a row alone over the limit is an error).
    Result<bool> append_staged_row() {
        const std::size_t r = c_.staged_next_;
        // fits_limit runs before any column is appended, so a refused row leaves the batch and
        // staged_next_ unchanged and starts the next batch.
        if (auto fits = fits_limit(r); !fits || !*fits) return fits;
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            if (auto appended = append(i, r); !appended) return std::move(appended).error();
        }
        ++rows_;
        ++c_.staged_next_;
        return true;
    }

    int64_t rows() const noexcept { return rows_; }
    ArrowBatch finish() { return ArrowBatch(rows_, std::move(cols_)); }

private:
    // A value as the driver gave it: bound bytes (text of the column's C type)
    // or the bytes read in pieces (UTF-8 for text).
    struct Raw {
        bool null = true;
        const unsigned char* bytes = nullptr;
        std::size_t size = 0;
        bool utf8 = false;  // read in pieces: already UTF-8
    };

    // Bound slots, and integer or double values on the unbound path, are read from the transit
    // arrays at row r. Every other unbound value, and any bound value found truncated, comes from
    // piece_value.
    Result<Raw> raw(std::size_t i, std::size_t r) {
        const ColumnPlan& plan = c_.plans_[i];
        ArrowCursor::Transit& t = c_.transit_[i];
        const bool fixed = plan.c_type == SQL_C_SBIGINT || plan.c_type == SQL_C_DOUBLE;
        if (c_.bound_ || fixed) {
            const SQLLEN indicator = t.indicators[r];
            if (indicator == SQL_NULL_DATA) return Raw{};
            if (!truncated(plan.c_type, indicator, plan.slot_bytes))
                return Raw{
                    // Integer and double values use the whole slot; text and binary use the byte
                    // count from the indicator.
                    false, t.values.get() + r * static_cast<std::size_t>(plan.slot_bytes),
                    fixed ? static_cast<std::size_t>(plan.slot_bytes) : static_cast<std::size_t>(indicator),
                    false};
            // Longer than its declared size (psqlODBC describes text and an
            // unbounded VARCHAR by a default length, not their values'): the
            // row is positioned and the whole value read again in pieces.
            if (t.piece_row != r) {
                if (auto reread = reread_value(i, r); !reread) return std::move(reread).error();
                t.piece_row = r;
            }
        }
        if (t.piece_null) return Raw{};
        return Raw{false, reinterpret_cast<const unsigned char*>(t.piece_value.data()), t.piece_value.size(),
                   true};
    }

    Status reread_value(std::size_t i, std::size_t r) {
        const SQLHSTMT stmt = c_.statement_.get();
        // Positions the cursor on row r of the rowset (ODBC rows count from 1) so that SQLGetData
        // reads that row.
        const SQLRETURN rc = KESTRUNE_ODBC(SQLSetPos, stmt, static_cast<SQLSETPOSIROW>(r + 1), SQL_POSITION,
                                           SQL_LOCK_NO_CHANGE);
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
        ArrowCursor::Transit& t = c_.transit_[i];
        t.piece_value.clear();
        auto kind = c_.reader_.read_cell_into(stmt, static_cast<SQLUSMALLINT>(i + 1), c_.plans_[i].value_kind,
                                              t.piece_value);
        if (!kind) return std::move(kind).error();
        t.piece_null = *kind == CellValue::Kind::Null;
        return {};
    }

    Result<bool> fits_limit(std::size_t r) {
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            if (!is_variable(c_.plans_[i].field.kind)) continue;
            auto value = raw(i, r);
            if (!value) return std::move(value).error();
            // UTF-16 takes at most three UTF-8 bytes per unit.
            const std::size_t most =
                value->utf8 || c_.plans_[i].c_type == SQL_C_BINARY ? value->size : value->size / 2 * 3;
            if (cols_[i].data.size() + most <= c_.limits_.max_column_bytes) continue;
            // With rows already in the batch, the row waits for the next batch. When it is alone,
            // it is refused here only if its raw size exceeds the limit; otherwise append_text
            // checks it after conversion.
            if (rows_ > 0) return false;
            if (value->size > c_.limits_.max_column_bytes) return too_long(c_.plans_[i]);
        }
        return true;
    }

    void set_valid(ColumnData& col, bool valid) {
        // A new validity byte starts every 8 rows, and bit rows_ & 7 is the row's bit. rows_ grows
        // only after all columns are appended, so every column of a row uses the same bit. A null
        // leaves its bit 0 and is counted.
        if ((rows_ & 7) == 0) col.validity.push_back(0);
        if (valid)
            col.validity.back() |= static_cast<uint8_t>(1u << (rows_ & 7));
        else
            ++col.null_count;
    }

    Status append(std::size_t i, std::size_t r) {
        const ColumnPlan& plan = c_.plans_[i];
        ColumnData& col = cols_[i];
        auto value = raw(i, r);
        if (!value) return std::move(value).error();
        set_valid(col, !value->null);
        const ArrowKind kind = plan.field.kind;
        if (value->null) {
            // A null still takes a place: a repeated offset for text and binary, a clear bit for
            // booleans, zero bytes for fixed widths. This keeps every buffer in step with the row
            // count.
            if (is_variable(kind))
                col.offsets.push_back(col.offsets.back());
            else if (kind == ArrowKind::Bool)
                bool_bit(col, false);
            else
                col.values.resize(col.values.size() + fixed_width(kind), 0);
            return {};
        }
        switch (kind) {
            case ArrowKind::Int16:
            case ArrowKind::Int32:
            case ArrowKind::Int64:
                return append_integer(col, plan, *value);
            case ArrowKind::Float32: {
                double v;
                // REAL columns were fetched as doubles and are narrowed to float here.
                std::memcpy(&v, value->bytes, sizeof v);
                append_value(col, static_cast<float>(v));
                return {};
            }
            case ArrowKind::Float64:
                col.values.insert(col.values.end(), value->bytes, value->bytes + sizeof(double));
                return {};
            case ArrowKind::Bool:
                // Booleans are bound as text, and only the text 1, after trimming, counts as true.
                bool_bit(col, trim_white_space(text_of(*value)) == "1");
                return {};
            case ArrowKind::Decimal128:
            case ArrowKind::Decimal256:
                return append_decimal(col, plan, trim_white_space(text_of(*value)));
            case ArrowKind::Date32:
            case ArrowKind::Time64:
            case ArrowKind::Timestamp:
                return append_datetime(col, kind, trim_white_space(text_of(*value)));
            case ArrowKind::Utf8:
                return append_text(col, plan, *value);
            case ArrowKind::Binary:
                col.data.append(reinterpret_cast<const char*>(value->bytes), value->size);
                col.offsets.push_back(static_cast<int32_t>(col.data.size()));
                return {};
        }
        return {};
    }

    void bool_bit(ColumnData& col, bool on) {
        if ((rows_ & 7) == 0) col.values.push_back(0);
        if (on) col.values.back() |= static_cast<uint8_t>(1u << (rows_ & 7));
    }

    // Text bound as 8-bit characters (numbers, dates, booleans) or read in
    // pieces as UTF-8: the digits and separators drivers write are ASCII.
    static std::string_view text_of(const Raw& value) noexcept {
        return {reinterpret_cast<const char*>(value.bytes), value.size};
    }

    Status append_integer(ColumnData& col, const ColumnPlan& plan, const Raw& value) {
        // Values arrive as 64-bit. Int16 and Int32 columns return an error for a value outside
        // their type rather than wrap it.
        int64_t v;
        std::memcpy(&v, value.bytes, sizeof v);
        switch (plan.field.kind) {
            case ArrowKind::Int16:
                if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
                    return out_of_range(plan, v);
                append_value(col, static_cast<int16_t>(v));
                return {};
            case ArrowKind::Int32:
                if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                    return out_of_range(plan, v);
                append_value(col, static_cast<int32_t>(v));
                return {};
            default:
                append_value(col, v);
                return {};
        }
    }

    static EngineError out_of_range(const ColumnPlan& plan, int64_t v) {
        return EngineError::data("entero fuera del rango de la columna " + quoted(plan.field.name) + ": " +
                                 std::to_string(v));
    }

    Status append_decimal(ColumnData& col, const ColumnPlan& plan, std::string_view text) {
        DecimalWords words;
        // The words are filled at the column's precision and scale. Only the first 16 or 32 bytes,
        // by the kind, are copied into the buffer.
        switch (parse_decimal_text(text, plan.field.precision, plan.field.scale, words)) {
            case DecimalText::Ok:
                break;
            case DecimalText::NotANumber:
                return EngineError::data("decimal invalido del driver: " + quoted(text));
            case DecimalText::OutOfRange:
                return EngineError::data("decimal fuera de DECIMAL(" + std::to_string(plan.field.precision) +
                                         ", " + std::to_string(plan.field.scale) + ") de la columna " +
                                         quoted(plan.field.name) + ": " + quoted(text));
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
        col.values.insert(col.values.end(), bytes, bytes + fixed_width(plan.field.kind));
        return {};
    }

    // The same refusals and messages as the row path's.
    Status append_datetime(ColumnData& col, ArrowKind kind, std::string_view text) {
        if (kind == ArrowKind::Date32) {
            auto d = parse_date_text(text);
            if (!d || !valid_date(*d)) return EngineError::data("fecha invalida del driver: " + quoted(text));
            append_value(col, static_cast<int32_t>(days_from_civil(d->year, d->month, d->day)));
        } else if (kind == ArrowKind::Time64) {
            auto t = parse_time_text(text);
            if (!t || !valid_time(*t)) return EngineError::data("hora invalida del driver: " + quoted(text));
            append_value(col, micros_of_day(*t));
        } else {
            auto ts = parse_timestamp_text(text);
            if (!ts || !valid_date(ts->date) || !valid_time(ts->time))
                return EngineError::data("timestamp invalido del driver: " + quoted(text));
            const int64_t days = days_from_civil(ts->date.year, ts->date.month, ts->date.day);
            // Timestamps are microseconds from the epoch. For example, 1970-01-02 00:00:01 gives
            // 86400000000 plus 1000000, which is 86401000000.
            append_value(col, days * 86400 * 1000000 + micros_of_day(ts->time));
        }
        return {};
    }

    Status append_text(ColumnData& col, const ColumnPlan& plan, const Raw& value) {
        // start marks where this value begins, so trimming and the new offset apply only to the
        // bytes just added.
        const std::size_t start = col.data.size();
        if (value.utf8)
            col.data.append(reinterpret_cast<const char*>(value.bytes), value.size);
        else
            append_utf16_as_utf8(col.data, std::u16string_view(reinterpret_cast<const char16_t*>(value.bytes),
                                                               value.size / sizeof(char16_t)));
        if (c_.strip_) {
            // Only trailing padding goes: leading blanks are data.
            const std::string_view added(col.data.data() + start, col.data.size() - start);
            col.data.resize(start + trim_end_white_space(added).size());
        }
        // The bound checked before the row allows three bytes a UTF-16 unit;
        // a value alone in its batch is checked only once converted.
        if (col.data.size() > c_.limits_.max_column_bytes) return too_long(plan);
        col.offsets.push_back(static_cast<int32_t>(col.data.size()));
        return {};
    }

    EngineError too_long(const ColumnPlan& plan) const {
        return EngineError::data("fetch_arrow: un valor de la columna " + quoted(plan.field.name) +
                                 " pasa de " + std::to_string(c_.limits_.max_column_bytes) + " bytes");
    }

    ArrowCursor& c_;
    std::vector<ColumnData> cols_;
    int64_t rows_ = 0;
};

Result<ArrowBatch> fetch_arrow_batch(ArrowCursor& cursor, uint64_t max_rows) {
    // The reservation is capped at kArrowBatchRows, so a very large max_rows does not allocate
    // ahead of time for rows that may never come.
    ArrowBatchReader reader(cursor, std::min<uint64_t>(max_rows, kArrowBatchRows));
    if (cursor.plans_.empty()) {
        // A statement without result columns: nothing to read.
        cursor.finished_ = true;
        return reader.finish();
    }
    DriverCall batch_calls;  // the batch's calls count once towards the exit's wait
    while (static_cast<uint64_t>(reader.rows()) < max_rows) {
        // A new rowset is fetched only once every staged row is used. A fetch that stages nothing
        // ends the batch.
        if (cursor.staged_next_ == cursor.staged_rows_) {
            if (cursor.finished_) break;
            if (auto fetched = cursor.fetch_rowset(); !fetched) return std::move(fetched).error();
            if (cursor.staged_rows_ == 0) break;
        }
        auto appended = reader.append_staged_row();
        if (!appended) return std::move(appended).error();
        // A row that does not fit stays staged, so the next call starts its batch with it.
        if (!*appended) break;
    }
    return reader.finish();
}

// Collects batches until one comes back empty, which happens only once data ends. A batch_rows of
// 0 is treated as 1.
Result<ArrowResult> fetch_arrow_result(ArrowCursor& cursor, uint64_t batch_rows) {
    ArrowResult result;
    result.fields = cursor.fields();
    for (;;) {
        auto batch = fetch_arrow_batch(cursor, std::max<uint64_t>(batch_rows, 1));
        if (!batch) return std::move(batch).error();
        if (batch->empty()) break;
        result.batches.push_back(std::move(batch).value());
    }
    return result;
}

}  // namespace kestrune
