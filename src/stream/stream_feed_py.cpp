#include "stream/stream_feed_py.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "exceptions/exceptions_py.h"
#include "stream/stream_pipe.h"

namespace kestrune {

using namespace binding;

namespace {
PyResult<Ref> build_feed_type();
PyResult<Ref> build_next_type();
}  // namespace

ClassCell stream_feed_class{"StreamFeed", &build_feed_type};
ClassCell stream_next_class{"StreamNext", &build_next_type};

namespace {

// One outcome for an awaitable: the value it resolves to, or the exception
// it raises. An outcome read from the stream has its place there and is
// kept when nobody takes it; a local one (a timeout, the end of a cancelled
// stream) has none and is dropped instead.
struct Outcome {
    bool ok = false;
    Ref value;
    std::optional<uint64_t> place;
};

struct StreamFeedValue {
    StartReceive start;
    OutcomeReached reached;
    // Awaitables waiting for an outcome, oldest first.
    std::vector<Ref> waiters;
    // Outcomes nobody took, by their place in the stream.
    std::vector<Outcome> kept;
    uint64_t next_place = 0;
    bool receiving = false;

    int gc_traverse(visitproc visit, void* arg) const {
        for (const Ref& waiter : waiters) {
            if (int answer = visit_refs(visit, arg, waiter)) return answer;
        }
        for (const Outcome& outcome : kept) {
            if (int answer = visit_refs(visit, arg, outcome.value)) return answer;
        }
        return 0;
    }
    void gc_clear() noexcept {
        // Moved out first: releasing a waiter may come back to this feed.
        std::vector<Ref> waiting = std::exchange(waiters, {});
        std::vector<Outcome> dropped = std::exchange(kept, {});
    }
};

enum class Stage { Waiting, Resolved, Done };

struct StreamNextValue {
    Stage stage = Stage::Waiting;
    Ref feed;
    // The future the awaiting task sleeps on, made at the first await.
    Ref future;
    // The query_timeout's timer handle, while one runs.
    Ref timer;
    Outcome outcome;
    const char* method = "";
    uint32_t timeout_seconds = 0;

    int gc_traverse(visitproc visit, void* arg) const {
        return visit_refs(visit, arg, feed, future, timer, outcome.value);
    }
    void gc_clear() noexcept {
        stage = Stage::Done;
        Ref dropped[] = {std::move(feed), std::move(future), std::move(timer), std::move(outcome.value)};
    }
    // An outcome that arrived and was never taken goes back to the stream.
    void drop_fields();
};

// The value of an object known to be of the class (made here, or checked).
template <class T>
T& value_of(PyObject* object) noexcept {
    return reinterpret_cast<Instance<T>*>(object)->value();
}

// Prints a pending error: the loop's callbacks have nobody to raise it to.
void print_pending_error() noexcept {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// object.name() or object.name(argument); the answer is dropped, a failure printed.
void call_and_forget(PyObject* object, const char* name, PyObject* argument = nullptr) {
    Ref answer = Ref::steal(argument ? PyObject_CallMethod(object, name, "O", argument)
                                     : PyObject_CallMethod(object, name, nullptr));
    if (!answer) print_pending_error();
}

// future.cancelled() or future.done(); a failure is printed and counts as no.
bool future_says(PyObject* future, const char* question) {
    Ref answer = Ref::steal(PyObject_CallMethod(future, question, nullptr));
    if (!answer) {
        print_pending_error();
        return false;
    }
    return answer.get() == Py_True;
}

void stop_timer(StreamNextValue& next) {
    Ref timer = std::move(next.timer);
    if (timer) call_and_forget(timer.get(), "cancel");
}

// Hands `outcome` to a waiting awaitable. False, leaving the outcome, when
// the awaitable no longer waits or its task is being cancelled (it is then
// told by the cancellation itself).
bool resolve(PyObject* waiter, Outcome& outcome) {
    StreamNextValue& next = value_of<StreamNextValue>(waiter);
    if (next.stage != Stage::Waiting) return false;
    if (next.future && future_says(next.future.get(), "cancelled")) return false;
    next.stage = Stage::Resolved;
    next.outcome = std::move(outcome);
    stop_timer(next);
    if (!next.future) return true;
    // The task wakes to take the outcome. When the future cannot take None
    // it takes the error instead, which the task throws into the awaitable:
    // the await ends with it and the outcome goes back to the stream.
    Ref woken = Ref::steal(PyObject_CallMethod(next.future.get(), "set_result", "O", Py_None));
    if (!woken) fail_future(next.future.get());
    return true;
}

// The oldest waiting awaitable takes the outcome; with none, an outcome from
// the stream is kept in its place and a local one dropped.
void offer(PyObject* feed, Outcome outcome) {
    StreamFeedValue& f = value_of<StreamFeedValue>(feed);
    while (!f.waiters.empty()) {
        // Released at the end of the turn, with the feed consistent: an
        // awaitable released unawaited hands its outcome back through here.
        Ref waiter = std::move(f.waiters.front());
        f.waiters.erase(f.waiters.begin());
        if (resolve(waiter.get(), outcome)) return;
    }
    if (!outcome.place) return;
    auto later = std::find_if(f.kept.begin(), f.kept.end(),
                              [&](const Outcome& k) { return *k.place > *outcome.place; });
    f.kept.insert(later, std::move(outcome));
}

void forget_waiter(PyObject* feed, PyObject* waiter) {
    StreamFeedValue& f = value_of<StreamFeedValue>(feed);
    auto it =
        std::find_if(f.waiters.begin(), f.waiters.end(), [&](const Ref& w) { return w.get() == waiter; });
    if (it == f.waiters.end()) return;
    Ref gone = std::move(*it);
    f.waiters.erase(it);
}

void give_back(StreamNextValue& next) {
    if (next.stage != Stage::Resolved) return;
    next.stage = Stage::Done;
    if (next.feed) offer(next.feed.get(), std::move(next.outcome));
}

PyResult<void> start_receive(PyObject* feed);

// sink(ok, value): one receive's outcome, on the loop's thread. Taken
// without an argument tuple: a call that made one could fail for want of
// memory before the outcome got here, and the stream would wait for it for
// ever.
PyObject* feed_sink_entry(PyObject* feed, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guard([&]() -> PyResult<Ref> {
        if (nargs != 2) return PyError::type_error("sink() takes 2 arguments");
        StreamFeedValue& f = value_of<StreamFeedValue>(feed);
        f.receiving = false;
        offer(feed, Outcome{args[0] == Py_True, Ref::borrow(args[1]), f.next_place++});
        if (!f.waiters.empty()) {
            PyResult<void> started = start_receive(feed);
            if (!started) {
                offer(feed, Outcome{false, std::move(started).error().into_object(), std::nullopt});
            }
        }
        return none();
    });
}

PyMethodDef g_sink_def = {"sink", binding::detail::as_cfunction(&feed_sink_entry), METH_FASTCALL, nullptr};

PyResult<void> start_receive(PyObject* feed) {
    StreamFeedValue& f = value_of<StreamFeedValue>(feed);
    if (f.receiving) return {};
    PyResult<LoopBinding> loop = current_loop_binding();
    if (!loop) return std::move(loop).error();
    Ref sink = Ref::steal(PyCFunction_NewEx(&g_sink_def, feed, nullptr));
    if (!sink) return PyError::fetch();
    PyResult<void> started = f.start(std::move(loop).value(), std::move(sink));
    if (started) f.receiving = true;
    return started;
}

// The query_timeout's timer: an awaitable still waiting fails with the
// timeout and leaves the queue; the receive goes on for the next one.
PyObject* timed_out_entry(PyObject*, PyObject* waiter) noexcept {
    return guard([&]() -> PyResult<Ref> {
        StreamNextValue& next = value_of<StreamNextValue>(waiter);
        next.timer.reset();
        if (next.stage != Stage::Waiting) return none();
        if (next.feed) forget_waiter(next.feed.get(), waiter);
        Ref error = to_python_exception(step_timeout_error(next.method, next.timeout_seconds)).into_object();
        Outcome outcome{false, std::move(error), std::nullopt};
        resolve(waiter, outcome);
        return none();
    });
}

PyMethodDef g_timed_out_def = {"timed_out", reinterpret_cast<PyCFunction>(&timed_out_entry), METH_O, nullptr};
// Made at the first timer and kept for the life of the process; a first try
// that fails for want of memory is tried again at the next one.
PyObject* g_timed_out = nullptr;

PyResult<void> start_timer(PyObject* waiter, const LoopBinding& loop) {
    StreamNextValue& next = value_of<StreamNextValue>(waiter);
    if (!g_timed_out) g_timed_out = PyCFunction_NewEx(&g_timed_out_def, nullptr, nullptr);
    PyObject* callback = g_timed_out;
    if (!callback) return PyError::fetch();
    Ref delay = Ref::steal(PyLong_FromUnsignedLong(next.timeout_seconds));
    if (!delay) return PyError::fetch();
    next.timer = Ref::steal(
        PyObject_CallMethod(loop.event_loop.get(), "call_later", "OOO", delay.get(), callback, waiter));
    if (!next.timer) return PyError::fetch();
    return {};
}

// ---- The awaitable ----------------------------------------------------------------

// Raises the outcome: a value ends the await (StopIteration carrying it), an
// exception is raised as it is.
PyResult<Ref> finish_with(Outcome outcome) {
    if (!outcome.ok) return PyError::from_object(std::move(outcome.value));
    PyObject* args[] = {outcome.value.get()};
    Ref stop = Ref::steal(PyObject_Vectorcall(PyExc_StopIteration, args, 1, nullptr));
    if (!stop) return PyError::fetch();
    return PyError::from_object(std::move(stop));
}

// __next__ / send(None): the outcome once it is there; until then the
// future the task waits on, flagged as asyncio's own futures flag themselves.
PyResult<Ref> stream_next_step(PyObject* self) {
    StreamNextValue& next = value_of<StreamNextValue>(self);
    switch (next.stage) {
        case Stage::Done:
            return PyError::runtime_error("cannot reuse already awaited __anext__()");
        case Stage::Resolved:
            next.stage = Stage::Done;
            if (next.feed) {
                const OutcomeReached& reached = value_of<StreamFeedValue>(next.feed.get()).reached;
                if (reached) reached(next.outcome.ok, next.outcome.value.get());
            }
            return finish_with(std::move(next.outcome));
        case Stage::Waiting:
            break;
    }
    if (!next.future || future_says(next.future.get(), "done")) {
        // A first await; or a wake-up without an outcome, which asyncio does
        // not do, but a caller stepping the awaitable by hand may.
        PyResult<LoopBinding> loop = current_loop_binding();
        if (!loop) return std::move(loop).error();
        Ref future = Ref::steal(PyObject_CallMethod(loop.value().event_loop.get(), "create_future", nullptr));
        if (!future) return PyError::fetch();
        next.future = std::move(future);
    }
    if (PyObject_SetAttrString(next.future.get(), "_asyncio_future_blocking", Py_True) < 0)
        return PyError::fetch();
    return next.future.clone();
}

PyResult<Ref> stream_next_send(PyObject* self, const Args& args) {
    if (args.get(0) != Py_None) return PyError::type_error("can't send non-None value to __anext__()");
    return stream_next_step(self);
}

// The awaiting task will not take an outcome: a waiting awaitable leaves the
// queue, a resolved one hands its outcome back to the stream.
void abandon(PyObject* self) {
    StreamNextValue& next = value_of<StreamNextValue>(self);
    if (next.stage == Stage::Waiting) {
        next.stage = Stage::Done;
        stop_timer(next);
        if (next.feed) forget_waiter(next.feed.get(), self);
        if (next.future && !future_says(next.future.get(), "done"))
            call_and_forget(next.future.get(), "cancel");
        return;
    }
    give_back(next);
}

// throw(typ, val=None, tb=None): the exception an awaiting task is told
// (its cancellation), raised once the outcome is safe.
PyResult<Ref> stream_next_throw(PyObject* self, const Args& args) {
    abandon(self);
    PyObject* type = args.get(0);
    PyObject* value = args.present(1) ? args.get(1) : nullptr;
    PyObject* traceback = args.present(2) ? args.get(2) : nullptr;
    Ref exception;
    if (PyExceptionInstance_Check(type)) {
        if (value) return PyError::type_error("instance exception may not have a separate value");
        exception = Ref::borrow(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value && PyObject_IsInstance(value, type) == 1) {
            exception = Ref::borrow(value);
        } else {
            PyObject* call_args[] = {value};
            exception = Ref::steal(PyObject_Vectorcall(type, call_args, value ? 1 : 0, nullptr));
            if (!exception) return PyError::fetch();
        }
    } else {
        return PyError::type_error("exceptions must be classes or instances deriving from BaseException");
    }
    if (traceback && PyException_SetTraceback(exception.get(), traceback) < 0) return PyError::fetch();
    return PyError::from_object(std::move(exception));
}

PyResult<Ref> stream_next_close(PyObject* self) {
    abandon(self);
    return none();
}

PyResult<Ref> stream_next_await(PyObject* self) { return Ref::borrow(self); }

PyResult<Ref> new_waiter(PyObject* feed, Stage stage, Outcome outcome) {
    return new_instance(stream_next_class, StreamNextValue{stage, feed ? Ref::borrow(feed) : Ref(), Ref(),
                                                           Ref(), std::move(outcome), "", 0});
}

const Signature kSend{"StreamNext.send()", {"value"}, 1};
const Signature kThrow{"StreamNext.throw()", {"typ", "val", "tb"}, 1};

PyMethodDef kNextMethods[] = {
    method_kw<kSend, &stream_next_send>("send", "send($self, value, /)\n--\n\n"),
    method_kw<kThrow, &stream_next_throw>("throw", "throw($self, typ, val=None, tb=None, /)\n--\n\n"),
    method_noargs<&stream_next_close>("close", "close($self, /)\n--\n\n"),
    kMethodsEnd,
};

PyResult<Ref> build_next_type() {
    return TypeSpec::for_value<StreamNextValue>("StreamNext")
        .doc("The awaitable of a stream's __anext__().")
        .methods(kNextMethods)
        .slot(Py_am_await, unary_slot<&stream_next_await>())
        .slot(Py_tp_iter, unary_slot<&stream_next_await>())
        .slot(Py_tp_iternext, unary_slot<&stream_next_step>())
        .build();
}

PyResult<Ref> build_feed_type() { return TypeSpec::for_value<StreamFeedValue>("StreamFeed").build(); }

void StreamNextValue::drop_fields() {
    // Released by its last holder: no exception of the holder's may be lost.
    PyObject* pending = PyErr_GetRaisedException();
    Ref timer_gone = std::move(timer);
    if (timer_gone) call_and_forget(timer_gone.get(), "cancel");
    give_back(*this);
    PyErr_SetRaisedException(pending);
}

}  // namespace

PyResult<Ref> new_stream_feed(StartReceive start, OutcomeReached reached) {
    return new_instance(stream_feed_class,
                        StreamFeedValue{std::move(start), std::move(reached), {}, {}, 0, false});
}

PyResult<Ref> next_from_feed(PyObject* feed, uint32_t timeout_seconds, const char* method) {
    StreamFeedValue& f = value_of<StreamFeedValue>(feed);
    if (!f.kept.empty()) {
        Outcome oldest = std::move(f.kept.front());
        f.kept.erase(f.kept.begin());
        return new_waiter(feed, Stage::Resolved, std::move(oldest));
    }
    PyResult<LoopBinding> loop = current_loop_binding();
    if (!loop) return std::move(loop).error();
    PyResult<Ref> waiter = new_waiter(feed, Stage::Waiting, {});
    if (!waiter) return waiter;
    StreamNextValue& next = value_of<StreamNextValue>(waiter.value().get());
    next.method = method;
    next.timeout_seconds = timeout_seconds;
    if (timeout_seconds != 0) {
        PyResult<void> timer = start_timer(waiter.value().get(), loop.value());
        if (!timer) return std::move(timer).error();
    }
    f.waiters.push_back(waiter.value().clone());
    PyResult<void> started = start_receive(feed);
    if (!started) {
        forget_waiter(feed, waiter.value().get());
        next.stage = Stage::Done;
        stop_timer(next);
        return std::move(started).error();
    }
    return waiter;
}

PyResult<Ref> ended_stream_step() {
    Ref end = Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    if (!end) return PyError::fetch();
    return failed_stream_step(std::move(end));
}

PyResult<Ref> failed_stream_step(Ref exception) {
    return new_waiter(nullptr, Stage::Resolved, Outcome{false, std::move(exception), std::nullopt});
}

}  // namespace kestrune
