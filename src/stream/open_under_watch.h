// How every stream opens: the work that leaves its statement open on a
// checked-out connection (a query's cursor, a CALL's, the catalog lookup
// before a CALL) runs in one job under the call's watch, so that the call's
// time limit or cancellation reaches it; once it has ended, what it opened
// is the stream's and nothing of the call reaches it any more.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "core/call_watch.h"
#include "core/held_checkout.h"
#include "core/pool.h"
#include "engine/engine_core.h"
#include "engine/operations.h"
#include "errors/result.h"

namespace kestrune {

namespace detail {

template <class Kept, class Open>
struct OpenUnderWatchJob {
    HandedOutConnection connection;
    std::shared_ptr<CallWatch> watch;
    Open open;

    Result<Kept> operator()() {
        CallWatch::Job watched(std::move(watch), &connection);
        auto opened = open(connection->handle());
        Status kept = watched.hand_over();
        if (!opened) {
            release_pooled_connection(std::move(connection));
            return std::move(opened).error();
        }
        if (!kept)
            return discard_cancelled(std::move(connection), std::move(opened).value(), std::move(kept));
        return Kept(std::move(connection), std::move(opened).value());
    }
};

}  // namespace detail

// Runs `open(connection handle)` (returning Result<T>) in one job on the
// awaiting runtime's blocking pool under `watch` (none: no limit), and keeps
// its value with the connection as Kept(connection, value). A failed open
// gives the connection back to the pool first. An open that a cancel of the
// call reached is that cancel's error: what it opened is freed and the
// connection disconnected, since the driver may have closed the statement
// as the open ended. A job that ends abnormally gives Connect "panic: ...".
// Cancelling the awaiting coroutine lets the job finish; what it opened is
// then freed and its connection returned.
template <class Kept, class Open>
asio::awaitable<Result<Kept>> open_under_watch(HandedOutConnection connection,
                                               std::shared_ptr<CallWatch> watch, Open open) {
    auto job = run_job(
        detail::OpenUnderWatchJob<Kept, Open>{std::move(connection), std::move(watch), std::move(open)});
    co_return co_await std::move(job);
}

// open_under_watch on a connection checked out of the core's pool first
// (timed for the call's trace, if it has one), under the core's watch.
template <class Kept, class Open>
asio::awaitable<Result<Kept>> checkout_and_open(CoreHandle core, Open open) {
    auto checkout = call_checkout(core);
    Result<HandedOutConnection> connection = co_await std::move(checkout);
    if (!connection) co_return std::move(connection).error();
    auto opening = open_under_watch<Kept>(std::move(connection).value(), core->watch, std::move(open));
    co_return co_await std::move(opening);
}

}  // namespace kestrune
