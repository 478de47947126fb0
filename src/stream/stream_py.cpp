/*
 * Makes the pending StopAsyncIteration that ends a stream's awaitable, and an awaitable body that
 * resolves at once to a given value.
 */
#include "stream/stream_py.h"

namespace kestrune {

using namespace binding;

PyResult<Ref> stop_async_iteration() {
    Ref exception = Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    // If the exception cannot be created, the error Python set while trying is returned instead.
    if (!exception) return PyError::fetch();
    return PyError::from_object(std::move(exception));
}

asio::awaitable<PyResult<Ref>> resolve_to(Ref value) { co_return std::move(value); }

}  // namespace kestrune
