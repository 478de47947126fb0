/*
 * Writes an ArrowPartition as the descriptor laid out in the header, and reads it back.
 * serialize_partition appends fixed little-endian fields and length-prefixed texts.
 * parse_partition walks them with Reader, whose first fault sticks: once it is set, every later
 * read returns empty or zero, so the parser reads every field in turn and checks the fault once.
 * After the bytes parse, the range kind is checked against the column and bounds, and split
 * queries against check_wrappable_query.
 */
#include "arrow_partitions/arrow_partition.h"

#include <bit>
#include <optional>
#include <utility>

#include "base/unicode_text.h"

namespace kestrune {

namespace {

constexpr std::string_view kMagic = "KSTRNPRT";
constexpr uint8_t kVersion = 1;

void put_u8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

void put_u64(std::string& out, uint64_t value) {
    // Least significant byte first: 0x0102 writes 02 01 and then six zero bytes.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
}

void put_u32(std::string& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
}

void put_bytes(std::string& out, std::string_view bytes) {
    // A u32 length, then the raw bytes, as Reader::bytes reads them.
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    out.append(bytes);
}

void put_value(std::string& out, const ParamValue& value) {
    // The kind byte comes first so the reader knows what follows; Null writes the tag alone.
    put_u8(out, static_cast<uint8_t>(value.kind()));
    switch (value.kind()) {
        case ParamValue::Kind::Null:
            break;
        case ParamValue::Kind::Text:
            put_bytes(out, value.as_text());
            break;
        case ParamValue::Kind::Int:
            put_u64(out, static_cast<uint64_t>(value.as_int()));
            break;
        case ParamValue::Kind::Float:
            // The float's bit pattern is written, so NaN and signed zero come back unchanged.
            put_u64(out, std::bit_cast<uint64_t>(value.as_float()));
            break;
        case ParamValue::Kind::Bytes: {
            const Bytes& bytes = value.as_bytes();
            put_bytes(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            break;
        }
    }
}

// Reads the descriptor front to back; the first fault stops it.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    const char* fault() const noexcept { return fault_; }
    bool at_end() const noexcept { return pos_ == data_.size(); }

    std::string_view take(std::size_t n, const char* what) {
        if (fault_ != nullptr) return {};
        // Compared as the remaining length, since pos_ never passes the size, so a huge n cannot
        // wrap a sum.
        if (data_.size() - pos_ < n) {
            fault_ = what;
            return {};
        }
        std::string_view part = data_.substr(pos_, n);
        pos_ += n;
        return part;
    }

    uint64_t number(int bytes, const char* what) {
        const std::string_view raw = take(static_cast<std::size_t>(bytes), what);
        uint64_t value = 0;
        // A short read yields an empty view, and hence 0.
        for (std::size_t k = 0; k < raw.size(); ++k)
            value |= uint64_t{static_cast<unsigned char>(raw[k])} << (8 * k);
        return value;
    }

    std::string_view bytes(const char* what) {
        const auto length = static_cast<std::size_t>(number(4, what));
        return take(length, what);
    }

    std::optional<std::string> text(const char* what) {
        const std::string_view raw = bytes(what);
        if (fault_ != nullptr) return std::nullopt;
        // Text values, the query and the column must be UTF-8; bytes values are not checked.
        if (!is_valid_utf8(raw)) {
            fault_ = "un texto no es UTF-8";
            return std::nullopt;
        }
        return std::string(raw);
    }

    ParamValue value() {
        const auto tag = static_cast<uint8_t>(number(1, "falta un valor"));
        if (fault_ != nullptr) return {};
        switch (tag) {
            case 0:
                return ParamValue::null();
            case 1: {
                std::optional<std::string> t = text("un texto se corta");
                // On a fault an empty ParamValue is returned; parse_partition then discards it.
                return t ? ParamValue::text(std::move(*t)) : ParamValue{};
            }
            case 2:
                return ParamValue::integer(static_cast<int64_t>(number(8, "un entero se corta")));
            case 3:
                return ParamValue::real(std::bit_cast<double>(number(8, "un float se corta")));
            case 4: {
                const std::string_view raw = bytes("unos bytes se cortan");
                return ParamValue::bytes(Bytes(raw.begin(), raw.end()));
            }
            default:
                fault_ = "un valor de tipo desconocido";
                return {};
        }
    }

    void fail(const char* why) {
        if (fault_ == nullptr) fault_ = why;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    const char* fault_ = nullptr;
};

EngineError invalid(std::string_view why) {
    return EngineError::parameter("ArrowPartition: descriptor no valido: " + std::string(why));
}

}  // namespace

std::string serialize_partition(const ArrowPartition& partition) {
    std::string out(kMagic);
    put_u8(out, kVersion);
    put_u8(out, static_cast<uint8_t>(partition.decimals));
    put_u8(out, static_cast<uint8_t>(partition.range.kind));
    put_bytes(out, partition.sql);
    put_bytes(out, partition.column);
    put_u32(out, static_cast<uint32_t>(partition.params.size()));
    for (const ParamValue& value : partition.params) put_value(out, value);
    put_value(out, partition.range.low);
    put_value(out, partition.range.high);
    return out;
}

Result<ArrowPartition> parse_partition(std::string_view descriptor) {
    Reader in(descriptor);
    if (in.take(kMagic.size(), "no empieza como uno") != kMagic) return invalid("no empieza como uno");
    // A truncated input reads the version as 0 and fails here as well.
    if (in.number(1, "se corta") != kVersion) return invalid("version desconocida");
    const uint64_t decimals = in.number(1, "se corta");
    const uint64_t kind = in.number(1, "se corta");
    // DecimalColumns counts 0 to 3 in declaration order, so anything above Utf8 is not a choice.
    if (in.fault() == nullptr && decimals > static_cast<uint64_t>(DecimalColumns::Utf8))
        in.fail("decimals desconocido");
    if (in.fault() == nullptr && kind > static_cast<uint64_t>(PartitionRange::Kind::All)) {
        in.fail("tipo de rango desconocido");
    }
    ArrowPartition partition;
    // These casts may hold bad values while a fault is set; the fault check below returns before
    // they are used.
    partition.decimals = static_cast<DecimalColumns>(decimals);
    partition.range.kind = static_cast<PartitionRange::Kind>(kind);
    std::optional<std::string> sql = in.text("la consulta se corta");
    std::optional<std::string> column = in.text("la columna se corta");
    const uint64_t count = in.number(4, "se corta");
    // Every value takes a byte at least: a count beyond what is left is a lie.
    if (in.fault() == nullptr && count > descriptor.size()) in.fail("mas parametros que bytes");
    for (uint64_t k = 0; k < count && in.fault() == nullptr; ++k) partition.params.push_back(in.value());
    partition.range.low = in.value();
    partition.range.high = in.value();
    if (in.fault() != nullptr) return invalid(in.fault());
    if (!in.at_end()) return invalid("le sobran bytes al final");
    const bool whole = partition.range.kind == PartitionRange::Kind::All;
    // Both optionals hold values here, since a failed text read sets the fault, which returned
    // above. Only the whole-query kind has an empty column.
    if (column->empty() != whole) return invalid(whole ? "sobra la columna" : "la columna esta vacia");
    const bool unbounded = whole || partition.range.kind == PartitionRange::Kind::Nulls;
    // Half-open and closed ranges need both bounds non-null; the IS NULL and whole-query kinds
    // need both null.
    if (unbounded != partition.range.low.is_null() || unbounded != partition.range.high.is_null()) {
        return invalid("los limites no van con el tipo de rango");
    }
    // Only a split query goes through check_wrappable_query; the whole-query kind runs the query
    // unsplit.
    if (!whole) {
        if (auto wrappable = check_wrappable_query(*sql, "ArrowPartition"); !wrappable)
            return wrappable.error();
    }
    partition.sql = std::move(*sql);
    partition.column = std::move(*column);
    return partition;
}

}  // namespace kestrune
