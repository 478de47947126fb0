// ArrowTable and ArrowBatch: a result, or one batch of a stream, as Python
// objects that speak the Arrow PyCapsule interface. They hold the C++ batches
// and export them without a copy on every request.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/arrow_batch.h"
#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell arrow_table_class;
extern binding::ClassCell arrow_batch_class;

// Lock held. The result as an ArrowTable.
binding::PyResult<binding::Ref> arrow_table_to_python(ColumnarResult& result);

// Lock held. One batch of a stream as an ArrowBatch.
// Lock held. The rows of an ArrowBatch object (0 for any other object).
uint64_t arrow_batch_rows(PyObject* batch);

binding::PyResult<binding::Ref> arrow_batch_to_python(
    std::shared_ptr<const std::vector<ColumnarField>> fields, ColumnarBatch batch);

// Lock held. The column names, as streams' `columns` gives them.
std::vector<std::string> arrow_field_names(const std::vector<ColumnarField>& fields);

// Lock held. The schema of `fields` as an "arrow_schema" capsule (__arrow_c_schema__).
binding::PyResult<binding::Ref> arrow_schema_capsule(const std::vector<ColumnarField>& fields);

// Lock held. An "arrow_array_stream" capsule that owns `stream` (a heap
// structure, released if its release is set, then deleted): at the
// capsule's end, or at once when the capsule cannot be made.
binding::PyResult<binding::Ref> arrow_stream_capsule(ArrowArrayStream* stream);

// Lock held. `owner`'s schema (it speaks __arrow_c_schema__) as a
// pyarrow.Schema, for the `schema` attributes; without pyarrow, its ImportError.
binding::PyResult<binding::Ref> pyarrow_schema_of(PyObject* owner);

}  // namespace kestrune
