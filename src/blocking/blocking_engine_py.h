// The BlockingEngine class: its value, the shared borrow its methods take, the
// asyncio-loop guard and its face for the methods both engine classes share.
#pragma once

#include <memory>
#include <utility>

#include "binding/binding.h"
#include "binding/python_section.h"
#include "bridge/call_events_py.h"
#include "config/engine_options.h"
#include "engine/call_limit_py.h"
#include "engine/engine_core.h"
#include "engine/wait_unlocked_py.h"
#include "exceptions/exceptions_py.h"
#include "runtime/blocking_runtime.h"
#include "runtime/fork.h"

namespace kestrune {

extern binding::ClassCell blocking_engine_class;

// Owns a blocking engine's runtime. shut_down(), or its end, shuts the
// runtime down (queued jobs cancelled, running ones and every thread waited
// for), releasing the interpreter lock first when this thread holds it, so a
// job or another thread that wants the lock meanwhile cannot deadlock the
// wait. Handles cloned from it stay valid and find the runtime shut down.
class OwnedRuntime {
public:
    explicit OwnedRuntime(RuntimeHandle handle) noexcept : handle_(std::move(handle)) {}
    OwnedRuntime(OwnedRuntime&& other) noexcept : handle_(std::move(other.handle_)) {}
    OwnedRuntime& operator=(OwnedRuntime&&) = delete;
    ~OwnedRuntime() { shut_down(); }

    Runtime& runtime() const noexcept { return *handle_; }
    const RuntimeHandle& handle() const noexcept { return handle_; }

    void shut_down() noexcept;

private:
    RuntimeHandle handle_;
};

// Made only by connect/from_env; never changed afterwards, so any number of
// threads may use one engine at once. Released in this order: the core (the
// last holder ends the pool), then the runtime, shut down with the
// interpreter lock released, then the options.
struct BlockingEngineValue {
    OwnedRuntime runtime;
    EngineOptions options;  // a copy taken when the engine was built
    CoreHandle core;
    // A forked child refuses the engine and leaves its pool and runtime be
    // (binding/class.h): the runtime's threads are not there to join.
    ProcessStamp origin{};
    // The one part that changes: add_call_listener and remove_call_listener.
    // Shared with the TableSync objects made from the engine, which hold it weakly.
    std::shared_ptr<CallListeners> listeners = std::make_shared<CallListeners>();

    void drop_fields() noexcept { core.reset(); }
    void drop_unlocked() noexcept { runtime.shut_down(); }
    int gc_traverse(visitproc visit, void* arg) const { return listeners->gc_traverse(visit, arg); }
    void gc_clear() noexcept { listeners->gc_clear(); }
};

inline binding::PyResult<binding::Shared<BlockingEngineValue>> borrow_blocking_engine(PyObject* object) {
    return binding::borrow_shared<BlockingEngineValue>(object, blocking_engine_class);
}

// Lock held. InterfaceError (bare text) when the calling thread runs an
// asyncio event loop; a failure to import asyncio or find get_running_loop
// passes unchanged.
binding::PyResult<void> ensure_no_running_loop();

// The blocking face of the methods both engine classes share (see
// engine/engine_face_py.h): the running-loop guard before the data arguments,
// the body waited for with the interpreter lock released, the result
// converted once the lock is back.
struct BlockingFace {
    using Value = BlockingEngineValue;

    static binding::PyResult<binding::Shared<Value>> borrow(PyObject* self) {
        return borrow_blocking_engine(self);
    }

    static binding::PyResult<void> before_data() { return ensure_no_running_loop(); }

    // No task awaits a blocking call: only its time limit cancels statements.
    static bool cancels_statements(const Value&) { return false; }
    // The `timeout` argument at `index` and the limit it makes for the method
    // the call's signature names, or for `method`: on the main thread a
    // signal's handler can end the call as well. With the call's trace when
    // the engine has listeners.
    static binding::PyResult<CallLimit> limit_argument(const Value& engine, const binding::Args& args,
                                                       std::size_t index) {
        return limit_argument(engine, args, index, args.signature());
    }
    template <class Method>
    static binding::PyResult<CallLimit> limit_argument(const Value& engine, const binding::Args& args,
                                                       std::size_t index, const Method& method) {
        return with_trace(*engine.listeners,
                          blocking_call_limit_argument(args, index, method, engine.options.call_timeout),
                          method);
    }

    // The engine's runtime, which a TableSync made from it keeps for its
    // blocking forms.
    static RuntimeHandle own_runtime(const Value& engine) { return engine.runtime.handle(); }

    template <class T, class Convert>
    static binding::PyResult<binding::Ref> run(const Value& engine, asio::awaitable<Result<T>> body,
                                               Convert convert) {
        binding::PyResult<T> result = wait_unlocked(engine.runtime.runtime(), std::move(body));
        if (!result) return std::move(result).error();
        return convert(result.value());
    }
    static binding::PyResult<binding::Ref> run(const Value& engine,
                                               asio::awaitable<binding::PyResult<binding::Ref>> body) {
        return wait_unlocked(engine.runtime.runtime(), std::move(body));
    }
    template <class T, class Convert>
    static binding::PyResult<binding::Ref> run(const Value& engine,
                                               asio::awaitable<binding::PyResult<T>> body, Convert convert) {
        binding::PyResult<T> result = wait_unlocked(engine.runtime.runtime(), std::move(body));
        if (!result) return std::move(result).error();
        return convert(result.value());
    }

    // Python work a body needs of its arguments is done on the calling
    // thread, before the wait.
    static constexpr bool kOnEventLoop = false;

    // The result itself; the running-loop guard's error ends the sentence on
    // a method's errors.
    static constexpr char kReturnsDoc[] = "Devuelve ";
    static constexpr char kErrorsDoc[] =
        ";\n`InterfaceError` si corre un event loop de asyncio en este hilo.";
};

}  // namespace kestrune
