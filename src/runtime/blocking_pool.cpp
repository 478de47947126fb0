#include "runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "runtime/busy_wait.h"
#include "runtime/process_exit.h"

namespace kestrune {

namespace {

// For a short while after its last job an idle thread looks for the next one
// between short pauses instead of sleeping until it is woken: a job handed
// over then is taken up without waking a sleeping thread, which on a virtual
// machine costs as much as a short statement. The look ends after
// kPollWindow, and only half the processors' worth of threads look at once
// (busy_wait.h); after that the thread sleeps until it is woken.
constexpr std::chrono::microseconds kPollWindow{500};
constexpr std::chrono::microseconds kPollSpin{64};       // yielding only
constexpr std::chrono::microseconds kPollMaxPause{100};  // then pauses of half the time so far

// The tasks the calling pool thread runs after its current one; null on
// other threads and between tasks.
thread_local std::deque<std::unique_ptr<BlockingTask>>* t_after_task = nullptr;

// Runs `task`, then whatever it (and each task after it) left to run after
// it, on this thread.
void run_with_followers(std::unique_ptr<BlockingTask> task) {
    std::deque<std::unique_ptr<BlockingTask>> after;
    t_after_task = &after;
    for (;;) {
        task->run();
        // Destroyed here, on the pool thread, before the next task: a task's
        // leftovers (a connection, inputs) are released by the thread that ran it.
        task.reset();
        if (after.empty()) break;
        task = std::move(after.front());
        after.pop_front();
        // No job starts once the process exits; the task is left as it is.
        if (process_exiting()) park_until_process_end();
    }
    t_after_task = nullptr;
}

}  // namespace

bool run_after_current_task(std::unique_ptr<BlockingTask>& task) noexcept {
    if (!t_after_task) return false;
    try {
        t_after_task->push_back(std::move(task));
    } catch (...) {
        return false;
    }
    return true;
}

bool in_pool_task() noexcept { return t_after_task != nullptr; }

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> thread_init)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      thread_init_(std::move(thread_init)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::unique_ptr<BlockingTask> task) {
    std::vector<std::thread> finished;
    std::shared_ptr<IdleThread> handed_to;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            task.reset();
            return false;
        }
        finished.swap(finished_);
        if (!idle_.empty()) {
            handed_to = take_idle(task);
        } else {
            queue_.push_back(std::move(task));
            if (threads_.size() < max_threads_) {
                try {
                    // Started under the lock, so the new thread cannot look itself
                    // up in threads_ before it is there.
                    std::thread t([this] { worker_loop(); });
                    const auto id = t.get_id();
                    threads_.emplace(id, std::move(t));
                } catch (...) {
                    if (threads_.empty()) {
                        // Nobody would ever run it: give the task back to its owner
                        // as not run and report the failure to the caller.
                        auto dropped = std::move(queue_.back());
                        queue_.pop_back();
                        lock.unlock();
                        dropped.reset();
                        join_finished(finished);
                        throw;
                    }
                    // A running thread will take it when it comes free.
                }
            }
        }
    }
    if (handed_to) handed_to->wake();
    join_finished(finished);
    return true;
}

void BlockingPool::IdleThread::wake() {
    {
        std::lock_guard own(mutex);
        woken = true;
    }
    wake_up.notify_one();
}

bool BlockingPool::IdleThread::take_wake() {
    std::lock_guard own(mutex);
    return std::exchange(woken, false);
}

bool BlockingPool::IdleThread::wait_for(std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto until = start + timeout;
    if (WatchTurn turn; turn) {
        const auto look_until = std::min(until, start + kPollWindow);
        for (;;) {
            if (take_wake()) return true;
            const auto now = steady_clock::now();
            if (now >= look_until) break;
            const auto elapsed = duration_cast<microseconds>(now - start);
            if (elapsed < kPollSpin)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::min(elapsed / 2, kPollMaxPause));
        }
    }
    std::unique_lock own(mutex);
    if (!wake_up.wait_until(own, until, [this] { return woken; })) return false;
    woken = false;
    return true;
}

void BlockingPool::IdleThread::wait() {
    std::unique_lock own(mutex);
    wake_up.wait(own, [this] { return woken; });
    woken = false;
}

std::shared_ptr<BlockingPool::IdleThread> BlockingPool::take_idle(std::unique_ptr<BlockingTask>& task) {
    std::shared_ptr<IdleThread> idle = std::move(idle_.back());
    idle_.pop_back();
    idle->task = std::move(task);
    return idle;
}

bool BlockingPool::submit_to_idle(std::unique_ptr<BlockingTask>& task) {
    std::shared_ptr<IdleThread> idle;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || idle_.empty()) return false;
        idle = take_idle(task);
    }
    idle->wake();
    return true;
}

void BlockingPool::worker_loop() {
    mark_system_thread();
    if (thread_init_) thread_init_();
    const auto self = std::make_shared<IdleThread>();
    std::unique_lock lock(mutex_);
    for (;;) {
        std::unique_ptr<BlockingTask> task;
        if (!queue_.empty()) {
            task = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_) {
            break;
        } else {
            idle_.push_back(self);
            lock.unlock();
            if (!self->wait_for(keep_alive_)) {
                lock.lock();
                auto listed = std::find(idle_.begin(), idle_.end(), self);
                if (listed != idle_.end()) {  // idle for the whole keep-alive: let the thread go
                    idle_.erase(listed);
                    break;
                }
                // Taken off the list as the time ran out: the wake is on its way.
                lock.unlock();
                self->wait();
            }
            // The waker set the task (or saw stopping_) before its wake.
            if (!self->task) {
                lock.lock();
                continue;  // stopping: the loop ends above
            }
            task = std::move(self->task);
        }
        if (lock.owns_lock()) lock.unlock();
        // No job starts once the process exits; the task is left as it is.
        if (process_exiting()) park_until_process_end();
        run_with_followers(std::move(task));
        lock.lock();
    }
    auto self_entry = threads_.extract(std::this_thread::get_id());
    if (!self_entry.empty()) finished_.push_back(std::move(self_entry.mapped()));
    exit_cv_.notify_all();
}

void BlockingPool::join_finished(std::vector<std::thread>& finished) noexcept {
    for (auto& t : finished) {
        if (t.joinable()) t.join();
    }
    finished.clear();
}

void BlockingPool::shutdown() noexcept {
    std::deque<std::unique_ptr<BlockingTask>> cancelled;
    std::vector<std::shared_ptr<IdleThread>> woken;
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            cancelled.swap(queue_);
            woken.swap(idle_);
        }
    }
    for (const auto& idle : woken) idle->wake();
    // Outside the lock: a cancelled task's destructor wakes its waiter.
    cancelled.clear();
    {
        std::unique_lock lock(mutex_);
        exit_cv_.wait(lock, [this] { return threads_.empty(); });
        finished.swap(finished_);
    }
    join_finished(finished);
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t BlockingPool::queued_count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool BlockingPool::owns_current_thread() const {
    std::lock_guard lock(mutex_);
    return threads_.count(std::this_thread::get_id()) != 0;
}

}  // namespace kestrune
