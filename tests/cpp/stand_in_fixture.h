// The stand-in Db2 for i driver reached through the real driver manager: its
// control interface and connection string, and a test fixture with a fresh
// library per test, plain connections, and a check that nothing the system
// opened is left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../driver/kdrv_control.h"
#include "core/connection.h"
#include "core/statement.h"

namespace kestrune::testing {

inline const char* const kStandInConnectionString =
    "DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;PWD=TESTPWD;";

inline std::string stand_in_connection_string(const std::string& system = "TESTSYS") {
    return "DRIVER={IBM i Access ODBC Driver};SYSTEM=" + system + ";UID=TESTUSER;PWD=TESTPWD;";
}

// ctest sets these for every test; setting them at load time lets a direct run
// of the whole binary find the private registry too (the driver manager reads
// it when the first environment is allocated, whichever test does that).
[[maybe_unused]] inline const bool kStandInRegistrySet = [] {
    setenv("ODBCSYSINI", KESTRUNE_ODBCSYSINI, 0);
    setenv("ODBCINI", (std::string(KESTRUNE_ODBCSYSINI) + "/odbc.ini").c_str(), 0);
    return true;
}();

// The stand-in driver's control interface.
inline kdrv::Control& standin() {
    static kdrv::Control control(KESTRUNE_TESTDRV_PATH);
    return control;
}

class StandIn : public ::testing::Test {
protected:
    static kdrv::Control& driver() { return standin(); }
    void SetUp() override {
        driver().reset();
        static int n = 0;
        library = "TS" + std::to_string(getpid()) + "X" + std::to_string(++n);
    }
    void TearDown() override {
        EXPECT_EQ(driver().open_handles("stmt"), 0);
        EXPECT_EQ(driver().open_handles("dbc"), 0);
    }
    PooledConnection connect(const std::string& system = "TESTSYS") {
        auto conn = open_connection(stand_in_connection_string(system), 0);
        EXPECT_TRUE(conn) << (conn ? "" : format_engine_error(conn.error()));
        return conn ? std::move(conn).value() : PooledConnection();
    }
    // The text with "{L}" replaced by this test's library.
    std::string in_library(std::string sql) const {
        for (auto at = sql.find("{L}"); at != std::string::npos; at = sql.find("{L}"))
            sql.replace(at, 3, library);
        return sql;
    }
    // Runs each statement ("{L}" stands for this test's library).
    void run(const PooledConnection& c, std::vector<std::string> statements) {
        for (std::string& sql : statements) {
            sql = in_library(sql);
            auto r = execute_statement(c.handle(), sql, {});
            ASSERT_TRUE(r) << sql << ": " << format_engine_error(r.error());
        }
    }
    std::vector<std::vector<std::string>> rows(const PooledConnection& c, const std::string& query) {
        const std::string sql = in_library(query);
        auto r = query_all_rows(c.handle(), sql, {});
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : format_engine_error(r.error()));
        std::vector<std::vector<std::string>> out;
        if (!r) return out;
        for (const CellRow& row : r->rows) {
            std::vector<std::string>& texts = out.emplace_back();
            for (const CellValue& cell : row) texts.push_back(cell.is_null() ? "NULL" : cell.as_text());
        }
        return out;
    }

    std::string library;
};

}  // namespace kestrune::testing
