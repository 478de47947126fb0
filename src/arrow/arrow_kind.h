// What each Arrow kind a column can become is, in one table: its storage as
// nanoarrow names it and how its values lie in a batch's buffers. The schema,
// the export of a batch and the copies into one all read it here.
#pragma once

#include <nanoarrow/nanoarrow.h>

#include <cstdint>

namespace kestrune {

// The Arrow kinds a column of a result becomes.
enum class ColumnarKind : uint8_t {
    Int16,
    Int32,
    Int64,
    Float32,
    Float64,
    Bool,
    Decimal128,
    Decimal256,
    Date32,     // days since 1970-01-01
    Time64,     // microseconds since midnight
    Timestamp,  // microseconds since 1970-01-01 00:00, no time zone
    Utf8,
    Binary,
};

// Where a kind's values lie in its ColumnData.
enum class ArrowLayout : uint8_t {
    Fixed,     // `values`, `width` bytes each
    Bits,      // `values`, a bit each
    Variable,  // `offsets` and `data`
};

struct ColumnarKindTraits {
    // Decimals take their field's precision and scale; times and timestamps
    // count microseconds, timestamps without a time zone.
    ArrowType storage;
    ArrowLayout layout;
    uint8_t width;  // bytes a value, of a Fixed kind
};

// The table, a row per kind; a kind left out is a -Wswitch warning here.
constexpr ColumnarKindTraits traits_of(ColumnarKind kind) noexcept {
    switch (kind) {
        case ColumnarKind::Int16:
            return {NANOARROW_TYPE_INT16, ArrowLayout::Fixed, 2};
        case ColumnarKind::Int32:
            return {NANOARROW_TYPE_INT32, ArrowLayout::Fixed, 4};
        case ColumnarKind::Int64:
            return {NANOARROW_TYPE_INT64, ArrowLayout::Fixed, 8};
        case ColumnarKind::Float32:
            return {NANOARROW_TYPE_FLOAT, ArrowLayout::Fixed, 4};
        case ColumnarKind::Float64:
            return {NANOARROW_TYPE_DOUBLE, ArrowLayout::Fixed, 8};
        case ColumnarKind::Bool:
            return {NANOARROW_TYPE_BOOL, ArrowLayout::Bits, 0};
        case ColumnarKind::Decimal128:
            return {NANOARROW_TYPE_DECIMAL128, ArrowLayout::Fixed, 16};
        case ColumnarKind::Decimal256:
            return {NANOARROW_TYPE_DECIMAL256, ArrowLayout::Fixed, 32};
        case ColumnarKind::Date32:
            return {NANOARROW_TYPE_DATE32, ArrowLayout::Fixed, 4};
        case ColumnarKind::Time64:
            return {NANOARROW_TYPE_TIME64, ArrowLayout::Fixed, 8};
        case ColumnarKind::Timestamp:
            return {NANOARROW_TYPE_TIMESTAMP, ArrowLayout::Fixed, 8};
        case ColumnarKind::Utf8:
            return {NANOARROW_TYPE_STRING, ArrowLayout::Variable, 0};
        case ColumnarKind::Binary:
            return {NANOARROW_TYPE_BINARY, ArrowLayout::Variable, 0};
    }
    return {NANOARROW_TYPE_UNINITIALIZED, ArrowLayout::Fixed, 0};
}

// Text and bytes: offsets into the column's data.
constexpr bool is_variable(ColumnarKind kind) noexcept {
    return traits_of(kind).layout == ArrowLayout::Variable;
}

}  // namespace kestrune
