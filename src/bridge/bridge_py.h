// The bridge between asyncio and the bridge runtime: how a prepared operation
// becomes an asyncio future on the caller's event loop, runs as a task of the
// runtime, is cancelled at its next wait, and delivers its outcome.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "binding/binding.h"
#include "bridge/bridge_types_py.h"
#include "errors/result.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

// Lock held. On a bridge runtime thread that is running an operation: that
// operation's binding. Otherwise asyncio.get_running_loop() and
// contextvars.copy_context(); without a running loop, asyncio's RuntimeError.
binding::PyResult<LoopBinding> current_loop_binding();

// The class of the exception that completes an awaitable whose operation
// ended abnormally (an Exception subclass outside the module's hierarchy).
PyObject* bridge_panic_type();

// Lock held, on the loop's thread, with the error that kept `future` from
// being completed pending (exhausted memory: a bound method, a handle asyncio
// makes for a callback). A future that only its delivery completes must not
// stay pending, or its task waits for ever: it takes the error, and when even
// that fails it is cancelled, which makes no new object. A future already
// done is left as it is (asyncio marks a future done before it schedules its
// callbacks). The error is printed unless the future took it; none is left
// pending.
void fail_future(PyObject* future) noexcept;

// Lock held, from the module's initialiser: makes what every delivery uses
// (the names it calls, its completion function, the panic class), so that a
// delivery never has to make them once memory may have run out.
binding::PyResult<void> prepare_bridge();

namespace detail {

// The weight of a value that knows none: one.
template <class T>
std::size_t conversion_weight(const T&) noexcept {
    return 1;
}

binding::PyResult<binding::Ref> value_to_python_object(int64_t value);
binding::PyResult<binding::Ref> value_to_python_object(bool value);
inline binding::PyResult<binding::Ref> value_to_python_object(binding::Ref& value) {
    return std::move(value);
}

// The default converter: an int64_t, a bool, or a Ref the body built.
struct PlainValue {
    template <class T>
    binding::PyResult<binding::Ref> operator()(T& value) const {
        return value_to_python_object(value);
    }
};

template <class T, class Convert>
class ConvertedValue final : public OperationValue {
public:
    ConvertedValue(T value, Convert convert) : value_(std::move(value)), convert_(std::move(convert)) {}
    binding::PyResult<binding::Ref> into_python() override { return convert_(value_); }
    std::size_t weight() const noexcept override {
        if constexpr (requires { convert_.weight(value_); })
            return convert_.weight(value_);
        else
            return conversion_weight(value_);
    }

private:
    T value_;
    Convert convert_;
};

template <class T, class Convert>
ErasedOutcome erase_value(T value, Convert convert) {
    return std::unique_ptr<OperationValue>(
        std::make_unique<ConvertedValue<T, Convert>>(std::move(value), std::move(convert)));
}

// A Python-free body: its EngineError becomes the exception here.
template <class T, class Convert>
asio::awaitable<ErasedOutcome> erase_operation(asio::awaitable<Result<T>> operation, Convert convert) {
    Result<T> result = co_await std::move(operation);
    if (!result) co_return to_python_exception(std::move(result).error());
    co_return erase_value(std::move(result).value(), std::move(convert));
}

// A body that holds Python objects itself and already speaks PyResult.
template <class T, class Convert = PlainValue>
asio::awaitable<ErasedOutcome> erase_operation(asio::awaitable<binding::PyResult<T>> operation,
                                               Convert convert = {}) {
    binding::PyResult<T> result = co_await std::move(operation);
    if (!result) co_return std::move(result).error();
    co_return erase_value(std::move(result).value(), std::move(convert));
}

binding::PyResult<binding::Ref> spawn_erased(LoopBinding binding, asio::awaitable<ErasedOutcome> operation);
binding::PyResult<void> spawn_erased_to_sink(LoopBinding binding, binding::Ref sink,
                                             asio::awaitable<ErasedOutcome> operation);

}  // namespace detail

// Lock held, on the caller's thread. Creates the future on the binding's loop
// with a done-callback that forwards its cancellation, starts the operation as
// a detached task of the bridge runtime and returns the future. The operation
// has not run when this returns. At delivery, lock held, on the thread that
// finished the operation, and only for a future not cancelled meanwhile: an
// EngineError becomes its exception and a value goes through `convert`
// (a callable PyResult<Ref>(T&); by default int64_t and bool become int and
// bool). Consumes the binding and the operation on every path.
template <class T, class Convert = detail::PlainValue>
binding::PyResult<binding::Ref> spawn_awaitable(LoopBinding binding, asio::awaitable<Result<T>> operation,
                                                Convert convert = {}) {
    return detail::spawn_erased(std::move(binding),
                                detail::erase_operation<T>(std::move(operation), std::move(convert)));
}

// The same for a body that speaks PyResult itself (it holds Python objects
// or meets Python errors); without `convert`, T is int64_t, bool or Ref.
template <class T, class Convert = detail::PlainValue>
binding::PyResult<binding::Ref> spawn_awaitable(LoopBinding binding,
                                                asio::awaitable<binding::PyResult<T>> operation,
                                                Convert convert = {}) {
    return detail::spawn_erased(std::move(binding),
                                detail::erase_operation<T>(std::move(operation), std::move(convert)));
}

// The same operation for a consumer that must never lose its outcome: there
// is no future to cancel, and the outcome, converted as above, goes on the
// binding's loop to `sink(True, value)` or `sink(False, exception)` (the
// panic exception for an abnormal end). Exactly one call, unless the loop is
// closed or the interpreter is going away.
template <class T, class Convert = detail::PlainValue>
binding::PyResult<void> spawn_to_sink(LoopBinding binding, binding::Ref sink,
                                      asio::awaitable<Result<T>> operation, Convert convert = {}) {
    return detail::spawn_erased_to_sink(std::move(binding), std::move(sink),
                                        detail::erase_operation<T>(std::move(operation), std::move(convert)));
}

// current_loop_binding, then spawn_awaitable: the common tail of every
// asynchronous method. The operation is dropped when no loop runs.
template <class Operation, class... Convert>
binding::PyResult<binding::Ref> start_operation(Operation operation, Convert... convert) {
    binding::PyResult<LoopBinding> loop = current_loop_binding();
    if (!loop) return std::move(loop).error();
    return spawn_awaitable(std::move(loop).value(), std::move(operation), std::move(convert)...);
}

}  // namespace kestrune
