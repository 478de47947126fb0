// Once the process exits, the system's own threads stop at the driver's door in
// both directions, while other threads keep calling the driver. The exit cannot
// be undone, so each case runs in a child process.
#include "runtime/process_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/odbc_api.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

std::atomic<int> g_fetch_calls{0};
testing_rt::Gate* g_release_fetch = nullptr;

// The first call blocks until released, as a driver waiting on its server.
SQLRETURN SQL_API blocking_fetch(SQLHSTMT) {
    if (g_fetch_calls.fetch_add(1) == 0) g_release_fetch->wait();
    return SQL_SUCCESS;
}

// Writes what went wrong and ends the child with 1, or with 0.
void finish(const char* failure) {
    if (failure) std::fprintf(stderr, "%s\n", failure);
    std::fflush(stderr);
    std::_Exit(failure ? 1 : 0);
}

TEST(ProcessExitDeathTest, SystemThreadsNeitherEnterNorLeaveTheDriverOnceTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_rt::Gate release;
            g_release_fetch = &release;
            ScopedOdbcOverride o;
            o.set(&OdbcApi::SQLFetch, &blocking_fetch);
            auto* rt = new Runtime(RuntimeOptions{.worker_threads = 1});  // left to the process's end
            std::atomic<bool> came_back{false};
            (void)spawn_blocking(*rt, [&came_back] {
                (void)KESTRUNE_ODBC(SQLFetch, SQLHSTMT{nullptr});
                came_back = true;
            });
            testing_rt::wait_until([] { return g_fetch_calls.load() == 1; });

            // The call still inside the driver outlives the wait.
            if (begin_process_exit(std::chrono::milliseconds(1)))
                finish("the wait ignored a call in the driver");
            if (!process_exiting()) finish("the exit was not recorded");
            // A thread of the interpreter's own still reaches the driver.
            if (is_system_thread() || KESTRUNE_ODBC(SQLFetch, SQLHSTMT{nullptr}) != SQL_SUCCESS ||
                g_fetch_calls.load() != 2) {
                finish("a thread that is not the system's was stopped");
            }
            // The blocked call comes back; its thread leaves the driver's count
            // and parks before it could return into the job.
            release.open();
            testing_rt::wait_until([] { return begin_process_exit(std::chrono::milliseconds(0)); });
            if (came_back.load()) finish("a system thread came back from the driver after the exit");
            finish(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

std::atomic<int> g_entered{0};
testing_rt::Gate* g_release_first = nullptr;
testing_rt::Gate* g_release_second = nullptr;

// The first two calls block until released, each by its own gate.
SQLRETURN SQL_API two_blocking_fetches(SQLHSTMT) {
    const int n = g_entered.fetch_add(1);
    if (n == 0) g_release_first->wait();
    if (n == 1) g_release_second->wait();
    return SQL_SUCCESS;
}

// Two system threads block inside the driver; the exit waits for both,
// whichever comes back first. Ends the child process.
void exit_waits_for_two_calls(bool first_gate_first) {
    testing_rt::Gate first;
    testing_rt::Gate second;
    g_release_first = &first;
    g_release_second = &second;
    ScopedOdbcOverride o;
    o.set(&OdbcApi::SQLFetch, &two_blocking_fetches);
    auto* rt = new Runtime(RuntimeOptions{.worker_threads = 1});  // left to the process's end
    // A thread that called the driver and ended leaves nothing counted.
    RuntimeOptions brief;
    brief.worker_threads = 1;
    brief.blocking_keep_alive = std::chrono::milliseconds(0);
    auto* short_lived = new Runtime(brief);
    (void)spawn_blocking(*short_lived, [] { (void)KESTRUNE_ODBC(SQLCancel, SQLHSTMT{nullptr}); });
    testing_rt::wait_until([&] { return short_lived->blocking().thread_count() == 0; });
    for (int i = 0; i < 2; ++i)
        (void)spawn_blocking(*rt, [] { (void)KESTRUNE_ODBC(SQLFetch, SQLHSTMT{nullptr}); });
    testing_rt::wait_until([] { return g_entered.load() == 2; });

    if (begin_process_exit(std::chrono::milliseconds(1))) finish("the wait ignored two calls");
    (first_gate_first ? first : second).open();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (begin_process_exit(std::chrono::milliseconds(0))) finish("the wait ignored the call still inside");
    (first_gate_first ? second : first).open();
    testing_rt::wait_until([] { return begin_process_exit(std::chrono::milliseconds(0)); });
    finish(nullptr);
}

TEST(ProcessExitDeathTest, TheExitWaitsForTheCallsOfEverySystemThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_waits_for_two_calls(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_waits_for_two_calls(false), ::testing::ExitedWithCode(0), "");
}

std::atomic<int> g_nested_calls{0};

SQLRETURN SQL_API counted_fetch(SQLHSTMT) {
    g_nested_calls.fetch_add(1);
    return SQL_SUCCESS;
}

// A system thread inside an outer scope (a row being read) when the exit
// begins: `inside_a_call` puts it inside its first call, else between two
// calls. The exit waits for it, and the thread parks at the next boundary it
// reaches, giving back its one count without making another call. Ends the
// child process.
void exit_meets_an_open_scope(bool inside_a_call) {
    testing_rt::Gate release;
    ScopedOdbcOverride o;
    o.set(&OdbcApi::SQLFetch, inside_a_call ? &blocking_fetch : &counted_fetch);
    g_release_fetch = &release;
    auto* rt = new Runtime(RuntimeOptions{.worker_threads = 1});  // left to the process's end
    std::atomic<bool> started{false};
    std::atomic<bool> came_back{false};
    (void)spawn_blocking(*rt, [&] {
        DriverCall row;
        started = true;
        if (!inside_a_call) release.wait();  // between the row's calls
        (void)KESTRUNE_ODBC(SQLFetch, SQLHSTMT{nullptr});
        (void)KESTRUNE_ODBC(SQLFetch, SQLHSTMT{nullptr});
        came_back = true;
    });
    testing_rt::wait_until([&] { return started.load() && (!inside_a_call || g_fetch_calls.load() == 1); });

    if (begin_process_exit(std::chrono::milliseconds(1))) finish("the wait ignored an open scope");
    release.open();
    testing_rt::wait_until([] { return begin_process_exit(std::chrono::milliseconds(0)); });
    if (came_back.load()) finish("a system thread went on past the exit");
    if (inside_a_call ? g_fetch_calls.load() != 1 : g_nested_calls.load() != 0)
        finish("a system thread called the driver after the exit");
    finish(nullptr);
}

TEST(ProcessExitDeathTest, AnOpenOuterScopeIsWaitedForAndParksAtItsNextBoundary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_meets_an_open_scope(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_meets_an_open_scope(false), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessExitDeathTest, NoJobStartsOnceTheProcessExitsAndARuntimeIsReleasedWithoutJoining) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* rt = new Runtime(RuntimeOptions{.worker_threads = 1});
            if (!begin_process_exit(std::chrono::milliseconds(0))) finish("nothing was in the driver");
            std::atomic<bool> ran{false};
            (void)spawn_blocking(*rt, [&ran] { ran = true; });
            // The pool took the job off its queue and its thread parked instead of running it.
            testing_rt::wait_until([rt] { return rt->blocking().queued_count() == 0; });
            if (ran.load()) finish("a job started after the exit");
            // Its thread never ends, so the runtime's release must not wait for it.
            delete rt;
            finish(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
