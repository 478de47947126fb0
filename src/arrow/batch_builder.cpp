/*
 * Builds one Arrow batch by copying rows from fetched rowsets into per-column buffers.
 * rows_that_fit narrows a row range so that no text or binary column passes max_column_bytes.
 * append then converts that range one column at a time. each_cell keeps the validity bitmap and
 * null count, and the per-kind code writes fixed-width values, bits, or offsets and data. A
 * failing cell gives a RowFailure carrying its row; rows_ grows only when every column converts
 * the whole range. reserve_text sizes the text buffers from the first range of a batch.
 */
#include "arrow/batch_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "arrow/arrow_kind.h"
#include "arrow/decimal_text.h"
#include "base/calendar.h"
#include "base/quoted.h"
#include "base/unicode_text.h"
#include "base/utf16.h"

namespace kestrune {

namespace {

// The row path's reading of a date, time or timestamp text, with its refusals
// and messages: days, or microseconds of the day or since 1970.
Result<int64_t> datetime_from_text(ColumnarKind kind, std::string_view raw) {
    // Blanks on both sides are dropped before parsing, and any error message quotes the trimmed
    // text.
    const std::string_view text = trim_white_space(raw);
    if (kind == ColumnarKind::Date32) {
        auto d = parse_date_text(text);
        if (!d || !is_calendar_date(*d))
            return EngineError::data("fecha invalida del driver: " + quoted(text));
        return days_from_civil(d->year, d->month, d->day);
    }
    if (kind == ColumnarKind::Time64) {
        auto t = parse_time_text(text);
        if (!t || !is_clock_time(*t)) return EngineError::data("hora invalida del driver: " + quoted(text));
        return micros_of_day(t->hour, t->minute, t->second, t->microsecond);
    }
    auto ts = parse_timestamp_text(text);
    if (!ts || !is_calendar_date(ts->date) || !is_clock_time(ts->time))
        return EngineError::data("timestamp invalido del driver: " + quoted(text));
    const int64_t days = days_from_civil(ts->date.year, ts->date.month, ts->date.day);
    return days * kMicrosPerDay +
           micros_of_day(ts->time.hour, ts->time.minute, ts->time.second, ts->time.microsecond);
}

std::string_view text_view(const unsigned char* bytes, std::size_t size) noexcept {
    return {reinterpret_cast<const char*>(bytes), size};
}

// A UTF-16 unit becomes at most three UTF-8 bytes; for example, a 100-byte WCHAR slot holds 50
// units, which is at most 150 bytes. Other types are counted as bound.
std::size_t worst_bytes(SQLSMALLINT c_type, std::size_t bound_bytes) noexcept {
    return c_type == SQL_C_WCHAR ? bound_bytes / 2 * 3 : bound_bytes;
}

// A bound structure (checked when it was fetched), or text read again or bound.
Result<int64_t> datetime_value(ColumnarKind kind, const RowsetCell& cell) {
    // Non-fixed cells hold text, whether read in pieces or bound as text, and go through the same
    // parsing and refusals as the row path.
    if (!cell.fixed) return datetime_from_text(kind, text_view(cell.data, cell.size));
    if (kind == ColumnarKind::Date32) {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, cell.data, sizeof d);
        return days_from_civil(d.year, d.month, d.day);
    }
    SQL_TIMESTAMP_STRUCT ts;
    std::memcpy(&ts, cell.data, sizeof ts);
    return days_from_civil(ts.year, ts.month, ts.day) * kMicrosPerDay +
           micros_of_day(ts.hour, ts.minute, ts.second, ts.fraction / 1000);
}

std::optional<EngineError> append_decimal(const ColumnarField& field, std::string_view text,
                                          unsigned char* out) {
    DecimalWords words;
    // The text is checked against the field's own precision and scale, and both refusals fail the
    // row as data errors.
    switch (parse_decimal_text(text, field.precision, field.scale, words)) {
        case DecimalText::Ok:
            break;
        case DecimalText::NotANumber:
            return EngineError::data("decimal invalido del driver: " + quoted(text));
        case DecimalText::OutOfRange:
            return EngineError::data("decimal fuera de DECIMAL(" + std::to_string(field.precision) + ", " +
                                     std::to_string(field.scale) + ") de la columna " + quoted(field.name) +
                                     ": " + quoted(text));
    }
    // Copies only the kind's width, which is 16 bytes for Decimal128 and 32 for Decimal256.
    std::memcpy(out, words.data(), traits_of(field.kind).width);
    return std::nullopt;
}

// Room for the batch's text at the rate of its first rows (a quarter more, at
// most 64 MiB a column), so that it does not grow by copies; room not written
// to takes no memory.
constexpr std::size_t kMostTextReserved = std::size_t{64} << 20;

}  // namespace

BatchBuilder::BatchBuilder(std::span<const ColumnarField> fields, std::size_t max_column_bytes,
                           bool strip_char_padding, uint64_t reserve_rows)
    : fields_(fields),
      max_column_bytes_(max_column_bytes),
      strip_(strip_char_padding),
      cols_(fields.size()),
      reserve_rows_(reserve_rows) {
    // Variable kinds start their offsets with 0, so value j spans offsets[j] to offsets[j+1].
    // Fixed kinds reserve width bytes a row, and Bool's width of 0 is raised to 1.
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        const ColumnarKindTraits type = traits_of(fields_[i].kind);
        if (type.layout == ArrowLayout::Variable) {
            cols_[i].offsets.reserve(reserve_rows + 1);
            cols_[i].offsets.push_back(0);
        } else {
            cols_[i].values.reserve(reserve_rows * std::max<std::size_t>(type.width, 1));
        }
        cols_[i].validity.reserve(reserve_rows / 8 + 1);
    }
}

std::optional<RowFailure> BatchBuilder::rows_that_fit(const Rowset& set, std::size_t begin,
                                                      std::size_t& end) const {
    const std::size_t limit = max_column_bytes_;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (!is_variable(fields_[i].kind)) continue;
        const std::size_t held = cols_[i].data.size();
        // Most rows are far from the limit: a bound on all of them first.
        std::size_t most = (end - begin) * worst_bytes(set.c_type(i), set.slot_bytes(i));
        for (const ValueAgain& v : set.again(i)) most += v.bytes.size();
        if (held + most <= limit) continue;
        // Otherwise each row's worst size is summed; a null adds 0, and a wide cell adds three
        // bytes for each UTF-16 unit.
        std::size_t total = 0;
        CellCursor cells(set, i, begin);
        for (std::size_t r = begin; r < end; ++r) {
            const RowsetCell cell = cells.at(r);
            const std::size_t worst = cell.null   ? 0
                                      : cell.wide ? worst_bytes(SQL_C_WCHAR, cell.size)
                                                  : cell.size;
            total += worst;
            if (held + total <= limit) continue;
            // Row r is left for the next batch, and end is narrowed in place, so later columns
            // check only the shorter range.
            if (r > begin || rows_ > 0) {
                end = r;
                break;
            }
            // A first row of an empty batch whose raw size already passes the limit can never fit,
            // so it fails now. If only its worst case passes, it is taken alone and append_text
            // checks its converted size.
            if (cell.size > limit) return RowFailure{r, too_long(fields_[i])};
            end = r + 1;  // alone in its batch: checked once converted
            break;
        }
    }
    return std::nullopt;
}

std::optional<RowFailure> BatchBuilder::append(const Rowset& set, std::size_t begin, std::size_t end) {
    // Only the first range of a batch sets the text reservation.
    if (rows_ == 0) reserve_text(set, begin, end);
    std::optional<RowFailure> first;
    std::size_t limit = end;
    // Each failure lowers limit to its row, so later columns convert only the rows before it. For
    // example, if column 0 fails at row 7 of [0, 10) and column 1 then fails at row 3, row 3 is
    // reported. A failure at begin skips the remaining columns.
    for (std::size_t i = 0; i < cols_.size() && limit > begin; ++i) {
        if (auto failed = append_column(i, set, begin, limit)) {
            // A later column can come first only in an earlier row.
            limit = failed->row;
            first = std::move(failed);
        }
    }
    if (first) return first;
    // On failure rows_ stays unchanged, so the failed range is not counted in the batch.
    rows_ += static_cast<int64_t>(end - begin);
    return std::nullopt;
}

// For the failed row, a date or timestamp column holding text that does not parse gives its own
// parse error; otherwise the stored error is returned.
EngineError BatchBuilder::failed_row_error(const Rowset& set, const FailedRow& failed) const {
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        const ColumnarKind kind = fields_[i].kind;
        if (kind != ColumnarKind::Date32 && kind != ColumnarKind::Timestamp) continue;
        const RowsetCell cell = CellCursor(set, i, failed.row).at(failed.row);
        if (cell.null || cell.fixed) continue;
        auto value = datetime_from_text(kind, text_view(cell.data, cell.size));
        if (!value) return std::move(value).error();
    }
    return failed.error;
}

void BatchBuilder::reserve_text(const Rowset& set, std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    // Skips an empty range, and a range that already covers reserve_rows_ rows.
    if (n == 0 || reserve_rows_ <= n) return;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (!is_variable(fields_[i].kind)) continue;
        std::size_t bytes = 0;
        CellCursor cells(set, i, begin);
        for (std::size_t r = begin; r < end; ++r) {
            const RowsetCell cell = cells.at(r);
            // A wide cell counts half its bytes, that is one byte per UTF-16 unit.
            bytes += cell.null ? 0 : cell.wide ? cell.size / 2 : cell.size;
        }
        // Example: 2000 bytes over 100 rows is 20 bytes a row; 20 * 65536 / 4 * 5 gives 1638400
        // bytes, capped at 64 MiB. The division by n comes first and truncates.
        cols_[i].data.reserve(std::min<std::size_t>(bytes / n * reserve_rows_ / 4 * 5, kMostTextReserved));
    }
}

// Calls value(k, cell) for each row r = begin + k of [begin, end), a NULL
// marked in the validity bitmap first; the first error stops it.
template <class Value>
std::optional<RowFailure> BatchBuilder::each_cell(std::size_t i, const Rowset& set, std::size_t begin,
                                                  std::size_t end, Value value) {
    ColumnData& col = cols_[i];
    const std::size_t n = end - begin;
    const auto at = static_cast<std::size_t>(rows_);
    // New validity bytes start at zero (null); for example, at = 10 and n = 5 needs (22) / 8 = 2
    // bytes.
    col.validity.resize((at + n + 7) / 8, 0);
    CellCursor cells(set, i, begin);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t r = begin + k;
        const RowsetCell cell = cells.at(r);
        if (cell.null) {
            ++col.null_count;
        } else {
            // Row at + k sets bit (at + k) & 7 of byte (at + k) >> 3, least significant bit first;
            // row 10 is bit 2 of byte 1.
            col.validity[(at + k) >> 3] |= static_cast<uint8_t>(1u << ((at + k) & 7));
        }
        // value is called for NULL cells too, so each kind's callback handles nulls itself;
        // variable kinds still need an offset for them.
        if (auto error = value(k, cell)) return RowFailure{r, std::move(*error)};
    }
    return std::nullopt;
}

std::optional<RowFailure> BatchBuilder::append_column(std::size_t i, const Rowset& set, std::size_t begin,
                                                      std::size_t end) {
    const ColumnarField& field = fields_[i];
    ColumnData& col = cols_[i];
    const ColumnarKind kind = field.kind;
    const ColumnarKindTraits type = traits_of(kind);
    const std::size_t n = end - begin;
    const auto at = static_cast<std::size_t>(rows_);
    const std::size_t width = type.width;
    using Error = std::optional<EngineError>;
    if (type.layout == ArrowLayout::Variable) {
        return each_cell(i, set, begin, end, [&](std::size_t, const RowsetCell& cell) -> Error {
            if (!cell.null) {
                if (kind == ColumnarKind::Binary)
                    col.data.append(reinterpret_cast<const char*>(cell.data), cell.size);
                else if (auto failed = append_text(col, field, cell))
                    return failed;
            }
            // A NULL or empty value repeats the previous offset, so it spans zero bytes.
            col.offsets.push_back(static_cast<int32_t>(col.data.size()));
            return std::nullopt;
        });
    }
    if (kind == ColumnarKind::Bool) {
        // Only a non-null cell whose trimmed text is exactly "1" sets its bit; nulls, "0" and any
        // other text stay false.
        col.values.resize((at + n + 7) / 8, 0);
        return each_cell(i, set, begin, end, [&](std::size_t k, const RowsetCell& cell) -> Error {
            if (!cell.null && trim_white_space(text_view(cell.data, cell.size)) == "1")
                col.values[(at + k) >> 3] |= static_cast<uint8_t>(1u << ((at + k) & 7));
            return std::nullopt;
        });
    }
    // The new rows are zero-filled, so NULL rows keep zero bytes; out points at the first new row.
    col.values.resize((at + n) * width, 0);
    unsigned char* out = col.values.data() + at * width;
    switch (kind) {
        case ColumnarKind::Int16:
            return integers<int16_t>(i, set, begin, end, out);
        case ColumnarKind::Int32:
            return integers<int32_t>(i, set, begin, end, out);
        case ColumnarKind::Int64:
            return integers<int64_t>(i, set, begin, end, out);
        case ColumnarKind::Float32:
            return each_cell(i, set, begin, end, [&](std::size_t k, const RowsetCell& cell) -> Error {
                if (cell.null) return std::nullopt;
                // The cell holds an 8-byte double, which is narrowed to float when stored.
                double v;
                std::memcpy(&v, cell.data, sizeof v);
                const auto f = static_cast<float>(v);
                std::memcpy(out + k * sizeof f, &f, sizeof f);
                return std::nullopt;
            });
        case ColumnarKind::Float64:
            return each_cell(i, set, begin, end, [&](std::size_t k, const RowsetCell& cell) -> Error {
                if (!cell.null) std::memcpy(out + k * sizeof(double), cell.data, sizeof(double));
                return std::nullopt;
            });
        case ColumnarKind::Decimal128:
        case ColumnarKind::Decimal256:
            return each_cell(i, set, begin, end, [&](std::size_t k, const RowsetCell& cell) -> Error {
                if (cell.null) return std::nullopt;
                return append_decimal(field, trim_white_space(text_view(cell.data, cell.size)),
                                      out + k * width);
            });
        case ColumnarKind::Date32:
        case ColumnarKind::Time64:
        case ColumnarKind::Timestamp:
            return each_cell(i, set, begin, end, [&](std::size_t k, const RowsetCell& cell) -> Error {
                if (cell.null) return std::nullopt;
                auto value = datetime_value(kind, cell);
                if (!value) return std::move(value).error();
                if (kind == ColumnarKind::Date32) {
                    // Date32 stores days as int32; times and timestamps store int64 microseconds.
                    const auto days = static_cast<int32_t>(*value);
                    std::memcpy(out + k * sizeof days, &days, sizeof days);
                } else {
                    std::memcpy(out + k * sizeof(int64_t), &*value, sizeof(int64_t));
                }
                return std::nullopt;
            });
        // Bool and the variable kinds have returned above; they are listed so the switch names
        // every kind.
        case ColumnarKind::Bool:
        case ColumnarKind::Utf8:
        case ColumnarKind::Binary:
            break;
    }
    return std::nullopt;
}

template <class T>
std::optional<RowFailure> BatchBuilder::integers(std::size_t i, const Rowset& set, std::size_t begin,
                                                 std::size_t end, unsigned char* out) {
    const ColumnarField& field = fields_[i];
    return each_cell(i, set, begin, end,
                     [&](std::size_t k, const RowsetCell& cell) -> std::optional<EngineError> {
                         if (cell.null) return std::nullopt;
                         int64_t v;
                         std::memcpy(&v, cell.data, sizeof v);
                         // The cell holds 8 bytes read as int64 and checked against T; for
                         // example, 40000 fails in an Int16 column because it is above 32767.
                         if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                             return EngineError::data("entero fuera del rango de la columna " +
                                                      quoted(field.name) + ": " + std::to_string(v));
                         const auto narrow = static_cast<T>(v);
                         std::memcpy(out + k * sizeof narrow, &narrow, sizeof narrow);
                         return std::nullopt;
                     });
}

std::optional<EngineError> BatchBuilder::append_text(ColumnData& col, const ColumnarField& field,
                                                     const RowsetCell& cell) {
    const std::size_t start = col.data.size();
    // cell.size counts bytes, so it is halved to get UTF-16 units.
    if (cell.wide)
        append_utf16_as_utf8(col.data, std::u16string_view(reinterpret_cast<const char16_t*>(cell.data),
                                                           cell.size / sizeof(char16_t)));
    else  // read again, or bound as 8-bit text checked to be UTF-8
        col.data.append(reinterpret_cast<const char*>(cell.data), cell.size);
    // Trims only the bytes this value added, back to start, so earlier values in the column are
    // untouched.
    if (strip_ && !field.keep_trailing_blanks) {
        // Only trailing padding goes: leading blanks are data.
        const std::string_view added(col.data.data() + start, col.data.size() - start);
        col.data.resize(start + trim_end_white_space(added).size());
    }
    // The bound checked before allows three bytes a UTF-16 unit; a value
    // alone in its batch is checked only once converted.
    if (col.data.size() > max_column_bytes_) return too_long(field);
    return std::nullopt;
}

EngineError BatchBuilder::too_long(const ColumnarField& field) const {
    return EngineError::data("fetch_arrow: un valor de la columna " + quoted(field.name) + " pasa de " +
                             std::to_string(max_column_bytes_) + " bytes");
}

}  // namespace kestrune
