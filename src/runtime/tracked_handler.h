// A completion handler parked by a waiting coroutine, with outstanding work
// kept on its executor so the executor's context does not run out of work
// while the handler waits, and until the completion has run there. The oneshot channel and the semaphore keep
// their waiters this way.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.h"
#include "runtime/shared_context.h"

namespace kestrune::detail {

template <class Handler>
class TrackedHandler {
public:
    explicit TrackedHandler(Handler handler)
        : context_(context_share_of(asio::get_associated_executor(handler))),
          handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    // Completes the wait with `args` through the handler's executor, never
    // inline: the completing thread may be a blocking thread and the waiter a
    // coroutine elsewhere. Call once. If the posted call never runs (its
    // context is destroyed first), the arguments are destroyed with it.
    template <class... Args>
    void post(Args... args) {
        // Taken before the work moves into the completion: a call's
        // arguments are evaluated in no set order.
        auto executor = untracked();
        asio::post(executor, [h = std::move(handler_), w = std::move(work_),
                              ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }

    // Completes the wait with `args` through the handler's executor, on the
    // calling thread when that executor allows it (a serial executor that is
    // free, see serial_executor.h), else queued like post. Call once, and
    // never from inside a cancellation emit, which must not resume its own
    // waiter.
    template <class... Args>
    void dispatch(Args... args) {
        auto executor = untracked();
        asio::dispatch(executor, [h = std::move(handler_), w = std::move(work_),
                                  ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }

    // Completes the wait right after the task that the calling pool thread is
    // running (run_after_current_task): through the handler's executor, on
    // this thread when that executor allows it, as dispatch does. On any
    // other thread, like post.
    template <class... Args>
    void dispatch_after_task(Args... args) {
        if (!in_pool_task()) {
            post(std::move(args)...);
            return;
        }
        auto executor = untracked();
        auto resume = [executor, c = context_, h = std::move(handler_), w = std::move(work_),
                       ... a = std::move(args)]() mutable {
            asio::dispatch(executor, [h = std::move(h), w = std::move(w), ... a = std::move(a)]() mutable {
                std::move(h)(std::move(a)...);
            });
        };
        std::unique_ptr<BlockingTask> task =
            std::make_unique<FunctionTask<decltype(resume)>>(std::move(resume));
        // Only an allocation failure leaves it here: it then runs at once.
        if (!run_after_current_task(task)) task->run();
    }

private:
    // The executor to complete through, without a share of the outstanding
    // work: the tracked share travels inside the completion and is let go
    // where the completion runs, on the context's own thread. Let go on the
    // completing thread instead, it could be the context's last work, and
    // the context's owner (a block_on that sees no work left) could destroy
    // the context while that thread is still inside its stop().
    auto untracked() const { return asio::prefer(work_, asio::execution::outstanding_work.untracked); }

    // The handler's context, when it is one that block_on destroys as it
    // returns: held until this handler goes, after the completing thread is
    // through with the context. Declared first, so it goes last.
    std::shared_ptr<void> context_;
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};

}  // namespace kestrune::detail
