// The texts table synchronisation writes: quoted names, the MERGE and plain
// INSERT statements for n rows, and the names the default transfer query
// accepts unquoted.
#include <gtest/gtest.h>

#include "core/sql_identifier.h"
#include "tablesync/sql_names.h"
#include "tablesync/write_statements.h"

namespace kestrune {
namespace {

// Q(x) as the statements write it.
std::string q(const std::string& name) { return "\"" + name + "\""; }

// Each case gives the MergeStatementData as schema, table, key columns and columns, then a row
// count and the exact text. For example, 2 rows of 2 columns give VALUES (?,?),(?,?), and every
// non-key column gets one SET pair.
TEST(TableSyncStatements, MergeTexts) {
    const struct {
        const char* what;
        MergeStatementData data;
        // The number of parameter tuples after VALUES. The second case shows that 0 still renders
        // one tuple.
        uint64_t rows;
        std::string text;
    } cases[] = {
        {"two columns, key ID, two rows",
         {"LIB", "CLIENTES", {"ID"}, {"ID", "NOMBRE"}},
         2,
         "MERGE INTO " + q("LIB") + "." + q("CLIENTES") + " AS t USING (VALUES (?,?),(?,?)) AS s(" + q("ID") +
             "," + q("NOMBRE") + ") ON (t." + q("ID") + " = s." + q("ID") +
             ") WHEN MATCHED THEN UPDATE SET t." + q("NOMBRE") + " = s." + q("NOMBRE") +
             " WHEN NOT MATCHED THEN INSERT (" + q("ID") + "," + q("NOMBRE") + ") VALUES (s." + q("ID") +
             ",s." + q("NOMBRE") + ")"},
        {"every column a key: no update clause; 0 rows render one",
         {"L", "T", {"A", "B"}, {"A", "B"}},
         0,
         "MERGE INTO " + q("L") + "." + q("T") + " AS t USING (VALUES (?,?)) AS s(" + q("A") + "," + q("B") +
             ") ON (t." + q("A") + " = s." + q("A") + " AND t." + q("B") + " = s." + q("B") +
             ") WHEN NOT MATCHED THEN INSERT (" + q("A") + "," + q("B") + ") VALUES (s." + q("A") + ",s." +
             q("B") + ")"},
        {"quotes doubled, case kept, keys compared byte for byte",
         {"li\"b", "t", {"id"}, {"ID", "id", "x\"y"}},
         1,
         "MERGE INTO \"li\"\"b\"." + q("t") + " AS t USING (VALUES (?,?,?)) AS s(" + q("ID") + "," + q("id") +
             ",\"x\"\"y\") ON (t." + q("id") + " = s." + q("id") + ") WHEN MATCHED THEN UPDATE SET t." +
             q("ID") + " = s." + q("ID") + ",t.\"x\"\"y\" = s.\"x\"\"y\" WHEN NOT MATCHED THEN INSERT (" +
             q("ID") + "," + q("id") + ",\"x\"\"y\") VALUES (s." + q("ID") + ",s." + q("id") +
             ",s.\"x\"\"y\")"},
        {"a key name that is no column is written as given",
         {"L", "T", {"K"}, {"A"}},
         1,
         "MERGE INTO " + q("L") + "." + q("T") + " AS t USING (VALUES (?)) AS s(" + q("A") + ") ON (t." +
             q("K") + " = s." + q("K") + ") WHEN MATCHED THEN UPDATE SET t." + q("A") + " = s." + q("A") +
             " WHEN NOT MATCHED THEN INSERT (" + q("A") + ") VALUES (s." + q("A") + ")"},
    };
    for (const auto& c : cases) {
        // Names the failing case, since all four share one EXPECT_EQ.
        SCOPED_TRACE(c.what);
        // The whole statement is compared, so spacing, commas and the order of clauses all count.
        EXPECT_EQ(build_merge_statement(c.data, c.rows), c.text);
    }
}

TEST(TableSyncStatements, PlainInsertTexts) {
    // One set of parts serves every row count below; only the VALUES tail changes with the count.
    const PlainInsertParts parts = plain_insert_parts("LIB", "CLIENTES", {"ID", "NOMBRE"});
    const struct {
        uint64_t rows;
        // The expected text after VALUES. Tuples are joined by commas with no space, and 0 rows
        // gives the same single tuple as 1.
        std::string values;
    } cases[] = {{0, "(?,?)"}, {1, "(?,?)"}, {3, "(?,?),(?,?),(?,?)"}};
    for (const auto& c : cases) {
        EXPECT_EQ(build_plain_insert_statement(parts, c.rows), "INSERT INTO " + q("LIB") + "." +
                                                                   q("CLIENTES") + " (" + q("ID") + "," +
                                                                   q("NOMBRE") + ") VALUES " + c.values)
            << c.rows;
    }
    // A quote inside a name is doubled in its quoted form: a"b becomes "a""b" and c" becomes
    // "c""". Lower case is kept inside the quotes.
    EXPECT_EQ(build_plain_insert_statement(plain_insert_parts("a\"b", "lower", {"c\""}), 1),
              "INSERT INTO \"a\"\"b\"." + q("lower") + " (\"c\"\"\") VALUES (?)");
}

// When the driver cannot count a statement that ran: a plain INSERT wrote the
// rows it carried; a MERGE row may touch no target row or several.
TEST(TableSyncStatements, AnUncountedWriteIsCountedOnlyWhereItIsCertain) {
    // With no key columns a plain INSERT is chosen, so an uncounted run reports the 3 rows it
    // carried.
    EXPECT_EQ(choose_table_write("L", "T", {}, {"ID", "N"}).builder->rows_written(3), 3);
    // Any key column turns the write into a MERGE, whose uncounted result is -1.
    EXPECT_EQ(choose_table_write("L", "T", {"ID"}, {"ID", "N"}).builder->rows_written(3), -1);
    // -1 holds even when every column is a key and the MERGE has no update clause.
    EXPECT_EQ(choose_table_write("L", "T", {"ID", "N"}, {"ID", "N"}).builder->rows_written(3), -1);
}

// An unquoted name may start with a letter, _ or $ but not a digit, and its length limit falls
// between 128 and 129. A quoted name must be one pair of outer quotes with inner quotes doubled.
// It must not be empty, must have no stray or unpaired quote, must not be dotted and must contain
// no NUL.
TEST(TableSyncStatements, NamesTheDefaultTransferQueryWritesUnquoted) {
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"LIB", true},
        {"_x$#@9", true},
        {"lower", true},
        {"$", true},
        {std::string(128, 'A'), true},
        {std::string(129, 'A'), false},
        {"", false},
        {"9ABC", false},
        {"A B", false},
        {"T; DROP TABLE X", false},
        {"A.B", false},
        {"A--", false},
        {"Ñ", false},
        {"\"My Table\"", true},
        {"\"a\"\"b\"", true},
        {"\"\"\"\"", true},
        {"\"\"", false},
        {"\"a\"b\"", false},
        {"\"a\".\"b\"", false},
        {"\"open", false},
        // A NUL ends the statement text for drivers that read it as a C string.
        {std::string("\"a\0b\"", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sql_identifier(c.name), c.plain) << c.name;

    // The schema and table are joined with a dot and kept as written, so both the lower-case and
    // the quoted names pass through unchanged.
    auto ok = default_transfer_select("lib", "\"T x\"");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "SELECT * FROM lib.\"T x\"");
    // Either part failing is enough: an unquoted table with spaces, or a schema ending in a
    // semicolon.
    for (auto [schema, table] : {std::pair{"LIB", "T WHERE 1=0"}, std::pair{"L;", "T"}}) {
        auto refused = default_transfer_select(schema, table);
        ASSERT_FALSE(refused);
        // A refused name is reported as a Parameter error rather than reaching the database.
        EXPECT_EQ(refused.error().kind(), EngineError::Kind::Parameter);
    }
}

}  // namespace
}  // namespace kestrune
