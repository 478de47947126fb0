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

void CallWatch::Job::end() noexcept { (void)finish(); }

Status CallWatch::Job::hand_over() {
    const std::shared_ptr<CallWatch> watch = watch_;
    if (!finish()) return {};
    // Written once, before the cancel this job has seen.
    return EngineError::query("HY008", watch->reason_);
}

bool CallWatch::Job::finish() noexcept {
    if (!watch_) return false;
    t_job = outer_;
    g_running_jobs.fetch_sub(1, std::memory_order_relaxed);
    const std::shared_ptr<CallWatch> watch = std::move(watch_);
    std::unique_lock lock(watch->mutex_);
    return watch->end_job(*this, lock);
}

bool CallWatch::end_job(Job& job, std::unique_lock<std::mutex>& lock) noexcept {
    // A statement stays allocated while its cancel is on its way, and so
    // does the connection it runs on.
    cancel_back_.wait(lock, [&job] { return job.cancels_on_their_way_ == 0; });
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
    // A statement that outlives its job (a stream's cursor) is the stream's:
    // nothing of the call reaches it any more.
    bool reached = false;
    auto own = [&job, &reached](const Enrolled& e) {
        if (e.job != &job) return false;
        reached = reached || e.cancel_sent;
        return true;
    };
    statements_.erase(std::remove_if(statements_.begin(), statements_.end(), own), statements_.end());
    return reached;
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
    std::unique_lock lock(watch.mutex_);
    auto& statements = watch.statements_;
    auto same = [statement](const Enrolled& e) { return e.statement == statement; };
    // The handle is freed once the driver has answered a cancel on its way to it.
    watch.cancel_back_.wait(lock, [&] {
        auto enrolled = std::find_if(statements.begin(), statements.end(), same);
        return enrolled == statements.end() || !enrolled->cancel_on_its_way;
    });
    statements.erase(std::remove_if(statements.begin(), statements.end(), same), statements.end());
}

void CallWatch::leave_pool(Job& job) noexcept {
    if (job.left_pool_ || job.connection_ == nullptr || !*job.connection_) return;
    job.left_pool_ = true;
    job.connection_->leave_pool();
}

bool CallWatch::worth_waiting() const noexcept {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job* job) { return !job->left_pool_; });
}

bool CallWatch::fire(std::string reason) noexcept { return fire(std::move(reason), Settled()); }

bool CallWatch::fire(std::string reason, Settled settled) noexcept {
    std::vector<SQLHSTMT> targets;
    bool worth = false;
    {
        std::lock_guard lock(mutex_);
        if (fired_ || closed_) return false;
        fired_ = true;
        reason_ = std::move(reason);
        try {
            targets.reserve(statements_.size());
        } catch (...) {
            // Without memory for the list the statements run on: their jobs
            // are abandoned at the limit's give-up.
            return worth_waiting();
        }
        for (Enrolled& e : statements_) {
            e.cancel_on_its_way = e.cancel_sent = true;
            ++e.job->cancels_on_their_way_;
            targets.push_back(e.statement);
        }
        cancels_unanswered_ = targets.size();
        if (!targets.empty()) settled_ = std::move(settled);
        worth = worth_waiting();
    }
    // Outside the lock: a cancel sent from this thread, for want of another,
    // reports back under it. Every watch is shared (make_call_limit).
    const std::shared_ptr<CallWatch> self = shared_from_this();
    for (SQLHSTMT statement : targets) send_cancel(statement, self);
    return worth;
}

void CallWatch::cancel_returned(SQLHSTMT statement, bool succeeded) noexcept {
    Settled settled;
    bool worth = false;
    {
        std::lock_guard lock(mutex_);
        auto enrolled = std::find_if(statements_.begin(), statements_.end(), [statement](const Enrolled& e) {
            return e.statement == statement && e.cancel_on_its_way;
        });
        if (enrolled != statements_.end()) {
            enrolled->cancel_on_its_way = false;
            --enrolled->job->cancels_on_their_way_;
            if (!succeeded) leave_pool(*enrolled->job);
        }
        if (--cancels_unanswered_ == 0) {
            settled = std::move(settled_);
            worth = worth_waiting();
        }
    }
    cancel_back_.notify_all();
    if (settled) settled(worth);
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
