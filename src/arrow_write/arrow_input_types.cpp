/*
 * Maps an Arrow field's schema to the one description of its values that the write paths use, and
 * maps that description to the Db2 for i column that ingest creates. arrow_input_type reads the
 * format through nanoarrow's schema view, looking through a dictionary to its value type.
 * created_column then picks the column type and its bytes per row from the fields arrow_input_type
 * set. view_source_batch binds a source batch to an array view made from the source schema, first
 * hiding the extra buffer of an old-style null column and then putting it back.
 */
#include "arrow_write/arrow_input_types.h"

#include <nanoarrow/nanoarrow.h>

#include <vector>

namespace kestrune {

namespace {

// Units of each Arrow time unit in one second; a value outside the four known units falls through
// the switch to 1, as seconds.
int64_t units_per_second(ArrowTimeUnit unit) noexcept {
    switch (unit) {
        case NANOARROW_TIME_UNIT_SECOND:
            return 1;
        case NANOARROW_TIME_UNIT_MILLI:
            return 1'000;
        case NANOARROW_TIME_UNIT_MICRO:
            return 1'000'000;
        case NANOARROW_TIME_UNIT_NANO:
            return 1'000'000'000;
    }
    return 1;
}

// Db2 for i's widest DECIMAL, and its widest fixed BINARY.
constexpr int32_t kMaxDecimalDigits = 63;
constexpr int32_t kMaxFixedBinary = 32766;

}  // namespace

std::optional<ArrowInputType> arrow_input_type(const ArrowSchema& field) {
    ArrowSchemaView view;
    ArrowError error{};
    // An unreadable format is no type: the caller gets nullopt, the same as for a type the switch
    // does not take.
    if (ArrowSchemaViewInit(&view, &field, &error) != NANOARROW_OK) return std::nullopt;
    ArrowInputType type;
    // For a dictionary column the view is rebuilt over the dictionary's schema, so the switch
    // below reads the values' type rather than the index type; a dictionary pointer that is null
    // or unreadable is no type.
    if (view.type == NANOARROW_TYPE_DICTIONARY) {
        if (field.dictionary == nullptr ||
            ArrowSchemaViewInit(&view, field.dictionary, &error) != NANOARROW_OK)
            return std::nullopt;
        type.dictionary = true;
    }
    switch (view.type) {
        case NANOARROW_TYPE_NA:
            type.way = ArrowValueWay::Null;
            return type;
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64:
            type.way = ArrowValueWay::Signed;
            // Buffer 1 of a fixed-width layout holds the values, so its element size in bits over
            // 8 is the width: int16 gives 16 / 8 = 2 bytes.
            type.value_bytes = static_cast<int32_t>(view.layout.element_size_bits[1] / 8);
            return type;
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64:
            type.way = ArrowValueWay::Unsigned;
            type.value_bytes = static_cast<int32_t>(view.layout.element_size_bits[1] / 8);
            return type;
        case NANOARROW_TYPE_HALF_FLOAT:
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE:
            type.way = ArrowValueWay::Float;
            // Half floats come out at 2 bytes, floats at 4 and doubles at 8; created_column reads
            // these widths to pick REAL or DOUBLE PRECISION.
            type.value_bytes = static_cast<int32_t>(view.layout.element_size_bits[1] / 8);
            return type;
        case NANOARROW_TYPE_BOOL:
            type.way = ArrowValueWay::Bool;
            return type;
        case NANOARROW_TYPE_DECIMAL32:
        case NANOARROW_TYPE_DECIMAL64:
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256:
            type.way = ArrowValueWay::Decimal;
            type.decimal_bits = view.decimal_bitwidth;
            type.precision = view.decimal_precision;
            type.scale = view.decimal_scale;
            return type;
        case NANOARROW_TYPE_DATE32:
        case NANOARROW_TYPE_DATE64:
            type.way = ArrowValueWay::Date;
            // date32 counts days and date64 milliseconds, so only date64 sets 1000 here.
            type.per_second = view.type == NANOARROW_TYPE_DATE64 ? 1000 : 1;
            return type;
        case NANOARROW_TYPE_TIME32:
        case NANOARROW_TYPE_TIME64:
            type.way = ArrowValueWay::Time;
            type.per_second = units_per_second(view.time_unit);
            return type;
        case NANOARROW_TYPE_TIMESTAMP:
            type.way = ArrowValueWay::Timestamp;
            type.per_second = units_per_second(view.time_unit);
            return type;
        case NANOARROW_TYPE_STRING:
        case NANOARROW_TYPE_LARGE_STRING:
        case NANOARROW_TYPE_STRING_VIEW:
            type.way = ArrowValueWay::Text;
            return type;
        case NANOARROW_TYPE_FIXED_SIZE_BINARY:
            type.way = ArrowValueWay::Bytes;
            // fixed_size stays 0 for the varying binary cases below, and created_column uses that
            // to tell the two apart.
            type.fixed_size = view.fixed_size;
            return type;
        case NANOARROW_TYPE_BINARY:
        case NANOARROW_TYPE_LARGE_BINARY:
        case NANOARROW_TYPE_BINARY_VIEW:
            type.way = ArrowValueWay::Bytes;
            return type;
        // Every other type is refused here, and so by every write path that asks this function.
        default:
            return std::nullopt;
    }
}

CreatedColumn created_column(const ArrowInputType& type) {
    switch (type.way) {
        case ArrowValueWay::Null:
        case ArrowValueWay::Text:
            // Null and text both become a varying text column: an empty type and 2 row bytes, with
            // the length taken from the data.
            return CreatedColumn{"", false, 2, ""};
        case ArrowValueWay::Signed:
            // int8 has no column of its own: SMALLINT is the narrowest.
            if (type.value_bytes <= 2) return CreatedColumn{"SMALLINT", false, 2, ""};
            // value_bytes 8 (int64) is the one width left, and it falls through to BIGINT.
            if (type.value_bytes == 4) return CreatedColumn{"INTEGER", false, 4, ""};
            return CreatedColumn{"BIGINT", false, 8, ""};
        case ArrowValueWay::Unsigned:
            // The next signed width holds every value; uint64 above the signed
            // range is refused value by value when written.
            if (type.value_bytes == 1) return CreatedColumn{"SMALLINT", false, 2, ""};
            if (type.value_bytes == 2) return CreatedColumn{"INTEGER", false, 4, ""};
            // uint32 and uint64 both reach BIGINT; uint32's largest value fits in signed 64 bits.
            return CreatedColumn{"BIGINT", false, 8, ""};
        case ArrowValueWay::Float:
            // A 2-byte half float and a 4-byte float both take REAL.
            if (type.value_bytes <= 4) return CreatedColumn{"REAL", false, 4, ""};
            return CreatedColumn{"DOUBLE PRECISION", false, 8, ""};
        case ArrowValueWay::Bool:
            return CreatedColumn{"BOOLEAN", false, 1, ""};
        case ArrowValueWay::Decimal:
            // A precision outside 1..63, a negative scale or a scale above the precision gets a
            // refusal instead of a type, with 0 row bytes.
            if (type.precision < 1 || type.precision > kMaxDecimalDigits || type.scale < 0 ||
                type.scale > type.precision)
                return CreatedColumn{"", false, 0,
                                     "tiene una precision o escala que DECIMAL no toma (hasta 63 digitos)"};
            return CreatedColumn{
                "DECIMAL(" + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ")", false,
                static_cast<uint32_t>(type.precision / 2 + 1), ""};
        case ArrowValueWay::Date:
            return CreatedColumn{"DATE", false, 4, ""};
        case ArrowValueWay::Time:
            return CreatedColumn{"TIME", false, 3, ""};
        case ArrowValueWay::Timestamp:
            return CreatedColumn{"TIMESTAMP", false, 10, ""};
        case ArrowValueWay::Bytes:
            // A fixed width from 1 to 32766 becomes BINARY(n) with n row bytes; width 0 (a varying
            // binary type) or anything wider falls to a varying binary column.
            if (type.fixed_size >= 1 && type.fixed_size <= kMaxFixedBinary)
                return CreatedColumn{"BINARY(" + std::to_string(type.fixed_size) + ")", true,
                                     static_cast<uint32_t>(type.fixed_size), ""};
            return CreatedColumn{"", true, 2, ""};
    }
    // Reached only for an ArrowValueWay value outside the enumerators, and answers as for text.
    return CreatedColumn{"", false, 2, ""};
}

int view_source_batch(ArrowArrayView* view, ArrowArray* batch, ArrowError* error) {
    std::vector<ArrowArray*> legacy_nulls;  // empty, and so unallocated, for nearly every batch
    // Columns are looked at only when the batch has as many children as the view; otherwise the
    // batch goes to ArrowArrayViewSetArray untouched.
    if (batch->n_children == view->n_children && batch->children != nullptr) {
        for (int64_t c = 0; c < view->n_children; ++c) {
            ArrowArray* column = batch->children[c];
            // A column whose view type is null but whose array carries one buffer is shown as
            // having none, the count the view expects for the null type, and is remembered so it
            // can be restored.
            if (column != nullptr && column->n_buffers == 1 &&
                view->children[c]->storage_type == NANOARROW_TYPE_NA) {
                column->n_buffers = 0;
                legacy_nulls.push_back(column);
            }
        }
    }
    const int code = ArrowArrayViewSetArray(view, batch, error);
    // The buffer counts are put back whatever the call returned, on success and on failure alike.
    for (ArrowArray* column : legacy_nulls) column->n_buffers = 1;
    return code;
}

}  // namespace kestrune
