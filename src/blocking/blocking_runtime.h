// The runtime each blocking engine owns, and how a blocking call drives an
// operation body on it from the calling thread.
#pragma once

#include <asio/awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "engine/engine_core.h"
#include "errors/result.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace kestrune {

// A multi-thread runtime with exactly one worker (timers included) and up to
// 512 blocking threads that end after 10 idle seconds. A failure to start its
// threads is Configuration "no se pudo construir el runtime async: <reason>".
Result<RuntimeHandle> build_blocking_runtime();

// Runs `body` to completion on the calling thread inside `rt`'s context; its
// jobs go to `rt`'s blocking pool and its timers run on the calling thread.
// A thread that already drives a runtime (one of its workers, a blocking job,
// another blocking call further up) cannot wait here: that is refused with
// std::logic_error, as is a body that ends abnormally (its exception passes).
template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> body) {
    if (Runtime::current() != nullptr)
        throw std::logic_error("cannot start a blocking wait on a thread that is already inside a runtime");
    return block_on(rt, std::move(body));
}

}  // namespace kestrune
