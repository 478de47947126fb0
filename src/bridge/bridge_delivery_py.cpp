#include "bridge/bridge_delivery_py.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "binding/lock_pacing.h"
#include "binding/python_section.h"
#include "bridge/bridge_py.h"
#include "bridge/call_events_py.h"
#include "bridge/pending_call_py.h"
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

// ---- Completing a future ------------------------------------------------------------
//
// A future of the bridge is completed by nothing but its delivery. On the
// loop's thread a completion that fails fails the future (fail_future); from
// another thread the completion is a call scheduled on the loop, and a
// failure to schedule it schedules the error instead.

// The pending exception (MemoryError when none is: only exhausted memory
// gets here), taken.
Ref take_pending_error() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return Ref::steal(PyErr_GetRaisedException());
}

// Lock held: the error written to sys.stderr with the interpreter's printer.
void print_error(Ref error) {
    PyErr_SetRaisedException(error.release());
    PyErr_PrintEx(0);
}

// future.set_result for a value, future.set_exception for an exception; null
// with the Python error set.
Ref setter_for(PyObject* future, bool ok) {
    return Ref::steal(
        PyObject_GetAttr(future, ok ? bridge_names()->set_result : bridge_names()->set_exception));
}

// complete(future, ok, value), scheduled on the loop's thread with the
// caller's context: the future takes the value (or the exception when ok is
// False), unless it was cancelled meanwhile. Never raises: a completion that
// fails fails the future instead.
PyObject* complete_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guard([&]() -> PyResult<Ref> {
        if (nargs != 3) return PyError::type_error("complete() takes 3 arguments");
        PyObject* future = args[0];
        if (future_cancelled(future)) return none();
        Ref setter = setter_for(future, args[1] == Py_True);
        Ref set = setter ? Ref::steal(PyObject_Vectorcall(setter.get(), &args[2], 1, nullptr)) : Ref{};
        if (!set) fail_future(future);
        return none();
    });
}

PyMethodDef g_complete_def = {"complete", binding::detail::as_cfunction(&complete_entry), METH_FASTCALL,
                              nullptr};
// Made at import (prepare_bridge), like the names and the panic class: a
// delivery never makes them.
PyObject* g_complete = nullptr;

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

// A result as the object Python gets: the value or the exception object.
Ref result_object(PyResult<Ref> result) {
    Ref object = result.ok() ? std::move(result).value() : std::move(result).error().into_object();
    return object ? std::move(object) : take_pending_error();
}

// Lock held, on a thread that is not the loop's:
// loop.call_soon_threadsafe(function, first, second[, third], context=context),
// the error left pending on failure.
bool call_soon_threadsafe(const LoopBinding& binding, PyObject* function, PyObject* first, PyObject* second,
                          PyObject* third = nullptr) {
    PyObject* args[6] = {binding.event_loop.get(), function, first, second};
    size_t positional = 4;
    if (third) args[positional++] = third;
    args[positional] = binding.context.get();
    const BridgeNames* n = bridge_names();
    Ref handle = Ref::steal(PyObject_VectorcallMethod(
        n->call_soon_threadsafe, args, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, n->context_keyword));
    return handle.get() != nullptr;
}

// Lock held, off the loop's thread: schedules the call `schedule(ok, value)`
// makes; when that fails for want of memory, the same with the error instead
// of the outcome, so that whoever waits for it is told. A closed loop runs
// nothing any more: its error is printed and the outcome dropped.
template <class Schedule>
void schedule_outcome(bool ok, PyObject* value, Schedule schedule) {
    if (schedule(ok, value)) return;
    Ref error = take_pending_error();
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_MemoryError) && schedule(false, error.get())) return;
    print_error(std::move(error));
}

// Lock held, the future known not to be cancelled. Schedules
// complete(future, ok, value) on the loop with the caller's context.
void schedule_completion(const LoopBinding& binding, PyObject* future, bool ok, PyObject* value) {
    schedule_outcome(ok, value, [&](bool ok, PyObject* value) {
        return call_soon_threadsafe(binding, g_complete, future, ok ? Py_True : Py_False, value);
    });
}

// Lock held. Schedules sink(ok, value) on the loop with the caller's context.
void schedule_sink_call(const LoopBinding& binding, PyObject* sink, bool ok, PyObject* value) {
    schedule_outcome(ok, value, [&](bool ok, PyObject* value) {
        return call_soon_threadsafe(binding, sink, ok ? Py_True : Py_False, value);
    });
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

// Lock held, on the loop's thread: context.run(function, *args); false with
// the error pending when it fails.
bool run_in_context(const LoopBinding& binding, PyObject* function, PyObject* first, PyObject* second) {
    PyObject* args[] = {binding.context.get(), function, first, second};
    const size_t count = second ? 4 : 3;
    return Ref::steal(PyObject_VectorcallMethod(bridge_names()->run, args,
                                                count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr))
               .get() != nullptr;
}

// Where a delivery goes from: the loop's own thread, or another one.
enum class Via { Loop, OtherThread };

// Lock held. Tells the listeners of a traced call how it ended (`state`
// True, False or None for cancelled, as report_call's function takes it):
// on the loop's thread at once, in the caller's context; from another
// thread through the loop, after the completion scheduled before.
void report_ending(BridgeTask& task, PyObject* state, PyObject* value, Via via) {
    if (!task.trace) return;
    PyResult<Ref> report = call_report_function(std::move(task.trace));
    if (!report) {
        std::move(report).error().restore();
        print_pending_error();
        return;
    }
    PyObject* function = report.value().get();
    const bool reported = via == Via::Loop ? run_in_context(task.binding, function, state, value)
                                           : call_soon_threadsafe(task.binding, function, state, value);
    if (!reported) print_pending_error();
}

// Lock held. Delivers an operation's ending, or the panic exception when it
// ended abnormally; a cancelled future takes nothing, and the outcome is then
// never turned into Python objects. A sink takes every outcome. On the
// loop's thread the future is completed at once, in the caller's context;
// from another thread through call_soon_threadsafe. The call's listeners, if
// any, hear of it after.
void deliver(BridgeTask& task, Ending& ending, Via via) {
    PyObject* future = task.sink ? nullptr : ending.failure ? task.future_abnormal.get() : task.future.get();
    if (!ending.has_result() || (future && future_cancelled(future))) {
        report_ending(task, Py_None, Py_None, via);
        return;
    }
    PyResult<Ref> value = ending.to_python();
    const bool ok = value.ok();
    Ref object = result_object(std::move(value));
    PyObject* state = ok ? Py_True : Py_False;
    if (task.sink) {
        if (via == Via::OtherThread)
            schedule_sink_call(task.binding, task.sink.get(), ok, object.get());
        else if (!run_in_context(task.binding, task.sink.get(), state, object.get()))
            print_pending_error();
    } else if (via == Via::OtherThread) {
        schedule_completion(task.binding, future, ok, object.get());
    } else {
        Ref setter = setter_for(future, ok);
        if (!setter || !run_in_context(task.binding, setter.get(), object.get(), nullptr))
            fail_future(future);
    }
    report_ending(task, state, object.get(), via);
}

// Lock held: an ending that could not be delivered for want of memory (a
// C++ allocation) still ends the future, with MemoryError.
void deliver_no_memory(BridgeTask& task, Via via) noexcept {
    PyErr_Clear();
    if (task.sink || !task.future || future_cancelled(task.future.get())) return;
    PyErr_NoMemory();
    if (via == Via::Loop) {
        fail_future(task.future.get());
        return;
    }
    Ref error = take_pending_error();
    schedule_completion(task.binding, task.future.get(), false, error.get());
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
    task.trace.reset();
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
            // Only an allocation failure can land here: the ending is lost,
            // and the future ends with MemoryError instead.
            deliver_no_memory(*task_, via);
        }
        release_python(*task_, ending_);
    }

    std::shared_ptr<BridgeTask> task_;
    Ending ending_;
};

}  // namespace

namespace {

// Claims the task's one delivery: false when the other ending has it.
bool claim_delivery(BridgeTask& task) {
    if (!task.end.claim()) return false;
    unregister_task(&task);
    return true;
}

// Delivers the ending that claimed the task.
void deliver_ending(const std::shared_ptr<BridgeTask>& task, Ending ending) {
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

}  // namespace

void finish_task(const std::shared_ptr<BridgeTask>& task, std::exception_ptr failure) {
    Ending ending{std::move(task->outcome), failure, std::nullopt, false};
    task->outcome.reset();
    // Ended early by its time limit: what the body made since is dropped
    // here (its connections have left the pool).
    if (!claim_delivery(*task)) return;
    // A wait aborted by our own cancellation: the placeholder is never delivered.
    ending.dropped =
        failure && task->cancel_sent->load(std::memory_order_acquire) && is_operation_aborted(failure);
    deliver_ending(task, std::move(ending));
}

void TaskEnd::end_early(EngineError error) noexcept {
    std::shared_ptr<BridgeTask> owner = task.lock();
    if (!owner) return;
    std::optional<Ending> ending;
    try {
        ending.emplace(ErasedOutcome(to_python_exception(std::move(error))), nullptr, std::nullopt, false);
    } catch (...) {
        return;  // without memory for the error the call ends with its body
    }
    if (!claim_delivery(*owner)) return;
    try {
        deliver_ending(owner, std::move(*ending));
    } catch (...) {
        // The ending was lost for want of memory: the future still ends.
        PythonSection python;
        if (!python) return;
        deliver_no_memory(*owner, Via::OtherThread);
        Ending none{};
        release_python(*owner, none);
    }
}

}  // namespace detail

void fail_future(PyObject* future) noexcept {
    namespace d = kestrune::detail;
    Ref error = d::take_pending_error();
    const d::BridgeNames* n = d::bridge_names();  // made at import
    Ref done = Ref::steal(d::call_method0(future, n->done));
    if (!done || done.get() != Py_True) {
        PyErr_Clear();
        if (Ref taken = Ref::steal(d::call_method1(future, n->set_exception, error.get()))) return;
        PyErr_Clear();
        Ref cancelled = Ref::steal(d::call_method0(future, n->cancel));
        PyErr_Clear();
    }
    d::print_error(std::move(error));
}

PyResult<void> prepare_bridge() {
    namespace d = kestrune::detail;
    if (!d::bridge_names() || !bridge_panic_type()) return PyError::fetch();
    if (auto made = prepare_pending_call(); !made) return made;
    if (!d::g_complete) {
        d::g_complete = PyCFunction_NewEx(&d::g_complete_def, nullptr, nullptr);
        if (!d::g_complete) return PyError::fetch();
    }
    return {};
}

}  // namespace kestrune
