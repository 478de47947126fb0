#include "runtime/block_on.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <stdexcept>

namespace kestrune {

namespace detail {

void block_on_void(Runtime& rt, asio::awaitable<void> work) {
    asio::io_context local(1);
    link_context_to_runtime(local, &rt);
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(local, std::move(work), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    struct RestoreCurrent {
        Runtime* previous;
        ~RestoreCurrent() { exchange_current_runtime(previous); }
    } restore{exchange_current_runtime(&rt)};
    // run() returns once nothing is left: the coroutine has finished and every
    // wait it abandoned has let go of the context.
    local.run();
    if (!done) throw std::logic_error("block_on: the coroutine waits on something that can never wake it");
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace kestrune
