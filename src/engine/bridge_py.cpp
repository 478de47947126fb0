#include "engine/bridge_py.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/bridge_runtime.h"
#include "engine/completion_port_py.h"
#include "runtime/blocking_pool.h"
#include "runtime/fork.h"
#include "runtime/operation_aborted.h"
#include "runtime/serial_executor.h"
#include "runtime/spawn_blocking.h"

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
    PyObject* run;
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
                              {&made.add_done_callback, "add_done_callback"},
                              {&made.run, "run"}}) {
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
    // Where the outcome is queued for the loop's thread; null for a loop
    // without one (completion through call_soon_threadsafe).
    std::shared_ptr<CompletionPort> port;
};

// The operations that have started and not yet delivered, so that a Python
// step inside one of them finds its loop binding. The mutex guards the list
// only; the bindings belong to their tasks. Never destroyed: runtime workers
// still finish operations while the process's exit handlers run. A forked
// child has a list of its own: the parent's operations never end there.
struct ActiveTasks {
    std::mutex mutex;
    std::list<BridgeTask*> tasks;
};

PerProcess<ActiveTasks> g_active_tasks;

ActiveTasks& active_tasks() { return g_active_tasks.get(); }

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

// A result as the object Python gets: the value or the exception object;
// null with the Python error set when neither could be made.
Ref result_object(PyResult<Ref> result) {
    return result.ok() ? std::move(result).value() : std::move(result).error().into_object();
}

// future.set_result for a value, future.set_exception for an exception; null
// with the Python error set.
Ref setter_for(PyObject* future, bool ok) {
    const Names* n = names();
    if (!n) return Ref{};
    return Ref::steal(PyObject_GetAttr(future, ok ? n->set_result : n->set_exception));
}

// Lock held, the future known not to be cancelled. Schedules
// complete(future, setter, value) on the loop with the caller's context; a
// failure to schedule is printed and the value dropped.
void schedule_completion(const LoopBinding& binding, PyObject* future, PyResult<Ref> result) {
    const bool ok = result.ok();
    Ref value = result_object(std::move(result));
    const Names* n = names();
    PyObject* complete = complete_function();
    if (!n || !complete || !value) {
        print_pending_error();
        return;
    }
    Ref setter = setter_for(future, ok);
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
    Ref value = result_object(std::move(result));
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

// How an operation ended, on its way to Python.
struct Ending {
    std::optional<kestrune::detail::ErasedOutcome> outcome;
    std::exception_ptr failure;  // the operation ended abnormally
    // Converted ahead of delivery (a large value), or dropped there because
    // the future was already cancelled.
    std::optional<PyResult<Ref>> converted;
    bool dropped = false;

    bool has_result() const noexcept { return !dropped && (failure || converted || outcome); }

    // Lock held.
    PyResult<Ref> to_python() {
        if (failure) return panic_error(failure);
        if (converted) return std::move(*converted);
        return outcome_to_python(*outcome);
    }
};

// Lock held, on the loop's thread: context.run(function, *args), the
// failure printed.
void run_in_context(const LoopBinding& binding, PyObject* function, PyObject* first, PyObject* second) {
    const Names* n = names();
    if (!n) {
        print_pending_error();
        return;
    }
    PyObject* args[] = {binding.context.get(), function, first, second};
    const size_t count = second ? 4 : 3;
    Ref done =
        Ref::steal(PyObject_VectorcallMethod(n->run, args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) print_pending_error();
}

// Where a delivery goes from: the loop's own thread, or another one.
enum class Via { Loop, OtherThread };

// Lock held. Delivers an operation's ending, or the panic exception when it
// ended abnormally; a cancelled future takes nothing, and the outcome is then
// never turned into Python objects. A sink takes every outcome. On the
// loop's thread the future is completed at once, in the caller's context;
// from another thread through call_soon_threadsafe.
void deliver(BridgeTask& task, Ending& ending, Via via) {
    if (!ending.has_result()) return;
    if (task.sink) {
        PyResult<Ref> value = ending.to_python();
        if (via == Via::OtherThread) {
            schedule_sink_call(task.binding, task.sink.get(), std::move(value));
            return;
        }
        const bool ok = value.ok();
        Ref object = result_object(std::move(value));
        if (!object) {
            print_pending_error();
            return;
        }
        run_in_context(task.binding, task.sink.get(), ok ? Py_True : Py_False, object.get());
        return;
    }
    PyObject* future = ending.failure ? task.future_abnormal.get() : task.future.get();
    if (future_cancelled(future)) return;
    PyResult<Ref> value = ending.to_python();
    if (via == Via::OtherThread) {
        schedule_completion(task.binding, future, std::move(value));
        return;
    }
    const bool ok = value.ok();
    Ref object = result_object(std::move(value));
    Ref setter = object ? setter_for(future, ok) : Ref{};
    if (!setter) {
        print_pending_error();
        return;
    }
    run_in_context(task.binding, setter.get(), object.get(), nullptr);
}

// Lock held. The task's Python references go while the lock is held, rather
// than through the deferred list, and so does an outcome that is a Python
// exception.
void release_python(BridgeTask& task, Ending& ending) {
    task.future.reset();
    task.future_abnormal.reset();
    task.sink.reset();
    task.binding.event_loop.reset();
    task.binding.context.reset();
    ending.converted.reset();
    if (ending.outcome && !ending.outcome->ok()) ending.outcome.reset();
}

// Values with more cells than this are converted on the thread that ended
// the operation, in slices that let the lock go, instead of on the loop's
// thread in one piece.
constexpr std::size_t kConvertAheadWeight = 4096;
constexpr std::chrono::microseconds kConversionSlice{4000};

// An ending queued on the loop's port.
class TaskCompletion final : public LoopCompletion {
public:
    TaskCompletion(std::shared_ptr<BridgeTask> task, Ending ending)
        : task_(std::move(task)), ending_(std::move(ending)) {}

    void deliver_on_loop() noexcept override { finish(Via::Loop); }
    void deliver_off_loop() noexcept override { finish(Via::OtherThread); }

    // The task's references (its future holds the loop) and a value converted
    // ahead; an outcome not yet converted is left out, which only keeps what
    // it holds alive.
    int traverse(visitproc visit, void* arg) const noexcept override {
        const BridgeTask& task = *task_;
        if (const int answer = visit_refs(visit, arg, task.future, task.future_abnormal, task.sink,
                                          task.binding.event_loop, task.binding.context))
            return answer;
        if (ending_.converted && ending_.converted->ok())
            return visit_refs(visit, arg, ending_.converted->value());
        return 0;
    }

    bool large() const noexcept {
        return !ending_.dropped && !ending_.failure && ending_.outcome && ending_.outcome->ok() &&
               ending_.outcome->value()->weight() > kConvertAheadWeight;
    }

    // On the thread that ended the operation: converts a large value under
    // the lock, in slices, and frees the C++ value after letting the lock go.
    void convert_ahead() {
        {
            PythonSection python;
            if (!python) return;  // the interpreter is going away: nothing is delivered
            // A future already cancelled takes nothing: no need to convert.
            const int cancelled = task_->sink ? 0 : call_cancelled(task_->future.get());
            if (cancelled < 0) PyErr_Clear();  // asked again, and reported, at delivery
            if (cancelled == 1) {
                ending_.dropped = true;
            } else {
                LockPacing pacing(kConversionSlice);
                ending_.converted = outcome_to_python(*ending_.outcome);
            }
        }
        ending_.outcome.reset();
    }

    Ending& ending() noexcept { return ending_; }

private:
    void finish(Via via) noexcept {
        try {
            deliver(*task_, ending_, via);
        } catch (...) {
            // Only an allocation failure can land here; the ending is dropped.
            PyErr_Clear();
        }
        release_python(*task_, ending_);
    }

    std::shared_ptr<BridgeTask> task_;
    Ending ending_;
};

// Runs on the operation's executor once the operation has ended one way or
// another. Queued on the loop's port when it has one: this thread then
// takes the interpreter lock only to convert a large value ahead.
void finish_task(const std::shared_ptr<BridgeTask>& task, std::exception_ptr failure) {
    unregister_task(task.get());
    Ending ending{std::move(task->outcome), failure, std::nullopt, false};
    task->outcome.reset();
    // A wait aborted by our own cancellation: the placeholder is never delivered.
    ending.dropped =
        failure && task->cancel_sent->load(std::memory_order_acquire) && is_operation_aborted(failure);
    if (task->port) {
        auto completion = std::make_unique<TaskCompletion>(task, std::move(ending));
        if (completion->large()) completion->convert_ahead();
        TaskCompletion* raw = completion.get();
        std::unique_ptr<LoopCompletion> queued = std::move(completion);
        if (task->port->push(queued)) return;
        // The loop let go of its port (it was closed): deliver as below.
        ending = std::move(raw->ending());
    }
    {
        PythonSection python;
        if (!python) return;  // the interpreter is going away: nothing can be delivered
        deliver(*task, ending, Via::OtherThread);
        release_python(*task, ending);
    }
    // The C++ value (fetched rows, a core) is freed outside the lock.
    ending.outcome.reset();
}

// The starts of operations, run by a runtime thread: each start is a held
// chain (the operation's first step and whatever was queued behind it).
//
// A gather makes thousands of calls in one turn of the event loop, and most
// of their first steps only join the pool's queue of waiting checkouts. So
// one thread takes every start queued meanwhile, one after the other, and
// the loop's thread wakes a thread only when no thread is taking starts. The
// thread runs a statement's job itself only for the last start it finds (a
// single call then crosses from the loop's thread to one runtime thread and
// back); for the others it hands jobs to the pool, and a call made while it
// runs such a job wakes another thread for the starts.
class StartQueue {
public:
    void push(SerialExecutor executor) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(executor));
            wake = !taking_;
            taking_ = true;
        }
        if (wake) wake_taker();
    }

    // On the taking thread: runs the starts until none is left.
    void take() noexcept {
        for (;;) {
            std::optional<SerialExecutor> next;
            bool last = false;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    taking_ = false;
                    return;
                }
                next.emplace(std::move(queue_.front()));
                queue_.pop_front();
                last = queue_.empty();
                // This thread may now run a job: a start pushed meanwhile
                // wakes another thread.
                if (last) taking_ = false;
            }
            run_start(*next, last);
            if (last) return;
        }
    }

private:
    class Taker final : public BlockingTask {
    public:
        explicit Taker(StartQueue* queue) : queue_(queue) {}
        void run() noexcept override {
            ran_ = true;
            queue_->take();
        }
        // Dropped unrun (the runtime shut down, which the bridge runtime never
        // does): a worker takes the starts instead.
        ~Taker() override {
            if (!ran_) queue_->post_taker();
        }

    private:
        StartQueue* queue_;
        bool ran_ = false;
    };

    static void run_start(const SerialExecutor& executor, bool may_run_job_here) noexcept {
        try {
            if (may_run_job_here) {
                executor.run_held();
            } else {
                // Counted as running a job, so that the start's own job goes to the pool.
                kestrune::detail::RunningJob busy;
                executor.run_held();
            }
        } catch (...) {
            // A handler that throws has handed the rest of its chain to a worker.
        }
    }

    // An idle blocking thread of the bridge runtime when there is one, else a
    // runtime worker; never the calling thread.
    void wake_taker() {
        std::unique_ptr<BlockingTask> task = std::make_unique<Taker>(this);
        if (bridge_runtime().blocking().submit_to_idle(task)) return;
        task.reset();  // its destructor hands the starts to a worker
    }

    void post_taker() noexcept {
        try {
            asio::post(bridge_runtime().context(), [this] { take(); });
        } catch (...) {
            // Nothing can run them: the starts are dropped with their operations.
        }
    }

    std::mutex mutex_;
    std::deque<SerialExecutor> queue_;
    bool taking_ = false;  // a thread is taking starts, or has been asked to
};

// Never destroyed: runtime threads take starts while exit handlers run. A
// forked child has a queue of its own: the parent's may be held by a thread
// the child does not have, or wait for a taker that never comes.
PerProcess<StartQueue> g_start_queue;

StartQueue& start_queue() { return g_start_queue.get(); }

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
        .port = {},
    });
}

// Registers the task and starts its operation as a detached task of the
// bridge runtime. Nothing waits for it; its cancellation slot is driven only
// by the done-callback's emit, queued on the same executor. It starts on a
// runtime thread (through the start queue), so that when this call returns no connection has been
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
        start_queue().push(task->executor);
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
    task->port = completion_port_for(task->binding.event_loop.get(), !on_bridge_runtime_thread());
    task->future = future.clone();
    task->future_abnormal = future.clone();
    launch(task, std::move(operation));
    return future;
}

PyResult<void> spawn_erased_to_sink(LoopBinding binding, Ref sink, asio::awaitable<ErasedOutcome> operation) {
    if (!names()) return PyError::fetch();
    auto task = new_bridge_task();
    task->binding = std::move(binding);
    task->port = completion_port_for(task->binding.event_loop.get(), !on_bridge_runtime_thread());
    task->sink = std::move(sink);
    launch(task, std::move(operation));
    return {};
}

}  // namespace detail

}  // namespace kestrune
