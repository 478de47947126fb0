// The bridge between asyncio and the bridge runtime: how a prepared operation
// becomes an asyncio future on the caller's event loop, runs as a task of the
// runtime, is cancelled at its next wait, and delivers its outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "binding/binding.h"

namespace kestrune {

// The event loop an awaitable is bound to and a copy of the caller's context,
// under which completion runs.
struct LoopBinding {
    binding::Ref event_loop;
    binding::Ref context;
};

// Lock held. On a bridge runtime thread that is running an operation: that
// operation's binding. Otherwise asyncio.get_running_loop() and
// contextvars.copy_context(); without a running loop, asyncio's RuntimeError.
binding::PyResult<LoopBinding> current_loop_binding();

// The class of the exception that completes an awaitable whose operation
// ended abnormally (an Exception subclass outside the module's hierarchy).
PyObject* bridge_panic_type();

namespace detail {

// An operation's value waiting to become a Python object at delivery.
class OperationValue {
public:
    virtual ~OperationValue() = default;
    virtual binding::PyResult<binding::Ref> into_python() && = 0;
};

using ErasedOutcome = binding::PyResult<std::unique_ptr<OperationValue>>;

binding::PyResult<binding::Ref> value_to_python_object(int64_t value);
binding::PyResult<binding::Ref> value_to_python_object(bool value);
inline binding::PyResult<binding::Ref> value_to_python_object(binding::Ref value) { return value; }

template <class T>
class ValueOf final : public OperationValue {
public:
    explicit ValueOf(T value) : value_(std::move(value)) {}
    binding::PyResult<binding::Ref> into_python() && override { return value_to_python_object(std::move(value_)); }

private:
    T value_;
};

template <class T>
asio::awaitable<ErasedOutcome> erase_operation(asio::awaitable<binding::PyResult<T>> operation) {
    binding::PyResult<T> result = co_await std::move(operation);
    if (!result) co_return std::move(result).error();
    std::unique_ptr<OperationValue> value = std::make_unique<ValueOf<T>>(std::move(result).value());
    co_return std::move(value);
}

binding::PyResult<binding::Ref> spawn_erased(LoopBinding binding, asio::awaitable<ErasedOutcome> operation);

}  // namespace detail

// Lock held, on the caller's thread. Creates the future on the binding's loop
// with a done-callback that forwards its cancellation, starts the operation as
// a detached task of the bridge runtime and returns the future. The operation
// has not run when this returns. T is int64_t, bool or a Ref built by the body.
// Consumes the binding and the operation on every path.
template <class T>
binding::PyResult<binding::Ref> spawn_awaitable(LoopBinding binding, asio::awaitable<binding::PyResult<T>> operation) {
    return detail::spawn_erased(std::move(binding), detail::erase_operation<T>(std::move(operation)));
}

// current_loop_binding, then spawn_awaitable: the common tail of every
// asynchronous method. The operation is dropped when no loop runs.
template <class T>
binding::PyResult<binding::Ref> start_operation(asio::awaitable<binding::PyResult<T>> operation) {
    binding::PyResult<LoopBinding> loop = current_loop_binding();
    if (!loop) return std::move(loop).error();
    return spawn_awaitable<T>(std::move(loop).value(), std::move(operation));
}

}  // namespace kestrune
