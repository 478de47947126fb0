// A pool of real connections to the stand-in driver, for tests of what holds
// a checked-out connection across jobs: a runtime, an engine core and the
// call log read as a list of calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/held_checkout.h"
#include "core/row_cursor.h"
#include "core/statement.h"
#include "engine/engine_core.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "stand_in_fixture.h"

namespace kestrune::testing {

// One logged call: the function and the handle it was made on.
struct LoggedCall {
    std::string function;
    std::string handle;
    std::string line;
};

inline std::vector<LoggedCall> logged_calls() {
    std::vector<LoggedCall> calls;
    std::istringstream in(standin().call_log());
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        LoggedCall call;
        words >> call.function >> call.handle;
        call.line = line;
        calls.push_back(std::move(call));
    }
    return calls;
}

inline int count_calls(const std::vector<LoggedCall>& calls, const std::string& function) {
    int n = 0;
    for (const LoggedCall& c : calls) n += c.function == function;
    return n;
}

// Position of the first call of `function` whose line contains `needle`; -1 if none.
inline int position_of(const std::vector<LoggedCall>& calls, const std::string& function,
                       const std::string& needle = "") {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].function == function && calls[i].line.find(needle) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

class StandInPool : public ::testing::Test {
protected:
    void SetUp() override {
        standin().reset();
        standin().configure("users", "TESTUSER:TESTPWD");
        standin().configure("systems", "TESTSYS");
        auto built =
            build_pool_task(std::nullopt, SecretText(std::string_view(kStandInConnectionString)), 2, 0);
        ASSERT_TRUE(built) << format_engine_error(built.error());
        core_ = std::move(built).value();
    }
    void TearDown() override {
        core_.reset();
        // Nothing the test opened is left behind, once what a stream releases
        // on its own threads has been released.
        wait_for(
            [] { return standin().open_handles("stmt") == 0 && standin().open_handles("connected") == 0; });
        runtime_.shutdown();
    }

    template <class Predicate>
    static void wait_for(Predicate done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(done());
    }

    HandedOutConnection checkout() {
        auto taken = block_on(runtime_, checkout_connection(core_->pool));
        EXPECT_TRUE(taken) << format_engine_error(taken.error());
        return taken ? std::move(taken).value() : HandedOutConnection();
    }
    // A checked-out connection with `sql` open on it.
    HeldCheckout<RowCursor> open_held(const std::string& sql) {
        HandedOutConnection connection = checkout();
        auto cursor = open_cursor(connection->handle(), sql, {});
        EXPECT_TRUE(cursor) << format_engine_error(cursor.error());
        return HeldCheckout<RowCursor>(std::move(connection), std::move(cursor).value());
    }
    void run(const std::string& sql) {
        HandedOutConnection c = checkout();
        auto done = execute_statement(c->handle(), sql, {});
        ASSERT_TRUE(done) << sql << ": " << format_engine_error(done.error());
    }
    // A fresh table T<n> holding the integers 1..rows.
    std::string table_of(int rows) {
        static int n = 0;
        const std::string t = "HELD" + std::to_string(++n);
        run("CREATE TABLE " + t + " (N INTEGER)");
        for (int i = 1; i <= rows; ++i) run("INSERT INTO " + t + " VALUES (" + std::to_string(i) + ")");
        return t;
    }

    Runtime runtime_{RuntimeOptions{.worker_threads = 2}};
    CoreHandle core_;
};

}  // namespace kestrune::testing
