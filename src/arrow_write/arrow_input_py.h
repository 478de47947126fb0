// Arrow columns as the input of a write: any object that speaks the Arrow
// PyCapsule stream interface (__arrow_c_stream__: a pyarrow Table or
// RecordBatchReader, a pandas or polars DataFrame, a DuckDB relation,
// kestrune's ArrowTable and blocking Arrow stream). Its C stream is taken out
// of the capsule so the rest of the write reads it without Python.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "arrow/arrow_owner.h"
#include "binding/binding.h"

namespace kestrune {

// Lock held. Whether `object` has __arrow_c_stream__ (an object that does is
// always taken as columns, even when it is also iterable).
binding::PyResult<bool> speaks_arrow_stream(PyObject* object);

// An Arrow input on its way to the write: the object, whose
// __arrow_c_stream__ is called where the face says (at once on a blocking
// engine's calling thread; in a job, off the event loop's thread, on the
// asynchronous engine: for a pandas frame that call is its whole conversion).
class ColumnarInput {
public:
    // Lock held. Taken now or later.
    static binding::PyResult<ColumnarInput> now(PyObject* object);
    static ColumnarInput later(PyObject* object);

    ColumnarInput(ColumnarInput&&) noexcept = default;
    ColumnarInput& operator=(ColumnarInput&&) noexcept = default;

    // The C stream: taken already, or in a job that takes the lock for the
    // call (a failure of the call is its Python exception).
    asio::awaitable<binding::PyResult<OwnedArrowStream>> take() &&;

private:
    ColumnarInput() = default;
    binding::Ref object_;
    std::optional<OwnedArrowStream> stream_;
};

}  // namespace kestrune
