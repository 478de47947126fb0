#include "arrow_write/arrow_input_py.h"

#include <nanoarrow/nanoarrow.h>

#include <utility>

#include "engine/operations.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

using namespace binding;

namespace {

// Lock held: object.__arrow_c_stream__() and the C stream moved out of its
// capsule (the capsule keeps a released stream, which its end ignores).
PyResult<OwnedArrowStream> take_arrow_stream(PyObject* object) {
    PyResult<Ref> capsule = checked(PyObject_CallMethod(object, "__arrow_c_stream__", nullptr));
    if (!capsule) return std::move(capsule).error();
    // Anything but a stream's capsule is the producer's fault, named as such
    // rather than as PyCapsule_GetPointer's own complaint.
    if (PyCapsule_IsValid(capsule->get(), "arrow_array_stream") == 0)
        return PyError::type_error("__arrow_c_stream__ devolvio un " + type_qualname(capsule->get()) +
                                   ", no una capsula \"arrow_array_stream\"");
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule->get(), "arrow_array_stream"));
    if (stream == nullptr) return PyError::fetch();
    if (stream->release == nullptr)
        return PyError::type_error("__arrow_c_stream__ devolvio un stream ya liberado");
    return OwnedArrowStream(stream);
}

struct TakeStreamJob {
    Ref object;

    Result<PyResult<OwnedArrowStream>> operator()() {
        PythonSection python;
        if (!python)
            return PyResult<OwnedArrowStream>(PyError::runtime_error("el interprete se esta cerrando"));
        PyResult<OwnedArrowStream> taken = take_arrow_stream(object.get());
        object.reset();  // while the lock is held
        return taken;
    }
};

}  // namespace

PyResult<bool> speaks_arrow_stream(PyObject* object) {
    // Only a missing attribute means "no": any other failure of the lookup
    // (a MemoryError, a property that raises) is the caller's error, not a
    // reason to read the object as rows.
    PyObject* method = PyObject_GetAttrString(object, "__arrow_c_stream__");
    if (method != nullptr) {
        Py_DECREF(method);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    return false;
}

PyResult<ColumnarInput> ColumnarInput::now(PyObject* object) {
    PyResult<OwnedArrowStream> stream = take_arrow_stream(object);
    if (!stream) return std::move(stream).error();
    ColumnarInput input;
    input.stream_.emplace(std::move(stream).value());
    return input;
}

ColumnarInput ColumnarInput::later(PyObject* object) {
    ColumnarInput input;
    input.object_ = Ref::borrow(object);
    return input;
}

asio::awaitable<PyResult<OwnedArrowStream>> ColumnarInput::take() && {
    if (stream_) co_return std::move(*stream_);
    auto job = run_job(TakeStreamJob{std::move(object_)});
    Result<PyResult<OwnedArrowStream>> taken = co_await std::move(job);
    if (!taken) co_return to_python_exception(std::move(taken).error());
    co_return std::move(taken).value();
}

}  // namespace kestrune
