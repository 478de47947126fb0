#include "engine/bridge_delivery_py.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "binding/lock_pacing.h"
#include "binding/python_section.h"
#include "runtime/operation_aborted.h"

namespace kestrune {

using namespace binding;

namespace {

PyObject* g_panic_type = nullptr;

}  // namespace

PyObject* bridge_panic_type() {
    if (!g_panic_type) {
        g_panic_type = PyErr_NewException("kestrune.OperationPanic", PyExc_Exception, nullptr);
    }
    return g_panic_type;
}

namespace detail {

namespace {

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
    const BridgeNames* n = bridge_names();
    if (!n) return Ref{};
    return Ref::steal(PyObject_GetAttr(future, ok ? n->set_result : n->set_exception));
}

// Lock held, the future known not to be cancelled. Schedules
// complete(future, setter, value) on the loop with the caller's context; a
// failure to schedule is printed and the value dropped.
void schedule_completion(const LoopBinding& binding, PyObject* future, PyResult<Ref> result) {
    const bool ok = result.ok();
    Ref value = result_object(std::move(result));
    const BridgeNames* n = bridge_names();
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
    const BridgeNames* n = bridge_names();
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
PyResult<Ref> outcome_to_python(ErasedOutcome& outcome) {
    try {
        if (outcome.ok()) return outcome.value()->into_python();
        return std::move(outcome).error();
    } catch (...) {
        return panic_error(std::current_exception());
    }
}

// How an operation ended, on its way to Python.
struct Ending {
    std::optional<ErasedOutcome> outcome;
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
    const BridgeNames* n = bridge_names();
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

}  // namespace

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

}  // namespace detail

}  // namespace kestrune
