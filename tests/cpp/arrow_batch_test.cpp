// A batch's columns, built by hand as the batch builder leaves them, exported
// through the C data interface without a driver: each kind's schema and
// buffers as nanoarrow's full validation and its readers see them, validity
// bitmaps only where a row is NULL, bitmaps and offsets past a byte, an empty
// batch from the builder, and exported arrays that outlive their batch.
#include "arrow/arrow_batch.h"

#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_cursor.h"
#include "arrow/batch_builder.h"

namespace kestrune {
namespace {

using Value = std::optional<std::string>;  // nullopt: NULL
using Words128 = std::array<uint64_t, 2>;  // least significant word first
using Words256 = std::array<uint64_t, 4>;
constexpr uint64_t kOnes = ~uint64_t{0};

void set_bit(std::vector<uint8_t>& bits, std::size_t k) {
    bits[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
}

// The builder marks every row that has a value, also in a column without
// NULLs, whose bitmap the export leaves out.
ColumnData with_validity(std::size_t rows, const std::vector<bool>& present) {
    ColumnData col;
    col.validity.assign((rows + 7) / 8, 0);
    for (std::size_t k = 0; k < rows; ++k) {
        if (present[k])
            set_bit(col.validity, k);
        else
            ++col.null_count;
    }
    return col;
}

// Fixed-width values, a zeroed slot for NULL.
template <class T>
ColumnData fixed(std::initializer_list<std::optional<T>> values) {
    std::vector<bool> present;
    for (const auto& v : values) present.push_back(v.has_value());
    ColumnData col = with_validity(values.size(), present);
    for (const auto& v : values) {
        const T value = v.value_or(T{});
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        col.values.insert(col.values.end(), bytes, bytes + sizeof value);
    }
    return col;
}

ColumnData bits(std::initializer_list<std::optional<bool>> values) {
    std::vector<bool> present;
    for (const auto& v : values) present.push_back(v.has_value());
    ColumnData col = with_validity(values.size(), present);
    col.values.assign((values.size() + 7) / 8, 0);
    std::size_t k = 0;
    for (const auto& v : values) {
        if (v.value_or(false)) set_bit(col.values, k);
        ++k;
    }
    return col;
}

// Text or bytes: an offset per row and one after the last.
ColumnData variable(std::initializer_list<Value> values) {
    std::vector<bool> present;
    for (const auto& v : values) present.push_back(v.has_value());
    ColumnData col = with_validity(values.size(), present);
    col.offsets.push_back(0);
    for (const auto& v : values) {
        if (v) col.data += *v;
        col.offsets.push_back(static_cast<int32_t>(col.data.size()));
    }
    return col;
}

// A value of the exported column as text: integers (dates and times as their
// counts) in decimal, floats shortest, decimals with their scale, text and
// bytes as they are.
Value read_back(const ArrowArrayView* view, const ArrowSchemaView& type, int64_t r) {
    if (ArrowArrayViewIsNull(view, r)) return std::nullopt;
    switch (type.type) {
        case NANOARROW_TYPE_BOOL:
            return ArrowArrayViewGetIntUnsafe(view, r) != 0 ? "true" : "false";
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE: {
            char text[32];
            std::snprintf(text, sizeof text, "%g", ArrowArrayViewGetDoubleUnsafe(view, r));
            return text;
        }
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256: {
            ArrowDecimal decimal;
            ArrowDecimalInit(&decimal, type.decimal_bitwidth, type.decimal_precision, type.decimal_scale);
            ArrowArrayViewGetDecimalUnsafe(view, r, &decimal);
            ArrowBuffer buffer;
            ArrowBufferInit(&buffer);
            EXPECT_EQ(ArrowDecimalAppendStringToBuffer(&decimal, &buffer), NANOARROW_OK);
            std::string text(reinterpret_cast<const char*>(buffer.data),
                             static_cast<std::size_t>(buffer.size_bytes));
            ArrowBufferReset(&buffer);
            return text;
        }
        case NANOARROW_TYPE_STRING:
        case NANOARROW_TYPE_BINARY: {
            const ArrowBufferView bytes = ArrowArrayViewGetBytesUnsafe(view, r);
            return std::string(bytes.data.as_char, static_cast<std::size_t>(bytes.size_bytes));
        }
        default:
            return std::to_string(ArrowArrayViewGetIntUnsafe(view, r));
    }
}

// One column of each kind: its field, the storage nanoarrow must see, its
// buffers, and its values read back.
struct Case {
    const char* name;
    ColumnarField field;
    ArrowType type;
    ColumnData column;
    std::vector<Value> values;
};

std::vector<Case> cases() {
    const std::string wide(40, 'w');
    return {
        {"int16",
         {"I16", ColumnarKind::Int16},
         NANOARROW_TYPE_INT16,
         fixed<int16_t>({-32768, std::nullopt, 32767}),
         {"-32768", std::nullopt, "32767"}},
        {"int32 without NULLs",
         {"I32", ColumnarKind::Int32},
         NANOARROW_TYPE_INT32,
         fixed<int32_t>({0, -2147483647 - 1, 2147483647}),
         {"0", "-2147483648", "2147483647"}},
        {"int64",
         {"I64", ColumnarKind::Int64},
         NANOARROW_TYPE_INT64,
         fixed<int64_t>({std::nullopt, INT64_MIN, INT64_MAX}),
         {std::nullopt, "-9223372036854775808", "9223372036854775807"}},
        {"float32",
         {"F32", ColumnarKind::Float32},
         NANOARROW_TYPE_FLOAT,
         fixed<float>({0.25f, std::nullopt, -3.5f}),
         {"0.25", std::nullopt, "-3.5"}},
        {"float64",
         {"F64", ColumnarKind::Float64},
         NANOARROW_TYPE_DOUBLE,
         fixed<double>({1e300, -0.125}),
         {"1e+300", "-0.125"}},
        // Ten rows: values and validity cross into a bitmap's second byte.
        {"bool",
         {"B", ColumnarKind::Bool},
         NANOARROW_TYPE_BOOL,
         bits({true, false, std::nullopt, true, true, false, false, true, std::nullopt, true}),
         {"true", "false", std::nullopt, "true", "true", "false", "false", "true", std::nullopt, "true"}},
        {"bool without NULLs",
         {"B", ColumnarKind::Bool},
         NANOARROW_TYPE_BOOL,
         bits({false, false, false, false, false, false, false, false, true}),
         {"false", "false", "false", "false", "false", "false", "false", "false", "true"}},
        {"decimal128",
         {"D", ColumnarKind::Decimal128, 10, 3},
         NANOARROW_TYPE_DECIMAL128,
         fixed<Words128>({Words128{1234567, 0}, std::nullopt, Words128{kOnes, kOnes}}),
         {"1234.567", std::nullopt, "-0.001"}},
        // Values that need the third word, and negatives whose upper words are all ones.
        {"decimal256",
         {"D", ColumnarKind::Decimal256, 60, 2},
         NANOARROW_TYPE_DECIMAL256,
         fixed<Words256>({Words256{12345, 0, 0, 0}, Words256{0, 0, 1, 0}, std::nullopt,
                          Words256{0, 0, kOnes, kOnes}, Words256{kOnes, kOnes, kOnes, kOnes}}),
         {"123.45", "3402823669209384634633746074317682114.56", std::nullopt,
          "-3402823669209384634633746074317682114.56", "-0.01"}},
        {"date32",
         {"DT", ColumnarKind::Date32},
         NANOARROW_TYPE_DATE32,
         fixed<int32_t>({-719162, std::nullopt, 19789}),
         {"-719162", std::nullopt, "19789"}},
        {"time64",
         {"TM", ColumnarKind::Time64},
         NANOARROW_TYPE_TIME64,
         fixed<int64_t>({0, 86399999999}),
         {"0", "86399999999"}},
        {"timestamp",
         {"TS", ColumnarKind::Timestamp},
         NANOARROW_TYPE_TIMESTAMP,
         fixed<int64_t>({-1, std::nullopt, 1709802300001500}),
         {"-1", std::nullopt, "1709802300001500"}},
        // Empty values are not NULL; nine rows put offsets and validity past a byte.
        {"utf8",
         {"T", ColumnarKind::Utf8},
         NANOARROW_TYPE_STRING,
         variable({"", std::nullopt, "a\xc3\xb1o", wide, std::nullopt, "", "x", std::nullopt, "end"}),
         {"", std::nullopt, "a\xc3\xb1o", wide, std::nullopt, "", "x", std::nullopt, "end"}},
        {"utf8 without NULLs",
         {"T", ColumnarKind::Utf8},
         NANOARROW_TYPE_STRING,
         variable({"a", "", "bc"}),
         {"a", "", "bc"}},
        {"binary",
         {"BIN", ColumnarKind::Binary},
         NANOARROW_TYPE_BINARY,
         variable({std::string("\0\xff", 2), std::nullopt, ""}),
         {std::string("\0\xff", 2), std::nullopt, ""}},
    };
}

bool has_nulls(const Case& c) {
    for (const Value& v : c.values)
        if (!v) return true;
    return false;
}

// The column exported as a one-field struct, validated in full by nanoarrow.
struct Exported {
    ArrowSchema schema{};
    ArrowArray array{};
    ArrowArrayView view{};
    ArrowSchemaView child_type{};
    bool ok = false;

    Exported(const ColumnarBatch& batch, const ColumnarField& field) {
        const std::vector<ColumnarField> fields{field};
        ArrowArrayViewInitFromType(&view, NANOARROW_TYPE_UNINITIALIZED);
        const Status schema_made = export_schema(fields, &schema);
        if (!schema_made) {
            ADD_FAILURE() << format_engine_error(schema_made.error());
            return;
        }
        const Status array_made = batch.export_to(fields, &array);
        if (!array_made) {
            ADD_FAILURE() << format_engine_error(array_made.error());
            return;
        }
        ArrowError error{};
        ok = ArrowArrayViewInitFromSchema(&view, &schema, &error) == NANOARROW_OK &&
             ArrowArrayViewSetArray(&view, &array, &error) == NANOARROW_OK &&
             ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &error) == NANOARROW_OK &&
             ArrowSchemaViewInit(&child_type, schema.children[0], &error) == NANOARROW_OK;
        if (!ok) ADD_FAILURE() << error.message;
    }
    ~Exported() {
        ArrowArrayViewReset(&view);
        if (array.release != nullptr) array.release(&array);
        if (schema.release != nullptr) schema.release(&schema);
    }
    Exported(const Exported&) = delete;
    Exported& operator=(const Exported&) = delete;
};

void expect_schema(const Exported& out, const Case& c) {
    const ArrowSchemaView& type = out.child_type;
    EXPECT_EQ(type.type, c.type);
    EXPECT_STREQ(out.schema.children[0]->name, c.field.name.c_str());
    EXPECT_NE(out.schema.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
    if (c.type == NANOARROW_TYPE_DECIMAL128 || c.type == NANOARROW_TYPE_DECIMAL256) {
        EXPECT_EQ(type.decimal_precision, c.field.precision);
        EXPECT_EQ(type.decimal_scale, c.field.scale);
    }
    if (c.type == NANOARROW_TYPE_TIME64 || c.type == NANOARROW_TYPE_TIMESTAMP) {
        EXPECT_EQ(type.time_unit, NANOARROW_TIME_UNIT_MICRO);
        EXPECT_EQ(type.timezone == nullptr ? std::string() : std::string(type.timezone), "");  // no time zone
    }
}

TEST(ArrowBatchExport, EachKindReadsBackAsBuiltWithABitmapOnlyWhereARowIsNull) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto rows = static_cast<int64_t>(c.values.size());
        std::optional<Exported> out;
        {
            // The exported buffers point into the batch and keep it alive on
            // their own: the batch itself is gone before they are read.
            std::vector<ColumnData> columns;
            columns.push_back(std::move(c.column));
            const ColumnarBatch batch(rows, std::move(columns));
            out.emplace(batch, c.field);
        }
        if (!out->ok) continue;
        expect_schema(*out, c);
        const ArrowArray* child = out->array.children[0];
        EXPECT_EQ(out->array.length, rows);
        EXPECT_EQ(child->length, rows);
        EXPECT_EQ(child->null_count,
                  static_cast<int64_t>(std::count(c.values.begin(), c.values.end(), Value{})));
        EXPECT_EQ(child->buffers[0] != nullptr, has_nulls(c));
        std::vector<Value> seen;
        for (int64_t r = 0; r < rows; ++r)
            seen.push_back(read_back(out->view.children[0], out->child_type, r));
        EXPECT_EQ(seen, c.values);
    }
}

// A batch without rows straight from the builder, as a result's last one
// ends, reserved for the fewest rows a batch ever asks for (one): the export
// hands nanoarrow a view of each buffer, and nanoarrow wants every values
// buffer allocated (it would allocate a missing one, which a view cannot).
TEST(ArrowBatchExport, AnEmptyBatchOfEachKindIsValid) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const ColumnarBatch batch = BatchBuilder({&c.field, 1}, kArrowMaxColumnBytes, true, 1).finish();
        EXPECT_TRUE(batch.empty());
        const Exported out(batch, c.field);
        if (!out.ok) continue;
        expect_schema(out, c);
        EXPECT_EQ(out.array.length, 0);
        EXPECT_EQ(out.array.children[0]->length, 0);
        EXPECT_EQ(out.array.children[0]->null_count, 0);
        EXPECT_EQ(out.array.children[0]->buffers[0], nullptr);
    }
}

// Columns land in their own children, in field order.
TEST(ArrowBatchExport, ColumnsGoToTheirFieldsInOrder) {
    const std::vector<ColumnarField> fields{{"ID", ColumnarKind::Int32}, {"NAME", ColumnarKind::Utf8}};
    std::vector<ColumnData> columns;
    columns.push_back(fixed<int32_t>({7, 8}));
    columns.push_back(variable({"seven", std::nullopt}));
    const ColumnarBatch batch(2, std::move(columns));
    ArrowSchema schema;
    ArrowArray array;
    ASSERT_TRUE(export_schema(fields, &schema));
    ASSERT_TRUE(batch.export_to(fields, &array));
    ArrowArrayView view;
    ArrowError error{};
    ASSERT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, &error), NANOARROW_OK) << error.message;
    ASSERT_EQ(ArrowArrayViewSetArray(&view, &array, &error), NANOARROW_OK) << error.message;
    ASSERT_EQ(ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &error), NANOARROW_OK)
        << error.message;
    EXPECT_STREQ(schema.children[0]->name, "ID");
    EXPECT_STREQ(schema.children[1]->name, "NAME");
    EXPECT_EQ(ArrowArrayViewGetIntUnsafe(view.children[0], 1), 8);
    const ArrowStringView name = ArrowArrayViewGetStringUnsafe(view.children[1], 0);
    EXPECT_EQ(std::string(name.data, static_cast<std::size_t>(name.size_bytes)), "seven");
    EXPECT_TRUE(ArrowArrayViewIsNull(view.children[1], 1));
    ArrowArrayViewReset(&view);
    array.release(&array);
    schema.release(&schema);
}

// A batch whose columns are not the fields' is refused, and nothing half made
// is left to release (the sanitizer build sees a leak).
TEST(ArrowBatchExport, ColumnsThatAreNotTheFieldsAreRefused) {
    const std::vector<ColumnarField> fields{{"A", ColumnarKind::Int32}, {"B", ColumnarKind::Int32}};
    std::vector<ColumnData> one;
    one.push_back(fixed<int32_t>({1}));
    for (const ColumnarBatch& batch : {ColumnarBatch(1, std::move(one)), ColumnarBatch()}) {
        ArrowArray array;
        array.release = nullptr;
        const Status exported = batch.export_to(fields, &array);
        EXPECT_FALSE(exported);
        EXPECT_EQ(array.release, nullptr);
    }
}

}  // namespace
}  // namespace kestrune
