#include "runtime/start_queue.h"

#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"

namespace kestrune {

namespace {

void run_start(const SerialExecutor& executor, bool may_run_job_here) noexcept {
    try {
        if (may_run_job_here) {
            executor.run_held();
        } else {
            // Counted as running a job, so that the start's own job goes to the pool.
            detail::RunningJob busy;
            executor.run_held();
        }
    } catch (...) {
        // A handler that throws has handed the rest of its chain to a worker.
    }
}

}  // namespace

class StartQueue::Taker final : public BlockingTask {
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

void StartQueue::push(SerialExecutor executor) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(executor));
        wake = !taking_;
        taking_ = true;
    }
    if (wake) wake_taker();
}

void StartQueue::take() noexcept {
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

void StartQueue::wake_taker() {
    std::unique_ptr<BlockingTask> task = std::make_unique<Taker>(this);
    if (runtime_.blocking().submit_to_idle(task)) return;
    task.reset();  // its destructor hands the starts to a worker
}

void StartQueue::post_taker() noexcept {
    try {
        asio::post(runtime_.context(), [this] { take(); });
    } catch (...) {
        // Nothing can run them: the starts are dropped with their operations.
    }
}

}  // namespace kestrune
