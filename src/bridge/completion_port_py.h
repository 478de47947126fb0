// Completions of one event loop's operations, delivered in bursts on the
// loop's own thread.
//
// A database thread that finishes an operation queues its completion here and
// never takes the interpreter lock for it: the first completion of a burst
// writes to an eventfd that the loop watches with add_reader, and the loop's
// thread, which holds the lock anyway, then delivers every completion that is
// queued in one pass. A loop that cannot watch a descriptor gets no port, and
// its operations complete through call_soon_threadsafe as before.
//
// The loop holds its reader, the reader the port, and a queued completion its
// future, which holds the loop: a loop dropped without close() while
// completions wait for it is such a cycle. The reader is a collected object
// that shows the garbage collector what the queue holds, so the cycle is freed
// with the loop, the port and its eventfd.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "binding/binding.h"
#include "runtime/fork.h"

namespace kestrune {

// One queued completion.
class LoopCompletion {
public:
    virtual ~LoopCompletion() = default;
    // Lock held, on the loop's thread: resolves what it completes. Reports
    // its own failures on sys.stderr; never leaves a Python error set.
    virtual void deliver_on_loop() noexcept = 0;
    // Lock held, on any thread, once the port no longer takes completions
    // (its loop was closed or freed): completes the way a thread outside the
    // loop does, through call_soon_threadsafe.
    virtual void deliver_off_loop() noexcept = 0;
    // Lock held, for the garbage collector: visits the Python references the
    // completion owns (Py_VISIT's contract).
    virtual int traverse(visitproc visit, void* arg) const noexcept = 0;
};

class CompletionPort {
public:
    explicit CompletionPort(int event_fd) noexcept : event_fd_(event_fd) {}
    ~CompletionPort();
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // Any thread, no lock needed. Queues the completion and wakes the loop
    // when it is the first since the last pass. False once the port is
    // closed: the completion is left with the caller.
    bool push(std::unique_ptr<LoopCompletion>& completion);

    // Lock held, on the loop's thread: the reader's pass.
    void drain() noexcept;

    // False in a forked child for its parent's port.
    bool made_here() const noexcept { return origin_.here(); }

    // Lock held: the loop dropped the reader. Nothing is queued any more;
    // what was queued is delivered off the loop, or kept unreleased when the
    // interpreter is going away.
    void close() noexcept;

    // Lock held, for the garbage collector: what the queued completions hold.
    int traverse(visitproc visit, void* arg);
    // Lock held: the loop, its reader and what is queued for it are garbage.
    // The queued completions are dropped undelivered (nobody can await them),
    // and the port takes no more.
    void clear() noexcept;

private:
    void wake() noexcept;

    const int event_fd_;
    // A port of the parent seen in a forked child is left as it is: its
    // eventfd is shared with the parent's loop, and reading or closing it
    // there would take the parent's wakes (runtime/fork.h).
    const ProcessStamp origin_{};
    std::mutex mutex_;
    std::deque<std::unique_ptr<LoopCompletion>> queue_;
    bool wake_pending_ = false;  // a wake was written, or a pass will look again
    bool closed_ = false;
};

// Lock held. The port of `loop`, made and registered with loop.add_reader
// the first time when `may_register` (the calling thread runs the loop);
// null when the loop has none and cannot have one (no add_reader, no weak
// references, add_reader refused). Never raises: a loop without a port
// completes through call_soon_threadsafe.
std::shared_ptr<CompletionPort> completion_port_for(PyObject* loop, bool may_register);

}  // namespace kestrune
