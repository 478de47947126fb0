/*
 * Turns ColumnarBatch and ColumnarResult data into Arrow C data interface objects through
 * nanoarrow. export_schema builds a struct schema from the fields. ColumnarBatch::export_to builds
 * a struct array whose child buffers point into the batch's shared Data instead of copying it.
 * export_stream chains both into a basic array stream with one array per batch. Each exported
 * buffer holds its own copy of the batch's shared pointer and lets go of it in its deallocator, so
 * the arrays outlive the batch and the result. Every exporter clears `out->release` before
 * anything else, so an early return leaves the caller's object reading as released.
 */
#include "arrow/arrow_batch.h"

#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <utility>

#include "arrow/arrow_kind.h"
#include "arrow/arrow_owner.h"

namespace kestrune {

namespace {

// Adds nanoarrow's message only when an ArrowError was passed and something was written into it.
EngineError arrow_error(const char* what, const ArrowError* error = nullptr) {
    std::string text = std::string("arrow: ") + what;
    if (error != nullptr && error->message[0] != '\0') text += std::string(": ") + error->message;
    return EngineError::interface(std::move(text));
}

// A buffer of an exported array that points into a batch's memory; its
// deallocator lets go of the batch.
template <class Keep>
void release_kept(ArrowBufferAllocator* allocator, uint8_t*, int64_t) {
    // Runs when nanoarrow frees the buffer: it deletes the heap copy of Keep made in view_buffer,
    // dropping that buffer's share of the batch.
    delete static_cast<Keep*>(allocator->private_data);
}

// Keep is the batch's shared_ptr to its Data; each buffer gets a copy of its own, so the batch
// memory stays alive until the last exported buffer is released.
template <class Keep>
ArrowBuffer view_buffer(const void* data, std::size_t bytes, const Keep& keep) {
    ArrowBuffer buffer;
    ArrowBufferInit(&buffer);
    // The allocator can be set only while the buffer has no data yet.
    ArrowBufferSetAllocator(&buffer, ArrowBufferDeallocator(&release_kept<Keep>, new Keep(keep)));
    // nanoarrow never writes through a buffer it was handed this way.
    buffer.data = static_cast<uint8_t*>(const_cast<void*>(data));
    buffer.size_bytes = static_cast<int64_t>(bytes);
    buffer.capacity_bytes = static_cast<int64_t>(bytes);
    return buffer;
}

// Decimals carry the field's precision and scale; times and timestamps are microseconds with no
// time zone (nullptr); a kind whose storage is UNINITIALIZED fails with EINVAL.
ArrowErrorCode set_field_type(ArrowSchema* schema, const ColumnarField& field) {
    const ArrowType storage = traits_of(field.kind).storage;
    switch (storage) {
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256:
            return ArrowSchemaSetTypeDecimal(schema, storage, field.precision, field.scale);
        case NANOARROW_TYPE_TIME64:
        case NANOARROW_TYPE_TIMESTAMP:
            return ArrowSchemaSetTypeDateTime(schema, storage, NANOARROW_TIME_UNIT_MICRO, nullptr);
        case NANOARROW_TYPE_UNINITIALIZED:
            return EINVAL;
        default:
            return ArrowSchemaSetType(schema, storage);
    }
}

}  // namespace

ColumnarBatch::ColumnarBatch(int64_t rows, std::vector<ColumnData> columns)
    : data_(std::make_shared<const Data>(Data{rows, std::move(columns)})) {}

std::span<const ColumnData> ColumnarBatch::columns() const noexcept {
    if (!data_) return {};
    return data_->columns;
}

int64_t ColumnarResult::rows() const noexcept {
    int64_t total = 0;
    for (const ColumnarBatch& batch : batches) total += batch.rows();
    return total;
}

Status export_schema(std::span<const ColumnarField> fields, ArrowSchema* out) {
    out->release = nullptr;
    OwnedArrowSchema schema;
    ArrowSchemaInit(schema.get());
    if (ArrowSchemaSetTypeStruct(schema.get(), static_cast<int64_t>(fields.size())) != NANOARROW_OK)
        return arrow_error("no se pudo crear el esquema");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        ArrowSchema* child = schema->children[i];
        if (set_field_type(child, fields[i]) != NANOARROW_OK ||
            ArrowSchemaSetName(child, fields[i].name.c_str()) != NANOARROW_OK)
            return arrow_error("no se pudo crear el esquema");
        // Every child is marked nullable, whether or not the column holds any NULL.
        child->flags = ARROW_FLAG_NULLABLE;
    }
    schema.move_to(out);
    return {};
}

Status ColumnarBatch::export_to(std::span<const ColumnarField> fields, ArrowArray* out) const {
    out->release = nullptr;
    OwnedArrowSchema schema;
    if (auto made = export_schema(fields, schema.get()); !made) return made;
    ArrowError error{};
    OwnedArrowArray array;
    if (ArrowArrayInitFromSchema(array.get(), schema.get(), &error) != NANOARROW_OK)
        return arrow_error("no se pudo crear el lote", &error);
    const std::span<const ColumnData> cols = columns();
    // A default-constructed batch has no columns, so it fails here for any non-empty field list.
    if (cols.size() != fields.size()) return arrow_error("el lote no tiene las columnas del esquema");
    const int64_t length = rows();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ColumnData& col = cols[i];
        ArrowArray* child = array->children[i];
        ArrowBuffer buffer;
        // The validity bitmap is attached only when some row is NULL; with buffer 0 left empty,
        // Arrow reads every row as valid.
        if (col.null_count > 0) {
            buffer = view_buffer(col.validity.data(), col.validity.size(), data_);
            ArrowArraySetBuffer(child, 0, &buffer);
        }
        // Utf8 and Binary use offsets as buffer 1 and bytes as buffer 2, sized in bytes: three
        // rows need four int32 offsets, so 16 bytes. Fixed-width kinds put their values in buffer
        // 1.
        if (is_variable(fields[i].kind)) {
            buffer = view_buffer(col.offsets.data(), col.offsets.size() * sizeof(int32_t), data_);
            ArrowArraySetBuffer(child, 1, &buffer);
            buffer = view_buffer(col.data.data(), col.data.size(), data_);
            ArrowArraySetBuffer(child, 2, &buffer);
        } else {
            buffer = view_buffer(col.values.data(), col.values.size(), data_);
            ArrowArraySetBuffer(child, 1, &buffer);
        }
        // Every child takes the batch's row count; the finish call below checks the buffers
        // against these lengths and types.
        child->length = length;
        child->null_count = col.null_count;
    }
    array->length = length;
    // The struct parent has no NULLs of its own; NULLs live only in the children.
    array->null_count = 0;
    if (ArrowArrayFinishBuildingDefault(array.get(), &error) != NANOARROW_OK)
        return arrow_error("lote invalido", &error);
    array.move_to(out);
    return {};
}

Status export_stream(std::shared_ptr<const ColumnarResult> result, ArrowArrayStream* out) {
    out->release = nullptr;
    OwnedArrowSchema schema;
    if (auto made = export_schema(result->fields, schema.get()); !made) return made;
    OwnedArrowStream stream;
    // The stream takes the schema; when it cannot be made, the owner keeps it.
    if (ArrowBasicArrayStreamInit(stream.get(), schema.get(), static_cast<int64_t>(result->batches.size())) !=
        NANOARROW_OK)
        return arrow_error("no se pudo crear el stream");
    for (std::size_t i = 0; i < result->batches.size(); ++i) {
        OwnedArrowArray array;
        if (auto made = result->batches[i].export_to(result->fields, array.get()); !made) return made;
        // Array i of the stream is this batch's export, so the stream yields the batches in their
        // stored order.
        ArrowBasicArrayStreamSetArray(stream.get(), static_cast<int64_t>(i), array.get());
    }
    stream.move_to(out);
    return {};
}

}  // namespace kestrune
