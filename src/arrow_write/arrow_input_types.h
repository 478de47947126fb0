// The one table of the Arrow types the write paths take. For every format a
// column may come in: how its values are written (executebatch,
// batch_execute, merge and ADBC ingest read them alike) and the Db2 for i
// column ADBC ingest creates for it, so the two paths cannot disagree on
// what they accept. A dictionary-encoded column is its values' type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ArrowSchema;
struct ArrowArray;
struct ArrowArrayView;
struct ArrowError;

namespace kestrune {

// What one column's values become as parameters.
enum class ArrowValueWay : uint8_t {
    Null,       // every value NULL (Arrow's null type)
    Signed,     // int8..int64
    Unsigned,   // uint8..uint64
    Float,      // float16..float64
    Bool,       // 0 or 1, as the row path sends a bool
    Decimal,    // its exact text
    Date,       // "YYYY-MM-DD" (date32 days, date64 milliseconds)
    Time,       // "HH:MM:SS[.ffffff]"
    Timestamp,  // "YYYY-MM-DD HH:MM:SS[.ffffff]" of its UTC instant
    Text,
    Bytes,
};

struct ArrowInputType {
    ArrowValueWay way = ArrowValueWay::Null;
    bool dictionary = false;  // values are indexes into the column's dictionary
    int64_t per_second = 1;   // time and timestamp units; date64: 1000 (milliseconds)
    int32_t decimal_bits = 128;
    int32_t precision = 0;
    int32_t scale = 0;
    int32_t value_bytes = 0;  // an integer's or a float's width in bytes
    int32_t fixed_size = 0;   // fixed_size_binary's width in bytes; 0 for other types
};

// The type of a column of `field`; nullopt for one no column takes (lists,
// structs, durations, intervals, an unreadable format).
std::optional<ArrowInputType> arrow_input_type(const ArrowSchema& field);

// The column ingest creates for a type.
struct CreatedColumn {
    // "SMALLINT", "DECIMAL(9, 2)", ...; empty for a varying column (VARCHAR,
    // or VARBINARY when `binary`) whose length comes from the data.
    std::string type;
    bool binary = false;
    uint32_t row_bytes = 0;  // what it takes of a row (a varying one: its length)
    // Why no column is made for the type (a decimal beyond DECIMAL's
    // digits); empty when one is.
    std::string refusal;
};

// An all-NULL (na) column is a varying text column that has no values.
CreatedColumn created_column(const ArrowInputType& type);

// ArrowArrayViewSetArray for a batch of a write's source (`view` made from
// the source's schema, a struct of columns). A null column may come with
// one buffer, the form Arrow C++ used before 1.0 and polars still exports,
// where the C data interface has none; pyarrow takes it, and so does this.
// The batch is left as its producer made it.
int view_source_batch(ArrowArrayView* view, ArrowArray* batch, ArrowError* error);

}  // namespace kestrune
