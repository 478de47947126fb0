#include "engine/bridge_py.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/bridge_runtime.h"
#include "runtime/blocking_pool.h"
#include "runtime/operation_aborted.h"
#include "runtime/serial_executor.h"

namespace kestrune {

using namespace binding;

namespace {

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
PyObject* g_panic_type = nullptr;

// The names the bridge calls on every operation, interned once, and the
// keyword names of call_soon_threadsafe's context argument.
struct Names {
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* context_keyword;  // the tuple ("context",)
};
Names* g_names = nullptr;

const Names* names() {
    if (g_names) return g_names;
    Names made{};
    for (auto [cell, text] : {std::pair{&made.cancelled, "cancelled"},
                              {&made.set_result, "set_result"},
                              {&made.set_exception, "set_exception"},
                              {&made.call_soon_threadsafe, "call_soon_threadsafe"},
                              {&made.create_future, "create_future"},
                              {&made.add_done_callback, "add_done_callback"}}) {
        *cell = PyUnicode_InternFromString(text);
        if (!*cell) return nullptr;
    }
    made.context_keyword = Py_BuildValue("(s)", "context");
    if (!made.context_keyword) return nullptr;
    g_names = new Names(made);
    return g_names;
}

// object.name(), or null with the Python error set.
PyObject* call_method0(PyObject* object, PyObject* name) {
    PyObject* args[] = {object};
    return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// object.name(argument), or null with the Python error set.
PyObject* call_method1(PyObject* object, PyObject* name, PyObject* argument) {
    PyObject* args[] = {object, argument};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// future.cancelled() as 1 or 0, or -1 with the Python error set.
int call_cancelled(PyObject* future) {
    const Names* n = names();
    if (!n) return -1;
    Ref answer = Ref::steal(call_method0(future, n->cancelled));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Writes the pending exception to sys.stderr with the interpreter's printer.
void print_pending_error() noexcept {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// future.cancelled(); a failure is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) noexcept {
    const int truth = call_cancelled(future);
    if (truth < 0) {
        print_pending_error();
        return false;
    }
    return truth == 1;
}

// ---- complete(future, setter, value), run on the event loop's thread --------

PyObject* complete_entry(PyObject*, PyObject* args) noexcept {
    return guard([&]() -> PyResult<Ref> {
        PyObject* future = nullptr;
        PyObject* setter = nullptr;
        PyObject* value = nullptr;
        if (!PyArg_UnpackTuple(args, "complete", 3, 3, &future, &setter, &value)) return PyError::fetch();
        const int truth = call_cancelled(future);
        if (truth < 0) return PyError::fetch();
        if (truth == 1) return none();
        return checked(PyObject_Vectorcall(setter, &value, 1, nullptr));
    });
}

PyMethodDef g_complete_def = {"complete", reinterpret_cast<PyCFunction>(&complete_entry), METH_VARARGS,
                              nullptr};
PyObject* g_complete = nullptr;

PyObject* complete_function() {
    if (!g_complete) g_complete = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
    return g_complete;
}

// ---- Cancellation ---------------------------------------------------------------

// The sending end of one operation's cancellation: used at most once, from
// the event loop's thread. The emit is queued on the operation's executor,
// where asio requires cancellation slots to be driven.
struct CancelSender {
    SerialExecutor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> sent;
    bool used = false;

    void send() {
        if (used) return;
        used = true;
        sent->store(true, std::memory_order_release);
        asio::post(executor, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    }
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

// ---- Operations in flight --------------------------------------------------------

struct BridgeTask {
    LoopBinding binding;
    Ref future;           // the normal path
    Ref future_abnormal;  // an abnormal end of the operation
    // Runs the operation's steps one at a time: the first on an idle
    // blocking thread or a runtime worker, and each one after a blocking job
    // on that job's thread.
    SerialExecutor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> cancel_sent;
    std::optional<kestrune::detail::ErasedOutcome> outcome;
    std::list<BridgeTask*>::iterator registered;
    // Set instead of the futures when the outcome goes to a sink.
    Ref sink;
};

// The operations that have started and not yet delivered, so that a Python
// step inside one of them finds its loop binding. The mutex guards the list
// only; the bindings belong to their tasks. Never destroyed: runtime workers
// still finish operations while the process's exit handlers run.
struct ActiveTasks {
    std::mutex mutex;
    std::list<BridgeTask*> tasks;
};

ActiveTasks& active_tasks() {
    static ActiveTasks* const active = new ActiveTasks;
    return *active;
}

void register_task(BridgeTask* task) {
    ActiveTasks& active = active_tasks();
    std::lock_guard lock(active.mutex);
    task->registered = active.tasks.insert(active.tasks.end(), task);
}

void unregister_task(BridgeTask* task) {
    ActiveTasks& active = active_tasks();
    std::lock_guard lock(active.mutex);
    active.tasks.erase(task->registered);
}

std::string failure_message(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        std::string text = err.what();
        return text.empty() ? "unknown error" : text;
    } catch (...) {
        return "unknown error";
    }
}

// Lock held, the future known not to be cancelled. Schedules
// complete(future, setter, value) on the loop with the caller's context; a
// failure to schedule is printed and the value dropped.
void schedule_completion(const LoopBinding& binding, PyObject* future, PyResult<Ref> result) {
    const bool ok = result.ok();
    Ref value = ok ? std::move(result).value() : std::move(result).error().into_object();
    const Names* n = names();
    PyObject* complete = complete_function();
    if (!n || !complete || !value) {
        print_pending_error();
        return;
    }
    Ref setter = Ref::steal(PyObject_GetAttr(future, ok ? n->set_result : n->set_exception));
    if (!setter) {
        print_pending_error();
        return;
    }
    // loop.call_soon_threadsafe(complete, future, setter, value, context=context)
    PyObject* args[] = {binding.event_loop.get(), complete, future, setter.get(), value.get(),
                        binding.context.get()};
    Ref handle = Ref::steal(PyObject_VectorcallMethod(
        n->call_soon_threadsafe, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, n->context_keyword));
    if (!handle) print_pending_error();  // e.g. the loop was closed: the future stays pending
}

// Lock held. Schedules sink(ok, value) on the loop with the caller's
// context; a failure to schedule is printed and the value dropped.
void schedule_sink_call(const LoopBinding& binding, PyObject* sink, PyResult<Ref> result) {
    const bool ok = result.ok();
    Ref value = ok ? std::move(result).value() : std::move(result).error().into_object();
    const Names* n = names();
    if (!n || !value) {
        print_pending_error();
        return;
    }
    // loop.call_soon_threadsafe(sink, ok, value, context=context)
    PyObject* args[] = {binding.event_loop.get(), sink, ok ? Py_True : Py_False, value.get(),
                        binding.context.get()};
    Ref handle = Ref::steal(PyObject_VectorcallMethod(
        n->call_soon_threadsafe, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, n->context_keyword));
    if (!handle) print_pending_error();
}

PyError panic_error(const std::exception_ptr& failure) {
    return PyError::deferred(&bridge_panic_type,
                             "la operacion asincrona termino de forma anormal: " + failure_message(failure));
}

// Lock held. The operation's outcome as a Python value or exception; a
// conversion that ends abnormally gives the panic exception instead of
// unwinding into the runtime.
PyResult<Ref> outcome_to_python(kestrune::detail::ErasedOutcome& outcome) {
    try {
        if (outcome.ok()) return outcome.value()->into_python();
        return std::move(outcome).error();
    } catch (...) {
        return panic_error(std::current_exception());
    }
}

// Lock held. Delivers an operation's outcome, or the panic exception when it
// ended abnormally; a cancelled future takes nothing, and the outcome is then
// never turned into Python objects. A sink takes every outcome.
void deliver(BridgeTask& task, std::optional<kestrune::detail::ErasedOutcome>& outcome,
             const std::exception_ptr& failure) {
    if (task.sink) {
        if (failure) {
            schedule_sink_call(task.binding, task.sink.get(), panic_error(failure));
        } else if (outcome) {
            schedule_sink_call(task.binding, task.sink.get(), outcome_to_python(*outcome));
        }
        return;
    }
    if (failure) {
        if (future_cancelled(task.future_abnormal.get())) return;
        schedule_completion(task.binding, task.future_abnormal.get(), panic_error(failure));
        return;
    }
    if (!outcome || future_cancelled(task.future.get())) return;
    schedule_completion(task.binding, task.future.get(), outcome_to_python(*outcome));
}

// Runs on the operation's executor once the operation has ended one way or another.
void finish_task(const std::shared_ptr<BridgeTask>& task, std::exception_ptr failure) {
    unregister_task(task.get());
    std::optional<kestrune::detail::ErasedOutcome> outcome = std::move(task->outcome);
    task->outcome.reset();
    // A wait aborted by our own cancellation: the placeholder is never delivered.
    const bool cancelled_here =
        failure && task->cancel_sent->load(std::memory_order_acquire) && is_operation_aborted(failure);
    {
        PythonSection python;
        if (!python) return;  // the interpreter is going away: nothing can be delivered
        if (!cancelled_here) deliver(*task, outcome, failure);
        // The task's Python references go while the lock is held, rather
        // than through the deferred list.
        task->future.reset();
        task->future_abnormal.reset();
        task->sink.reset();
        task->binding.event_loop.reset();
        task->binding.context.reset();
        if (outcome && !outcome->ok()) outcome.reset();
    }
    // The C++ value (fetched rows, a core) is freed outside the lock.
    outcome.reset();
}

// Runs a held chain (the start of an operation and whatever was queued behind
// it) on an idle blocking thread: there a plain statement's job runs on the
// same thread (run_blocking_here_or_spawn), so a short statement crosses from
// the event loop's thread to one runtime thread and back, and nothing else is
// woken.
class RunHeldChain final : public BlockingTask {
public:
    explicit RunHeldChain(SerialExecutor executor) : executor_(std::move(executor)) {}
    void run() noexcept override {
        ran_ = true;
        executor_.run_held();
    }
    // Dropped unrun (the runtime shut down, which the bridge runtime never
    // does): a worker runs the chain instead.
    ~RunHeldChain() override {
        if (ran_) return;
        try {
            executor_.post_held();
        } catch (...) {
            // Nothing can run it: the chain is dropped with its operation.
        }
    }

private:
    SerialExecutor executor_;
    bool ran_ = false;
};

// Runs a held chain on an idle blocking thread of the bridge runtime when
// there is one, else on a runtime worker; never on the calling thread.
void start_held_chain(const SerialExecutor& executor) {
    std::unique_ptr<BlockingTask> task = std::make_unique<RunHeldChain>(executor);
    if (bridge_runtime().blocking().submit_to_idle(task)) return;
    task.reset();  // its destructor hands the chain to a worker
}

asio::awaitable<void> run_operation(std::shared_ptr<BridgeTask> task,
                                    asio::awaitable<kestrune::detail::ErasedOutcome> operation) {
    task->outcome.emplace(co_await std::move(operation));
}

}  // namespace

PyObject* bridge_panic_type() {
    if (!g_panic_type) {
        g_panic_type = PyErr_NewException("kestrune.OperationPanic", PyExc_Exception, nullptr);
    }
    return g_panic_type;
}

PyResult<LoopBinding> current_loop_binding() {
    if (on_bridge_runtime_thread()) {
        ActiveTasks& active = active_tasks();
        std::lock_guard lock(active.mutex);
        for (BridgeTask* task : active.tasks) {
            if (task->executor.running_in_this_thread()) {
                return LoopBinding{task->binding.event_loop.clone(), task->binding.context.clone()};
            }
        }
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
    return std::make_shared<BridgeTask>(BridgeTask{
        .binding = {},
        .future = {},
        .future_abnormal = {},
        .executor = SerialExecutor(bridge_runtime().context()),
        .signal = std::make_shared<asio::cancellation_signal>(),
        .cancel_sent = std::make_shared<std::atomic<bool>>(false),
        .outcome = std::nullopt,
        .registered = {},
        .sink = {},
    });
}

// Registers the task and starts its operation as a detached task of the
// bridge runtime. Nothing waits for it; its cancellation slot is driven only
// by the done-callback's emit, queued on the same executor. It starts on a
// runtime thread, so that when this call returns no connection has been
// taken and no statement has run; the chain is held for that thread, so a
// cancellation sent meanwhile is queued behind the start and meets the first
// wait.
void launch(const std::shared_ptr<BridgeTask>& task, asio::awaitable<ErasedOutcome> operation) {
    register_task(task.get());
    auto start = [task, operation = run_operation(task, std::move(operation))]() mutable {
        auto slot = task->signal->slot();
        auto on_end = [task](std::exception_ptr failure) { finish_task(task, std::move(failure)); };
        try {
            asio::co_spawn(task->executor, std::move(operation),
                           asio::bind_cancellation_slot(slot, std::move(on_end)));
        } catch (...) {
            finish_task(task, std::current_exception());
        }
    };
    try {
        task->executor.hold_with(std::move(start));
        start_held_chain(task->executor);
    } catch (...) {
        unregister_task(task.get());
        throw;
    }
}

}  // namespace

PyResult<Ref> spawn_erased(LoopBinding binding, asio::awaitable<ErasedOutcome> operation) {
    auto task = new_bridge_task();
    const Names* n = names();
    if (!n) return PyError::fetch();
    Ref future = Ref::steal(call_method0(binding.event_loop.get(), n->create_future));
    if (!future) return PyError::fetch();
    PyResult<Ref> callback =
        make_done_callback(CancelSender{task->executor, task->signal, task->cancel_sent});
    if (!callback) return std::move(callback).error();
    Ref added = Ref::steal(call_method1(future.get(), n->add_done_callback, callback.value().get()));
    if (!added) return PyError::fetch();

    task->binding = std::move(binding);
    task->future = future.clone();
    task->future_abnormal = future.clone();
    launch(task, std::move(operation));
    return future;
}

PyResult<void> spawn_erased_to_sink(LoopBinding binding, Ref sink, asio::awaitable<ErasedOutcome> operation) {
    if (!names()) return PyError::fetch();
    auto task = new_bridge_task();
    task->binding = std::move(binding);
    task->sink = std::move(sink);
    launch(task, std::move(operation));
    return {};
}

}  // namespace detail

}  // namespace kestrune
