// How a blocking method waits for an operation body: on a runtime of its own,
// from the calling thread, with the interpreter lock released. The engine's
// other way of running a body, for asyncio, is the bridge (engine/bridge_py.h).
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "binding/binding.h"
#include "binding/python_section.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace kestrune {

// Lock held on entry and on return. Releases the lock, drives `body` to
// completion on `rt` from the calling thread, takes the lock back and applies
// the reference releases deferred meanwhile. An abnormal end of the body is
// rethrown after the lock is back. A thread whose wait ends after the
// interpreter's shutdown has begun stays parked (binding::OutsidePython).
template <class T>
T wait_unlocked(Runtime& rt, asio::awaitable<T> body) {
    std::optional<T> out;
    {
        binding::OutsidePython unlocked;
        out.emplace(run_blocking(rt, std::move(body)));
    }
    binding::apply_deferred_releases();
    return std::move(*out);
}

}  // namespace kestrune
