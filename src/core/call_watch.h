// The statements one call has running, so that a time limit that expires, or
// an awaiting task that is cancelled, can end them with SQLCancel from another
// thread while the jobs that run them wait inside the driver.
//
// A job that works on a connection for a watched call opens a
// CallWatch::Job on its own thread for as long as it holds the connection;
// every statement allocated on that thread meanwhile is enrolled with the
// watch until it is freed there or the job ends. fire() sends SQLCancel to
// every enrolled statement once, and refuses every statement allocated after
// it. The cancels go out on threads of their own (core/cancel_sender.h): a
// driver whose cancel blocks holds neither the thread that fired nor the
// watch. A statement is never freed, nor its job ended, while a cancel on it
// is on its way: the freeing side waits for the driver's answer.
//
// A connection whose statement the driver would not cancel leaves its pool
// as the refusal comes back (it stops counting against pool_size, so the
// pool can open another) and is disconnected when its job lets it go;
// abandon() does the same for every job still at work, whatever its cancel
// is doing. A call that sets no limit has no watch, and the statements of its
// jobs cost nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel_sender.h"
#include "core/odbc_api.h"
#include "core/pool.h"
#include "errors/result.h"

namespace kestrune {

class CallWatch : public CancelOrder, public std::enable_shared_from_this<CallWatch> {
public:
    CallWatch() = default;
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // On a job's thread, while it holds `connection` for the call (null for a
    // job that has none of its own). With a null watch it does nothing.
    class Job {
    public:
        Job(std::shared_ptr<CallWatch> watch, HandedOutConnection* connection) noexcept;
        ~Job() { end(); }
        // Lets go of the connection before its holder releases it: from here
        // on the watch reaches nothing of this job. Waits first for the
        // cancels on their way to its statements. Idempotent.
        void end() noexcept;
        // end() for a job whose statement outlives it (a stream's cursor):
        // the watch's refusal when a cancel reached a statement of the job
        // that is still open. The driver may have closed that statement as
        // it ended: it is not worth handing on, and its connection is
        // disconnected (discard_cancelled in core/held_checkout.h).
        Status hand_over();
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

    private:
        friend class CallWatch;
        // end(): true when a cancel reached a statement of the job still open.
        bool finish() noexcept;

        std::shared_ptr<CallWatch> watch_;
        HandedOutConnection* connection_;
        Job* outer_;
        bool left_pool_ = false;
        int cancels_on_their_way_ = 0;  // under the watch's mutex
    };

    // Called for every statement allocated and freed in the process: on a
    // thread inside a Job, a new statement is enrolled, or refused with the
    // watch's reason once it has fired (the caller then frees it).
    static Status enroll(SQLHSTMT statement);
    static void withdraw(SQLHSTMT statement) noexcept;
    // Before a statement is executed (again: a prepared one is run many
    // times): the watch's refusal once it has fired, on a thread inside a Job.
    static Status admit();

    // From any thread, never waiting for the driver. Sends SQLCancel to
    // every enrolled statement (each from a cancel thread), and refuses
    // statements from now on with EngineError::query("HY008", reason). True
    // when some job is still at work whose statements the driver has not
    // refused to cancel: its end is worth waiting for. Only the first call
    // acts; after close() nothing does.
    bool fire(std::string reason) noexcept;
    // Once every cancel of this fire has had the driver's answer, `settled`
    // is told, on the last cancel's thread, whether a job is still worth
    // waiting for (as fire's value, now that the refusals are known). Not
    // told when fire does nothing.
    using Settled = std::function<void(bool worth_waiting)>;
    bool fire(std::string reason, Settled settled) noexcept;
    // Every job still at work takes its connection out of the pool: the call
    // no longer waits for it.
    void abandon() noexcept;
    // The call is over: later fires do nothing (a stream's statement, opened
    // in time, is the stream's from now on).
    void close() noexcept;

    bool fired() const noexcept;

    // A call that can be ended from outside its body (its limit's give-up
    // completes the awaiting side itself) lets its jobs run on the thread of
    // its own steps; otherwise a statement whose cancel the driver refuses
    // would keep the call there past its limit.
    void allow_jobs_in_step() noexcept { jobs_in_step_.store(true, std::memory_order_release); }
    bool jobs_in_step_allowed() const noexcept { return jobs_in_step_.load(std::memory_order_acquire); }

    // Held by a job that runs on the thread of the call's steps, for as long
    // as it runs there: meanwhile nothing the call's executor is told runs.
    class StepHeld {
    public:
        explicit StepHeld(CallWatch* watch) noexcept : watch_(watch) {
            if (watch_) watch_->steps_held_.fetch_add(1, std::memory_order_acq_rel);
        }
        ~StepHeld() {
            if (watch_) watch_->steps_held_.fetch_sub(1, std::memory_order_acq_rel);
        }
        StepHeld(const StepHeld&) = delete;
        StepHeld& operator=(const StepHeld&) = delete;

    private:
        CallWatch* watch_;
    };
    // From any thread: whether a job holds the thread of the call's steps.
    bool step_held() const noexcept { return steps_held_.load(std::memory_order_acquire) != 0; }

    void cancel_returned(SQLHSTMT statement, bool succeeded) noexcept override;

private:
    struct Enrolled {
        SQLHSTMT statement;
        Job* job;
        bool cancel_on_its_way = false;
        bool cancel_sent = false;
    };

    void leave_pool(Job& job) noexcept;
    bool worth_waiting() const noexcept;  // mutex_ held
    // Ends `job` (mutex_ held through `lock`) once no cancel is on its way
    // to it; true when a cancel reached one of its statements still enrolled.
    bool end_job(Job& job, std::unique_lock<std::mutex>& lock) noexcept;

    mutable std::mutex mutex_;
    std::vector<Enrolled> statements_;
    std::vector<Job*> jobs_;
    std::condition_variable cancel_back_;  // a cancel on its way had the driver's answer
    std::string reason_;
    std::size_t cancels_unanswered_ = 0;
    Settled settled_;
    bool fired_ = false;
    bool closed_ = false;
    std::atomic<bool> jobs_in_step_{false};
    std::atomic<int> steps_held_{0};
};

}  // namespace kestrune
