// The asynchronous face of the engine for the methods that Db2iEngine and
// BlockingEngine share: how a call borrows its engine, what it checks before
// it converts its data arguments, how it runs the operation body and which
// runtime of its own it has. The blocking face (blocking/blocking_engine_py.h)
// offers the same members, so one method body, a template over the face kept
// in its feature's header, serves both classes: each class's floor
// instantiates it with its own face.
#pragma once

#include <utility>

#include "binding/binding.h"
#include "bridge/bridge_py.h"
#include "engine/call_limit_py.h"
#include "engine/db2i_engine_py.h"

namespace kestrune {

struct AsyncFace {
    using Value = Db2iEngineValue;

    static binding::PyResult<binding::Shared<Value>> borrow(PyObject* self) {
        return borrow_db2i_engine(self);
    }

    // Nothing stands between the simple arguments and the data ones.
    static binding::PyResult<void> before_data() { return {}; }

    // Cancelling the task that awaits a call ends its statements when the
    // engine was built with cancel_statements.
    static bool cancels_statements(const Value& engine) { return engine.options.cancel_statements; }
    // The one reading of a call's limit: the `timeout` argument at `index`
    // (the engine's call_timeout when absent) with the engine's
    // cancel_statements, for the method the call's signature names, or for
    // `method`; with the call's trace when the engine has listeners.
    static binding::PyResult<CallLimit> limit_argument(const Value& engine, const binding::Args& args,
                                                       std::size_t index) {
        return limit_argument(engine, args, index, args.signature());
    }
    template <class Method>
    static binding::PyResult<CallLimit> limit_argument(const Value& engine, const binding::Args& args,
                                                       std::size_t index, const Method& method) {
        return with_trace(
            *engine.listeners,
            call_limit_argument(args, index, method, cancels_statements(engine), engine.options.call_timeout),
            method);
    }

    // None: its operations run on the asyncio bridge's shared runtime.
    static RuntimeHandle own_runtime(const Value&) { return nullptr; }

    // An awaitable of the body's result, converted at delivery.
    template <class T, class Convert>
    static binding::PyResult<binding::Ref> run(const Value&, asio::awaitable<Result<T>> body,
                                               Convert convert) {
        return start_operation(std::move(body), std::move(convert));
    }
    template <class T>
    static binding::PyResult<binding::Ref> run(const Value&, asio::awaitable<binding::PyResult<T>> body) {
        return start_operation(std::move(body));
    }
    template <class T, class Convert>
    static binding::PyResult<binding::Ref> run(const Value&, asio::awaitable<binding::PyResult<T>> body,
                                               Convert convert) {
        return start_operation(std::move(body), std::move(convert));
    }

    // Python work a body needs of its arguments (an Arrow input's
    // __arrow_c_stream__) is done in a job, off the event loop's thread.
    static constexpr bool kOnEventLoop = true;

    // The words of the shared methods' docstrings that tell this face from the
    // blocking one: what a call gives back, and the end of the sentence on
    // its errors (the texts are joined in the features' headers).
    static constexpr char kReturnsDoc[] = "Devuelve un awaitable con ";
    static constexpr char kErrorsDoc[] = " (por el await).";
};

}  // namespace kestrune
