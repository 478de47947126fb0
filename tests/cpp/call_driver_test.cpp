// Procedure calls through the real driver manager and the stand-in driver: the
// catalog lookup, what the CALL binds (call log), LOBs sent in pieces, result
// sets and OUT values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/call_cursor.h"
#include "core/proc_catalog.h"
#include "core/sql_identifier.h"
#include "driver_fixture.h"

namespace kestrune {
namespace {

// Helpers over the DriverBacked fixture: define creates procedures under names from unique, lookup
// reads their catalog parameters, and call_all runs a call to its end; the tests take connections
// from connect and read the driver's call log through ctl.
class CallTest : public DriverBacked {
protected:
    // Defines PLIB.<unique name> with the parameter list and body; returns the name.
    std::string define(const PooledConnection& c, const std::string& params, const std::string& body) {
        // Callers pass only the statements; the BEGIN ... END wrapper and the PLIB schema are
        // added here.
        const std::string name = unique("PROC");
        run(c, "CREATE PROCEDURE PLIB." + name + " (" + params + ") BEGIN " + body + " END");
        return name;
    }
    std::vector<ProcParam> lookup(const PooledConnection& c, const std::string& proc,
                                  const std::string& schema = "PLIB") {
        // A failed lookup counts as a test failure with the engine's message and yields an empty
        // list, so the caller's own checks still run and show the mismatch.
        auto params = lookup_proc_params(c.handle(), schema, proc);
        EXPECT_TRUE(params) << (params ? "" : format_engine_error(params.error()));
        return params ? std::move(params).value() : std::vector<ProcParam>{};
    }
    // Executes, reads every set to its end; returns the sets and leaves the OUT values in `out`.
    std::vector<std::vector<CellRow>> call_all(const PooledConnection& c, const std::string& proc,
                                               std::vector<OptionalParam> values,
                                               std::vector<OutValue>& out) {
        std::vector<std::vector<CellRow>> sets;
        auto params = lookup(c, proc);
        auto cursor = execute_call(c.handle(), "PLIB", proc, params, values);
        EXPECT_TRUE(cursor) << (cursor ? "" : format_engine_error(cursor.error()));
        if (!cursor) return sets;
        // One pass per result set: set_index must equal the number of sets already read, and OUT
        // values must still be absent, because they become available only after the last set.
        while (!cursor->finished()) {
            EXPECT_EQ(cursor->set_index(), sets.size());
            EXPECT_FALSE(cursor->out_values().has_value()) << "OUT values before the last result set";
            sets.emplace_back();
            for (;;) {
                // Asking for two rows at a time makes a three-row set take two fetches; an empty
                // batch ends the set, and a failed fetch also ends it after the failure is
                // recorded.
                auto rows = fetch_call_rows(*cursor, 2);
                EXPECT_TRUE(rows);
                if (!rows || rows->empty()) break;
                for (auto& r : *rows) sets.back().push_back(std::move(r));
            }
            // A failure here stops the walk, but the sets read so far are still returned and the
            // cursor is still dropped.
            auto more = next_result_set(*cursor);
            EXPECT_TRUE(more) << (more ? "" : format_engine_error(more.error()));
            if (!more) break;
        }
        // The OUT values are taken before the cursor is moved into drop_call_cursor, which
        // consumes it.
        out = cursor->take_out_values();
        drop_call_cursor(std::move(cursor).value());
        return sets;
    }
    static std::string error_text(const Status& s) { return s ? "" : format_engine_error(s.error()); }
};

// Wraps a string as a text argument for the value lists below.
OptionalParam text(const std::string& s) { return ParamValue::text(s); }

// The statement text is the ODBC escape form, with one marker per parameter and empty parentheses
// when there are none. is_sql_identifier and call_statement_text must judge every name alike, and
// a refused name gives a Parameter error instead of text, so names with a dot, a space, a
// semicolon, or an unbalanced or empty quote never reach a CALL.
TEST(CallText, MarkersAndIdentifiers) {
    EXPECT_EQ(call_statement_text("LIB", "PROC", 3).value(), "{CALL LIB.PROC(?,?,?)}");
    EXPECT_EQ(call_statement_text("LIB", "PROC", 0).value(), "{CALL LIB.PROC()}");
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"LIB", true},          {"_x$#@9", true},      {"@CODE", true},    {"\"my \"\"lib\"\"\"", true},
        {"\"a.b\"", true},      {"", false},           {"9LIB", false},    {"LIB.X", false},
        {"P(1); DROP", false},  {"\"a\"b\"", false},   {"\"\"", false},    {"LIB X", false},
        {"LIB\xc3\xb1", false}, {"\"unclosed", false}, {"X)}; --", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_sql_identifier(c.name), c.ok);
        auto text = call_statement_text(c.name, "P", 1);
        EXPECT_EQ(bool(text), c.ok);
        if (!text) {
            EXPECT_EQ(text.error().kind(), EngineError::Kind::Parameter);
        }
    }
    // 128 characters is the longest name accepted.
    EXPECT_TRUE(is_sql_identifier(std::string(128, 'A')));
    EXPECT_FALSE(is_sql_identifier(std::string(129, 'A')));
}

// The size is the longest text a value of the type can print: DECIMAL(5) needs 7 (sign, point and
// five digits), SMALLINT 6 (sign and five digits), BIGINT 20. A precision of 0 still gets 1,
// DOUBLE and REAL get 327 whatever their size, and an unknown type (-99) of a million is held to
// 65536.
TEST(CallBinding, BoundSizeIsTheLongestTextOfTheType) {
    const struct {
        int16_t type;
        uint64_t size;
        uint64_t units;
    } cases[] = {
        {SQL_DECIMAL, 5, 7},          {SQL_NUMERIC, 31, 33}, {SQL_DECIMAL, 0, 1}, {SQL_SMALLINT, 5, 6},
        {SQL_INTEGER, 10, 11},        {SQL_BIGINT, 19, 20},  {SQL_TINYINT, 3, 4}, {SQL_DOUBLE, 15, 327},
        {SQL_REAL, 7, 327},           {SQL_VARCHAR, 10, 10}, {SQL_VARCHAR, 0, 1}, {-99, 1000000, 65536},
        {SQL_TYPE_TIMESTAMP, 26, 26}, {SQL_BIT, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.size));
        ProcParam p;
        p.data_type = c.type;
        p.column_size = c.size;
        EXPECT_EQ(bound_text_units(p), c.units);
    }
    // The longest texts a double can take still fit a floating parameter.
    for (double d : {-std::numeric_limits<double>::denorm_min(), -2.2250738585072009e-308,
                     -std::numeric_limits<double>::max()}) {
        // These extreme negative doubles print within the 327 units bound for floating parameters.
        EXPECT_LE(float_to_text(d).size(), 327u) << d;
    }
}

// In these cases a type name containing CLOB or BLOB, in any letter case, turns a VARCHAR or an
// unknown type into Clob or Binary, while an INTEGER keeps its kind whatever its name.
TEST(CallBinding, KindOfAParameter) {
    const struct {
        int16_t type;
        const char* type_name;
        ValueKind kind;
    } cases[] = {
        {SQL_DECIMAL, "DECIMAL", ValueKind::Decimal},   {SQL_WLONGVARCHAR, "DBCLOB", ValueKind::Clob},
        {SQL_VARCHAR, "clob_text", ValueKind::Clob},    {SQL_VARCHAR, "MyBlob", ValueKind::Binary},
        {SQL_VARCHAR, "VARCHAR", ValueKind::Text},      {-99, "CLOB", ValueKind::Clob},
        {SQL_LONGVARBINARY, "BLOB", ValueKind::Binary}, {SQL_INTEGER, "CLOB", ValueKind::Integer},
    };
    for (const auto& c : cases) {
        ProcParam p;
        p.data_type = c.type;
        p.type_name = c.type_name;
        EXPECT_EQ(proc_param_kind(p), c.kind) << c.type_name;
    }
}

// The RETURN and RESULT rows are left out. The four call parameters come back in declaration
// order, with the delimited p_out as written, @CODE accepted unquoted, and DBCLOB(1M) sized
// 1,048,576.
TEST_F(CallTest, CatalogListsParametersInCallOrderAndDropsOtherRows) {
    auto conn = connect();
    const std::string proc =
        define(conn,
               "RETURN RC INTEGER, IN P_NUM DECIMAL(9, 2), OUT \"p_out\" VARCHAR(20), INOUT @CODE SMALLINT, "
               "RESULT COL1 VARCHAR(5), IN P_DOC DBCLOB(1M)",
               "SET \"p_out\" = 'x'");
    const std::vector<ProcParam> expected = {
        {"P_NUM", "DECIMAL", 9, kParamIn, SQL_DECIMAL, 2},
        {"p_out", "VARCHAR", 20, kParamOut, SQL_VARCHAR, 0},  // DECIMAL_DIGITS NULL gives 0
        {"@CODE", "SMALLINT", 5, kParamInOut, SQL_SMALLINT, 0},
        {"P_DOC", "DBCLOB", 1048576, kParamIn, SQL_WLONGVARCHAR, 0},
    };
    EXPECT_EQ(lookup(conn, proc), expected);
    // The names are taken literally: no pattern reaches further, no letter case is folded.
    EXPECT_TRUE(lookup(conn, proc.substr(0, proc.size() - 1) + "_").empty());
    EXPECT_TRUE(lookup(conn, proc, "PL%").empty());
    EXPECT_TRUE(lookup(conn, "x" + proc).empty());
    std::string lower = proc;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_TRUE(lookup(conn, lower).empty());
    // The lookup goes through the driver's wide procedure-columns call.
    EXPECT_NE(ctl().call_log().find("SQLProcedureColumnsW"), std::string::npos);
}

TEST(CallCatalog, NamesBecomeLiteralPatterns) {
    const struct {
        const char* name;
        const char* escape;
        const char* pattern;
    } cases[] = {
        {"P_B", "\\", "P\\_B"},
        {"CUSTOMER_ORDERS", "\\", "CUSTOMER\\_ORDERS"},
        {"Lower_case", "\\", "Lower\\_case"},  // as written, no case folding
        {"\"100%\"", "\\", "100\\%"},
        {"\"a\\b\"", "\\", "a\\\\b"},  // the escape itself is escaped
        {"\"mixed Case\"", "\\", "mixed Case"},
        {"\"say \"\"hi\"\"\"", "\\", "say \"hi\""},  // a doubled quote becomes one
        {"\"\"\"\"", "\\", "\""},
        {"\"x_\"\"%\"", "\\", "x\\_\"\\%"},
        {"P_B", "!", "P!_B"},
        {"\"a!b\\c\"", "!", "a!!b\\c"},
        {"\"a\"\"", "!", "\"a\"\""},  // not a delimited name: as written
        {"P_B", "", "P_B"},           // no escape: unescaped
        {"\"p%\"", "", "p%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.escape);
        EXPECT_EQ(literal_catalog_pattern(c.name, c.escape), c.pattern);
    }
}

// The escape the lookup uses is the one the driver reports; a driver that reports
// none gets the names unescaped, so its own pattern rules apply again.
TEST_F(CallTest, TheLookupAsksTheDriverForItsEscape) {
    auto conn = connect();
    const std::string suffix = unique("ESC");
    // The two names differ only in the character a wildcard _ would match; PXB takes two
    // parameters, so a wrong match shows in the count.
    const std::string proc = "P_B" + suffix;
    run(conn, "CREATE PROCEDURE PLIB." + proc + " (IN A INTEGER) BEGIN SELECT 1 AS V END");
    run(conn, "CREATE PROCEDURE PLIB.PXB" + suffix + " (IN A INTEGER, IN B INTEGER) BEGIN SELECT 1 AS V END");
    // With the driver's own escape, only P_B's single parameter comes back.
    EXPECT_EQ(lookup(conn, proc).size(), 1u);

    // Static so that the captureless lambda, turned by + into a plain function pointer, can read
    // it.
    static std::u16string reported;
    ScopedOdbcOverride override;
    // The override answers only the escape query: it copies the reported text with its terminator
    // as two-byte units, clipped to the caller's buffer, and gives the length in bytes without the
    // terminator.
    override.set(
        &OdbcApi::SQLGetInfoW,
        +[](SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT buffer,
            SQLSMALLINT* length) -> SQLRETURN {
            if (type != SQL_SEARCH_PATTERN_ESCAPE) return SQL_ERROR;
            std::memcpy(value, reported.c_str(),
                        std::min<std::size_t>(static_cast<std::size_t>(buffer), (reported.size() + 1) * 2));
            *length = static_cast<SQLSMALLINT>(reported.size() * 2);
            return SQL_SUCCESS;
        });
    reported = u"";
    // An empty escape leaves _ a wildcard: P_B's 1 parameter plus PXB's 2 makes 3.
    EXPECT_EQ(lookup(conn, proc).size(), 3u);  // the look-alike's two join in
    reported = u"!";
    ctl().clear_log();
    lookup(conn, proc);
    // The logged pattern shows the underscore escaped with the reported !.
    EXPECT_NE(ctl().call_log().find("proc=\"P!_B" + suffix + "\""), std::string::npos) << ctl().call_log();
}

// Two procedures share one name; the catalog gives both lists one after the other, 1 + 2 = 3 rows,
// and lookup keeps them all.
TEST_F(CallTest, OverloadsAddBothParameterLists) {
    auto conn = connect();
    const std::string proc = define(conn, "IN A INTEGER", "SELECT :A AS V");
    run(conn, "CREATE PROCEDURE PLIB." + proc + " (IN A INTEGER, IN B VARCHAR(5)) BEGIN SELECT :B AS V END");
    const auto params = lookup(conn, proc);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].name, "A");
    EXPECT_EQ(params[2].name, "B");
    // One CALL binds all three; no overload takes three, so the driver refuses it.
    auto cursor = execute_call(conn.handle(), "PLIB", proc, params, std::vector<OptionalParam>{});
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().sqlstate(), "42884");
    EXPECT_NE(ctl().call_log().find("sql=\"{CALL PLIB." + proc + "(?,?,?)}\""), std::string::npos);
}

TEST_F(CallTest, ResultSetsThenOutValues) {
    auto conn = connect();
    run(conn, "CREATE TABLE PLIB.SEEN (V INTEGER)");
    const std::string proc =
        define(conn, "IN P_IN INTEGER, OUT P_TOTAL INTEGER, OUT P_NONE VARCHAR(5), INOUT P_MSG VARCHAR(10)",
               "SELECT :P_IN AS A UNION ALL SELECT 2 UNION ALL SELECT 3; "
               "INSERT INTO PLIB.SEEN VALUES (:P_IN); "
               "SELECT 'z' AS B WHERE 1 = 0; "
               "SELECT 'last' AS C; "
               "SET P_TOTAL = :P_IN * 10; SET P_MSG = :P_MSG || '!'");
    ctl().clear_log();
    std::vector<OutValue> out;
    // Values go by position: 99 stands against OUT P_TOTAL and is not sent, P_NONE has no value,
    // and P_MSG starts as ok.
    const auto sets = call_all(
        conn, proc, {ParamValue::integer(1), ParamValue::integer(99), std::nullopt, text("ok")}, out);
    ASSERT_EQ(sets.size(), 3u);  // the INSERT's result has no columns and takes no place
    EXPECT_EQ(sets[0].size(), 3u);
    EXPECT_EQ(sets[0][0], CellRow{CellValue::text("1")});
    // A set with columns but no rows still takes its place in the list.
    EXPECT_TRUE(sets[1].empty());
    EXPECT_EQ(sets[2], std::vector<CellRow>{CellRow{CellValue::text("last")}});
    // Each OUT value carries its parameter's zero-based position: P_TOTAL at 1 is 1 × 10, P_NONE
    // at 2 stays NULL, and P_MSG at 3 gets ! appended.
    const std::vector<OutValue> expected = {
        {1, CellValue::text("10")}, {2, CellValue::null()}, {3, CellValue::text("ok!")}};
    EXPECT_EQ(out, expected);
    const std::string log = ctl().call_log();
    // The log numbers parameters from 1. INTEGER P_IN is bound as wide text of 11 units, which is
    // 24 bytes with the terminator, and its value 1 takes 2 bytes; VARCHAR(10) P_MSG gets 22 bytes
    // and ok takes 4; OUT P_TOTAL sends the NULL indicator -1.
    EXPECT_NE(log.find("sql=\"{CALL PLIB." + proc + "(?,?,?,?)}\""), std::string::npos) << log;
    // IN as wide text of the type's size, OUT with a NULL indicator, INOUT both ways.
    for (const char* line : {"param=1 io=1 ctype=-8 sqltype=12 size=11 digits=0 buflen=24 value=set ind=2",
                             "param=2 io=4 ctype=-8 sqltype=12 size=11 digits=0 buflen=24 value=set ind=-1",
                             "param=4 io=2 ctype=-8 sqltype=12 size=10 digits=0 buflen=22 value=set ind=4"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(CallTest, NoResultSetAndNoParameters) {
    auto conn = connect();
    const std::string none = define(conn, "", "INSERT INTO PLIB.NOTHING_YET VALUES (1)");
    run(conn, "CREATE TABLE PLIB.NOTHING_YET (V INTEGER)");
    std::vector<OutValue> out;
    // With neither parameters nor result sets, call_all gets no sets and no OUT values, and the
    // statement text has empty parentheses.
    EXPECT_TRUE(call_all(conn, none, {}, out).empty());
    EXPECT_TRUE(out.empty());
    EXPECT_NE(ctl().call_log().find("sql=\"{CALL PLIB." + none + "()}\""), std::string::npos);

    const std::string only_out = define(conn, "OUT P VARCHAR(5)", "SET P = 'v'");
    // With only an OUT parameter and no result set, the cursor is finished at once with its OUT
    // value at position 0 ready; later fetches give no rows and next_result_set answers false.
    auto cursor =
        execute_call(conn.handle(), "PLIB", only_out, lookup(conn, only_out), std::vector<OptionalParam>{});
    ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
    EXPECT_TRUE(cursor->finished());
    EXPECT_EQ(cursor->take_out_values(), (std::vector<OutValue>{{0, CellValue::text("v")}}));
    EXPECT_TRUE(fetch_call_rows(*cursor, 10)->empty());
    EXPECT_FALSE(next_result_set(*cursor).value());
}

// Arguments are measured against the bound sizes before the call: VARCHAR(10) takes 10 units,
// DECIMAL(5,2) 7 and SMALLINT 6. The first case fills each one exactly with ten letters, 123.45,
// -32768 and the lowest INTEGER. Each other case goes one unit over one size, and the message
// names the parameter and both counts.
TEST_F(CallTest, ArgumentsAgainstTheBoundSize) {
    auto conn = connect();
    const std::string proc =
        define(conn,
               "IN P_TXT VARCHAR(10), IN P_DEC DECIMAL(5, 2), IN P_SMALL SMALLINT, "
               "IN P_INT INTEGER, IN P_DBL DOUBLE, OUT P_ECHO VARCHAR(60)",
               "SET P_ECHO = :P_TXT || '|' || :P_DEC || '|' || :P_SMALL || '|' || :P_INT");
    const auto params = lookup(conn, proc);
    const std::string bmp10 = "abcdefghij";
    const struct {
        std::vector<OptionalParam> values;
        const char* error;  // empty: the call runs
    } cases[] = {
        {{text(bmp10), text("123.45"), ParamValue::integer(-32768), ParamValue::integer(-2147483648LL),
          ParamValue::real(-2.2250738585072009e-308)},
         ""},
        {{text(bmp10 + "k")},
         "error de parametro: parametro 1 (P_TXT): el valor (11 unidades) excede el buffer de 10 del bind"},
        {{text("abcdefghi\xf0\x9f\x98\x80")},
         "error de parametro: parametro 1 (P_TXT): el valor (11 unidades) excede el buffer de 10 del bind"},
        {{std::nullopt, text("-123.456")},
         "error de parametro: parametro 2 (P_DEC): el valor (8 unidades) excede el buffer de 7 del bind"},
        {{std::nullopt, std::nullopt, text("-327680")},
         "error de parametro: parametro 3 (P_SMALL): el valor (7 unidades) excede el buffer de 6 del bind"},
    };
    // Nine letters plus one more character count as 11 units, so that last character takes two
    // units, and sizes are measured in units rather than characters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto cursor = execute_call(conn.handle(), "PLIB", proc, params, c.values);
        // An empty error text means the call must succeed.
        if (*c.error == '\0') {
            ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
            // The echo joins only the first four arguments; P_DBL only has to pass the size check.
            EXPECT_EQ(cursor->take_out_values().at(0).value,
                      CellValue::text(bmp10 + "|123.45|-32768|-2147483648"));
        } else {
            ASSERT_FALSE(cursor);
            EXPECT_EQ(format_engine_error(cursor.error()), c.error);
        }
    }
}

// Values line up with catalog positions: the value against OUT B is dropped, C gets NULL, and the
// fourth value has no parameter. With no values both IN parameters are NULL, so B is nullnull.
TEST_F(CallTest, MissingSurplusAndOutValues) {
    auto conn = connect();
    const std::string proc = define(conn, "IN A VARCHAR(5), OUT B VARCHAR(10), IN C VARCHAR(5)",
                                    "SET B = COALESCE(:A, 'null') || COALESCE(:C, 'null')");
    std::vector<OutValue> out;
    // A value for the OUT parameter is not sent; values beyond the catalog are ignored.
    call_all(conn, proc, {text("a"), text("IGNORED"), std::nullopt, text("extra")}, out);
    EXPECT_EQ(out, (std::vector<OutValue>{{1, CellValue::text("anull")}}));
    call_all(conn, proc, {}, out);
    EXPECT_EQ(out, (std::vector<OutValue>{{1, CellValue::text("nullnull")}}));
}

// The DECIMAL(5,2) and SMALLINT values come back as their text, and P_TXT, set from its own unsent
// value, comes back NULL.
TEST_F(CallTest, OutValuesComeBackWholeOrFail) {
    auto conn = connect();
    const std::string proc =
        define(conn, "OUT P_DEC DECIMAL(5, 2), OUT P_SMALL SMALLINT, OUT P_TXT VARCHAR(3)",
               "SET P_DEC = 123.45; SET P_SMALL = -32768; SET P_TXT = :P_TXT");
    std::vector<OutValue> out;
    call_all(conn, proc, {}, out);
    EXPECT_EQ(out,
              (std::vector<OutValue>{
                  {0, CellValue::text("123.45")}, {1, CellValue::text("-32768")}, {2, CellValue::null()}}));

    // A value longer than its buffer is an error, never a cut value.
    const std::string longer =
        define(conn, "IN X INTEGER, OUT P_TXT VARCHAR(3)", "SELECT 1 AS A; SET P_TXT = 'abcdef'");
    auto cursor =
        execute_call(conn.handle(), "PLIB", longer, lookup(conn, longer), std::vector<OptionalParam>{});
    ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
    // The procedure has one result set, so the OUT values are read when that set is passed;
    // abcdef's 6 units against VARCHAR(3)'s 3 fail there as a Data error, not at execute_call.
    auto end = next_result_set(*cursor);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), EngineError::Kind::Data);
    EXPECT_EQ(
        format_engine_error(end.error()),
        "error de datos: parametro 2 (P_TXT): el valor devuelto (6 unidades) excede el buffer de 3 del bind");
}

// A CLOB argument is bound as character data supplied at execution time (indicator -100 minus the
// byte length, the SQL_LEN_DATA_AT_EXEC form) and is sent with SQLPutData in pieces of at most 1
// MiB, each ending on a character boundary.
TEST_F(CallTest, ClobArgumentsGoInPiecesAtCharacterBoundaries) {
    auto conn = connect();
    const std::string proc =
        define(conn, "IN P_DOC CLOB(5M), OUT P_LEN INTEGER, OUT P_SAME INTEGER, IN P_EXPECT CLOB(5M)",
               "SET P_LEN = LENGTH(:P_DOC); SET P_SAME = (:P_DOC = :P_EXPECT)");
    const auto params = lookup(conn, proc);
    const std::size_t mib = 1024 * 1024;
    // 2.5 MiB of ASCII splits as 1,048,576 + 1,048,576 + 524,288 bytes.
    const std::string ascii(mib * 5 / 2, 'a');
    // A two-byte character that straddles the 1 MiB mark.
    std::string straddling(mib - 1, 'b');
    // The character starts at byte 1,048,575, so the first piece stops before it and the second
    // carries it with the ten c's, 2 + 10 = 12 bytes; LENGTH counts 1,048,575 + 1 + 10 = 1,048,586
    // characters.
    straddling += "\xc3\xb1" + std::string(10, 'c');
    const struct {
        const std::string* doc;
        std::vector<std::string> pieces;
        const char* length;
    } cases[] = {
        {&ascii, {"1048576", "1048576", "524288"}, "2621440"},
        {&straddling, {"1048575", "12"}, "1048586"},
    };
    for (const auto& c : cases) {
        ctl().clear_log();
        const std::vector<OptionalParam> values = {text(*c.doc), std::nullopt, std::nullopt, text(*c.doc)};
        auto cursor = execute_call(conn.handle(), "PLIB", proc, params, values);
        ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
        EXPECT_EQ(cursor->take_out_values(),
                  (std::vector<OutValue>{{1, CellValue::text(c.length)}, {2, CellValue::text("1")}}));
        drop_call_cursor(std::move(cursor).value());
        const std::string log = ctl().call_log();
        // The bind carries the 5M column size (5,242,880), the value's byte length as buffer
        // length, and its length in the indicator, e.g. -2,621,540 for the ASCII document.
        EXPECT_NE(log.find("param=1 io=1 ctype=1 sqltype=-1 size=5242880 digits=0 buflen=" +
                           std::to_string(c.doc->size()) +
                           " value=set ind=" + std::to_string(-100 - static_cast<long long>(c.doc->size()))),
                  std::string::npos)
            << log.substr(0, 2000);
        std::vector<std::string> pieces;
        // Collects the len= of each SQLPutData line, in log order.
        for (std::size_t pos = 0; (pos = log.find("SQLPutData ", pos)) != std::string::npos; ++pos) {
            const std::size_t len = log.find("len=", pos) + 4;
            pieces.push_back(log.substr(len, log.find_first_of(" \n", len) - len));
        }
        // Both CLOB arguments are sent, each in the same pieces.
        std::vector<std::string> twice = c.pieces;
        twice.insert(twice.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, twice);
    }
    // NULL, absent and empty CLOB arguments are ordinary wide text.
    ctl().clear_log();
    std::vector<OutValue> out;
    // Empty and NULL CLOB arguments are bound as wide VARCHAR of 65,536 units, 131,074 bytes with
    // the terminator, and use no SQLPutData; the LENGTH of the empty text is 0, and comparing it
    // with NULL leaves P_SAME NULL.
    call_all(conn, proc, {text(""), std::nullopt, std::nullopt, ParamValue::null()}, out);
    EXPECT_EQ(out, (std::vector<OutValue>{{1, CellValue::text("0")}, {2, CellValue::null()}}));
    const std::string log = ctl().call_log();
    EXPECT_EQ(calls_of(log, "SQLPutData"), 0);
    EXPECT_NE(log.find("param=1 io=1 ctype=-8 sqltype=12 size=65536 digits=0 buflen=131074 value=set ind=0"),
              std::string::npos);
    EXPECT_NE(log.find("param=4 io=1 ctype=-8 sqltype=12 size=65536 digits=0 buflen=131074 value=set ind=-1"),
              std::string::npos);
}

// Bytes go as binary (ctype -2). The BLOB IN uses its own length, 3, as size and buffer, and the
// VARBINARY(8) INOUT uses the column's 8 bytes with indicator 1 for the one byte sent.
TEST_F(CallTest, BytesForABinaryParameterGoAsBinary) {
    auto conn = connect();
    const std::string proc = define(
        conn, "IN P_BIN BLOB(1K), IN P_TXT VARCHAR(10), OUT P_HEX VARCHAR(40), INOUT P_IO VARBINARY(8)",
        "SET P_HEX = HEX(:P_BIN) || '/' || HEX(:P_TXT); SET P_IO = :P_BIN");
    ctl().clear_log();
    std::vector<OutValue> out;
    call_all(conn, proc,
             {ParamValue::bytes({0x00, 0xFF, 0x41}), ParamValue::bytes({0xFF}), std::nullopt,
              ParamValue::bytes({0x80})},
             out);
    // Bytes for a text parameter are text (with the replacement character); an INOUT
    // binary parameter comes back as bytes.
    EXPECT_EQ(out, (std::vector<OutValue>{{2, CellValue::text("00FF41/EFBFBD")},
                                          {3, CellValue::bytes({0x00, 0xFF, 0x41})}}));
    const std::string log = ctl().call_log();
    EXPECT_NE(log.find("param=1 io=1 ctype=-2 sqltype=-4 size=3 digits=0 buflen=3 value=set ind=3"),
              std::string::npos);
    EXPECT_NE(log.find("param=4 io=2 ctype=-2 sqltype=-3 size=8 digits=0 buflen=8 value=set ind=1"),
              std::string::npos);
}

// The value is sent at execution time, yet the returned value needs a buffer, which is sized from
// the parameter and not from the value sent: 70,000 is held to 65,536, plus a terminator byte. So
// abc! fits, while 65,535 a's plus !! make 65,537 bytes and fail.
TEST_F(CallTest, AnInoutClobSentAtExecutionTimeHasABufferForItsValue) {
    auto conn = connect();
    const std::string proc =
        define(conn, "INOUT P_DOC CLOB(70000), IN P_TAIL VARCHAR(5)", "SET P_DOC = :P_DOC || :P_TAIL");
    const auto params = lookup(conn, proc);
    const std::string full(65535, 'a');
    const struct {
        std::string doc;
        std::string tail;
        const char* expected;  // the returned value, or the error
    } cases[] = {
        {"abc", "!", "abc!"},  // longer than the value sent: the buffer has the parameter's size
        {full, "!!",
         "error de datos: parametro 1 (P_DOC): el valor devuelto (65537 bytes) excede el "
         "buffer de 65536 del bind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ctl().clear_log();
        auto cursor = execute_call(conn.handle(), "PLIB", proc, params,
                                   std::vector<OptionalParam>{text(c.doc), text(c.tail)});
        if (!cursor) {
            EXPECT_EQ(format_engine_error(cursor.error()), c.expected);
            continue;
        }
        EXPECT_EQ(cursor->take_out_values(), (std::vector<OutValue>{{0, CellValue::text(c.expected)}}));
        drop_call_cursor(std::move(cursor).value());
        // In both cases the indicator still gives the length sent, -100 minus its bytes, while the
        // buffer length is 65,537.
        EXPECT_NE(ctl().call_log().find("param=1 io=2 ctype=1 sqltype=-1 size=70000 digits=0 buflen=65537 "
                                        "value=set ind=" +
                                        std::to_string(-100 - static_cast<long long>(c.doc.size()))),
                  std::string::npos)
            << ctl().call_log();
    }
}

// Each rule makes one driver call fail. The error may come from execute_call or from the
// next_result_set after it, but its SQLSTATE must be the scripted one, and no statement handle may
// stay open.
TEST_F(CallTest, FailuresLeaveNothingOpen) {
    auto conn = connect();
    const std::string proc = define(conn, "IN P_DOC CLOB(1M), OUT P_N INTEGER",
                                    "SELECT 1 AS A; SELECT 2 AS B; SET P_N = LENGTH(:P_DOC)");
    const auto params = lookup(conn, proc);
    const std::vector<OptionalParam> values = {text("some text")};
    const struct {
        const char* rule;
        const char* state;
    } cases[] = {
        {"fail on=SQLPutData state=HY001", "HY001"},
        {"fail on=SQLParamData state=22001", "22001"},
        {"fail on=SQLDescribeColW state=HY013", "HY013"},
        {"fail on=SQLMoreResults state=HY014", "HY014"},
        {"fail on=SQLDescribeColW skip=1 state=HY015", "HY015"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ctl().reset();
        ctl().script(c.rule);
        auto cursor = execute_call(conn.handle(), "PLIB", proc, params, values);
        Status failed = cursor ? Status{} : Status(cursor.error());
        if (cursor) {
            // The failure comes with the next result set: a set whose description fails is no skipped set.
            auto more = next_result_set(*cursor);
            failed = more ? Status{} : Status(more.error());
            drop_call_cursor(std::move(cursor).value());
        }
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().sqlstate(), c.state);
        // Counts the statement handles still open once the cursor is dropped or was never made.
        EXPECT_EQ(ctl().open_handles("stmt"), 0);
    }
}

// The fake SQLParamData always asks for data and hands back the token under test; none of 0, 2 and
// 3 is registered for a LOB parameter, so execute_call must fail with a Parameter error whose
// message quotes the token.
TEST_F(CallTest, UnregisteredDataAtExecutionRequest) {
    auto conn = connect();
    const std::string proc = define(conn, "IN P_DOC CLOB(1M), IN P_TXT VARCHAR(5)", "SELECT 1 AS A");
    const auto params = lookup(conn, proc);
    for (uintptr_t token : {uintptr_t{0}, uintptr_t{2}, uintptr_t{3}}) {
        // Static so that the captureless lambda, passed as a function pointer, can read this
        // pass's token.
        static uintptr_t g_token;
        g_token = token;
        ScopedOdbcOverride fake;
        fake.set(
            &OdbcApi::SQLParamData, +[](SQLHSTMT, SQLPOINTER* out) -> SQLRETURN {
                *out = reinterpret_cast<SQLPOINTER>(g_token);
                return SQL_NEED_DATA;
            });
        const std::vector<OptionalParam> values = {text("doc"), text("x")};
        auto cursor = execute_call(conn.handle(), "PLIB", proc, params, values);
        ASSERT_FALSE(cursor);
        EXPECT_EQ(
            format_engine_error(cursor.error()),
            "error de parametro: el driver pidio data-at-execution de un parametro no registrado como LOB "
            "(token " +
                std::to_string(token) + ")");
    }
}

}  // namespace
}  // namespace kestrune
