/*
 * Turns a failed job into readable text, hands out job ids, and turns an escaped exception into a
 * Panicked failure for the jobs and handles in spawn_blocking.h.
 */
#include "runtime/spawn_blocking.h"

#include <atomic>

#include "base/quoted.h"

namespace kestrune {

std::string JobFailure::description() const {
    std::string text = "task " + std::to_string(job_id);
    if (reason == Reason::Cancelled) return text + " was cancelled";
    text += " panicked";
    if (message) {
        text += " with message ";
        append_quoted(text, *message);
    }
    return text;
}

namespace detail {

thread_local int t_jobs_running = 0;

uint64_t next_job_id() noexcept {
    static std::atomic<uint64_t> counter{0};
    // fetch_add returns the old value, so the first id handed out is 1, then 2, and so on.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

JobFailure failure_from_current_exception(uint64_t job_id) noexcept {
    JobFailure failure{job_id, JobFailure::Reason::Panicked, std::nullopt};
    try {
        // Rethrows the exception in flight, so this must only be called from inside a catch
        // handler; copying what() can itself throw, and the failure is then kept without a
        // message.
        throw;
    } catch (const std::exception& e) {
        try {
            failure.message = e.what();
        } catch (...) {
        }
    } catch (...) {
        // No text to quote: the description names the job only.
    }
    return failure;
}

}  // namespace detail

}  // namespace kestrune
