/*
 * Reads a call's row count and hands it to a Python callable, either straight from a blocking
 * caller's thread or through the asyncio loop's call_soon_threadsafe. report skips calls while the
 * count is unchanged or kProgressPeriod has not passed, except the last one, which always goes
 * through with a total. A raising callable sets stopped_, leaves its exception under raised_mutex_
 * for take_raised and interrupts the stopper. For an asynchronous call, pump_progress wakes every
 * period and ask_loop posts a capsule-backed function to the loop; ask_loop_last waits on a
 * oneshot that the final report sends.
 */
#include "engine/progress_py.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "binding/python_section.h"
#include "runtime/oneshot.h"

namespace kestrune {

using namespace binding;

namespace {

// The blocking wait's report on this thread; each ProgressScope saves the previous value in outer_
// and puts it back, so nested scopes behave as a stack.
thread_local ProgressReport* t_current = nullptr;

// One report asked of the loop: made on the loop's thread by the function
// call_soon_threadsafe is given, whose self is the capsule that holds this.
struct LoopCall {
    std::shared_ptr<ProgressReport> progress;
    bool last = false;
    std::optional<OneshotSender<bool>> made;  // told once the last report is made
};

constexpr char kLoopCallName[] = "kestrune.progress";

PyObject* run_loop_call(PyObject* capsule, PyObject*) {
    auto* call = static_cast<LoopCall*>(PyCapsule_GetPointer(capsule, kLoopCallName));
    // PyCapsule_GetPointer leaves an exception set when the name does not match, and returning
    // null passes it on to the loop.
    if (call == nullptr) return nullptr;
    call->progress->report(call->last);
    // std::exchange empties `made` before the send, so the sender is used once at most.
    if (call->made) std::exchange(call->made, std::nullopt)->send(true);
    Py_RETURN_NONE;
}

void free_loop_call(PyObject* capsule) {
    // The capsule owns the LoopCall, and deleting it drops the report's shared_ptr and any sender
    // that never sent.
    delete static_cast<LoopCall*>(PyCapsule_GetPointer(capsule, kLoopCallName));
}

PyMethodDef g_loop_call_def{"_progress", &run_loop_call, METH_NOARGS, nullptr};

// Lock held, off the loop's thread: loop.call_soon_threadsafe(report). False
// when the loop takes nothing any more (closed); no error is left pending.
bool ask_on_loop(PyObject* loop, std::unique_ptr<LoopCall> call) {
    Ref capsule = Ref::steal(PyCapsule_New(call.get(), kLoopCallName, &free_loop_call));
    if (!capsule) {
        PyErr_Clear();
        return false;
    }
    // The release comes only after the capsule exists: if PyCapsule_New fails, the unique_ptr
    // still frees the call, and from here on free_loop_call does.
    call.release();
    // The function's self is the capsule, which therefore lives as long as the loop keeps the
    // function.
    Ref function = Ref::steal(PyCFunction_New(&g_loop_call_def, capsule.get()));
    Ref handle =
        function ? Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", function.get())) : Ref();
    if (!handle) {
        PyErr_Clear();
        return false;
    }
    return true;
}

Ref count_object(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }

}  // namespace

ProgressReport::ProgressReport(Ref callback, Ref loop)
    : callback_(std::move(callback)), loop_(std::move(loop)), last_call_(std::chrono::steady_clock::now()) {}

ProgressReport::~ProgressReport() = default;

void ProgressReport::report(bool last) {
    if (stopped_) return;
    const uint64_t done = count_->done();
    std::optional<uint64_t> total = count_->total();
    const auto now = std::chrono::steady_clock::now();
    if (last) {
        // With no known total, the last call repeats the count: done 120 gives progress(120, 120).
        if (!total) total = done;
    } else if (done == last_done_ || now - last_call_ < kProgressPeriod) {
        return;
    }
    last_done_ = done;
    last_call_ = now;
    Ref done_object = count_object(done);
    Ref total_object = total ? count_object(*total) : Ref::borrow(Py_None);
    Ref answer = done_object && total_object
                     ? Ref::steal(PyObject_CallFunctionObjArgs(callback_.get(), done_object.get(),
                                                               total_object.get(), nullptr))
                     : Ref();
    if (answer) return;
    // Reached when a conversion failed or the callable raised; stopped_ makes every later report
    // return at once.
    stopped_ = true;
    {
        std::lock_guard lock(raised_mutex_);
        raised_.emplace(PyError::fetch());
    }
    stopper_->interrupt();
}

std::optional<PyError> ProgressReport::report_unlocked() {
    PythonSection python;
    // No report when the lock cannot be taken.
    if (!python) return std::nullopt;
    report(false);
    return take_raised();
}

std::optional<PyError> ProgressReport::take_raised() {
    std::lock_guard lock(raised_mutex_);
    return std::exchange(raised_, std::nullopt);
}

void ProgressReport::ask_loop() {
    const uint64_t done = count_->done();
    // The exchange records this count; a count equal to the last one asked posts nothing, and the
    // starting ~0 lets the first ask through.
    if (last_asked_.exchange(done, std::memory_order_relaxed) == done) return;
    PythonSection python;
    if (!python) return;
    // A closed loop simply gets no report.
    ask_on_loop(loop_.get(), std::make_unique<LoopCall>(LoopCall{shared_from_this(), false, std::nullopt}));
}

asio::awaitable<void> ProgressReport::ask_loop_last() {
    auto [made, told] = make_oneshot<bool>();
    {
        PythonSection python;
        // Returns without waiting when the lock or the loop is unavailable; the capsule's
        // destructor then frees the sender.
        if (!python) co_return;
        if (!ask_on_loop(loop_.get(),
                         std::make_unique<LoopCall>(LoopCall{shared_from_this(), true, std::move(made)})))
            co_return;
    }
    // Resumes after run_loop_call has made report(true) and sent true.
    co_await told.receive();
}

ProgressReport* ProgressReport::current() noexcept { return t_current; }

ProgressScope::ProgressScope(ProgressReport* progress) noexcept
    : outer_(std::exchange(t_current, progress)) {}
ProgressScope::~ProgressScope() { t_current = outer_; }

PyResult<SharedProgress> progress_argument(const Args& args, std::size_t index, bool on_loop) {
    PyObject* given = args.get(index);
    if (given == nullptr || given == Py_None) return SharedProgress();
    if (!PyCallable_Check(given)) {
        Ref type = Ref::steal(PyObject_Type(given));
        Ref name = type ? Ref::steal(PyObject_GetAttrString(type.get(), "__qualname__")) : Ref();
        const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        // An error while reading the type's name is cleared, and "?" stands in for it.
        PyErr_Clear();
        return PyError::type_error(std::string("argument 'progress': must be callable or None, not '") +
                                   (text ? text : "?") + "'");
    }
    Ref loop;
    if (on_loop) {
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        loop = asyncio ? Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr)) : Ref();
        // get_running_loop raises RuntimeError when no loop runs on this thread; that exception
        // becomes the result.
        if (!loop) return PyError::fetch();
    }
    return std::make_shared<ProgressReport>(Ref::borrow(given), std::move(loop));
}

CallLimit progress_limit(CallLimit limit, const SharedProgress& progress, std::string_view method) {
    if (!progress) return limit;
    // An inactive limit is replaced by one from make_call_limit with the same seconds and
    // cancel_statements, keeping its trace and statement, so the stopper has a watch to act on.
    if (!limit.active()) {
        CallLimit watched =
            make_call_limit(std::string(method), limit.seconds, limit.cancel_statements, true);
        watched.trace = std::move(limit.trace);
        watched.statement = std::move(limit.statement);
        limit = std::move(watched);
    }
    limit.stopper = progress->stopper();
    return limit;
}

CoreHandle progress_core(const CoreHandle& core, const SharedProgress& progress) {
    if (!progress) return core;
    return counted_core(core, progress->count());
}

namespace detail {

asio::awaitable<void> pump_progress(SharedProgress progress, std::shared_ptr<std::atomic<bool>> running) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kProgressPeriod);
        co_await timer.async_wait(asio::use_awaitable);
        // Checked after each wake, so the pump ends at most one period after PumpGuard clears
        // `running`, holding the report until then.
        if (!running->load(std::memory_order_relaxed)) co_return;
        progress->ask_loop();
    }
}

}  // namespace detail

}  // namespace kestrune
