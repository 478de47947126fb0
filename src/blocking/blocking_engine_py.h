// The BlockingEngine class: its value, the shared borrow its methods take, the
// asyncio-loop guard and the frame in which a blocking call waits.
#pragma once

#include <optional>
#include <utility>

#include "binding/binding.h"
#include "binding/python_section.h"
#include "blocking/blocking_runtime.h"
#include "config/engine_options.h"
#include "engine/engine_core.h"
#include "errors/exceptions_py.h"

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

    void drop_fields() noexcept { core.reset(); }
    void drop_unlocked() noexcept { runtime.shut_down(); }
};

// BlockingEngine.table_sync, which lives with TableSync.
PyMethodDef blocking_engine_table_sync_def() noexcept;

inline binding::PyResult<binding::Shared<BlockingEngineValue>> borrow_blocking_engine(PyObject* object) {
    return binding::borrow_shared<BlockingEngineValue>(object, blocking_engine_class);
}

// Lock held. InterfaceError (bare text) when the calling thread runs an
// asyncio event loop; a failure to import asyncio or find get_running_loop
// passes unchanged.
binding::PyResult<void> ensure_no_running_loop();

// Lock held on entry and on return. Releases the lock, drives `body` to
// completion on `rt` from the calling thread, takes the lock back and applies
// the reference releases deferred meanwhile. An abnormal end of the body is
// rethrown after the lock is back. A thread whose wait ends after the
// interpreter's shutdown has begun stays parked (binding::OutsidePython).
template <class T>
T wait_unlocked(Runtime& rt, asio::awaitable<T> body) {
    std::optional<T> out;
    {
        binding::OutsidePython unlocked;
        out.emplace(run_blocking(rt, std::move(body)));
    }
    binding::apply_deferred_releases();
    return std::move(*out);
}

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

    template <class T, class Convert>
    static binding::PyResult<binding::Ref> run(const Value& engine, asio::awaitable<Result<T>> body,
                                               Convert convert) {
        Result<T> result = wait_unlocked(engine.runtime.runtime(), std::move(body));
        if (!result) return to_python_exception(std::move(result).error());
        return convert(result.value());
    }
    static binding::PyResult<binding::Ref> run(const Value& engine,
                                               asio::awaitable<binding::PyResult<binding::Ref>> body) {
        return wait_unlocked(engine.runtime.runtime(), std::move(body));
    }
};

}  // namespace kestrune
