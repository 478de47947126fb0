// A lazily growing pool of threads for work that blocks (ODBC calls): a thread
// is started only when a job arrives and no idle thread can take it, and an
// idle thread exits after a keep-alive period. A job goes straight to one idle
// thread, the one that became idle last, and only that thread is woken. Just
// after its last job an idle thread looks for the next one for a moment before
// it sleeps (blocking_pool.cpp), so a job that follows soon needs no wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrune {

// One queued unit of blocking work. Destroying a task that never ran is its
// cancellation: the task's own destructor tells whoever waits for it.
class BlockingTask {
public:
    virtual ~BlockingTask() = default;
    virtual void run() noexcept = 0;
};

// Runs `task` on the calling thread right after the task it is running now,
// when the calling thread is a pool thread (of any pool) that runs a task:
// true, and the task is taken. False otherwise, with the task left to the
// caller. For work that the current task hands on as its last act, such as a
// waiter woken by a connection the task gave back: the waiter then goes on
// on this thread, which is about to come free, instead of waking another.
bool run_after_current_task(std::unique_ptr<BlockingTask>& task) noexcept;
// True when run_after_current_task would take a task.
bool in_pool_task() noexcept;

// A callable as a BlockingTask.
template <class F>
class FunctionTask final : public BlockingTask {
public:
    explicit FunctionTask(F f) : f_(std::move(f)) {}
    void run() noexcept override { std::move(f_)(); }

private:
    F f_;
};

class BlockingPool {
public:
    // `thread_init` runs first on every thread the pool starts.
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                 std::function<void()> thread_init = {});
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the task and, when no idle thread is free for it, starts one
    // (up to the maximum; beyond it the task waits for a thread to come free).
    // Returns false after shutdown: the task is then destroyed unrun.
    // Throws std::system_error when no thread could be started and none exists
    // to run the task later; the task is destroyed unrun.
    bool submit(std::unique_ptr<BlockingTask> task);

    // Hands the task to an idle thread (the one idle last) and returns true;
    // false, with the task left to the caller, when no thread is idle or the
    // pool has shut down. Never starts a thread.
    bool submit_to_idle(std::unique_ptr<BlockingTask>& task);

    // Destroys the queued tasks unrun, lets running tasks finish and joins every
    // thread. Idempotent. Must not be called from one of the pool's threads.
    void shutdown() noexcept;

    std::size_t max_threads() const noexcept { return max_threads_; }
    std::size_t thread_count() const;
    std::size_t idle_count() const;
    std::size_t queued_count() const;
    // True when the calling thread belongs to this pool.
    bool owns_current_thread() const;

private:
    // Where an idle thread waits for the task handed to it, listed in idle_
    // while the thread waits. Whoever takes it off idle_ (under mutex_) sets
    // `task`, or sees stopping_, and then wakes it with wake(), after mutex_
    // is let go and without holding the slot's own mutex while it notifies:
    // the thread wakes without first having to take a mutex back from its
    // waker. A thread taken off idle_ waits for that wake before it goes on;
    // the waker's share of the slot keeps it alive through the notify.
    struct IdleThread {
        std::mutex mutex;
        std::condition_variable wake_up;
        bool woken = false;  // under `mutex`
        std::unique_ptr<BlockingTask> task;

        void wake();
        // True once woken (the wake is taken), false when `timeout` passed
        // first. Looks for the wake for a moment before it sleeps.
        bool wait_for(std::chrono::milliseconds timeout);
        void wait();
        // Takes a wake that has come, if one has.
        bool take_wake();
    };
    // Hands `task` to the thread idle last; mutex_ held, idle_ not empty.
    std::shared_ptr<IdleThread> take_idle(std::unique_ptr<BlockingTask>& task);

    void worker_loop();
    void join_finished(std::vector<std::thread>& finished) noexcept;

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::function<void()> thread_init_;

    mutable std::mutex mutex_;
    std::condition_variable exit_cv_;  // a thread left
    // Tasks that wait for a thread: only while no thread is idle.
    std::deque<std::unique_ptr<BlockingTask>> queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;              // exited threads waiting to be joined
    std::vector<std::shared_ptr<IdleThread>> idle_;  // the thread idle longest first
    bool stopping_ = false;
};

}  // namespace kestrune
