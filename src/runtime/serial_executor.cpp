#include "runtime/serial_executor.h"

namespace kestrune::detail {

namespace {
// The chain whose handler the calling thread is running (nested dispatches
// included), or null.
thread_local const SerialState* t_running_chain = nullptr;
}  // namespace

SerialState::Scope::Scope(const SerialState* state) : previous(std::exchange(t_running_chain, state)) {}

SerialState::Scope::~Scope() { t_running_chain = previous; }

bool SerialState::running_here() const noexcept { return t_running_chain == this; }

void SerialState::hand_rest_to_worker() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
    }
    try {
        asio::post(io_, [self = shared_from_this()] { self->run_then_drain<void>(nullptr); });
    } catch (...) {
        // No worker can be asked: the queued handlers are dropped with the chain.
        std::lock_guard lock(mutex_);
        locked_ = false;
    }
}

}  // namespace kestrune::detail
