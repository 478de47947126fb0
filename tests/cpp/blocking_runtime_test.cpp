// The runtime a blocking engine owns: one worker, a blocking pool, a refused
// nested wait, and handles that outlive its shutdown.
#include "runtime/blocking_runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/spawn_blocking.h"

namespace kestrune {
namespace {

// Spawns a blocking job that returns 41 and joins it. A successful outcome yields 42 and any
// failed outcome yields -1, so a test can tell a completed job from a cancelled one by the value
// alone.
asio::awaitable<int> job_value(Runtime& rt) {
    auto handle = spawn_blocking(rt, [] { return 41; });
    auto outcome = co_await std::move(handle).join();
    co_return outcome.ok() ? outcome.value() + 1 : -1;
}

TEST(BlockingRuntime, OneWorkerAndJobsOnItsPool) {
    Result<RuntimeHandle> rt = build_blocking_runtime();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt.value()->worker_count(), 1u);
    EXPECT_EQ(rt.value()->blocking().max_threads(), 512u);
    // The coroutine spawns its job on the same runtime that run_blocking drives, and returns 41 +
    // 1 = 42.
    EXPECT_EQ(run_blocking(*rt.value(), job_value(*rt.value())), 42);
}

TEST(BlockingRuntime, ANestedWaitIsRefused) {
    Result<RuntimeHandle> rt = build_blocking_runtime();
    ASSERT_TRUE(rt);
    Runtime& runtime = *rt.value();
    // This coroutine calls run_blocking while it is itself running under run_blocking on the same
    // runtime. The test expects the inner call's std::logic_error to come out of the outer call.
    auto nested = [](Runtime& r) -> asio::awaitable<int> { co_return run_blocking(r, job_value(r)); };
    EXPECT_THROW(run_blocking(runtime, nested(runtime)), std::logic_error);
    // and from one of the runtime's blocking threads
    auto from_job = [](Runtime& r) -> asio::awaitable<bool> {
        // The job captures the runtime by reference and returns true only when its nested wait
        // throws std::logic_error.
        auto handle = spawn_blocking(r, [&r] {
            try {
                run_blocking(r, job_value(r));
                return false;
            } catch (const std::logic_error&) {
                return true;
            }
        });
        auto outcome = co_await std::move(handle).join();
        co_return outcome.ok() && outcome.value();
    };
    EXPECT_TRUE(run_blocking(runtime, from_job(runtime)));
}

TEST(BlockingRuntime, AHandleAfterShutdownFindsItsJobsCancelled) {
    Result<RuntimeHandle> rt = build_blocking_runtime();
    ASSERT_TRUE(rt);
    RuntimeHandle handle = rt.value();
    // The runtime is shut down through rt, while the copied handle is used afterwards. The spawned
    // job's outcome must then be a failure, so job_value gives -1 rather than 42.
    rt.value()->shutdown();
    EXPECT_EQ(run_blocking(*handle, job_value(*handle)), -1);
}

}  // namespace
}  // namespace kestrune
