// A test fixture over the stand-in Db2 for i driver, reached through the real
// driver manager: its control interface, a connection, and checks that every
// test leaves no handle open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/param_value.h"
#include "core/statement.h"
#include "stand_in_fixture.h"

namespace kestrune {
namespace {

const char* const kConnectionString = testing::kStandInConnectionString;

// Number of log lines that start with `function`.
int calls_of(const std::string& log, const std::string& function) {
    int n = 0;
    std::size_t pos = 0;
    while ((pos = log.find(function + " ", pos)) != std::string::npos) {
        if (pos == 0 || log[pos - 1] == '\n') ++n;
        pos += function.size();
    }
    return n;
}

class DriverBacked : public ::testing::Test {
protected:
    static kdrv::Control& ctl() { return testing::standin(); }
    void SetUp() override {
        ctl().reset();
        ctl().configure("users", "TESTUSER:TESTPWD");
        ctl().configure("systems", "TESTSYS");
    }
    void TearDown() override {
        // Nothing the system opened is left behind by any test.
        EXPECT_EQ(ctl().open_handles("stmt"), 0);
        EXPECT_EQ(ctl().open_handles("dbc"), 0);
    }
    static std::string unique(const std::string& base) {
        static int n = 0;
        return base + std::to_string(++n);
    }
    PooledConnection connect() {
        auto conn = open_connection(kConnectionString, 0);
        EXPECT_TRUE(conn) << (conn ? "" : format_engine_error(conn.error()));
        return conn ? std::move(conn).value() : PooledConnection();
    }
    void run(const PooledConnection& c, const std::string& sql, std::vector<ParamValue> params = {}) {
        auto r = execute_statement(c.handle(), sql, params);
        ASSERT_TRUE(r) << sql << ": " << format_engine_error(r.error());
    }
};

}  // namespace
}  // namespace kestrune
