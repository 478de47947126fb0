#include "engine/call_limit.h"

#include <asio/post.hpp>
#include <cstdio>

namespace kestrune {

namespace {

// The limit as the caller wrote it, in its shortest form: 1.5, 30, 0.25.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

CallLimit make_call_limit(std::string method, std::optional<double> seconds, bool cancel_statements,
                          bool watched) {
    CallLimit limit{std::move(method), seconds, cancel_statements, nullptr, seconds};
    if (seconds || cancel_statements || watched) limit.watch = std::make_shared<CallWatch>();
    return limit;
}

CallLimit CallLimit::rest(double spent) const {
    CallLimit next = make_call_limit(method, seconds, cancel_statements, active());
    if (next.left) next.left = *next.left - spent;
    return next;
}

EngineError call_timeout_error(const CallLimit& limit) {
    return EngineError::call_timeout(limit.method + ": tiempo limite de " +
                                     seconds_text(limit.seconds.value_or(0)) +
                                     " s agotado (timeout); sus sentencias en curso se cancelaron");
}

namespace detail {

namespace {

std::string cancelled_task_reason(const CallLimit& limit) {
    return limit.method +
           ": la tarea que esperaba la llamada se cancelo; sus sentencias en curso se cancelaron";
}

std::string interrupted_reason(const CallLimit& limit) {
    return limit.method + ": la llamada se interrumpio; sus sentencias en curso se cancelaron";
}

}  // namespace

LimitState::LimitState(CallLimit limit, asio::any_io_executor call_executor, DeadlineQueue& deadlines,
                       std::shared_ptr<CallEnd> end, asio::cancellation_signal* body_stop)
    : limit_(std::move(limit)),
      call_executor_(std::move(call_executor)),
      body_stop_(body_stop ? body_stop : &stop_),
      deadlines_(deadlines) {
    // Only a limit ends a call from outside; the caller's cancellation of
    // the statements needs the call's executor free to forward it.
    if (end && limit_.left && !limit_.cancel_statements) {
        end_ = std::move(end);
        limit_.watch->allow_jobs_in_step();
    }
}

void LimitState::arm(std::chrono::steady_clock::duration after) {
    std::lock_guard lock(mutex_);
    ticket_ = deadlines_.add(std::chrono::steady_clock::now() + after, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->on_deadline();
    });
}

void LimitState::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        if (ticket_) deadlines_.remove(*ticket_);
    }
    // Later fires do nothing: what the body left open (a stream's statement)
    // is its own from here on.
    limit_.watch->close();
}

void LimitState::on_deadline() {
    if (expired_.exchange(true, std::memory_order_acq_rel)) return;
    timed_out_.store(true, std::memory_order_release);
    expire(call_timeout_error(limit_).text());
}

void LimitState::interrupted() noexcept {
    if (expired_.exchange(true, std::memory_order_acq_rel)) return;
    timed_out_.store(true, std::memory_order_release);
    try {
        expire(interrupted_reason(limit_));
    } catch (...) {
        // No memory for the reason: the statements run on, as without a limit.
    }
}

void LimitState::expire(std::string reason) {
    // The cancels go out on threads of their own: whatever the driver does
    // with them, this thread and the call's end are not held.
    auto settled = [weak = weak_from_this()](bool worth_waiting) {
        if (worth_waiting) return;
        if (auto self = weak.lock()) self->cancels_refused();
    };
    if (limit_.watch->fire(std::move(reason), std::move(settled))) {
        // Statements the driver cancels end soon: their jobs give their
        // connections back and a report keeps what they did.
        std::lock_guard lock(mutex_);
        if (finished_) return;
        ticket_ = deadlines_.add(std::chrono::steady_clock::now() + kCancelGrace, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_grace();
        });
        return;
    }
    stop_body();
}

void LimitState::cancels_refused() noexcept {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Nothing is worth the grace: the give-up comes now, on the deadlines'
    // thread as every other step of the limit.
    try {
        ticket_ = deadlines_.add(std::chrono::steady_clock::now(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_grace();
        });
    } catch (...) {
        // Without memory to move it, the give-up comes at the grace's end.
    }
}

void LimitState::on_grace() {
    {
        // A give-up moved ahead by refusals may leave the grace's own ticket behind.
        std::lock_guard lock(mutex_);
        if (finished_) return;
    }
    limit_.watch->abandon();
    stop_body();
}

void LimitState::stop_body() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (finished_ || body_stopped_) return;
        body_stopped_ = true;
        try {
            asio::post(call_executor_, [self = shared_from_this()] {
                self->body_stop_->emit(asio::cancellation_type::terminal);
            });
        } catch (...) {
            // Without memory to post it the body runs to its end; its connections left the pool.
        }
    }
    // Outside the mutex: the ending may take the interpreter lock. A job that holds the thread of the body's
    // steps keeps the stop from running until its statement ends; the call does not wait for it. A job that
    // has not started by now meets the fired watch and ends at once.
    if (end_ && limit_.watch->step_held()) {
        try {
            end_->end_early(call_timeout_error(limit_));
        } catch (...) {
            // No memory for the error's text: the call ends when the job does.
        }
    }
}

void LimitState::caller_cancelled() noexcept {
    if (limit_.cancel_statements) {
        try {
            limit_.watch->fire(cancelled_task_reason(limit_));
        } catch (...) {
            // No memory for the reason: the statements run on, as without the option.
        }
    }
    stop_.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

}  // namespace kestrune
