// A context that lives as long as the threads that complete waits on it are
// still inside it. block_on makes a context of its own for each call and
// destroys it when the call returns; a job's thread that completes a wait on
// it is still inside the context for a moment after the completion has run
// there (signalling the context's waiting thread, letting go of its work), so
// the context is shared: block_on and each waiter parked on it hold it, and
// whichever lets go last destroys it.
#pragma once

#include <asio/execution/context_as.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <memory>
#include <type_traits>

namespace kestrune::detail {

// Makes `ctx` shareable: context_share then finds it through its executors.
void make_context_shareable(const std::shared_ptr<asio::io_context>& ctx);

// A share of `ctx` when it was made shareable and still stands; else null.
std::shared_ptr<void> context_share(asio::execution_context& ctx);

// The same through an executor; null for one that names no context.
template <class Executor>
std::shared_ptr<void> context_share_of(const Executor& executor) {
    using Context = asio::execution::context_as_t<asio::execution_context&>;
    if constexpr (asio::can_query_v<const Executor&, Context>) {
        if constexpr (std::is_constructible_v<bool, const Executor&>) {
            if (!static_cast<bool>(executor)) return {};
        }
        return context_share(asio::query(executor, asio::execution::context_as<asio::execution_context&>));
    } else {
        return {};
    }
}

}  // namespace kestrune::detail
