/*
 * Reads the rows of an Arrow C stream for a write and turns each selected column's values into
 * ParamValues, a chunk at a time. open takes the schema, requires a struct, prepares the array
 * view and records each column's name and whether the "pandas" metadata lists it as an index
 * column; data_columns gives the rest. select maps the chosen columns to input types, and next
 * converts only those. next pulls batches through ensure_batch and converts a column at a time; a
 * value that fails cuts the chunk at its row, and that row comes out as a one-row chunk carrying
 * its error, on the same call or the next. A failure of the stream itself is kept and returned by
 * every later call.
 */
#include "arrow_write/arrow_input_rows.h"

#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "arrow/own_stream.h"
#include "arrow_write/arrow_input_types.h"
#include "arrow_write/pandas_metadata.h"
#include "base/calendar.h"
#include "base/quoted.h"

namespace kestrune {

// ---- Reading the rows ----------------------------------------------------------------------

namespace {

// One column to write: its type and where it is in the source.
struct Way {
    ArrowInputType type;
    // Index of the column among the source schema's children.
    std::size_t column = 0;
};

// nanoarrow gives the unscaled integer's digits, with a leading '-' when negative, and the scale
// places the point: 12345 with scale 2 gives "123.45", and -5 with scale 3 pads to "0005", giving
// "-0.005".
std::string decimal_text(const ArrowArrayView* view, int64_t row, const ArrowInputType& way) {
    ArrowDecimal value;
    ArrowDecimalInit(&value, way.decimal_bits, way.precision, way.scale);
    ArrowArrayViewGetDecimalUnsafe(view, row, &value);
    ArrowBuffer buffer;
    ArrowBufferInit(&buffer);
    std::string digits;
    if (ArrowDecimalAppendDigitsToBuffer(&value, &buffer) == NANOARROW_OK)
        digits.assign(reinterpret_cast<const char*>(buffer.data),
                      static_cast<std::size_t>(buffer.size_bytes));
    ArrowBufferReset(&buffer);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.erase(0, 1);
    std::string text = negative ? "-" : "";
    if (way.scale <= 0) {
        text += digits;
        // A negative scale appends zeros (12 with scale -2 is "1200"), but zero stays "0".
        if (digits != "0") text.append(static_cast<std::size_t>(-way.scale), '0');
        return text;
    }
    const auto scale = static_cast<std::size_t>(way.scale);
    // Pads so that at least one digit is left before the point.
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    text.append(digits, 0, digits.size() - scale);
    text += '.';
    text.append(digits, digits.size() - scale, scale);
    return text;
}

// The format a message names: a dictionary's values' format, as "dictionary of ...".
std::string arrow_format_of(const ArrowSchema* schema) {
    // A null format is named "?".
    const auto format = [](const ArrowSchema* s) {
        return s->format != nullptr ? std::string(s->format) : std::string("?");
    };
    if (schema->dictionary != nullptr) return "diccionario de " + format(schema->dictionary);
    return format(schema);
}

}  // namespace

struct ColumnarRows::Impl {
    OwnedArrowStream stream;
    std::string method;
    OwnedArrowSchema schema;
    // Usable only once view_ready is set, which open does after ArrowArrayViewInitFromSchema
    // succeeds; the destructor resets it only then.
    ArrowArrayView view{};
    bool view_ready = false;
    OwnedArrowArray batch;   // the batch being read (empty: none)
    int64_t position = 0;    // its next row
    uint64_t rows_read = 0;  // rows of the source before the batch's next row
    bool ended = false;
    std::vector<Way> ways;
    std::optional<SourceChunk> pending;  // a failed row, handed out next
    std::optional<EngineError> failure;  // the stream's own, once it failed

    ~Impl() {
        if (view_ready) ArrowArrayViewReset(&view);
    }

    // Streams of this library keep their own error. For any other stream the text comes from
    // get_last_error, falling back to strerror(code) when there is none or it is empty, and is
    // prefixed with the method's name.
    EngineError stream_error(int code) {
        ArrowArrayStream* s = stream.get();
        // A stream of ours keeps its failure as it was (its kind, its SQLSTATE).
        if (const EngineError* own = own_stream_error(s)) return *own;
        const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
        return EngineError::interface(
            method + ": el origen de Arrow fallo: " +
            (text != nullptr && *text != '\0' ? std::string(text) : std::string(std::strerror(code))));
    }

    // A batch with rows to read; false at the end of the stream.
    Result<bool> ensure_batch() {
        // Loops past exhausted batches and batches of length 0, so a true result always has a row
        // at `position`.
        while (!ended && (!batch || position >= batch->length)) {
            batch.reset();
            position = 0;
            ArrowArrayStream* s = stream.get();
            // What a failed call leaves in `next` is not the stream's to release.
            ArrowArray next{};
            if (int code = s->get_next(s, &next); code != 0) {
                // Marks the stream ended and keeps the failure, so has_rows and next return it on
                // every later call.
                ended = true;
                failure = stream_error(code);
                return *failure;
            }
            // A released array out of get_next is the stream's end.
            if (next.release == nullptr) {
                ended = true;
                break;
            }
            // Ownership is taken before the view is bound, so an invalid batch is still released.
            batch = OwnedArrowArray(&next);
            ArrowError error{};
            // Rebinds the one view, set up from the schema, to the new batch.
            if (view_source_batch(&view, batch.get(), &error) != NANOARROW_OK) {
                ended = true;
                failure = EngineError::interface(
                    method + ": el origen de Arrow dio un lote invalido: " + error.message);
                return *failure;
            }
        }
        // The loop exits only at the end of the stream or with a batch that still has rows.
        return !ended;
    }

    // Writes the value of `row` (of the batch) in column `c` to `out`.
    std::optional<EngineError> convert(const Way& column, int64_t row, ParamValue& out) const {
        const ArrowInputType& way = column.type;
        const ArrowArrayView* col = view.children[column.column];
        // A null way or a null slot in the column gives SQL NULL before the value type matters.
        if (way.way == ArrowValueWay::Null || ArrowArrayViewIsNull(col, row)) {
            out = ParamValue::null();
            return std::nullopt;
        }
        if (way.dictionary) {
            // The value is the dictionary's, which may hold NULL among its values.
            const int64_t at = ArrowArrayViewGetIntUnsafe(col, row);
            // The row's value is an index into the dictionary; from here on the dictionary's
            // values are read, and the switch below uses their type.
            col = col->dictionary;
            row = at;
            if (ArrowArrayViewIsNull(col, row)) {
                out = ParamValue::null();
                return std::nullopt;
            }
        }
        switch (way.way) {
            case ArrowValueWay::Null:
                break;
            case ArrowValueWay::Signed:
            case ArrowValueWay::Bool:
                // A boolean is read through the integer getter and written as that integer.
                out = ParamValue::integer(ArrowArrayViewGetIntUnsafe(col, row));
                break;
            case ArrowValueWay::Unsigned: {
                const uint64_t v = ArrowArrayViewGetUIntUnsafe(col, row);
                // The only conversion that can fail: an unsigned value above 9223372036854775807,
                // such as 2^63, is a data error for this row.
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    return EngineError::data(method + ": el valor " + std::to_string(v) +
                                             " no cabe en un entero de 64 bits con signo");
                out = ParamValue::integer(static_cast<int64_t>(v));
                break;
            }
            case ArrowValueWay::Float:
                out = ParamValue::real(ArrowArrayViewGetDoubleUnsafe(col, row));
                break;
            case ArrowValueWay::Decimal:
                out = ParamValue::text(decimal_text(col, row, way));
                break;
            case ArrowValueWay::Date: {
                const int64_t v = ArrowArrayViewGetIntUnsafe(col, row);
                std::string text;
                // per_second == 1 takes the value as days; any other unit goes through floor_div
                // by kMillisPerDay first.
                append_days_text(text, way.per_second == 1 ? v : floor_div(v, kMillisPerDay));
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Time: {
                std::string text;
                // Time and timestamp values go to the calendar helpers together with the column's
                // per_second unit.
                append_time_of_day_text(text, ArrowArrayViewGetIntUnsafe(col, row), way.per_second);
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Timestamp: {
                std::string text;
                text.reserve(32);
                append_instant_text(text, ArrowArrayViewGetIntUnsafe(col, row), way.per_second);
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Text:
            case ArrowValueWay::Bytes: {
                const ArrowBufferView bytes = ArrowArrayViewGetBytesUnsafe(col, row);
                const auto* begin = bytes.data.as_uint8;
                const auto size = static_cast<std::size_t>(bytes.size_bytes);
                // Text and Bytes share the read of the slot; only the ParamValue kind differs.
                if (way.way == ArrowValueWay::Text)
                    out = ParamValue::text(std::string(reinterpret_cast<const char*>(begin), size));
                else
                    out = ParamValue::bytes(Bytes(begin, begin + size));
                break;
            }
        }
        return std::nullopt;
    }
};

ColumnarRows::ColumnarRows() : impl_(std::make_unique<Impl>()) {}
ColumnarRows::~ColumnarRows() = default;

Result<std::unique_ptr<ColumnarRows>> ColumnarRows::open(OwnedArrowStream stream, std::string method) {
    // The constructor is private, so open is the only way to build one.
    std::unique_ptr<ColumnarRows> rows(new ColumnarRows());
    Impl& impl = *rows->impl_;
    impl.stream = std::move(stream);
    impl.method = std::move(method);
    ArrowArrayStream* s = impl.stream.get();
    // What a failed call leaves in `schema` is not the stream's to release.
    ArrowSchema schema{};
    // A failed get_schema is reported through stream_error, with the stream's own text.
    if (int code = s->get_schema(s, &schema); code != 0) return impl.stream_error(code);
    // Owned before it is checked, so it is released on every error return below.
    impl.schema = OwnedArrowSchema(&schema);
    ArrowSchemaView view;
    ArrowError error{};
    // Only a struct schema gives columns: each child is one column to write.
    if (ArrowSchemaViewInit(&view, impl.schema.get(), &error) != NANOARROW_OK ||
        view.type != NANOARROW_TYPE_STRUCT)
        return EngineError::parameter(impl.method +
                                      ": el origen de Arrow no da columnas (su esquema no es un struct)");
    if (ArrowArrayViewInitFromSchema(&impl.view, impl.schema.get(), &error) != NANOARROW_OK)
        return EngineError::parameter(impl.method +
                                      ": el esquema del origen de Arrow no se puede leer: " + error.message);
    impl.view_ready = true;
    std::vector<std::string> index;
    // Index columns come from the JSON kept under the "pandas" metadata key; without that key no
    // column is flagged.
    if (impl.schema->metadata != nullptr) {
        ArrowStringView pandas{nullptr, 0};
        if (ArrowMetadataGetValue(impl.schema->metadata, ArrowCharView("pandas"), &pandas) == NANOARROW_OK &&
            pandas.data != nullptr)
            index = pandas_index_columns(
                std::string_view(pandas.data, static_cast<std::size_t>(pandas.size_bytes)));
    }
    for (int64_t i = 0; i < impl.schema->n_children; ++i) {
        const char* name = impl.schema->children[i]->name;
        // A child without a name gets an empty name.
        rows->names_.emplace_back(name != nullptr ? name : "");
        bool listed = false;
        // Compares by name, so every column whose name is listed is flagged, duplicates included.
        for (const std::string& n : index) listed = listed || n == rows->names_.back();
        rows->pandas_index_.push_back(listed);
    }
    return rows;
}

// The indices, in source order, of the columns not flagged as pandas index columns.
std::vector<std::size_t> ColumnarRows::data_columns() const {
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (!pandas_index_[i]) columns.push_back(i);
    return columns;
}

Status ColumnarRows::select(std::vector<std::size_t> columns) {
    // Built apart and stored only when every column has a writable type, so a failed select leaves
    // the earlier selection unchanged.
    std::vector<Way> ways;
    for (std::size_t c : columns) {
        const ArrowSchema* child = impl_->schema->children[c];
        std::optional<ArrowInputType> type = arrow_input_type(*child);
        if (!type)
            return EngineError::parameter(impl_->method + ": la columna " + quoted(names_[c]) +
                                          " es de un tipo de Arrow que no se escribe (formato " +
                                          quoted(arrow_format_of(child)) + ")");
        ways.push_back(Way{*type, c});
    }
    impl_->ways = std::move(ways);
    width_ = impl_->ways.size();
    return {};
}

Result<bool> ColumnarRows::has_rows() {
    // A failed row still waiting to go out counts as a row.
    if (impl_->pending) return true;
    if (impl_->failure) return *impl_->failure;
    return impl_->ensure_batch();
}

Result<std::optional<SourceChunk>> ColumnarRows::next(uint64_t max_rows) {
    Impl& impl = *impl_;
    // A failed row held back from the previous call is handed out before any other row.
    if (impl.pending) {
        SourceChunk failed = std::move(*impl.pending);
        impl.pending.reset();
        return std::optional<SourceChunk>(std::move(failed));
    }
    if (impl.failure) return *impl.failure;
    SourceChunk chunk;
    // The source index of the chunk's first row.
    chunk.start = impl.rows_read;
    const std::size_t width = impl.ways.size();
    // A max_rows of 0 is treated as 1.
    max_rows = std::max<uint64_t>(max_rows, 1);
    while (chunk.rows < max_rows) {
        Result<bool> more = impl.ensure_batch();
        if (!more) {
            // Rows made before the failure are written first; the failure comes next.
            if (chunk.rows > 0) break;
            return std::move(more).error();
        }
        // End of stream: whatever rows are in the chunk go out.
        if (!*more) break;
        const int64_t begin = impl.position;
        // Takes what is left of the request or of the batch, whichever is smaller: with max_rows
        // 1000, no rows yet, a batch of 300 and position 100, n is 200.
        const auto n = static_cast<int64_t>(
            std::min<uint64_t>(max_rows - chunk.rows, static_cast<uint64_t>(impl.batch->length - begin)));
        const std::size_t base = chunk.values.size();
        // Row-major: row k, column c sits at base + k * width + c.
        chunk.values.resize(base + static_cast<std::size_t>(n) * width);
        // A column at a time; a value that fails cuts the rows at its row.
        int64_t limit = n;
        std::optional<EngineError> failure;
        // Once a value fails, limit drops to its row, so later columns convert only the rows
        // before it. With width 3, n 5 and column 1 failing at k 2, column 2 converts rows 0 and
        // 1, and the resize keeps 2 rows.
        for (std::size_t c = 0; c < width && limit > 0; ++c) {
            const Way& way = impl.ways[c];
            for (int64_t k = 0; k < limit; ++k) {
                if (auto error = impl.convert(way, begin + k, chunk.values[base + k * width + c])) {
                    limit = k;
                    failure = std::move(error);
                    break;
                }
            }
        }
        // Drops the values made for rows at or after the failure.
        chunk.values.resize(base + static_cast<std::size_t>(limit) * width);
        chunk.rows += static_cast<uint64_t>(limit);
        impl.position = begin + limit;
        impl.rows_read += static_cast<uint64_t>(limit);
        if (failure) {
            SourceChunk failed;
            // rows_read now counts only the good rows, so it is the failed row's own source index.
            failed.start = impl.rows_read;
            failed.rows = 1;
            failed.error = std::move(failure);
            // Steps past the failed row, so the next call continues with the row after it.
            ++impl.position;
            ++impl.rows_read;
            // With no good rows in the chunk the failed row goes out at once; otherwise it waits
            // in `pending` for the next call.
            if (chunk.rows == 0) return std::optional<SourceChunk>(std::move(failed));
            impl.pending = std::move(failed);
            break;
        }
    }
    // An empty optional means there are no rows left.
    if (chunk.rows == 0) return std::optional<SourceChunk>();
    return std::optional<SourceChunk>(std::move(chunk));
}

}  // namespace kestrune
