/*
 * Tracks each thread's innermost interrupt in a thread-local that scopes push and restore, and
 * keeps a mutex-guarded list of stops tagged with ids. interrupt() takes the whole list at once
 * and runs it a single time. A Registration withdraws by id, so a stop that interrupt() has
 * already taken is not withdrawn and may still run.
 */
#include "runtime/wait_interrupt.h"

#include <algorithm>

namespace kestrune {

namespace {

thread_local WaitInterrupt* t_current = nullptr;

}  // namespace

// Saves the enclosing scope's interrupt, so nested scopes restore it in the reverse order of
// opening.
WaitInterrupt::Scope::Scope(WaitInterrupt& interrupt) noexcept : outer_(t_current) { t_current = &interrupt; }

WaitInterrupt::Scope::~Scope() { t_current = outer_; }

WaitInterrupt::Registration::~Registration() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->mutex_);
    auto& stops = owner_->stops_;
    stops.erase(std::remove_if(stops.begin(), stops.end(), [this](const auto& s) { return s.first == id_; }),
                stops.end());
}

WaitInterrupt* WaitInterrupt::current() noexcept { return t_current; }

WaitInterrupt::Registration WaitInterrupt::on_interrupt(Stop stop) {
    {
        std::lock_guard lock(mutex_);
        if (!interrupted_) {
            const uint64_t id = next_id_++;
            stops_.emplace_back(id, std::move(stop));
            return Registration(this, id);
        }
    }
    // The wait was already interrupted, so the stop runs here, outside the mutex, on the
    // registering thread, and the empty Registration withdraws nothing.
    stop();
    return Registration();
}

void WaitInterrupt::interrupt() noexcept {
    std::vector<std::pair<uint64_t, Stop>> stops;
    {
        std::lock_guard lock(mutex_);
        if (interrupted_) return;
        interrupted_ = true;
        stops.swap(stops_);
    }
    // Outside the mutex: a stop may take locks of its own.
    for (auto& [id, stop] : stops) {
        try {
            stop();
        } catch (...) {
            // Without memory to stop one part, that part runs to its end.
        }
    }
}

bool WaitInterrupt::interrupted() const noexcept {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

}  // namespace kestrune
