// An operation in flight between asyncio and the bridge runtime, and what the
// bridge's starts (bridge_py.cpp) and its deliveries (bridge_delivery_py.cpp)
// share: the names they call on asyncio's objects and the list of operations
// in flight.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <optional>

#include "bridge/bridge_types_py.h"
#include "bridge/completion_port_py.h"
#include "core/call_end.h"
#include "core/call_trace.h"
#include "runtime/serial_executor.h"

namespace kestrune::detail {

struct BridgeTask;

// Ends a task's call from outside its operation, when the call's time limit
// gives up on a body held by a statement (core/call_end.h). The task's
// ending goes to the loop once: whichever of this and the operation's own
// ending claims it first.
class TaskEnd final : public CallEnd {
public:
    TaskEnd() = default;
    // Moved only while its task is made, before anything can claim it.
    TaskEnd(TaskEnd&&) noexcept {}
    TaskEnd& operator=(TaskEnd&&) = delete;

    void end_early(EngineError error) noexcept override;
    // True for the first caller only.
    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

    std::weak_ptr<BridgeTask> task;

private:
    std::atomic<bool> claimed_{false};
};

struct BridgeTask {
    LoopBinding binding;
    binding::Ref future;           // the normal path
    binding::Ref future_abnormal;  // an abnormal end of the operation
    // Runs the operation's steps one at a time: the first on an idle
    // blocking thread or a runtime worker, and each one after a blocking job
    // on that job's thread.
    SerialExecutor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> cancel_sent;
    std::optional<ErasedOutcome> outcome;
    std::list<BridgeTask*>::iterator registered;
    // Set instead of the futures when the outcome goes to a sink.
    binding::Ref sink;
    // Where the outcome is queued for the loop's thread; null for a loop
    // without one (completion through call_soon_threadsafe).
    std::shared_ptr<CompletionPort> port;
    // What a time limit ends the call through; `end.task` names this task.
    TaskEnd end;
    // The call's trace, offered as its body starts when its engine has call
    // listeners (core/call_trace.h); they hear of the call at delivery.
    std::shared_ptr<CallTrace> trace;
};

// The names the bridge calls on every operation, interned once, and the
// keyword names of call_soon_threadsafe's context argument.
struct BridgeNames {
    PyObject* cancelled;
    PyObject* done;
    PyObject* cancel;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* run;
    PyObject* context_keyword;  // the tuple ("context",)
};

// Lock held. Made at import (prepare_bridge) and kept for the life of the
// process; null with the Python error set when they cannot be made.
const BridgeNames* bridge_names();

// object.name(), or null with the Python error set.
PyObject* call_method0(PyObject* object, PyObject* name);
// object.name(argument), or null with the Python error set.
PyObject* call_method1(PyObject* object, PyObject* name, PyObject* argument);

// future.cancelled() as 1 or 0, or -1 with the Python error set.
int call_cancelled(PyObject* future);
// future.cancelled(); a failure is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) noexcept;

// Writes the pending exception to sys.stderr with the interpreter's printer.
void print_pending_error() noexcept;

// The operations that have started and not yet delivered, so that a Python
// step inside one of them finds its loop binding.
void register_task(BridgeTask* task);
void unregister_task(BridgeTask* task);

// Lock held. The binding of the operation whose step runs on the calling
// thread; nullopt when none does.
std::optional<LoopBinding> running_task_binding();

}  // namespace kestrune::detail
