// The last line of defence in a forked child, under the Python layer (which
// leaves inherited objects unreleased before these are reached): handles and
// runtimes made before the fork are forgotten, never released or joined,
// while the child's own are released as usual; process-wide cells start
// afresh; and the parent keeps all of its own.
#include "runtime/fork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/connection.h"
#include "core/odbc_api.h"
#include "core/statement.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "runtime_test_support.h"

namespace kestrune {
namespace {

std::atomic<int> g_disconnects{0};
std::atomic<int> g_frees{0};

SQLRETURN SQL_API counted_disconnect(SQLHDBC) {
    g_disconnects.fetch_add(1);
    return SQL_SUCCESS;
}
SQLRETURN SQL_API counted_free(SQLSMALLINT, SQLHANDLE) {
    g_frees.fetch_add(1);
    return SQL_SUCCESS;
}

void finish(const char* failure) {
    if (failure) std::fprintf(stderr, "%s\n", failure);
    std::fflush(stderr);
    std::_Exit(failure ? 1 : 0);
}

struct Counter {
    int value = 0;
};

// Runs in the child of a fork made while the process has a runtime with a
// worker and a blocking thread, a connection and a statement.
void in_child(Runtime* runtime, PooledConnection& connection, StatementHandle& statement,
              PerProcess<Counter>& cell, const ProcessStamp& stamp) {
    // A hang here would otherwise hold the test up: the default action ends the child.
    std::signal(SIGALRM, SIG_DFL);
    alarm(10);
    if (stamp.here()) finish("a stamp of the parent counts as made here");
    if (ProcessStamp().pid() != static_cast<long>(getpid()))
        finish("the child's stamp names another process");
    if (cell.get().value != 0) finish("the child sees the parent's process-wide value");
    connection.close();
    statement.reset();
    if (g_disconnects.load() != 0 || g_frees.load() != 0) finish("a handle of the parent was released");
    PooledConnection own(reinterpret_cast<SQLHDBC>(0x3));
    own.close();
    if (g_disconnects.load() != 1 || g_frees.load() != 1) finish("the child's own handle was not released");
    // Its threads are the parent's: joining them would never end. (A runtime
    // of the child's own is left to the Python tests: ThreadSanitizer ends a
    // child of a threaded process that starts threads.)
    runtime->shutdown();
    delete runtime;
    finish(nullptr);
}

TEST(ForkDeathTest, AChildLeavesWhatItsParentMadeAndKeepsItsOwnApart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedOdbcOverride o;
            o.set(&OdbcApi::SQLDisconnect, &counted_disconnect).set(&OdbcApi::SQLFreeHandle, &counted_free);
            auto* runtime = new Runtime(RuntimeOptions{.worker_threads = 1});
            std::atomic<bool> ran{false};
            (void)spawn_blocking(*runtime, [&ran] { ran = true; });
            testing_rt::wait_until([&ran] { return ran.load(); });
            PooledConnection connection(reinterpret_cast<SQLHDBC>(0x1));
            StatementHandle statement(reinterpret_cast<SQLHSTMT>(0x2), reinterpret_cast<SQLHDBC>(0x1));
            static PerProcess<Counter> cell;
            cell.get().value = 5;
            const ProcessStamp stamp;

            const pid_t pid = fork();
            if (pid == 0) in_child(runtime, connection, statement, cell, stamp);
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                finish("the child failed or hung");
            // The parent's own are untouched, and still its own.
            if (!stamp.here() || cell.get().value != 5) finish("the parent lost its state");
            connection.close();
            statement.reset();
            if (g_disconnects.load() != 1 || g_frees.load() != 2)
                finish("the parent's handles were not released");
            runtime->shutdown();
            delete runtime;
            finish(nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
