/*
 * Turns the rows of an Arrow C stream into ParamValue rows for writing. OwnedArrowStream holds the
 * stream and releases it once. ColumnarRows::open reads the schema, requires a struct, and marks
 * the columns named in the pandas metadata's index_columns, which a small JSON scanner finds.
 * select maps each chosen column to an ArrowInputType. next then pulls batches through
 * ensure_batch and converts value by value, with dates, times and decimals written as text. A
 * value that fails cuts its chunk at its row, and that row comes out alone with its error; a
 * failure of the stream itself is kept and returned on every later call.
 */
#include "columnar/arrow_rows.h"

#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/quoted.h"
#include "columnar/arrow_c_stream.h"
#include "columnar/arrow_input_types.h"

namespace kestrune {

// ---- The owned stream --------------------------------------------------------------------

OwnedArrowStream::OwnedArrowStream() noexcept = default;

// Takes the stream the way the Arrow C data interface moves one: the struct is copied and the
// source's release set to null, so only this object ever releases it.
OwnedArrowStream::OwnedArrowStream(ArrowArrayStream* from) noexcept : stream_(new ArrowArrayStream(*from)) {
    from->release = nullptr;
}

OwnedArrowStream::OwnedArrowStream(OwnedArrowStream&& other) noexcept = default;

// Any stream held before is released first; assigning an object to itself changes nothing.
OwnedArrowStream& OwnedArrowStream::operator=(OwnedArrowStream&& other) noexcept {
    if (this != &other) {
        if (stream_ && stream_->release != nullptr) stream_->release(stream_.get());
        stream_ = std::move(other.stream_);
    }
    return *this;
}

OwnedArrowStream::~OwnedArrowStream() {
    if (stream_ && stream_->release != nullptr) stream_->release(stream_.get());
}

// True only while a stream is held and has not been released.
OwnedArrowStream::operator bool() const noexcept { return stream_ && stream_->release != nullptr; }

// ---- pandas metadata ---------------------------------------------------------------------

namespace {

// A JSON scanner just wide enough for one array of a flat object: strings
// (with their escapes) and nested values skipped whole.
class JsonScan {
public:
    // at_ is the next unread byte; every method only moves it forward.
    explicit JsonScan(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    // take consumes c only when it matches after white space; peek skips the same white space but
    // leaves c in place.
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }
    // A string at the cursor, its escapes read (\uXXXX as UTF-8, a surrogate
    // pair as the one code point it stands for).
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    std::optional<uint32_t> code = hex4();
                    if (!code) return std::nullopt;
                    if (*code >= 0xD800 && *code < 0xDC00) {
                        if (text_.substr(at_, 2) != "\\u") return std::nullopt;
                        at_ += 2;
                        std::optional<uint32_t> low = hex4();
                        if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                        *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*code >= 0xDC00 && *code < 0xE000) {
                        return std::nullopt;
                    }
                    append_utf8(out, *code);
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return std::nullopt;
    }
    // Any value at the cursor, skipped.
    bool skip_value() {
        // A string is read through string(). An object or array is skipped by bracket depth, with
        // strings inside read whole so brackets in them are not counted. Anything else, such as a
        // number, true or null, is skipped up to the next , } or ].
        skip_space();
        if (peek('"')) return string().has_value();
        if (take('{') || take('[')) {
            int depth = 1;
            while (at_ < text_.size() && depth > 0) {
                const char c = text_[at_];
                if (c == '"') {
                    if (!string()) return false;
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                ++at_;
            }
            // False when the text ends before the brackets close.
            return depth == 0;
        }
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') ++at_;
        return true;
    }

private:
    std::optional<uint32_t> hex4() {
        // Four characters are needed, and any one that is not a hex digit fails.
        if (at_ + 4 > text_.size()) return std::nullopt;
        uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    // Picks the byte count from the code point's range: one below 0x80, two below 0x800, three
    // below 0x10000, otherwise four. For example, 0xE9 gives 0xC3 0xA9.
    static void append_utf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Returns the string entries of the top-level "index_columns" array and skips entries of any other
// kind. Malformed text returns the names gathered so far and is never an error. For example,
// {"a":1,"index_columns":["i",{"k":0}]} gives ["i"].
std::vector<std::string> pandas_index_columns(std::string_view pandas_metadata) {
    std::vector<std::string> names;
    JsonScan scan(pandas_metadata);
    if (!scan.take('{')) return names;
    while (!scan.peek('}')) {
        std::optional<std::string> key = scan.string();
        if (!key || !scan.take(':')) return names;
        // Values under other keys are skipped whole, nested ones included.
        if (*key != "index_columns") {
            if (!scan.skip_value()) return names;
        } else {
            if (!scan.take('[')) return names;
            while (!scan.peek(']')) {
                if (scan.peek('"')) {
                    std::optional<std::string> name = scan.string();
                    if (!name) return names;
                    names.push_back(std::move(*name));
                } else if (!scan.skip_value()) {
                    return names;
                }
                if (!scan.take(',')) break;
            }
            // Returns as soon as the array is read; later keys are never looked at.
            return names;
        }
        if (!scan.take(',')) break;
    }
    return names;
}

// ---- Reading the rows ----------------------------------------------------------------------

namespace {

// One column to write: its type and where it is in the source.
struct Way {
    // column indexes the schema's children, which can differ from this Way's position in ways once
    // select picks a subset.
    ArrowInputType type;
    std::size_t column = 0;
};

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: floor_div(-1, 86400000) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The proleptic Gregorian date of days since 1970-01-01 (Howard Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) noexcept {
    // Day 0 gives 1970-01-01 and day -1 gives 1969-12-31; y, m and d are written through the
    // references.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// width counts digits only, and a minus sign goes before the zeros: -5 at width 2 gives "-05". The
// magnitude is formed as -(value+1)+1 in unsigned, so INT64_MIN is never negated as a signed
// value.
void append_padded(std::string& out, int64_t value, int width) {
    char digits[24];
    int n = 0;
    uint64_t v = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) out += '-';
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

// Days 0 gives "1970-01-01"; years below 1000 are zero-padded to four digits.
void append_date(std::string& out, int64_t days) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    append_padded(out, y, 4);
    out += '-';
    append_padded(out, m, 2);
    out += '-';
    append_padded(out, d, 2);
}

// A time of day from units since midnight: the fraction as the row path
// writes it (six digits when there is one), nine for nanoseconds that are
// not whole microseconds.
void append_time_of_day(std::string& out, int64_t units, int64_t per_second) {
    // Example with per_second 1000 and units 45296500: seconds is 45296 and fraction 500, giving
    // "12:34:56" and then ".500000". Hours are not wrapped at 24.
    const int64_t seconds = units / per_second;
    const int64_t fraction = units % per_second;
    append_padded(out, seconds / 3600, 2);
    out += ':';
    append_padded(out, seconds / 60 % 60, 2);
    out += ':';
    append_padded(out, seconds % 60, 2);
    if (fraction == 0) return;
    out += '.';
    // Nanoseconds that are not whole microseconds keep all nine digits: 123456789 gives
    // ".123456789".
    if (per_second == 1'000'000'000 && fraction % 1000 != 0) {
        append_padded(out, fraction, 9);
    } else {
        // The fraction is scaled to microseconds: ×1000 for milliseconds, and ÷1000 for
        // nanoseconds, so 123456000 becomes ".123456".
        append_padded(out,
                      fraction * (1'000'000 / std::min<int64_t>(per_second, 1'000'000)) /
                          std::max<int64_t>(per_second / 1'000'000, 1),
                      6);
    }
}

// Writes the unscaled integer's digits from nanoarrow, then places the point by the scale.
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
    // A scale of 0 or less appends -scale zeros: "12" at scale -2 gives "1200", and zero stays
    // "0".
    if (way.scale <= 0) {
        text += digits;
        if (digits != "0") text.append(static_cast<std::size_t>(-way.scale), '0');
        return text;
    }
    const auto scale = static_cast<std::size_t>(way.scale);
    // Short digits are zero-filled so one digit stays before the point: "5" at scale 3 becomes
    // "0005", giving "0.005", or "-0.005" when negative.
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    text.append(digits, 0, digits.size() - scale);
    text += '.';
    text.append(digits, digits.size() - scale, scale);
    return text;
}

// The format a message names: a dictionary's values' format, as "dictionary of ...".
std::string arrow_format_of(const ArrowSchema* schema) {
    const auto format = [](const ArrowSchema* s) {
        return s->format != nullptr ? std::string(s->format) : std::string("?");
    };
    // A dictionary column is named by its values' format; a missing format shows as "?".
    if (schema->dictionary != nullptr) return "diccionario de " + format(schema->dictionary);
    return format(schema);
}

}  // namespace

// Holds the stream, its schema, the view over the current batch, and where reading stands in that
// batch and in the whole source.
struct ColumnarRows::Impl {
    OwnedArrowStream stream;
    std::string method;
    ArrowSchema schema{};
    ArrowArrayView view{};
    bool view_ready = false;
    ArrowArray batch{};      // the batch being read (release null: none)
    int64_t position = 0;    // its next row
    uint64_t rows_read = 0;  // rows of the source before the batch's next row
    bool ended = false;
    std::vector<Way> ways;
    std::optional<SourceChunk> pending;  // a failed row, handed out next
    std::optional<EngineError> failure;  // the stream's own, once it failed

    // The batch is released before the view is reset and the schema is released last, since the
    // view was built from the schema.
    ~Impl() {
        if (batch.release != nullptr) batch.release(&batch);
        if (view_ready) ArrowArrayViewReset(&view);
        if (schema.release != nullptr) schema.release(&schema);
    }

    // Any other stream's error text is taken from get_last_error, or from strerror(code) when that
    // is missing or empty.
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
        // Loops past empty batches; it stops at a batch with a row at position, or at the end of
        // the stream.
        while (!ended && (batch.release == nullptr || position >= batch.length)) {
            if (batch.release != nullptr) batch.release(&batch);
            batch.release = nullptr;
            position = 0;
            ArrowArrayStream* s = stream.get();
            if (int code = s->get_next(s, &batch); code != 0) {
                // After a failed get_next the batch is treated as absent, and the kept failure
                // makes every later call return the same error.
                batch.release = nullptr;
                ended = true;
                failure = stream_error(code);
                return *failure;
            }
            // A successful get_next that leaves release null marks the end of the stream.
            if (batch.release == nullptr) {
                ended = true;
                break;
            }
            ArrowError error{};
            // Each batch is loaded into the view before any of its values is read; a batch that
            // cannot be loaded also ends the stream with a kept failure.
            if (view_source_batch(&view, &batch, &error) != NANOARROW_OK) {
                ended = true;
                failure = EngineError::interface(
                    method + ": el origen de Arrow dio un lote invalido: " + error.message);
                return *failure;
            }
        }
        // True exactly when a batch holds a row at position.
        return !ended;
    }

    // Writes the value of `row` (of the batch) in column `c` to `out`.
    std::optional<EngineError> convert(const Way& column, int64_t row, ParamValue& out) const {
        const ArrowInputType& way = column.type;
        const ArrowArrayView* col = view.children[column.column];
        // A column whose way is Null gives NULL for every row, whatever the batch holds.
        if (way.way == ArrowValueWay::Null || ArrowArrayViewIsNull(col, row)) {
            out = ParamValue::null();
            return std::nullopt;
        }
        if (way.dictionary) {
            // The value is the dictionary's, which may hold NULL among its values.
            const int64_t at = ArrowArrayViewGetIntUnsafe(col, row);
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
                out = ParamValue::integer(ArrowArrayViewGetIntUnsafe(col, row));
                break;
            case ArrowValueWay::Unsigned: {
                const uint64_t v = ArrowArrayViewGetUIntUnsafe(col, row);
                // Values above INT64_MAX fail; 9223372036854775808 (2^63) is the smallest that
                // does.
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
                // A per_second of 1 means v already counts days; otherwise v counts milliseconds
                // and is floored to days, so -1 becomes day -1, 1969-12-31.
                append_date(text, way.per_second == 1 ? v : floor_div(v, 1000 * kSecondsPerDay));
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Time: {
                std::string text;
                append_time_of_day(text, ArrowArrayViewGetIntUnsafe(col, row), way.per_second);
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Timestamp: {
                const int64_t v = ArrowArrayViewGetIntUnsafe(col, row);
                const int64_t per_day = way.per_second * kSecondsPerDay;
                // Flooring keeps the time part within [0, per_day) before 1970 too: with
                // per_second 1000, v = -1 gives days -1 and a remainder of 86399999, written as
                // "1969-12-31 23:59:59.999000".
                const int64_t days = floor_div(v, per_day);
                std::string text;
                text.reserve(32);
                append_date(text, days);
                text += ' ';
                append_time_of_day(text, v - days * per_day, way.per_second);
                out = ParamValue::text(std::move(text));
                break;
            }
            case ArrowValueWay::Text:
            case ArrowValueWay::Bytes: {
                // The bytes are copied into the ParamValue, so the value outlives the batch.
                const ArrowBufferView bytes = ArrowArrayViewGetBytesUnsafe(col, row);
                const auto* begin = bytes.data.as_uint8;
                const auto size = static_cast<std::size_t>(bytes.size_bytes);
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

// Runs in this order: take the stream, get its schema, require a struct, build the view, then read
// the pandas index names and the column names.
Result<std::unique_ptr<ColumnarRows>> ColumnarRows::open(OwnedArrowStream stream, std::string method) {
    std::unique_ptr<ColumnarRows> rows(new ColumnarRows());
    Impl& impl = *rows->impl_;
    impl.stream = std::move(stream);
    impl.method = std::move(method);
    ArrowArrayStream* s = impl.stream.get();
    if (int code = s->get_schema(s, &impl.schema); code != 0) {
        // After a failed get_schema the schema is marked released, so Impl's destructor leaves it
        // alone.
        impl.schema.release = nullptr;
        return impl.stream_error(code);
    }
    ArrowSchemaView view;
    ArrowError error{};
    // Columns are the children of a struct schema; a schema of any other shape is refused as a
    // parameter error.
    if (ArrowSchemaViewInit(&view, &impl.schema, &error) != NANOARROW_OK ||
        view.type != NANOARROW_TYPE_STRUCT)
        return EngineError::parameter(impl.method +
                                      ": el origen de Arrow no da columnas (su esquema no es un struct)");
    if (ArrowArrayViewInitFromSchema(&impl.view, &impl.schema, &error) != NANOARROW_OK)
        return EngineError::parameter(impl.method +
                                      ": el esquema del origen de Arrow no se puede leer: " + error.message);
    impl.view_ready = true;
    std::vector<std::string> index;
    // The "pandas" metadata entry is optional; without it no column is marked as an index.
    if (impl.schema.metadata != nullptr) {
        ArrowStringView pandas{nullptr, 0};
        if (ArrowMetadataGetValue(impl.schema.metadata, ArrowCharView("pandas"), &pandas) == NANOARROW_OK &&
            pandas.data != nullptr)
            index = pandas_index_columns(
                std::string_view(pandas.data, static_cast<std::size_t>(pandas.size_bytes)));
    }
    for (int64_t i = 0; i < impl.schema.n_children; ++i) {
        const char* name = impl.schema.children[i]->name;
        rows->names_.emplace_back(name != nullptr ? name : "");
        bool listed = false;
        // A column is marked when its name equals any listed name, so columns with the same name
        // are all marked.
        for (const std::string& n : index) listed = listed || n == rows->names_.back();
        rows->pandas_index_.push_back(listed);
    }
    return rows;
}

// Returns the columns not marked as pandas index columns, in schema order.
std::vector<std::size_t> ColumnarRows::data_columns() const {
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (!pandas_index_[i]) columns.push_back(i);
    return columns;
}

// All or nothing: the first unsupported column returns an error naming it and its format, and the
// previous selection stays as it was.
Status ColumnarRows::select(std::vector<std::size_t> columns) {
    std::vector<Way> ways;
    for (std::size_t c : columns) {
        const ArrowSchema* child = impl_->schema.children[c];
        std::optional<ArrowInputType> type = arrow_input_type(*child);
        if (!type)
            return EngineError::parameter(impl_->method + ": la columna " + quoted(names_[c]) +
                                          " es de un tipo de Arrow que no se escribe (formato " +
                                          quoted(arrow_format_of(child)) + ")");
        ways.push_back(Way{*type, c});
    }
    impl_->ways = std::move(ways);
    // width_ is the number of values each row of a chunk holds.
    width_ = impl_->ways.size();
    return {};
}

Result<bool> ColumnarRows::has_rows() {
    // A stored failed row counts as a row; a kept failure is returned again; otherwise this may
    // pull the next batch.
    if (impl_->pending) return true;
    if (impl_->failure) return *impl_->failure;
    return impl_->ensure_batch();
}

Result<std::optional<SourceChunk>> ColumnarRows::next(uint64_t max_rows) {
    Impl& impl = *impl_;
    // A failed row held back by the last call is handed out before any more reading.
    if (impl.pending) {
        SourceChunk failed = std::move(*impl.pending);
        impl.pending.reset();
        return std::optional<SourceChunk>(std::move(failed));
    }
    if (impl.failure) return *impl.failure;
    SourceChunk chunk;
    chunk.start = impl.rows_read;
    const std::size_t width = impl.ways.size();
    // A max_rows of 0 is read as 1.
    max_rows = std::max<uint64_t>(max_rows, 1);
    while (chunk.rows < max_rows) {
        Result<bool> more = impl.ensure_batch();
        if (!more) {
            // Rows made before the failure are written first; the failure comes next.
            if (chunk.rows > 0) break;
            return std::move(more).error();
        }
        if (!*more) break;
        const int64_t begin = impl.position;
        // n is bounded by the rows still wanted and the rows left in the batch: wanting 100 with
        // 30 taken, at position 950 of 1000, gives min(70, 50) = 50.
        const auto n = static_cast<int64_t>(
            std::min<uint64_t>(max_rows - chunk.rows, static_cast<uint64_t>(impl.batch.length - begin)));
        const std::size_t base = chunk.values.size();
        // Values are laid out row by row: row k, column c sits at base + k*width + c.
        chunk.values.resize(base + static_cast<std::size_t>(n) * width);
        // A column at a time; a value that fails cuts the rows at its row.
        int64_t limit = n;
        std::optional<EngineError> failure;
        // After a failure at row k, later columns are converted only for rows before k, and a
        // failure at an earlier row lowers the limit again. The failure kept is therefore the
        // first row of the block to fail in any column.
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
        // Values from the failed row onward are dropped, so only whole rows remain.
        chunk.values.resize(base + static_cast<std::size_t>(limit) * width);
        chunk.rows += static_cast<uint64_t>(limit);
        impl.position = begin + limit;
        impl.rows_read += static_cast<uint64_t>(limit);
        // The failed row is skipped and numbered by rows_read before the step: a chunk starting at
        // 0 that stops with limit 3 gives failed.start 3.
        if (failure) {
            SourceChunk failed;
            failed.start = impl.rows_read;
            failed.rows = 1;
            failed.error = std::move(failure);
            ++impl.position;
            ++impl.rows_read;
            // With no good rows gathered, the failed row is returned now; otherwise it waits in
            // pending for the next call.
            if (chunk.rows == 0) return std::optional<SourceChunk>(std::move(failed));
            impl.pending = std::move(failed);
            break;
        }
    }
    // An empty optional means the stream ended with no row left.
    if (chunk.rows == 0) return std::optional<SourceChunk>();
    return std::optional<SourceChunk>(std::move(chunk));
}

}  // namespace kestrune
