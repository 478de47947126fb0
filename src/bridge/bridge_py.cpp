#include "bridge/bridge_py.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "bridge/bridge_delivery_py.h"
#include "bridge/bridge_task_py.h"
#include "bridge/completion_port_py.h"
#include "bridge/pending_call_py.h"
#include "runtime/fork.h"
#include "runtime/process_runtime.h"
#include "runtime/serial_executor.h"
#include "runtime/start_queue.h"

namespace kestrune {

using namespace binding;

namespace {

using kestrune::detail::BridgeNames;
using kestrune::detail::BridgeTask;
using kestrune::detail::call_cancelled;
using kestrune::detail::print_pending_error;

// ---- Python objects the bridge looks up once --------------------------------
// All made with the lock held and kept for the life of the process.

PyObject* cached_attribute(PyObject*& cell, const char* module, const char* name) {
    if (!cell) {
        Ref mod = Ref::steal(PyImport_ImportModule(module));
        if (!mod) return nullptr;
        cell = PyObject_GetAttrString(mod.get(), name);
    }
    return cell;
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;

// ---- Cancellation ---------------------------------------------------------------

// The sending end of one operation's cancellation: used at most once, from
// the event loop's thread. The emit is queued on the operation's executor,
// where asio requires cancellation slots to be driven.
struct CancelSender {
    SerialExecutor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> sent;
    bool used = false;
    // In a forked child the operation and its runtime are the parent's: the
    // emit could only wait on the parent's locks, and nothing would run it.
    ProcessStamp origin{};

    void send() {
        if (used || !origin.here()) return;
        used = true;
        sent->store(true, std::memory_order_release);
        asio::post(executor, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }
};

// The same sender, told by a PendingCall's cancel().
class CancelHook final : public CallCancel {
public:
    explicit CancelHook(CancelSender sender) : sender_(std::move(sender)) {}
    void cancelled() noexcept override {
        try {
            sender_.send();
        } catch (...) {
            // Without memory to queue the emit the operation runs to its end;
            // the cancelled future takes nothing of it.
        }
    }

private:
    CancelSender sender_;
};

constexpr const char* kSenderCapsule = "kestrune.cancel_sender";

void sender_capsule_destructor(PyObject* capsule) noexcept {
    delete static_cast<CancelSender*>(PyCapsule_GetPointer(capsule, kSenderCapsule));
}

// The done-callback: asyncio calls it once with the future when it is done.
PyObject* done_callback_entry(PyObject* capsule, PyObject* future) noexcept {
    return guard([&]() -> PyResult<Ref> {
        const int truth = call_cancelled(future);
        if (truth < 0) {
            print_pending_error();
            return none();
        }
        if (truth == 1) {
            auto* sender = static_cast<CancelSender*>(PyCapsule_GetPointer(capsule, kSenderCapsule));
            if (sender)
                sender->send();
            else
                PyErr_Clear();
        }
        return none();
    });
}

PyMethodDef g_done_callback_def = {"done_callback", reinterpret_cast<PyCFunction>(&done_callback_entry),
                                   METH_O, nullptr};

PyResult<Ref> make_done_callback(CancelSender sender) {
    auto* owned = new CancelSender(std::move(sender));
    Ref capsule = Ref::steal(PyCapsule_New(owned, kSenderCapsule, &sender_capsule_destructor));
    if (!capsule) {
        delete owned;
        return PyError::fetch();
    }
    return checked(PyCFunction_NewEx(&g_done_callback_def, capsule.get(), nullptr));
}

// ---- Starts -------------------------------------------------------------------

// The bridge runtime's queue of starts. Never destroyed: runtime threads take
// starts while exit handlers run. A forked child has a queue of its own: the
// parent's may be held by a thread the child does not have, or wait for a
// taker that never comes.
struct BridgeStarts {
    StartQueue queue{bridge_runtime()};
};

PerProcess<BridgeStarts> g_start_queue;

StartQueue& start_queue() { return g_start_queue.get().queue; }

asio::awaitable<void> run_operation(std::shared_ptr<BridgeTask> task,
                                    asio::awaitable<kestrune::detail::ErasedOutcome> operation) {
    task->outcome.emplace(co_await std::move(operation));
}

}  // namespace

PyResult<LoopBinding> current_loop_binding() {
    if (on_bridge_runtime_thread()) {
        if (std::optional<LoopBinding> running = kestrune::detail::running_task_binding())
            return std::move(*running);
    }
    PyObject* get_loop = cached_attribute(g_get_running_loop, "asyncio", "get_running_loop");
    if (!get_loop) return PyError::fetch();
    Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
    if (!loop) return PyError::fetch();
    PyObject* copy = cached_attribute(g_copy_context, "contextvars", "copy_context");
    if (!copy) return PyError::fetch();
    Ref context = Ref::steal(PyObject_CallNoArgs(copy));
    if (!context) return PyError::fetch();
    return LoopBinding{std::move(loop), std::move(context)};
}

namespace detail {

PyResult<Ref> value_to_python_object(int64_t value) { return signed_to_python(value); }
PyResult<Ref> value_to_python_object(bool value) { return bool_to_python(value); }

namespace {

std::shared_ptr<BridgeTask> new_bridge_task() {
    auto task = std::make_shared<BridgeTask>(BridgeTask{
        .binding = {},
        .future = {},
        .future_abnormal = {},
        .executor = SerialExecutor(bridge_runtime().context()),
        .signal = std::make_shared<asio::cancellation_signal>(),
        .cancel_sent = std::make_shared<std::atomic<bool>>(false),
        .outcome = std::nullopt,
        .registered = {},
        .sink = {},
        .port = {},
        .end = {},
        .trace = {},
    });
    task->end.task = task;
    return task;
}

// Registers the task and starts its operation as a detached task of the
// bridge runtime. Nothing waits for it; its cancellation slot is driven only
// by the done-callback's emit, queued on the same executor. It starts on a
// runtime thread (through the start queue), so that when this call returns no
// connection has been taken and no statement has run; the chain is held for that thread, so a
// cancellation sent meanwhile is queued behind the start and meets the first
// wait.
void launch(const std::shared_ptr<BridgeTask>& task, asio::awaitable<ErasedOutcome> operation) {
    register_task(task.get());
    auto start = [task, operation = run_operation(task, std::move(operation))]() mutable {
        auto slot = task->signal->slot();
        auto on_end = [task](std::exception_ptr failure) { finish_task(task, std::move(failure)); };
        // A limited call's body, which starts right here, can be ended
        // through the task (core/call_end.h).
        CallEndScope end(std::shared_ptr<CallEnd>(task, &task->end));
        // A call its engine's listeners hear of leaves its trace here.
        CallTraceSlot trace(task->trace);
        try {
            asio::co_spawn(task->executor, std::move(operation),
                           asio::bind_cancellation_slot(slot, std::move(on_end)));
        } catch (...) {
            finish_task(task, std::current_exception());
        }
    };
    try {
        task->executor.hold_with(std::move(start));
        start_queue().push(task->executor);
    } catch (...) {
        unregister_task(task.get());
        throw;
    }
}

}  // namespace

PyResult<Ref> spawn_erased(LoopBinding binding, asio::awaitable<ErasedOutcome> operation) {
    auto task = new_bridge_task();
    const BridgeNames* n = bridge_names();
    if (!n) return PyError::fetch();
    Ref future = Ref::steal(new_call_future(binding.event_loop.get()));
    if (!future) return PyError::fetch();
    CancelSender sender{task->executor, task->signal, task->cancel_sent};
    // A PendingCall forwards its cancellation from its own cancel(); a
    // future of the loop's own class needs a done-callback for it.
    std::unique_ptr<CallCancel> hook = std::make_unique<CancelHook>(sender);
    if (!set_call_cancel(future.get(), hook)) {
        PyResult<Ref> callback = make_done_callback(std::move(sender));
        if (!callback) return std::move(callback).error();
        Ref added = Ref::steal(call_method1(future.get(), n->add_done_callback, callback.value().get()));
        if (!added) return PyError::fetch();
    }

    task->binding = std::move(binding);
    task->port = completion_port_for(task->binding.event_loop.get(), !on_bridge_runtime_thread());
    task->future = future.clone();
    task->future_abnormal = future.clone();
    launch(task, std::move(operation));
    return future;
}

PyResult<void> spawn_erased_to_sink(LoopBinding binding, Ref sink, asio::awaitable<ErasedOutcome> operation) {
    if (!bridge_names()) return PyError::fetch();
    auto task = new_bridge_task();
    task->binding = std::move(binding);
    task->port = completion_port_for(task->binding.event_loop.get(), !on_bridge_runtime_thread());
    task->sink = std::move(sink);
    launch(task, std::move(operation));
    return {};
}

}  // namespace detail

}  // namespace kestrune
