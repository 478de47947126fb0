// The starts of a runtime's operations, taken by one of its threads at a time:
// each start is a held chain (an operation's first step and whatever was
// queued behind it, see serial_executor.h).
//
// A gather makes thousands of calls in one turn of the event loop, and most
// of their first steps only join the pool's queue of waiting checkouts. So
// one thread takes every start queued meanwhile, one after the other, and
// the calling thread wakes a thread only when no thread is taking starts. The
// thread runs a statement's job itself only for the last start it finds (a
// single call then crosses from the caller's thread to one runtime thread and
// back); for the others it hands jobs to the pool, and a call made while it
// runs such a job wakes another thread for the starts.
#pragma once

#include <deque>
#include <mutex>

#include "runtime/serial_executor.h"

namespace kestrune {

class Runtime;

class StartQueue {
public:
    // The starts run on `runtime`'s threads, which must outlive the queue.
    explicit StartQueue(Runtime& runtime) noexcept : runtime_(runtime) {}
    StartQueue(const StartQueue&) = delete;
    StartQueue& operator=(const StartQueue&) = delete;

    // Any thread. Queues a held chain, and wakes a thread of the runtime to
    // take the starts when none is taking them: an idle blocking thread when
    // there is one, else a worker; never the calling thread.
    void push(SerialExecutor executor);

private:
    class Taker;

    // On the taking thread: runs the starts until none is left.
    void take() noexcept;
    void wake_taker();
    void post_taker() noexcept;

    Runtime& runtime_;
    std::mutex mutex_;
    std::deque<SerialExecutor> queue_;
    bool taking_ = false;  // a thread is taking starts, or has been asked to
};

}  // namespace kestrune
