#include "stream/stream_py.h"

namespace kestrune {

using namespace binding;

PyResult<Ref> stop_async_iteration() {
    Ref exception = Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    if (!exception) return PyError::fetch();
    return PyError::from_object(std::move(exception));
}

PyResult<Ref> names_to_list(std::span<const std::string> names) {
    PyResult<Ref> list = checked(PyList_New(0));
    if (!list) return list;
    for (const std::string& name : names) {
        PyResult<Ref> item = text_to_python(name);
        if (!item) return std::move(item).error();
        if (PyList_Append(list.value().get(), item.value().get()) < 0) return PyError::fetch();
    }
    return list;
}

asio::awaitable<PyResult<Ref>> resolve_to(Ref value) { co_return std::move(value); }

}  // namespace kestrune
