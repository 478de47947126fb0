#include "core/call_watch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "core/statement.h"

namespace kestrune {

namespace {

// The job the calling thread runs for a watched call, if any.
thread_local CallWatch::Job* t_job = nullptr;

// How many watched jobs run in the process: while none does, a statement's
// allocation, execution and release skip the thread-local look-up, which in
// a shared library is a call of its own.
std::atomic<std::size_t> g_running_jobs{0};

CallWatch::Job* current_job() noexcept {
    if (g_running_jobs.load(std::memory_order_relaxed) == 0) return nullptr;
    return t_job;
}

}  // namespace

CallWatch::Job::Job(std::shared_ptr<CallWatch> watch, HandedOutConnection* connection) noexcept
    : watch_(std::move(watch)), connection_(connection), outer_(nullptr) {
    if (!watch_) return;
    outer_ = t_job;
    try {
        std::lock_guard lock(watch_->mutex_);
        watch_->jobs_.push_back(this);
    } catch (...) {
        // Without memory to note the job, its statements run unwatched.
        watch_.reset();
        return;
    }
    g_running_jobs.fetch_add(1, std::memory_order_relaxed);
    t_job = this;
}

void CallWatch::Job::end() noexcept {
    if (!watch_) return;
    t_job = outer_;
    g_running_jobs.fetch_sub(1, std::memory_order_relaxed);
    const std::shared_ptr<CallWatch> watch = std::move(watch_);
    std::lock_guard lock(watch->mutex_);
    auto& jobs = watch->jobs_;
    jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
    // A statement that outlives its job (a stream's cursor) is the stream's:
    // nothing of the call reaches it any more.
    auto& statements = watch->statements_;
    statements.erase(std::remove_if(statements.begin(), statements.end(),
                                    [this](const Enrolled& e) { return e.job == this; }),
                     statements.end());
}

Status CallWatch::enroll(SQLHSTMT statement) {
    Job* job = current_job();
    if (job == nullptr) return {};
    CallWatch& watch = *job->watch_;
    std::lock_guard lock(watch.mutex_);
    if (watch.fired_) return EngineError::query("HY008", watch.reason_);
    watch.statements_.push_back({statement, job});
    return {};
}

Status CallWatch::admit() {
    Job* job = current_job();
    if (job == nullptr) return {};
    CallWatch& watch = *job->watch_;
    std::lock_guard lock(watch.mutex_);
    if (watch.fired_) return EngineError::query("HY008", watch.reason_);
    return {};
}

void CallWatch::withdraw(SQLHSTMT statement) noexcept {
    Job* job = current_job();
    if (job == nullptr) return;
    CallWatch& watch = *job->watch_;
    std::lock_guard lock(watch.mutex_);
    auto& statements = watch.statements_;
    statements.erase(std::remove_if(statements.begin(), statements.end(),
                                    [statement](const Enrolled& e) { return e.statement == statement; }),
                     statements.end());
}

void CallWatch::leave_pool(Job& job) noexcept {
    if (job.left_pool_ || job.connection_ == nullptr || !*job.connection_) return;
    job.left_pool_ = true;
    job.connection_->leave_pool();
}

bool CallWatch::fire(std::string reason) noexcept {
    std::lock_guard lock(mutex_);
    if (fired_ || closed_) return false;
    fired_ = true;
    reason_ = std::move(reason);
    // Under the lock: a statement is withdrawn under it before it is freed,
    // so every handle cancelled here is still allocated.
    for (const Enrolled& e : statements_) {
        if (!cancel_statement(e.statement)) leave_pool(*e.job);
    }
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job* job) { return !job->left_pool_; });
}

void CallWatch::abandon() noexcept {
    std::lock_guard lock(mutex_);
    for (Job* job : jobs_) leave_pool(*job);
}

void CallWatch::close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool CallWatch::fired() const noexcept {
    std::lock_guard lock(mutex_);
    return fired_;
}

}  // namespace kestrune
