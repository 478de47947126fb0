// The engine core built by the pool-building job: pool size and budget rules,
// and that building it opens no connection.
#include "engine/engine_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/environment.h"
#include "core/odbc_api.h"

namespace kestrune {
namespace {

struct CoreCase {
    std::optional<uint64_t> cap;
    uint64_t pool_size;
    uint64_t expected_pool_size;
};

TEST(EngineCoreTest, BuildPoolTaskAppliesTheSizeAndBudgetRules) {
    const CoreCase cases[] = {
        {std::nullopt, 0, 1},  // pool_size 0 still allows one connection
        {16000, 1, 1},
        {1, 4, 4},
        {std::nullopt, 512, 512},
    };
    for (const CoreCase& c : cases) {
        SCOPED_TRACE(c.pool_size);
        Result<CoreHandle> core =
            build_pool_task(c.cap, SecretText(std::string_view("DSN=nowhere;")), c.pool_size, 5);
        ASSERT_TRUE(core) << format_engine_error(core.error());
        const EngineCore& built = **core;
        EXPECT_EQ(built.pool_size, c.expected_pool_size);
        EXPECT_EQ(built.pool->max_size(), c.expected_pool_size);
        EXPECT_EQ(built.pool->size(), 0u);  // nothing opened
        EXPECT_EQ(built.pool->connector().login_timeout(), 5u);
        StatementBudget budget = built.budget->snapshot();
        EXPECT_EQ(budget.cap, c.cap);
        EXPECT_FALSE(budget.longest_ok);
        EXPECT_FALSE(budget.shortest_rejected);
    }
}

TEST(EngineCoreTest, TheBudgetIsSharedAndUpdatedUnderItsLock) {
    Result<CoreHandle> core = build_pool_task(100, SecretText(std::string_view("DSN=x;")), 2, 0);
    ASSERT_TRUE(core);
    std::shared_ptr<SharedBudget> budget = (*core)->budget;
    budget->with([](StatementBudget& b) { b.longest_ok = 42; });
    EXPECT_EQ((*core)->budget->snapshot().longest_ok, std::optional<uint64_t>(42));
}

SQLRETURN SQL_API refuse_environment(SQLSMALLINT type, SQLHANDLE in, SQLHANDLE* out) {
    if (type == SQL_HANDLE_ENV) return SQL_ERROR;
    return driver_manager_api().SQLAllocHandle(type, in, out);
}

// The environment is made once per process, so the failing one lives in a
// child (a "threadsafe" death test re-executes this binary).
TEST(EngineCoreDeathTest, AStoredEnvironmentFailureRefusesTheEngine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedOdbcOverride o;
            o.set(&OdbcApi::SQLAllocHandle, &refuse_environment);
            auto env = init_odbc_environment();
            // The job hands back the stored text as a Connect error of its own.
            Result<CoreHandle> core =
                build_pool_task(16000, SecretText(std::string_view("DSN=x;PWD=s;")), 4, 0);
            const bool ok = !env && !core && core.error().kind() == EngineError::Kind::Connect &&
                            format_engine_error(core.error()) == format_engine_error(env.error());
            if (!ok && !core) std::fprintf(stderr, "got: %s\n", format_engine_error(core.error()).c_str());
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune
