// What the stream classes share at the Python edge: the end of an
// asynchronous iteration and the members whose behaviour is the same for
// several of them (a class value V with a `pipe` or `column_names` member).
#pragma once

#include "binding/binding.h"
#include "bridge/bridge_py.h"
#include "rows/values_py.h"

namespace kestrune {

// Lock held. The pending StopAsyncIteration an awaitable ends with.
binding::PyResult<binding::Ref> stop_async_iteration();

// An awaitable body that resolves to `value` (made on the caller's thread).
asio::awaitable<binding::PyResult<binding::Ref>> resolve_to(binding::Ref value);

// The docstring of aclose() of both classes.
inline constexpr const char kStreamAcloseDoc[] =
    "aclose($self)\n--\n\nCorta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n"
    "-- para eso esta `cancel()`) y cierra el canal si no esta en uso.";

// __aiter__ and __iter__: the stream itself (shared borrow).
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_self(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    return binding::Ref::borrow(self);
}

// columns: the names of the columns the stream delivers (shared borrow).
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_columns(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    return column_names_to_python((*me)->column_names);
}

// cancel(): shared borrow; never waits. A stream inherited through fork()
// is left be: its producer and connection are the parent's.
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_cancel(PyObject* self) {
    auto me = binding::borrow_shared_anywhere<V>(self, Cell);
    if (!me) return std::move(me).error();
    if ((*me)->origin.here()) (*me)->pipe.cancel();
    return binding::none();
}

// aclose() and __aexit__: exclusive borrow; the stream is closed during the
// call itself (also when no loop runs and the call raises), or only in name
// after a fork as cancel(); the awaitable resolves to None.
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_aclose(PyObject* self) {
    auto me = binding::borrow_exclusive_anywhere<V>(self, Cell);
    if (!me) return std::move(me).error();
    if ((*me)->origin.here()) (*me)->pipe.close();
    return start_operation(resolve_to(binding::none()));
}

template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_aexit(PyObject* self, const binding::Args&) {
    return stream_aclose<V, Cell>(self);
}

// __aenter__: an awaitable that resolves to the stream itself.
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> stream_aenter(PyObject* self) {
    binding::Ref stream;
    {
        auto me = binding::borrow_shared<V>(self, Cell);
        if (!me) return std::move(me).error();
        stream = binding::Ref::borrow(self);
    }
    return start_operation(resolve_to(std::move(stream)));
}

}  // namespace kestrune
