// The multi-row INSERT rewrite, the statement budget, the chunk sizes and the
// range queue: everything of a bulk call that does not touch the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bulk/chunk_executor.h"
#include "bulk/multirow_insert.h"
#include "bulk/range_queue.h"
#include "bulk/statement_budget.h"

namespace kestrune {
namespace {

// These are the exact texts split_insert_values returns for each kind of refusal.
constexpr const char* kNoValues = "executebatch espera un INSERT ... VALUES (?,...)";
constexpr const char* kNoGroup = "executebatch espera exactamente un grupo (?, ...) despues de VALUES";
constexpr const char* kOpenGroup =
    "executebatch: el grupo despues de VALUES deja abierta una comilla o un comentario";

// The cases show that the keyword must stand alone (VALUES_X is skipped), that the prefix ends in
// one blank, that trailing blanks are dropped, and that several groups are kept as one group text.
// The text is searched for the last VALUES even inside a comment, so "-- VALUES" leaves no group.
TEST(BulkRewriteTest, SplitFindsTheLastValuesAndOneGroup) {
    const struct {
        std::string sql;
        const char* prefix;  // nullptr: fails with `error`
        const char* group;
        const char* error;
    } cases[] = {
        {"insert into t (a, b) values (?, ?)", "insert into t (a, b) values ", "(?, ?)", nullptr},
        {"INSERT INTO T (VALUES_X) VALUES (?)", "INSERT INTO T (VALUES_X) VALUES ", "(?)", nullptr},
        {"INSERT INTO T VALUES   \t\n (?, ?)  \n", "INSERT INTO T VALUES ", "(?, ?)", nullptr},
        {"INSERT INTO T VALUES(?)", "INSERT INTO T VALUES ", "(?)", nullptr},
        {"INSERT INTO T VALUES (?,?),(?,?)", "INSERT INTO T VALUES ", "(?,?),(?,?)", nullptr},
        // U+3000 (ideographic space) is white space; the long s upper-cases to "S".
        {"INSERT INTO T VALUEſ\u3000(?)", "INSERT INTO T VALUEſ ", "(?)", nullptr},
        {"INSERT INTO T VALUES (?) -- VALUES", nullptr, nullptr, kNoGroup},
        {"INSERT INTO T VALUES", nullptr, nullptr, kNoGroup},
        {"INSERT INTO T VALUES ?", nullptr, nullptr, kNoGroup},
        {"INSERT INTO T VALUES (?", nullptr, nullptr, kNoGroup},
        // A group that ends inside a literal, a quoted name or a comment would
        // run into its next copy in the statement for several rows.
        {"insert into t values (?, 'it''s ?''a?)", nullptr, nullptr, kOpenGroup},
        {"INSERT INTO T VALUES (?, \"A?)", nullptr, nullptr, kOpenGroup},
        {"INSERT INTO T VALUES (? -- note)", nullptr, nullptr, kOpenGroup},
        {"INSERT INTO T VALUES (? /* note)", nullptr, nullptr, kOpenGroup},
        {"INSERT INTO T VALUES (?, 'a''b', \"C\", ? /* ? */ -- ?\n)", "INSERT INTO T VALUES ",
         "(?, 'a''b', \"C\", ? /* ? */ -- ?\n)", nullptr},
        {"SELECT 1", nullptr, nullptr, kNoValues},
        {"VALUE", nullptr, nullptr, kNoValues},
        {"", nullptr, nullptr, kNoValues},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Result<InsertParts> parts = split_insert_values(c.sql);
        if (c.prefix == nullptr) {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error().kind(), EngineError::Kind::Parameter);
            EXPECT_EQ(parts.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(parts) << format_engine_error(parts.error());
        EXPECT_EQ(parts->prefix, c.prefix);
        EXPECT_EQ(parts->group, c.group);
    }
}

TEST(BulkRewriteTest, TheStatementRepeatsTheGroupWithoutBlanks) {
    EXPECT_EQ(render_multirow_insert("INSERT INTO T (A, B) VALUES ", "(?, ?)", 3),
              "INSERT INTO T (A, B) VALUES (?, ?),(?, ?),(?, ?)");
    SharedBuilder builder = build_multirow_insert_statement("INSERT INTO T VALUES ", "(?)");
    EXPECT_EQ(builder->text(1), "INSERT INTO T VALUES (?)");
    EXPECT_EQ(builder->text(2), "INSERT INTO T VALUES (?),(?)");
}

TEST(BulkRewriteTest, RowsMustCarryOneValuePerMarker) {
    const struct {
        const char* group;
        uint64_t markers;
    } groups[] = {
        {"(?, ?)", 2},
        {"(?,?),(?,?)", 4},
        {"(?, 'a?''?', \"Q?\", ?)", 2},
        {"(?, -- why?\n ?, /* ? */ ?)", 3},
        {"(1, CURRENT_TIMESTAMP)", 0},
    };
    for (const auto& g : groups) {
        SCOPED_TRACE(g.group);
        // A ? inside a literal, a quoted name or a comment is not a marker. A group with no
        // markers counts 0.
        EXPECT_EQ(count_markers(g.group), g.markers);
    }
    const BulkRows good = {{ParamValue::integer(1), ParamValue::null()},
                           {ParamValue::text("x"), ParamValue::null()}};
    EXPECT_TRUE(check_row_widths("(?, ?)", good));
    BulkRows bad = good;
    bad.push_back({ParamValue::integer(3)});
    bad.push_back({});
    Status refused = check_row_widths("(?, ?)", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Parameter);
    // Rows 2 and 3 are both short, but the message names only row 2, the first bad row counted
    // from 0.
    EXPECT_EQ(refused.error().text(), "executebatch: la fila 2 tiene 1 valores y el grupo (?, ?) espera 2");
}

TEST(BulkRewriteTest, LengthsCountUtf16Units) {
    EXPECT_EQ(utf16_units("abc"), 3u);
    // "é" takes two bytes in UTF-8 but only one UTF-16 unit. A character above U+FFFF takes a
    // surrogate pair.
    EXPECT_EQ(utf16_units("é"), 1u);
    EXPECT_EQ(utf16_units("\U0001F600"), 2u);  // above U+FFFF
}

TEST(BulkRewriteTest, TheLimitIsTheCapAndTheShortestRejectionMinusOne) {
    const struct {
        std::optional<uint64_t> cap, longest_ok, shortest_rejected, limit;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {16000, std::nullopt, std::nullopt, 16000},
        // What succeeded is known to work and never lowers the limit.
        {16000, 300, std::nullopt, 16000},
        {std::nullopt, 300, std::nullopt, std::nullopt},
        {16000, std::nullopt, 5001, 5000},
        {4000, 300, 5001, 4000},
        {std::nullopt, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statement_limit(StatementBudget{c.cap, c.longest_ok, c.shortest_rejected}), c.limit);
    }
}

TEST(BulkRewriteTest, TheBudgetLearnsBothWays) {
    SharedBudget budget(StatementBudget{16000, std::nullopt, std::nullopt});
    record_ok(budget, 300);
    record_ok(budget, 200);
    // longest_ok keeps the largest success, so 200 does not replace 300.
    EXPECT_EQ(budget.snapshot().longest_ok, std::optional<uint64_t>(300));
    EXPECT_EQ(budget_limit(budget), std::optional<uint64_t>(16000));
    record_too_long(budget, 9000);
    record_too_long(budget, 12000);
    EXPECT_EQ(budget.snapshot().shortest_rejected, std::optional<uint64_t>(9000));
    // shortest_rejected keeps the smallest rejection (9000 beats 12000), and the limit becomes
    // min(16000, 9000 - 1) = 8999.
    EXPECT_EQ(budget_limit(budget), std::optional<uint64_t>(8999));
    record_ok(budget, 8000);
    EXPECT_EQ(budget_limit(budget), std::optional<uint64_t>(8999));
}

TEST(BulkRewriteTest, ChunkSizes) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const struct {
        // u1 and u2 are the lengths of the one-row and two-row texts, so each extra row adds u2 -
        // u1 units. With limit 45, (45 - 40) / 6 + 1 = 1 row.
        uint64_t u1, u2, batch, rows;
        std::optional<uint64_t> limit;
        uint64_t expected;
    } cases[] = {
        {40, 46, 1000, 5000, 16000, 1000},  // (16000 - 40) / 6 + 1 = 2661 rows would fit
        {40, 46, 5000, 5000, 16000, 2661},
        {40, 46, 5000, 5000, 45, 1},  // the one-row text alone is longer
        {40, 46, 5000, 5000, 10, 1},
        {40, 46, 1000, 5000, std::nullopt, 1000},
        {40, 46, 0, 5000, std::nullopt, 1},
        {40, 46, 1000, 0, std::nullopt, 1},
        {40, 46, 1000, 7, 16000, 7},
        {40, 40, 1000, 5000, 10, 1000},  // no growth per row: the limit is not applied
        {0, 1, kMax, kMax, kMax, kMax},  // the count stops at the top of the range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.u1 << "/" << c.u2 << " batch " << c.batch << " rows " << c.rows);
        EXPECT_EQ(chunk_rows_for_budget(c.u1, c.u2, c.batch, c.rows, c.limit), c.expected);
    }
}

// The rows per statement of a real builder: the most rows whose text fits the
// budget's limit, short of the batch size and the rows there are.
TEST(BulkRewriteTest, RowsPerStatementFitTheBudgetForEveryRowWidth) {
    const struct {
        const char* group;
        StatementBudget budget;
        uint64_t batch, rows;
    } cases[] = {
        {"(?)", {16000, std::nullopt, std::nullopt}, 1000, 5000},
        {"(?)", {16000, std::nullopt, std::nullopt}, 100000, 100000},
        {"(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {16000, std::nullopt, std::nullopt}, 100000, 100000},
        {"(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", {std::nullopt, std::nullopt, 500}, 100000, 100000},
        {"(?, CAST(? AS DECIMAL(12, 2)), ?)", {2000, 1500, 1800}, 1000, 1000},
        {"(?, ?)", {std::nullopt, std::nullopt, std::nullopt}, 1000, 10},
        {"(?, ?)", {30, std::nullopt, std::nullopt}, 1000, 10},  // one row is longer: still one row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << " batch " << c.batch << " rows " << c.rows);
        SharedBuilder builder = build_multirow_insert_statement("INSERT INTO SOME_TABLE VALUES ", c.group);
        SharedBudget budget(c.budget);
        const uint64_t n = rows_per_statement(*builder, c.batch, c.rows, budget);
        const std::optional<uint64_t> limit = statement_limit(c.budget);
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, std::min(c.batch, c.rows));
        if (n > 1) {
            // A single row is sent even when its text is over the limit, so only n > 1 must fit.
            EXPECT_LE(utf16_units(builder->text(n)), limit.value_or(UINT64_MAX));
        }
        if (n < std::min(c.batch, c.rows)) {
            // Reaching this line means the budget cut n short, so a limit exists and one more row
            // would exceed it.
            EXPECT_GT(utf16_units(builder->text(n + 1)), *limit);
        }
    }
}

std::vector<ChunkRange> drain(RangeQueue& queue) {
    std::vector<ChunkRange> out;
    while (auto r = queue.pop()) out.push_back(*r);
    return out;
}

TEST(BulkRewriteTest, TheQueueHandsOutConsecutiveRangesAndTakesHalvesAtTheFront) {
    RangeQueue seven(7, 3);
    // Ranges are {start, count}: 7 rows in threes give 0-2, 3-5 and the remaining 6.
    EXPECT_EQ(drain(seven), (std::vector<ChunkRange>{{0, 3}, {3, 3}, {6, 1}}));
    RangeQueue none(0, 3);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.pop());

    RangeQueue queue(9, 3);
    ASSERT_EQ(queue.pop(), (ChunkRange{0, 3}));
    queue.split(4, 3);
    queue.split(10, 5);
    // split(4, 3) gives back the halves {4, 1} and {5, 2}, the smaller first, at the front. The
    // later split(10, 5) goes ahead of them as {10, 2} and {12, 3}, and the unpopped ranges {3, 3}
    // and {6, 3} follow.
    EXPECT_EQ(drain(queue), (std::vector<ChunkRange>{{10, 2}, {12, 3}, {4, 1}, {5, 2}, {3, 3}, {6, 3}}));
}

TEST(BulkRewriteTest, RecognisedFailures) {
    const struct {
        const char* what;
        EngineError error;
        bool too_long;
        bool lock;
    } cases[] = {
        {"SQL0101", EngineError::query("54001", "m", {}, -101), true, false},
        {"native 54001", EngineError::query("HY000", "m", {}, -54001), true, false},
        {"positive native", EngineError::query("HY000", "m", {}, 101), true, false},
        {"HY090", EngineError::query("HY090", "m", {}, 0), true, false},
        {"hy090 is not HY090", EngineError::query("hy090", "m", {}, 0), false, false},
        {"54001 with another native", EngineError::query("54001", "m", {}, -7), false, false},
        {"lock -913", EngineError::query("57033", "m", {}, -913), false, true},
        {"lock -904", EngineError::query("57011", "m", {}, -904), false, true},
        {"lock +913", EngineError::query("57033", "m", {}, 913), false, true},
        {"duplicate key", EngineError::query("23505", "m", {}, -803), false, false},
        {"not a query error", EngineError::parameter("HY090"), false, false},
        {"pool timeout", EngineError::pool_timeout(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_statement_too_long(c.error), c.too_long);
        EXPECT_EQ(is_lock_conflict(c.error), c.lock);
    }
}

TEST(BulkRewriteTest, AnUnknownRowCountMakesTheTotalUnknown) {
    const struct {
        std::vector<int64_t> counts;
        int64_t total;
    } cases[] = {
        {{}, 0}, {{1000, 500}, 1500}, {{0, 3}, 3}, {{-1, -1, -1}, -1}, {{1000, -1, 500}, -1}, {{-1, 1}, -1},
    };
    for (const auto& c : cases) {
        int64_t total = 0;
        // Any -1 turns the running total into -1, and it stays -1 whatever is added later.
        for (int64_t n : c.counts) add_row_count(total, n);
        EXPECT_EQ(total, c.total);
    }
}

// A statement that ran but whose count the driver could not give counts as the
// table rows it carried, where the text says for certain how many that is.
TEST(BulkRewriteTest, AnUncountedStatementCountsTheRowsItCarriedWhereTheTextTells) {
    const struct {
        const char* sql;
        int64_t for_three_rows;
    } cases[] = {
        {"INSERT INTO T (A, B) VALUES (?, ?)", 3},
        {"\n  insert into T values (?, 'x)', CURRENT DATE)", 3},
        {"INSERT INTO T VALUES (?, ?), (?, (SELECT 1 FROM U))", 6},  // two table rows per row
        {"INSERT INTO T VALUES (?) /* one */ , -- two\n (?)", 6},
        {"/* lead */ INSERT INTO T VALUES (?)", -1},  // not read past a comment
        {"INSERTED INTO T VALUES (?)", -1},
        {"DELETE FROM T WHERE A IN (VALUES (?))", -1},  // the group "(?))" is no list of values
        {"UPDATE T SET A = 1 WHERE (A, B) = VALUES (?, ?)", -1},
        {"INSERT INTO T VALUES (?) , 'x', (?)", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Result<InsertParts> parts = split_insert_values(c.sql);
        ASSERT_TRUE(parts) << format_engine_error(parts.error());
        SharedBuilder builder = build_multirow_insert_statement(parts->prefix, parts->group);
        EXPECT_EQ(builder->rows_written(3), c.for_three_rows);
        // The driver's own count, -1 included, always wins.
        EXPECT_EQ(statement_row_count(std::optional<int64_t>(7), *builder, 3), 7);
        EXPECT_EQ(statement_row_count(std::optional<int64_t>(-1), *builder, 3), -1);
        EXPECT_EQ(statement_row_count(std::nullopt, *builder, 3), c.for_three_rows);
    }
}

TEST(BulkRewriteTest, ChunkParametersFollowRowOrder) {
    const BulkRows rows = {{ParamValue::integer(0), ParamValue::text("a")},
                           {ParamValue::integer(1), ParamValue::text("b")},
                           {ParamValue::integer(2), ParamValue::text("c")}};
    EXPECT_EQ(chunk_parameters(rows, {1, 2}),
              (std::vector<ParamValue>{ParamValue::integer(1), ParamValue::text("b"), ParamValue::integer(2),
                                       ParamValue::text("c")}));
}

}  // namespace
}  // namespace kestrune
