// Primary-key discovery against the stand-in's Db2 for i catalog, and the
// order of its two queries against the scripted fake.
#include "tablesync/key_discovery.h"

#include <gtest/gtest.h>

#include "fake_odbc.h"
#include "stand_in_fixture.h"

namespace kestrune {
namespace {

using Names = std::vector<std::string>;

// Adds nothing to testing::StandIn; the tests use its connect, run, driver and library, and the
// {L} in run's statements names that same library, since the tables made as {L}.TWO are then
// looked up under library.
class KeyDiscovery : public testing::StandIn {};

// One connection holds every table, so each case below only differs in which table it asks for.
// TWO declares B before A, yet its key comes back as A, B, and its UNIQUE (C) and unique index on
// D are not taken.
TEST_F(KeyDiscovery, FindsTheKeyTheCatalogHolds) {
    PooledConnection c = connect();
    run(c, {
               "CREATE TABLE {L}.TWO (B INTEGER, A VARCHAR(10), C INTEGER, D INTEGER, PRIMARY KEY (A, B), "
               "UNIQUE (C))",
               "CREATE UNIQUE INDEX {L}.TWO_D ON TWO (D)",
               "CREATE TABLE {L}.UNIQ (X INTEGER, Y INTEGER, Z INTEGER)",
               "CREATE UNIQUE INDEX {L}.UNIQ_YX ON UNIQ (Y, X)",
               "CREATE UNIQUE INDEX {L}.UNIQ_XZ ON UNIQ (X, Z)",
               "CREATE TABLE {L}.PLAIN (X INTEGER, Y INTEGER)",
               "CREATE INDEX {L}.PLAIN_X ON PLAIN (X)",
               "CREATE TABLE {L}.\"we\"\"ird name\" (ID INTEGER PRIMARY KEY)",
           });
    // An empty key marks a table for which discovery succeeds but finds nothing; no case here
    // expects an error.
    const struct {
        const char* what;
        std::string schema;
        std::string table;
        Names key;
    } cases[] = {
        {"a two-column primary key in key order, unique keys ignored", library, "TWO", {"A", "B"}},
        {"no primary key: the unique indexes' columns, each once, first appearance first",
         library,
         "UNIQ",
         {"X", "Z", "Y"}},
        {"neither: no key", library, "PLAIN", {}},
        {"another letter case than the catalog holds is sent unchanged", library, "two", {}},
        // Delimited when created, the name keeps its case in the catalog, as on Db2.
        {"a name with a quote and a blank is a parameter value", library, "we\"ird name", {"ID"}},
        {"an unknown table", library, "MISSING", {}},
    };
    // For UNIQ the expected X, Z, Y is not creation order (Y, X first): it means UNIQ_XZ is read
    // first, giving X and Z, and UNIQ_YX then adds only Y.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto key = discover_primary_key(c.handle(), tc.schema, tc.table);
        ASSERT_TRUE(key) << format_engine_error(key.error());
        EXPECT_EQ(*key, tc.key);
    }
}

// An error from the first, catalog query is returned as is and the fallback is not tried: the log
// shows QSYS2.SYSCST but no SQLSPECIALCOLUMNS.
TEST_F(KeyDiscovery, TheFirstQuerysErrorEndsTheSearch) {
    PooledConnection c = connect();
    driver().script("fail match=QSYS2.SYSCST state=42501 native=-551 message=\"SQL0551 - Not authorized.\"");
    // Clearing the log here leaves only the calls discovery makes.
    driver().clear_log();
    auto key = discover_primary_key(c.handle(), library, "T");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().sqlstate(), "42501");
    const std::string log = driver().call_log();
    EXPECT_NE(log.find("QSYS2.SYSCST"), std::string::npos) << log;
    EXPECT_EQ(log.find("SQLSPECIALCOLUMNS"), std::string::npos) << log;
}

// The first query finds no key for T, so the fallback runs, and its own SQLSTATE reaches the
// caller rather than an empty key.
TEST_F(KeyDiscovery, TheFallbacksErrorIsReturned) {
    PooledConnection c = connect();
    driver().script("fail match=SQLSPECIALCOLUMNS state=58004 native=-901");
    auto key = discover_primary_key(c.handle(), library, "T");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().sqlstate(), "58004");
}

// The fake keeps one statement's bindings; discovery runs two statements, so
// the first one's bindings go with its handle.
SQLRETURN SQL_API free_handle_and_bindings(SQLSMALLINT type, SQLHANDLE handle) {
    // Only statement frees clear the bindings; freeing any other handle type goes straight to the
    // fake's own free.
    if (type == SQL_HANDLE_STMT) fake::g_state->binds.clear();
    return fake::fn::free_handle(type, handle);
}

// Only text names count; the fallback runs when the first query yields none.
TEST(KeyDiscoveryRows, OnlyTextNamesCount) {
    // Two executions mean the fallback ran; one means the first query already gave a name.
    const struct {
        const char* what;
        std::vector<fake::Cell> first_values;
        Names key;
        int executions;
    } cases[] = {
        {"NULL only: the fallback runs and also yields nothing", {fake::null_cell()}, {}, 2},
        {"a NULL before a name", {fake::null_cell(), fake::wide(u"K")}, {"K"}, 1},
        {"an empty text is a name", {fake::wide(u"")}, {""}, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case gets a fresh fake state, installed only for the case's scope, with
        // SQLFreeHandle overridden as above.
        fake::State state;
        fake::Install install{state};
        ScopedOdbcOverride two_statements;
        two_statements.set(&OdbcApi::SQLFreeHandle, &free_handle_and_bindings);
        state.columns = {{u"COLUMN_NAME", SQL_WVARCHAR}};
        for (const fake::Cell& cell : tc.first_values) state.rows.push_back({cell});
        // The fake's connection handle is passed directly; nothing is connected.
        auto key = discover_primary_key(fake::kDbc, "S", "T");
        ASSERT_TRUE(key) << format_engine_error(key.error());
        EXPECT_EQ(*key, tc.key);
        EXPECT_EQ(state.count("ExecDirect"), tc.executions);
        // Every statement discovery allocates is freed, whether it stops after one query or runs
        // both.
        EXPECT_EQ(state.stmts_allocated, state.stmts_freed);
    }
}

}  // namespace
}  // namespace kestrune
