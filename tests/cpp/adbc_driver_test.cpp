// The ADBC driver through its C API, as a driver manager uses it: the
// library loaded by path, its function table filled by AdbcDriverInit, and
// every call made through that table, over the stand-in driver. No Python.
#include <adbc.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "arrow_view.h"
#include "stand_in_fixture.h"

namespace kestrune {
namespace {

using namespace kestrune::testing;

// The driver's function table, loaded once per process.
const AdbcDriver& adbc() {
    // Built on the first call and kept for the whole process. RTLD_NOW resolves every symbol at
    // load. The handle is never closed, so the function pointers in the table stay valid for all
    // tests.
    static const AdbcDriver table = [] {
        AdbcDriver d{};
        void* lib = dlopen(KESTRUNE_ADBC_PATH, RTLD_NOW | RTLD_LOCAL);
        // EXPECT rather than ASSERT: ASSERT_* expands to a bare return, which a lambda returning
        // AdbcDriver cannot do.
        EXPECT_NE(lib, nullptr) << dlerror();
        auto init = reinterpret_cast<AdbcDriverInitFunc>(dlsym(lib, "AdbcDriverInit"));
        EXPECT_NE(init, nullptr);
        AdbcError error{};
        // Asks for the 1.1.0 table, so the typed option entries and ErrorFromArrayStream used
        // below are part of what gets filled.
        EXPECT_EQ(init(ADBC_VERSION_1_1_0, &d, &error), ADBC_STATUS_OK);
        return d;
    }();
    return table;
}

// One call's outcome: its status and what its error said.
struct Outcome {
    AdbcStatusCode status = ADBC_STATUS_OK;
    std::string message;
    std::string sqlstate;
    int32_t vendor_code = 0;
};

// Runs `call` with a fresh error and reads (then releases) what it holds.
Outcome call(const std::function<AdbcStatusCode(AdbcError*)>& body) {
    // Zero-initialised, so a release left at null after the call means the driver wrote no error
    // to read.
    AdbcError error{};
    Outcome out;
    out.status = body(&error);
    // An error is read only when the driver set its release function. Otherwise message, sqlstate
    // and vendor_code keep their empty defaults.
    if (error.release != nullptr) {
        out.message = error.message != nullptr ? error.message : "";
        // Every message of the driver says whose it is.
        EXPECT_EQ(out.message.rfind("[kestrune] ", 0), 0u) << out.message;
        // sqlstate is five chars with no guaranteed terminator, so strnlen caps the copy at 5. An
        // unset sqlstate gives "", which the password cases expect for the database failure.
        out.sqlstate.assign(error.sqlstate, strnlen(error.sqlstate, 5));
        out.vendor_code = error.vendor_code;
        // The ADBC error contract requires release to reset the pointer to null. The next check
        // holds the driver to that, so a second release cannot run.
        error.release(&error);
        EXPECT_EQ(error.release, nullptr);
    }
    return out;
}

// Wraps expr in call(), so `error` inside expr names the lambda's AdbcError*. A failure prints the
// expression and the driver's message, and call() releases the error.
#define ASSERT_ADBC_OK(expr)                                                       \
    do {                                                                           \
        Outcome done_ = call([&](AdbcError* error) { return (expr); });            \
        ASSERT_EQ(done_.status, ADBC_STATUS_OK) << #expr << ": " << done_.message; \
    } while (0)

// A value of a column read back: NULL, an integer, or text.
using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

struct ReadResult {
    std::vector<std::string> names;
    Rows rows;
};

// Reads a stream to its end, every batch validated in full, and releases it.
ReadResult read_all(ArrowArrayStream* stream) {
    // The schema is fetched once, and every batch is read against it.
    ReadResult result;
    ArrowSchema schema;
    EXPECT_EQ(stream->get_schema(stream, &schema), 0);
    // Names come from the schema's children, so a stream with no columns (the DELETE case below)
    // gives an empty name list.
    for (int64_t i = 0; i < schema.n_children; ++i) result.names.push_back(schema.children[i]->name);
    for (;;) {
        ArrowArray array;
        const int code = stream->get_next(stream, &array);
        EXPECT_EQ(code, 0) << stream->get_last_error(stream);
        // Under the Arrow C stream interface, a batch whose release is null marks the end. A
        // nonzero code also stops the loop after the EXPECT has recorded it.
        if (code != 0 || array.release == nullptr) break;
        ArrowArrayView view;
        testing::view_validated(&schema, &array, &view);
        for (int64_t r = 0; r < array.length; ++r) {
            std::vector<Cell>& row = result.rows.emplace_back();
            for (int64_t c = 0; c < view.n_children; ++c) {
                const ArrowArrayView* column = view.children[c];
                // Null cells become nullopt and strings keep their bytes. Any other storage type
                // is read as an integer and printed in decimal, so an INTEGER 3 becomes "3".
                if (ArrowArrayViewIsNull(column, r)) {
                    row.emplace_back();
                } else if (column->storage_type == NANOARROW_TYPE_STRING) {
                    const ArrowStringView text = ArrowArrayViewGetStringUnsafe(column, r);
                    row.emplace_back(std::string(text.data, static_cast<std::size_t>(text.size_bytes)));
                } else {
                    row.emplace_back(std::to_string(ArrowArrayViewGetIntUnsafe(column, r)));
                }
            }
        }
        // Per batch, the view's own allocations are freed first, then the batch itself. The schema
        // and stream are released only after the loop.
        ArrowArrayViewReset(&view);
        array.release(&array);
    }
    schema.release(&schema);
    stream->release(stream);
    return result;
}

// A record batch of int64 columns and one string column made with nanoarrow, as a stream.
struct BatchShape {
    std::vector<std::string> int_columns;
    std::vector<std::vector<int64_t>> ints;  // per column
    std::optional<std::string> text_column;
    std::vector<std::string> texts;
};

// Builds one struct batch with the int64 columns first, in order, then the text column last if
// there is one, so width is the int count plus 1. For example, {{"ID"}, {{1,2,3}}, "NAME",
// {"a","b","c"}} gives 2 columns and 3 rows.
void make_batch(const BatchShape& shape, ArrowSchema* schema, ArrowArray* array) {
    const int64_t width = static_cast<int64_t>(shape.int_columns.size()) + (shape.text_column ? 1 : 0);
    ArrowSchemaInit(schema);
    ASSERT_EQ(ArrowSchemaSetTypeStruct(schema, width), NANOARROW_OK);
    for (std::size_t c = 0; c < shape.int_columns.size(); ++c) {
        ASSERT_EQ(ArrowSchemaSetType(schema->children[c], NANOARROW_TYPE_INT64), NANOARROW_OK);
        ASSERT_EQ(ArrowSchemaSetName(schema->children[c], shape.int_columns[c].c_str()), NANOARROW_OK);
    }
    if (shape.text_column) {
        ASSERT_EQ(ArrowSchemaSetType(schema->children[width - 1], NANOARROW_TYPE_STRING), NANOARROW_OK);
        ASSERT_EQ(ArrowSchemaSetName(schema->children[width - 1], shape.text_column->c_str()), NANOARROW_OK);
    }
    ArrowError error{};
    ASSERT_EQ(ArrowArrayInitFromSchema(array, schema, &error), NANOARROW_OK);
    ASSERT_EQ(ArrowArrayStartAppending(array), NANOARROW_OK);
    // The row count comes from the first int column, or from texts when there are no int columns.
    // Every column is indexed by r, so each must hold at least that many values.
    const std::size_t rows = shape.ints.empty() ? shape.texts.size() : shape.ints[0].size();
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < shape.int_columns.size(); ++c)
            ASSERT_EQ(ArrowArrayAppendInt(array->children[c], shape.ints[c][r]), NANOARROW_OK);
        if (shape.text_column) {
            const std::string& t = shape.texts[r];
            ASSERT_EQ(ArrowArrayAppendString(array->children[width - 1],
                                             ArrowStringView{t.data(), static_cast<int64_t>(t.size())}),
                      NANOARROW_OK);
        }
        // Closes one struct row once each child has appended its value for it.
        ASSERT_EQ(ArrowArrayFinishElement(array), NANOARROW_OK);
    }
    // Finishing makes the buffers final. The caller then owns schema and array, and hands them to
    // Bind or BindStream, which take them over.
    ASSERT_EQ(ArrowArrayFinishBuildingDefault(array, &error), NANOARROW_OK);
}

class AdbcDriverTest : public StandIn {
public:
    // Every test starts with an open database, connection and statement, made in the order ADBC
    // needs. A database is initialised before a connection joins it, and that connection is
    // initialised before a statement is made on it.
    void SetUp() override {
        StandIn::SetUp();
        ASSERT_ADBC_OK(adbc().DatabaseNew(&database, error));
        ASSERT_ADBC_OK(adbc().DatabaseSetOption(&database, "uri", kStandInConnectionString, error));
        ASSERT_ADBC_OK(adbc().DatabaseInit(&database, error));
        ASSERT_ADBC_OK(adbc().ConnectionNew(&connection, error));
        ASSERT_ADBC_OK(adbc().ConnectionInit(&connection, &database, error));
        ASSERT_ADBC_OK(adbc().StatementNew(&connection, &statement, error));
    }
    void TearDown() override {
        // Whatever a test released already stays released.
        if (statement.private_data != nullptr) {
            EXPECT_EQ(adbc().StatementRelease(&statement, nullptr), 0);
        }
        if (connection.private_data != nullptr) {
            EXPECT_EQ(adbc().ConnectionRelease(&connection, nullptr), 0);
        }
        if (database.private_data != nullptr) {
            EXPECT_EQ(adbc().DatabaseRelease(&database, nullptr), 0);
        }
        StandIn::TearDown();
    }

    // Runs `sql` on `statement`; the result's stream when `query`, else none.
    Outcome execute(const std::string& sql, ArrowArrayStream* out = nullptr, int64_t* rows = nullptr) {
        // The text from in_library is kept in a local, so its c_str stays valid for the
        // SetSqlQuery call.
        const std::string text = in_library(sql);
        Outcome set =
            call([&](AdbcError* e) { return adbc().StatementSetSqlQuery(&statement, text.c_str(), e); });
        // A refused SetSqlQuery is returned as it is, and nothing is executed.
        if (set.status != ADBC_STATUS_OK) return set;
        // out and rows may each be null. Tests pass a null stream for statements without a result,
        // and a rows pointer only where they check the count.
        return call([&](AdbcError* e) { return adbc().StatementExecuteQuery(&statement, out, rows, e); });
    }
    // On failure, records the error with the SQL and returns no rows, so a comparison with the
    // expected Rows fails as well.
    Rows query(const std::string& sql) {
        ArrowArrayStream stream{};
        Outcome done = execute(sql, &stream);
        EXPECT_EQ(done.status, ADBC_STATUS_OK) << sql << ": " << done.message;
        if (done.status != ADBC_STATUS_OK) return {};
        return read_all(&stream).rows;
    }

    AdbcDatabase database{};
    AdbcConnection connection{};
    AdbcStatement statement{};
};

TEST_F(AdbcDriverTest, QueryResultArrivesAsArrowAndAStatementWithoutOneGivesItsCount) {
    int64_t rows = 0;
    ASSERT_EQ(execute("CREATE TABLE {L}.T (ID INTEGER NOT NULL, NAME VARCHAR(10))", nullptr, &rows).status,
              0);
    ASSERT_EQ(execute("INSERT INTO {L}.T VALUES (1, 'uno'), (2, NULL), (3, 'tres')", nullptr, &rows).status,
              0);
    // One multi-row INSERT of three rows reports 3.
    EXPECT_EQ(rows, 3);

    ArrowArrayStream stream{};
    rows = 0;
    ASSERT_EQ(execute("SELECT ID, NAME FROM {L}.T ORDER BY ID", &stream, &rows).status, 0);
    // -1 is ADBC's value for a count not known in advance, which is the case for a query.
    EXPECT_EQ(rows, -1);
    ReadResult result = read_all(&stream);
    EXPECT_EQ(result.names, (std::vector<std::string>{"ID", "NAME"}));
    EXPECT_EQ(result.rows, (Rows{{"1", "uno"}, {"2", std::nullopt}, {"3", "tres"}}));

    // With a stream asked for, a statement without a result gives an empty one and its count.
    ASSERT_EQ(execute("DELETE FROM {L}.T WHERE ID > 1", &stream, &rows).status, 0);
    // IDs 2 and 3 are above 1, so the DELETE counts 2 and leaves the single row that COUNT(*)
    // reads.
    EXPECT_EQ(rows, 2);
    ReadResult empty = read_all(&stream);
    EXPECT_TRUE(empty.names.empty());
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(query("SELECT COUNT(*) FROM {L}.T"), (Rows{{"1"}}));
}

TEST_F(AdbcDriverTest, BoundParametersRunAQueryOnceAndAnInsertOncePerRow) {
    ASSERT_EQ(execute("CREATE TABLE {L}.P (ID BIGINT, NAME VARCHAR(10))").status, 0);
    // Three rows bound to a one-row INSERT: the bulk path writes them.
    {
        ArrowSchema schema;
        ArrowArray array;
        make_batch({{"ID"}, {{1, 2, 3}}, "NAME", {"a", "b", "c"}}, &schema, &array);
        ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(
            &statement, in_library("INSERT INTO {L}.P VALUES (?, ?)").c_str(), error));
        ASSERT_ADBC_OK(adbc().StatementBind(&statement, &array, &schema, error));
        int64_t rows = 0;
        ASSERT_ADBC_OK(adbc().StatementExecuteQuery(&statement, nullptr, &rows, error));
        // One INSERT with one row of markers, bound to three rows, reports all 3.
        EXPECT_EQ(rows, 3);
    }
    // Rows bound to another statement run it once each; the counts add up.
    {
        ArrowSchema schema;
        ArrowArray array;
        make_batch({{"ID"}, {{1, 3}}, std::nullopt, {}}, &schema, &array);
        ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(
            &statement, in_library("UPDATE {L}.P SET NAME = 'x' WHERE ID = ?").c_str(), error));
        ASSERT_ADBC_OK(adbc().StatementBind(&statement, &array, &schema, error));
        int64_t rows = 0;
        ASSERT_ADBC_OK(adbc().StatementExecuteQuery(&statement, nullptr, &rows, error));
        // Bound IDs 1 and 3 match one row each, so the two runs add up to 2. Row 3, which held
        // "c", now holds "x".
        EXPECT_EQ(rows, 2);
    }
    // One row bound to a query.
    {
        ArrowSchema schema;
        ArrowArray array;
        make_batch({{"LOW"}, {{2}}, std::nullopt, {}}, &schema, &array);
        ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(
            &statement, in_library("SELECT ID, NAME FROM {L}.P WHERE ID >= ? ORDER BY ID").c_str(), error));
        ASSERT_ADBC_OK(adbc().StatementBind(&statement, &array, &schema, error));
        ArrowArrayStream stream{};
        ASSERT_ADBC_OK(adbc().StatementExecuteQuery(&statement, &stream, nullptr, error));
        // ID >= 2 matches rows 2 and 3. Row 2 keeps "b", and row 3 holds the "x" set by the UPDATE
        // above.
        EXPECT_EQ(read_all(&stream).rows, (Rows{{"2", "b"}, {"3", "x"}}));
    }
    // Two rows bound to a query with a result: which result would it be?
    {
        ArrowSchema schema;
        ArrowArray array;
        make_batch({{"LOW"}, {{1, 2}}, std::nullopt, {}}, &schema, &array);
        ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(
            &statement, in_library("SELECT ID FROM {L}.P WHERE ID >= ?").c_str(), error));
        ASSERT_ADBC_OK(adbc().StatementBind(&statement, &array, &schema, error));
        ArrowArrayStream stream{};
        Outcome refused =
            call([&](AdbcError* e) { return adbc().StatementExecuteQuery(&statement, &stream, nullptr, e); });
        // Refused with INVALID_ARGUMENT, and the message names the one-row rule.
        EXPECT_EQ(refused.status, ADBC_STATUS_INVALID_ARGUMENT);
        EXPECT_NE(refused.message.find("una sola fila"), std::string::npos) << refused.message;
    }
}

TEST_F(AdbcDriverTest, PartitionsAreReadOnASecondConnectionAfterTheFirstIsGone) {
    ASSERT_EQ(execute("CREATE TABLE {L}.R (ID INTEGER, NAME VARCHAR(10))").status, 0);
    ASSERT_EQ(execute("INSERT INTO {L}.R VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (NULL, 'n')").status,
              0);
    ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(&statement, in_library("SELECT * FROM {L}.R").c_str(), error));
    // partition_on names the column whose values split the rows, and partitions asks for 2 ranges.
    ASSERT_ADBC_OK(adbc().StatementSetOption(&statement, "kestrune.partition_on", "ID", error));
    ASSERT_ADBC_OK(adbc().StatementSetOption(&statement, "kestrune.partitions", "2", error));
    ArrowSchema schema{};
    AdbcPartitions partitions{};
    int64_t rows = 0;
    ASSERT_ADBC_OK(adbc().StatementExecutePartitions(&statement, &schema, &partitions, &rows, error));
    // Partitioned execution reports the count as unknown, -1, as a query does.
    EXPECT_EQ(rows, -1);
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->name, "ID");
    schema.release(&schema);
    ASSERT_EQ(partitions.num_partitions, 3u);  // 1-2, 3-4, NULL
    std::vector<std::string> descriptors;
    // Each descriptor is copied into a string before partitions.release frees the driver's
    // buffers.
    for (size_t k = 0; k < partitions.num_partitions; ++k) {
        descriptors.emplace_back(reinterpret_cast<const char*>(partitions.partitions[k]),
                                 partitions.partition_lengths[k]);
    }
    partitions.release(&partitions);
    // Releasing the partitions resets their release pointer to null.
    EXPECT_EQ(partitions.release, nullptr);

    // The descriptors outlive the statement, connection and database that made them.
    ASSERT_ADBC_OK(adbc().StatementRelease(&statement, error));
    ASSERT_ADBC_OK(adbc().ConnectionRelease(&connection, error));
    ASSERT_ADBC_OK(adbc().DatabaseRelease(&database, error));
    ASSERT_ADBC_OK(adbc().DatabaseNew(&database, error));
    ASSERT_ADBC_OK(adbc().DatabaseSetOption(&database, "uri", kStandInConnectionString, error));
    ASSERT_ADBC_OK(adbc().DatabaseInit(&database, error));
    ASSERT_ADBC_OK(adbc().ConnectionNew(&connection, error));
    ASSERT_ADBC_OK(adbc().ConnectionInit(&connection, &database, error));
    // One expected result per descriptor, in the order they were handed out: IDs 1-2, IDs 3-4, and
    // the NULL-ID row.
    const Rows expected[] = {{{"1", "a"}, {"2", "b"}}, {{"3", "c"}, {"4", "d"}}, {{std::nullopt, "n"}}};
    for (size_t k = 0; k < descriptors.size(); ++k) {
        ArrowArrayStream stream{};
        const auto* bytes = reinterpret_cast<const uint8_t*>(descriptors[k].data());
        ASSERT_ADBC_OK(
            adbc().ConnectionReadPartition(&connection, bytes, descriptors[k].size(), &stream, error));
        EXPECT_EQ(read_all(&stream).rows, expected[k]) << k;
    }
    // A descriptor cut short is refused with the reason.
    ArrowArrayStream stream{};
    const auto* bytes = reinterpret_cast<const uint8_t*>(descriptors[0].data());
    // 12 bytes is a prefix of the first descriptor. The read is refused with INVALID_ARGUMENT, and
    // the message says the descriptor is not valid.
    Outcome cut = call(
        [&](AdbcError* e) { return adbc().ConnectionReadPartition(&connection, bytes, 12, &stream, e); });
    EXPECT_EQ(cut.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(cut.message.find("descriptor no valido"), std::string::npos) << cut.message;
}

TEST_F(AdbcDriverTest, APreparedStatementDescribesItsResultAndItsMarkersWithoutRunning) {
    ASSERT_EQ(execute("CREATE TABLE {L}.D (ID INTEGER, NAME VARCHAR(10), AMOUNT DECIMAL(9, 2))").status, 0);
    const std::string sql = in_library("SELECT ID, NAME, AMOUNT FROM {L}.D WHERE ID > ? AND NAME <> ?");
    ASSERT_ADBC_OK(adbc().StatementSetSqlQuery(&statement, sql.c_str(), error));
    // Prepared, so ExecuteSchema and GetParameterSchema can describe the statement without
    // executing it.
    ASSERT_ADBC_OK(adbc().StatementPrepare(&statement, error));
    ArrowSchema schema;
    ASSERT_ADBC_OK(adbc().StatementExecuteSchema(&statement, &schema, error));
    ASSERT_EQ(schema.n_children, 3);
    // Arrow C data format strings: "i" is int32, "u" is utf8, and "d:9,2" is a decimal with
    // precision 9 and scale 2.
    const std::pair<const char*, const char*> expected[] = {{"ID", "i"}, {"NAME", "u"}, {"AMOUNT", "d:9,2"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(schema.children[i]->name, expected[i].first);
        EXPECT_STREQ(schema.children[i]->format, expected[i].second);
    }
    schema.release(&schema);
    // The stand-in cannot describe its markers (HYC00): two of unknown type.
    ASSERT_ADBC_OK(adbc().StatementGetParameterSchema(&statement, &schema, error));
    ASSERT_EQ(schema.n_children, 2);
    for (int i = 0; i < 2; ++i) {
        // "n" is Arrow's null type. It stands for each marker of unknown type, and each marker
        // field is unnamed.
        EXPECT_STREQ(schema.children[i]->format, "n");
        EXPECT_STREQ(schema.children[i]->name, "");
    }
    schema.release(&schema);
    // The table is still empty after the prepare and both descriptions.
    EXPECT_EQ(query("SELECT COUNT(*) FROM {L}.D"), (Rows{{"0"}}));
    // A statement the server refuses fails its description too.
    ASSERT_ADBC_OK(
        adbc().StatementSetSqlQuery(&statement, in_library("SELECT NOPE FROM {L}.D").c_str(), error));
    // The description fails with NOT_FOUND, not OK.
    EXPECT_EQ(
        call([&](AdbcError* e) { return adbc().StatementExecuteSchema(&statement, &schema, e); }).status,
        ADBC_STATUS_NOT_FOUND);
}

TEST_F(AdbcDriverTest, FailuresCarryTheirStatusSqlstateAndNativeCode) {
    ASSERT_EQ(
        execute("CREATE TABLE {L}.K (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(5) NOT NULL)").status, 0);
    ASSERT_EQ(execute("INSERT INTO {L}.K VALUES (1, 'a')").status, 0);
    struct Case {
        const char* sql;
        AdbcStatusCode status;
        const char* sqlstate;
        int32_t vendor_code;
    };
    // Each case pairs a SQLSTATE with the ADBC status and native code the test expects. A missing
    // table gives NOT_FOUND, a syntax error gives INVALID_ARGUMENT, duplicate or null keys give
    // INTEGRITY, and too-long or unconvertible data gives INVALID_DATA.
    const Case cases[] = {
        {"SELECT * FROM {L}.MISSING", ADBC_STATUS_NOT_FOUND, "42704", -204},
        {"SELEC 1 FROM SYSIBM.SYSDUMMY1", ADBC_STATUS_INVALID_ARGUMENT, "42601", -104},
        {"INSERT INTO {L}.K VALUES (1, 'b')", ADBC_STATUS_INTEGRITY, "23505", -803},
        {"INSERT INTO {L}.K VALUES (2, NULL)", ADBC_STATUS_INTEGRITY, "23502", -407},
        {"INSERT INTO {L}.K VALUES (2, 'toolong')", ADBC_STATUS_INVALID_DATA, "22001", -404},
        {"SELECT INTEGER('x') FROM SYSIBM.SYSDUMMY1", ADBC_STATUS_INVALID_DATA, "22018", -420},
    };
    for (const Case& c : cases) {
        // Each case runs with and without a stream asked for, so the mapping is checked both ways.
        for (bool with_stream : {false, true}) {
            ArrowArrayStream stream{};
            Outcome failed = execute(c.sql, with_stream ? &stream : nullptr);
            EXPECT_EQ(failed.status, c.status) << c.sql << ": " << failed.message;
            EXPECT_EQ(failed.sqlstate, c.sqlstate) << c.sql;
            EXPECT_EQ(failed.vendor_code, c.vendor_code) << c.sql;
            // The SQLSTATE must appear in the message text as well as in the sqlstate field.
            EXPECT_NE(failed.message.find(c.sqlstate), std::string::npos) << failed.message;
            EXPECT_EQ(stream.release, nullptr) << "no stream is handed out on failure";
        }
    }
}

TEST_F(AdbcDriverTest, OpeningFailsWhereTheClientCanTellWhyAndNeverShowsThePassword) {
    struct Case {
        const char* uri;
        const char* password;  // the "password" option, when set
        const char* failing;   // "database" init or "connection" init
        AdbcStatusCode status;
        const char* sqlstate;
        int32_t vendor_code;  // the driver's own, which no text of the error carries
    };
    // The first two cases give the same wrong password, once inside the uri and once as the
    // password option. The third names a system that cannot be reached. The last sets no uri, and
    // DatabaseInit refuses that with no SQLSTATE and code 0.
    const Case cases[] = {
        {"DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;PWD=Wr0ngSecret;", nullptr,
         "connection", ADBC_STATUS_UNAUTHENTICATED, "28000", -8015},
        {"DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;", "Wr0ngSecret", "connection",
         ADBC_STATUS_UNAUTHENTICATED, "28000", -8015},
        {"DRIVER={IBM i Access ODBC Driver};SYSTEM=NOWHERE;UID=TESTUSER;PWD=Wr0ngSecret;", nullptr,
         "connection", ADBC_STATUS_IO, "08001", -10065},
        {nullptr, nullptr, "database", ADBC_STATUS_INVALID_ARGUMENT, "", 0},
    };
    for (const Case& c : cases) {
        AdbcDatabase db{};
        AdbcConnection conn{};
        ASSERT_ADBC_OK(adbc().DatabaseNew(&db, error));
        if (c.uri != nullptr) ASSERT_ADBC_OK(adbc().DatabaseSetOption(&db, "uri", c.uri, error));
        if (c.password != nullptr)
            ASSERT_ADBC_OK(adbc().DatabaseSetOption(&db, "password", c.password, error));
        Outcome failed = call([&](AdbcError* e) { return adbc().DatabaseInit(&db, e); });
        // For the connection cases, DatabaseInit must succeed and the failure must come from
        // ConnectionInit. The connection is released either way before the checks.
        if (std::string(c.failing) == "connection") {
            ASSERT_EQ(failed.status, ADBC_STATUS_OK) << failed.message;
            ASSERT_ADBC_OK(adbc().ConnectionNew(&conn, error));
            failed = call([&](AdbcError* e) { return adbc().ConnectionInit(&conn, &db, e); });
            EXPECT_EQ(adbc().ConnectionRelease(&conn, nullptr), ADBC_STATUS_OK);
        }
        EXPECT_EQ(failed.status, c.status) << failed.message;
        EXPECT_EQ(failed.sqlstate, c.sqlstate) << failed.message;
        EXPECT_EQ(failed.vendor_code, c.vendor_code) << failed.message;
        // No message may contain the password text, however it was given.
        EXPECT_EQ(failed.message.find("Wr0ngSecret"), std::string::npos) << failed.message;
        EXPECT_EQ(adbc().DatabaseRelease(&db, nullptr), ADBC_STATUS_OK);
    }
}

TEST_F(AdbcDriverTest, OptionsTheDriverDoesNotTakeAreRefusedByName) {
    struct Case {
        std::function<AdbcStatusCode(AdbcError*)> set;
        AdbcStatusCode status;
    };
    AdbcDatabase fresh{};
    ASSERT_ADBC_OK(adbc().DatabaseNew(&fresh, error));
    // "kestrune." keys are validated, so an unknown one or a bad value is INVALID_ARGUMENT, while
    // a foreign key is NOT_IMPLEMENTED. Autocommit can be set on but not off, so Commit and
    // Rollback answer INVALID_STATE. A statement with no SQL set also answers INVALID_STATE when
    // executed.
    const Case cases[] = {
        {[&](AdbcError* e) { return adbc().DatabaseSetOption(&fresh, "kestrune.pool_size", "2", e); },
         ADBC_STATUS_OK},
        {[&](AdbcError* e) { return adbc().DatabaseSetOption(&fresh, "kestrune.pool_size", "two", e); },
         ADBC_STATUS_INVALID_ARGUMENT},
        {[&](AdbcError* e) { return adbc().DatabaseSetOption(&fresh, "kestrune.no_such", "1", e); },
         ADBC_STATUS_INVALID_ARGUMENT},
        {[&](AdbcError* e) { return adbc().DatabaseSetOption(&fresh, "other.key", "1", e); },
         ADBC_STATUS_NOT_IMPLEMENTED},
        // Set once the database runs: too late.
        {[&](AdbcError* e) { return adbc().DatabaseSetOption(&database, "kestrune.pool_size", "2", e); },
         ADBC_STATUS_INVALID_STATE},
        {[&](AdbcError* e) {
             return adbc().ConnectionSetOption(&connection, ADBC_CONNECTION_OPTION_AUTOCOMMIT, "true", e);
         },
         ADBC_STATUS_OK},
        {[&](AdbcError* e) {
             return adbc().ConnectionSetOption(&connection, ADBC_CONNECTION_OPTION_AUTOCOMMIT, "false", e);
         },
         ADBC_STATUS_NOT_IMPLEMENTED},
        {[&](AdbcError* e) { return adbc().ConnectionCommit(&connection, e); }, ADBC_STATUS_INVALID_STATE},
        {[&](AdbcError* e) { return adbc().ConnectionRollback(&connection, e); }, ADBC_STATUS_INVALID_STATE},
        {[&](AdbcError* e) {
             return adbc().StatementSetOption(&statement, ADBC_INGEST_OPTION_MODE, "adbc.ingest.mode.merge",
                                              e);
         },
         ADBC_STATUS_INVALID_ARGUMENT},
        {[&](AdbcError* e) {
             return adbc().StatementSetOption(&statement, ADBC_INGEST_OPTION_TEMPORARY, "true", e);
         },
         ADBC_STATUS_NOT_IMPLEMENTED},
        {[&](AdbcError* e) { return adbc().StatementSetOption(&statement, "kestrune.batch_size", "0", e); },
         ADBC_STATUS_INVALID_ARGUMENT},
        {[&](AdbcError* e) { return adbc().StatementExecuteQuery(&statement, nullptr, nullptr, e); },
         ADBC_STATUS_INVALID_STATE},
    };
    // n labels a failing case by its position, because the lambdas have no names.
    int n = 0;
    for (const Case& c : cases) {
        Outcome done = call(c.set);
        EXPECT_EQ(done.status, c.status) << "case " << n << ": " << done.message;
        ++n;
    }
    char value[16];
    // length goes in as the buffer size and comes back as the value's length including its
    // terminator, so "true" gives 5.
    size_t length = sizeof value;
    ASSERT_ADBC_OK(
        adbc().ConnectionGetOption(&connection, ADBC_CONNECTION_OPTION_AUTOCOMMIT, value, &length, error));
    EXPECT_STREQ(value, "true");
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(adbc().DatabaseRelease(&fresh, nullptr), ADBC_STATUS_OK);
}

// The option entries of one object, one per kind ADBC 1.1 gives options.
struct OptionEntries {
    std::function<AdbcStatusCode(const char*, const char*, AdbcError*)> set_text;
    std::function<AdbcStatusCode(const char*, const uint8_t*, size_t, AdbcError*)> set_bytes;
    std::function<AdbcStatusCode(const char*, int64_t, AdbcError*)> set_int;
    std::function<AdbcStatusCode(const char*, double, AdbcError*)> set_double;
    std::function<AdbcStatusCode(const char*, char*, size_t*, AdbcError*)> get_text;
    std::function<AdbcStatusCode(const char*, uint8_t*, size_t*, AdbcError*)> get_bytes;
    std::function<AdbcStatusCode(const char*, int64_t*, AdbcError*)> get_int;
    std::function<AdbcStatusCode(const char*, double*, AdbcError*)> get_double;

    // Reads an option through GetOption into a 256-byte buffer.
    Outcome read_text(const char* key, std::string& value) const {
        char buffer[256];
        size_t length = sizeof buffer;
        Outcome done = call([&](AdbcError* e) { return get_text(key, buffer, &length, e); });
        // The returned length counts the NUL terminator, so length - 1 keeps only the characters.
        if (done.status == ADBC_STATUS_OK) value.assign(buffer, length - 1);
        return done;
    }
    // Every entry of the kinds `key` does not take, each refused as such.
    void expect_refused_kinds(const char* key, bool takes_int) const {
        // into, length, number and real live until the loop ends, because the lambdas in wrong
        // capture them by reference.
        const uint8_t bytes[] = {'1'};
        size_t length = sizeof bytes;
        uint8_t into[8];
        int64_t number = 0;
        double real = 0;
        std::vector<std::function<AdbcStatusCode(AdbcError*)>> wrong = {
            [&](AdbcError* e) { return set_bytes(key, bytes, sizeof bytes, e); },
            [&](AdbcError* e) { return get_bytes(key, into, &length, e); },
            [&](AdbcError* e) { return set_double(key, 1.0, e); },
            [&](AdbcError* e) { return get_double(key, &real, e); },
        };
        // Integer entries are wrong only for a key that takes no integer. Text is taken by every
        // key, so it is never checked here.
        if (!takes_int) {
            wrong.emplace_back([&](AdbcError* e) { return set_int(key, 1, e); });
            wrong.emplace_back([&](AdbcError* e) { return get_int(key, &number, e); });
        }
        // Each wrong kind must be INVALID_ARGUMENT with the message about the value's type, not
        // NOT_FOUND or NOT_IMPLEMENTED.
        for (std::size_t n = 0; n < wrong.size(); ++n) {
            Outcome refused = call(wrong[n]);
            EXPECT_EQ(refused.status, ADBC_STATUS_INVALID_ARGUMENT) << key << " entry " << n;
            EXPECT_NE(refused.message.find("no toma un valor de tipo"), std::string::npos) << refused.message;
        }
    }
};

// Fills the eight entries in the struct's field order, each forwarding its arguments after the
// object's handle. For example, set_int(key, 7, e) on the statement entries calls
// StatementSetOptionInt(&statement, key, 7, e).
#define KESTRUNE_OPTION_ENTRIES(Object, handle)                                      \
    OptionEntries {                                                                  \
        [&](auto... a) { return adbc().Object##SetOption(handle, a...); },           \
            [&](auto... a) { return adbc().Object##SetOptionBytes(handle, a...); },  \
            [&](auto... a) { return adbc().Object##SetOptionInt(handle, a...); },    \
            [&](auto... a) { return adbc().Object##SetOptionDouble(handle, a...); }, \
            [&](auto... a) { return adbc().Object##GetOption(handle, a...); },       \
            [&](auto... a) { return adbc().Object##GetOptionBytes(handle, a...); },  \
            [&](auto... a) { return adbc().Object##GetOptionInt(handle, a...); },    \
            [&](auto... a) { return adbc().Object##GetOptionDouble(handle, a...); }, \
    }

// The option entries of the three objects: a database's options are set
// before it opens, so a fresh one stands for the database.
class AdbcOptionsTest : public AdbcDriverTest {
public:
    // Indexes into objects, in the same order as its three entries.
    enum Object { kDatabase, kConnection, kStatement };

    void SetUp() override {
        AdbcDriverTest::SetUp();
        // fresh is never initialised. Its options are still settable, unlike those of the
        // fixture's database.
        ASSERT_ADBC_OK(adbc().DatabaseNew(&fresh, error));
    }
    void TearDown() override {
        EXPECT_EQ(adbc().DatabaseRelease(&fresh, nullptr), ADBC_STATUS_OK);
        AdbcDriverTest::TearDown();
    }

    AdbcDatabase fresh{};
    // The lambdas capture the fixture's handles by reference, so they act on whatever those
    // handles hold when called.
    const OptionEntries objects[3] = {KESTRUNE_OPTION_ENTRIES(Database, &fresh),
                                      KESTRUNE_OPTION_ENTRIES(Connection, &connection),
                                      KESTRUNE_OPTION_ENTRIES(Statement, &statement)};
};

TEST_F(AdbcOptionsTest, EveryOptionIsSetAndReadBackThroughTheEntriesOfItsKinds) {
    struct Row {
        Object object;
        const char* key;
        const char* text;
        const char* read;              // what GetOption gives back; null: the text itself
        std::optional<int64_t> count;  // the integer it takes through SetOptionInt, if any
    };
    // Each row sets its key as text and reads it back. The uri comes back with PWD masked, and the
    // column types come back without spaces. A row with a count also sets it through SetOptionInt
    // and expects it back as an integer and as decimal text.
    const Row rows[] = {
        {kDatabase, "uri", "DSN=NOWHERE;PWD=Secret1;", "DSN=NOWHERE;PWD=***;", {}},
        {kDatabase, "username", "APPUSER", nullptr, {}},
        {kDatabase,
         "kestrune.ingest_column_types",
         " NOTE = VARCHAR(10) ;B=INTEGER",
         "NOTE=VARCHAR(10);B=INTEGER",
         {}},
        {kDatabase, "kestrune.decimals", "fit", nullptr, {}},
        {kDatabase, "kestrune.batch_rows", "7", nullptr, 9},
        {kDatabase, "kestrune.pool_size", "3", nullptr, 5},
        {kDatabase, "kestrune.login_timeout", "4", nullptr, 6},
        {kDatabase, "kestrune.query_timeout", "5", nullptr, 7},
        {kDatabase, "kestrune.batch_size", "6", nullptr, 8},
        {kDatabase, "kestrune.max_workers", "2", nullptr, 3},
        {kDatabase, "kestrune.min_rows_per_worker", "10", nullptr, 11},
        {kDatabase, "kestrune.merge_chunk_size", "12", nullptr, 13},
        {kDatabase, "kestrune.merge_max_workers", "1", nullptr, 2},
        {kDatabase, "kestrune.stream_batch_size", "14", nullptr, 15},
        {kDatabase, "kestrune.prefetch_batches", "0", nullptr, 1},
        {kDatabase, "kestrune.max_statement_units", "20000", nullptr, 0},
        {kDatabase, "kestrune.decimal_mode", "float", nullptr, {}},
        {kDatabase, "kestrune.strip_char_padding", "false", nullptr, {}},
        {kDatabase, "kestrune.cancel_statements", "true", nullptr, {}},
        {kConnection, ADBC_CONNECTION_OPTION_AUTOCOMMIT, "true", nullptr, {}},
        {kStatement, ADBC_INGEST_OPTION_TARGET_TABLE, "T1", nullptr, {}},
        {kStatement, ADBC_INGEST_OPTION_TARGET_DB_SCHEMA, "LIB", nullptr, {}},
        {kStatement, ADBC_INGEST_OPTION_MODE, ADBC_INGEST_OPTION_MODE_CREATE_APPEND, nullptr, {}},
        {kStatement, ADBC_INGEST_OPTION_TEMPORARY, "false", nullptr, {}},
        {kStatement, "kestrune.partition_on", "ID", nullptr, {}},
        {kStatement, "kestrune.partitions", "3", nullptr, 4},
        {kStatement, "kestrune.ingest_column_types", "A=DATE", nullptr, {}},
        {kStatement, "kestrune.batch_size", "11", nullptr, 12},
        {kStatement, "kestrune.decimals", "utf8", nullptr, {}},
        {kStatement, "kestrune.batch_rows", "13", nullptr, 14},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const OptionEntries& entries = objects[row.object];
        // The uri is set on fresh only. DatabaseInit is never called on it, so the unreachable DSN
        // is not opened.
        ASSERT_ADBC_OK(entries.set_text(row.key, row.text, error));
        std::string value;
        Outcome read = entries.read_text(row.key, value);
        ASSERT_EQ(read.status, ADBC_STATUS_OK) << read.message;
        EXPECT_EQ(value, row.read != nullptr ? row.read : row.text);
        if (row.count) {
            // After text "7", the integer 9 replaces it. GetOptionInt gives 9, and GetOption gives
            // "9".
            ASSERT_ADBC_OK(entries.set_int(row.key, *row.count, error));
            int64_t number = -1;
            ASSERT_ADBC_OK(entries.get_int(row.key, &number, error));
            EXPECT_EQ(number, *row.count);
            ASSERT_EQ(entries.read_text(row.key, value).status, ADBC_STATUS_OK);
            EXPECT_EQ(value, std::to_string(*row.count));
        }
        // A key with a count accepts integers, so only bytes and double are checked as refused for
        // it.
        entries.expect_refused_kinds(row.key, row.count.has_value());
    }

    // The password is set, never read back.
    const OptionEntries& db = objects[kDatabase];
    // The password is accepted as text but reads back as NOT_FOUND, and every other kind is
    // refused for it.
    ASSERT_ADBC_OK(db.set_text("password", "Secret2", error));
    std::string value;
    EXPECT_EQ(db.read_text("password", value).status, ADBC_STATUS_NOT_FOUND);
    db.expect_refused_kinds("password", false);
}

// The wait for a connection in seconds: text, an integer or a double, read
// back as the shortest text of its value; what is no such wait is refused
// and leaves the value as it was.
TEST_F(AdbcOptionsTest, TheCheckoutTimeoutTakesSecondsAsTextAnIntegerOrADouble) {
    const OptionEntries& db = objects[kDatabase];
    const char* key = "kestrune.checkout_timeout";
    std::string value;
    // Unset, the timeout reads back as its default text "30".
    ASSERT_EQ(db.read_text(key, value).status, ADBC_STATUS_OK);
    EXPECT_EQ(value, "30");

    ASSERT_ADBC_OK(db.set_text(key, "0.5", error));
    double real = 0;
    ASSERT_ADBC_OK(db.get_double(key, &real, error));
    EXPECT_EQ(real, 0.5);
    int64_t number = 0;
    // 0.5 has a fraction, so the integer read is refused rather than truncated.
    EXPECT_NE(call([&](AdbcError* e) { return db.get_int(key, &number, e); }).status, ADBC_STATUS_OK);
    ASSERT_ADBC_OK(db.set_double(key, 2.25, error));
    ASSERT_EQ(db.read_text(key, value).status, ADBC_STATUS_OK);
    EXPECT_EQ(value, "2.25");
    ASSERT_ADBC_OK(db.set_int(key, 7, error));
    ASSERT_ADBC_OK(db.get_int(key, &number, error));
    EXPECT_EQ(number, 7);

    // Each bad text is refused, and the message quotes it exactly as given. None of them replaces
    // the stored 7.
    for (const char* bad : {"0", "-1", "nan", "inf", "1e10", "x", ""}) {
        SCOPED_TRACE(bad);
        Outcome refused = call([&](AdbcError* e) { return db.set_text(key, bad, e); });
        EXPECT_EQ(refused.status, ADBC_STATUS_INVALID_ARGUMENT);
        EXPECT_NE(refused.message.find("checkout_timeout=\"" + std::string(bad) + "\" no es valido"),
                  std::string::npos)
            << refused.message;
    }
    EXPECT_EQ(call([&](AdbcError* e) { return db.set_double(key, 0.0, e); }).status,
              ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(call([&](AdbcError* e) { return db.set_int(key, -3, e); }).status,
              ADBC_STATUS_INVALID_ARGUMENT);
    const uint8_t bytes[] = {'1'};
    EXPECT_EQ(call([&](AdbcError* e) { return db.set_bytes(key, bytes, 1, e); }).status,
              ADBC_STATUS_INVALID_ARGUMENT);
    // All the refusals above left the last accepted value, the integer 7.
    ASSERT_EQ(db.read_text(key, value).status, ADBC_STATUS_OK);
    EXPECT_EQ(value, "7");
}

TEST_F(AdbcOptionsTest, UnknownOptionsAndValuesAnOptionCannotTakeAreRefusedOnEveryEntry) {
    // A key of no table: NOT_IMPLEMENTED when set, NOT_FOUND when read, each
    // kind alike; under "kestrune." a database's unknown key is the engine's
    // "opcion desconocida" (INVALID_ARGUMENT).
    struct Unknown {
        Object object;
        const char* key;
        AdbcStatusCode on_set;
    };
    // The statuses differ by where the key falls. A database's own "kestrune." key is validated by
    // the engine, while a key that belongs to another object, or an ADBC key the driver does not
    // take, is NOT_IMPLEMENTED.
    const Unknown unknown[] = {
        {kDatabase, "other.key", ADBC_STATUS_NOT_IMPLEMENTED},
        {kDatabase, "kestrune.no_such", ADBC_STATUS_INVALID_ARGUMENT},
        {kConnection, "kestrune.decimals", ADBC_STATUS_NOT_IMPLEMENTED},
        {kConnection, ADBC_CONNECTION_OPTION_READ_ONLY, ADBC_STATUS_NOT_IMPLEMENTED},
        {kStatement, "kestrune.pool_size", ADBC_STATUS_NOT_IMPLEMENTED},
        {kStatement, ADBC_INGEST_OPTION_TARGET_CATALOG, ADBC_STATUS_NOT_IMPLEMENTED},
    };
    for (const Unknown& c : unknown) {
        SCOPED_TRACE(c.key);
        const OptionEntries& entries = objects[c.object];
        const uint8_t bytes[] = {'1'};
        EXPECT_EQ(call([&](AdbcError* e) { return entries.set_text(c.key, "1", e); }).status, c.on_set);
        EXPECT_EQ(call([&](AdbcError* e) { return entries.set_bytes(c.key, bytes, 1, e); }).status, c.on_set);
        EXPECT_EQ(call([&](AdbcError* e) { return entries.set_int(c.key, 1, e); }).status, c.on_set);
        EXPECT_EQ(call([&](AdbcError* e) { return entries.set_double(c.key, 1.5, e); }).status, c.on_set);
        std::string value;
        uint8_t into[8];
        size_t length = sizeof into;
        int64_t number = 0;
        double real = 0;
        // Reading an unknown key is NOT_FOUND for every kind, whatever setting it answered.
        EXPECT_EQ(entries.read_text(c.key, value).status, ADBC_STATUS_NOT_FOUND);
        EXPECT_EQ(call([&](AdbcError* e) { return entries.get_bytes(c.key, into, &length, e); }).status,
                  ADBC_STATUS_NOT_FOUND);
        EXPECT_EQ(call([&](AdbcError* e) { return entries.get_int(c.key, &number, e); }).status,
                  ADBC_STATUS_NOT_FOUND);
        Outcome missing = call([&](AdbcError* e) { return entries.get_double(c.key, &real, e); });
        EXPECT_EQ(missing.status, ADBC_STATUS_NOT_FOUND);
        EXPECT_NE(missing.message.find("desconocida"), std::string::npos) << missing.message;
    }

    // A value of a kind the key takes that its rule refuses: an integer
    // meets the same rule as its digits.
    struct Bad {
        Object object;
        const char* key;
        std::variant<int64_t, const char*> value;
        const char* message;
    };
    // Negative integers fail the same rule as their digits, 70000 is more partitions than the
    // option takes, and "maybe" is no autocommit value. The messages quote the value where the
    // engine's rule does.
    const Bad bad[] = {
        {kStatement, "kestrune.batch_rows", int64_t{-1}, "kestrune.batch_rows invalido: \"-1\""},
        {kStatement, "kestrune.partitions", int64_t{70000}, "kestrune.partitions invalido"},
        {kDatabase, "kestrune.pool_size", int64_t{-2}, "pool_size=\"-2\" no es valido"},
        {kConnection, ADBC_CONNECTION_OPTION_AUTOCOMMIT, "maybe", "autocommit: valor invalido"},
    };
    for (const Bad& c : bad) {
        const OptionEntries& entries = objects[c.object];
        Outcome refused = call([&](AdbcError* e) {
            // An integer value goes through SetOptionInt, and a text value through SetOption.
            if (const int64_t* number = std::get_if<int64_t>(&c.value))
                return entries.set_int(c.key, *number, e);
            return entries.set_text(c.key, std::get<const char*>(c.value), e);
        });
        EXPECT_EQ(refused.status, ADBC_STATUS_INVALID_ARGUMENT) << c.key;
        EXPECT_NE(refused.message.find(c.message), std::string::npos) << refused.message;
    }

    // A count set as text past int64 reads as text, and is refused as an integer.
    ASSERT_ADBC_OK(
        adbc().StatementSetOption(&statement, "kestrune.batch_rows", "18446744073709551615", error));
    int64_t number = 0;
    Outcome too_big = call([&](AdbcError* e) {
        return adbc().StatementGetOptionInt(&statement, "kestrune.batch_rows", &number, e);
    });
    EXPECT_EQ(too_big.status, ADBC_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(too_big.message.find("no cabe"), std::string::npos) << too_big.message;
}

TEST_F(AdbcDriverTest, GetInfoAnswersTheKnownCodesAskedInTheirOrder) {
    // 9999 is not an info code the driver knows. The answer has 3 rows, one per known code, in the
    // order asked.
    const uint32_t codes[] = {ADBC_INFO_DRIVER_ADBC_VERSION, 9999, ADBC_INFO_VENDOR_NAME,
                              ADBC_INFO_DRIVER_NAME};
    ArrowArrayStream stream{};
    ASSERT_ADBC_OK(adbc().ConnectionGetInfo(&connection, codes, 4, &stream, error));
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    // GetInfo's schema: info_name is uint32 ("I"), and info_value is a dense union ("+ud") with
    // type ids 0 to 5.
    EXPECT_STREQ(schema.children[0]->format, "I");
    EXPECT_STREQ(schema.children[1]->format, "+ud:0,1,2,3,4,5");
    ArrowArray array;
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    ArrowArrayView view;
    ArrowError err{};
    ASSERT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, &err), NANOARROW_OK) << err.message;
    ASSERT_EQ(ArrowArrayViewSetArray(&view, &array, &err), NANOARROW_OK) << err.message;
    ASSERT_EQ(ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &err), NANOARROW_OK)
        << err.message;
    ASSERT_EQ(array.length, 3);
    const ArrowArrayView* values = view.children[1];
    // In a dense union, a row's value lives in the child its type id picks, at the offset the
    // union gives. The string member is child 0.
    auto text_of = [&](int64_t row) {
        const int64_t at = ArrowArrayViewUnionChildOffset(values, row);
        const ArrowStringView s = ArrowArrayViewGetStringUnsafe(values->children[0], at);
        return std::string(s.data, static_cast<std::size_t>(s.size_bytes));
    };
    EXPECT_EQ(ArrowArrayViewGetUIntUnsafe(view.children[0], 0), ADBC_INFO_DRIVER_ADBC_VERSION);
    // Type id 2 is the int64 member of GetInfo's value union, which holds the ADBC version.
    EXPECT_EQ(ArrowArrayViewUnionChildIndex(values, 0), 2);
    EXPECT_EQ(ArrowArrayViewGetIntUnsafe(values->children[2], ArrowArrayViewUnionChildOffset(values, 0)),
              ADBC_VERSION_1_1_0);
    EXPECT_EQ(ArrowArrayViewGetUIntUnsafe(view.children[0], 1), ADBC_INFO_VENDOR_NAME);
    EXPECT_EQ(text_of(1), "DB2/400 SQL");
    EXPECT_EQ(ArrowArrayViewGetUIntUnsafe(view.children[0], 2), ADBC_INFO_DRIVER_NAME);
    EXPECT_EQ(text_of(2), "kestrune ADBC driver");
    ArrowArrayViewReset(&view);
    array.release(&array);
    schema.release(&schema);
    stream.release(&stream);
}

// What a stream answers once what it belongs to is gone: EINVAL, a text
// naming what went, and INVALID_STATE through ErrorFromArrayStream.
void expect_gone(ArrowArrayStream* stream, const std::string& what) {
    // The stream is read only after what it belongs to has gone, so get_next answers EINVAL
    // without data.
    ArrowArray array;
    EXPECT_EQ(stream->get_next(stream, &array), EINVAL);
    const char* text = stream->get_last_error(stream);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("[kestrune] ", 0), 0u) << text;
    EXPECT_NE(std::string(text).find(what), std::string::npos) << text;
    AdbcStatusCode status = ADBC_STATUS_OK;
    // ErrorFromArrayStream returns the same text as get_last_error, with INVALID_STATE. The stream
    // is released once all the checks pass.
    const AdbcError* error = adbc().ErrorFromArrayStream(stream, &status);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(status, ADBC_STATUS_INVALID_STATE);
    EXPECT_STREQ(error->message, text);
    stream->release(stream);
}

TEST_F(AdbcDriverTest, AStreamThatOutlivesWhatItBelongsToFailsCleanly) {
    ASSERT_EQ(execute("CREATE TABLE {L}.R (ID INTEGER)").status, 0);
    ASSERT_EQ(execute("INSERT INTO {L}.R VALUES (1), (2)").status, 0);
    struct Case {
        const char* name;
        std::function<void(AdbcDriverTest&)> end;  // what goes before the stream is read
        const char* message;
    };
    // execute reuses the fixture's statement, so the "run again" case runs a new statement on it
    // while the stream of the last SELECT is still open.
    const Case cases[] = {
        {"statement released",
         [](AdbcDriverTest& t) { EXPECT_EQ(adbc().StatementRelease(&t.statement, nullptr), 0); },
         "la sentencia ya se libero"},
        {"statement run again",
         [](AdbcDriverTest& t) { EXPECT_EQ(t.execute("DELETE FROM {L}.R WHERE ID > 9").status, 0); },
         "la sentencia se ejecuto de nuevo"},
        {"connection released",
         [](AdbcDriverTest& t) { EXPECT_EQ(adbc().ConnectionRelease(&t.connection, nullptr), 0); },
         "la conexion ya se libero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that released the connection or statement gets a new one, so each case reads a
        // stream of an open statement.
        if (connection.private_data == nullptr) {
            ASSERT_ADBC_OK(adbc().ConnectionNew(&connection, error));
            ASSERT_ADBC_OK(adbc().ConnectionInit(&connection, &database, error));
        }
        if (statement.private_data == nullptr)
            ASSERT_ADBC_OK(adbc().StatementNew(&connection, &statement, error));
        ArrowArrayStream stream{};
        ASSERT_EQ(execute("SELECT ID FROM {L}.R", &stream).status, 0);
        c.end(*this);
        expect_gone(&stream, c.message);
        // A statement of a released connection refuses to run.
        if (connection.private_data == nullptr) {
            Outcome refused = execute("SELECT ID FROM {L}.R");
            EXPECT_EQ(refused.status, ADBC_STATUS_INVALID_STATE);
            EXPECT_NE(refused.message.find("la conexion ya se libero"), std::string::npos) << refused.message;
            EXPECT_EQ(adbc().StatementRelease(&statement, nullptr), 0);
        }
    }
    // A connection whose database was released first still runs; the
    // database goes with it.
    ASSERT_ADBC_OK(adbc().ConnectionNew(&connection, error));
    // database was never released by the cases, so this connection joins it.
    ASSERT_ADBC_OK(adbc().ConnectionInit(&connection, &database, error));
    ASSERT_ADBC_OK(adbc().StatementNew(&connection, &statement, error));
    // Releasing the database first leaves this connection working.
    ASSERT_EQ(adbc().DatabaseRelease(&database, nullptr), 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM {L}.R"), (Rows{{"2"}}));
}

TEST_F(AdbcDriverTest, CancelReachesAFetchThatIsRunning) {
    ASSERT_EQ(execute("CREATE TABLE {L}.C (ID INTEGER)").status, 0);
    ASSERT_EQ(execute("INSERT INTO {L}.C VALUES (1), (2)").status, 0);
    // Nothing to cancel yet: the statement's cancel has nothing to do, the
    // connection's says so.
    EXPECT_EQ(call([&](AdbcError* e) { return adbc().StatementCancel(&statement, e); }).status,
              ADBC_STATUS_OK);
    EXPECT_EQ(call([&](AdbcError* e) { return adbc().ConnectionCancel(&connection, e); }).status,
              ADBC_STATUS_INVALID_STATE);
    for (bool through_connection : {false, true}) {
        SCOPED_TRACE(through_connection ? "connection" : "statement");
        ArrowArrayStream stream{};
        ASSERT_EQ(execute("SELECT ID FROM {L}.C", &stream).status, 0);
        // The rule delays SQLFetch by a minute, so the reader's get_next blocks inside the fetch.
        // The loop waits until rule_fired shows the fetch has started before the cancel is sent.
        const int rule = standin().script("delay on=SQLFetch ms=60000");
        ASSERT_GT(rule, 0);
        // Written only by the reader thread and read after join, so no other synchronisation is
        // needed.
        int code = 0;
        std::thread reader([&] {
            ArrowArray array;
            code = stream.get_next(&stream, &array);
            if (code == 0 && array.release != nullptr) array.release(&array);
        });
        while (standin().rule_fired(rule) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Outcome cancelled = call([&](AdbcError* e) {
            return through_connection ? adbc().ConnectionCancel(&connection, e)
                                      : adbc().StatementCancel(&statement, e);
        });
        EXPECT_EQ(cancelled.status, ADBC_STATUS_OK) << cancelled.message;
        reader.join();
        // The cancelled fetch answers ECANCELED well before the minute's delay ends, and the
        // stream then reports CANCELLED.
        EXPECT_EQ(code, ECANCELED);
        AdbcStatusCode status = ADBC_STATUS_OK;
        ASSERT_NE(adbc().ErrorFromArrayStream(&stream, &status), nullptr);
        EXPECT_EQ(status, ADBC_STATUS_CANCELLED);
        stream.release(&stream);
        // Removes the delay rule, so the second round and later tests fetch without waiting.
        standin().reset();
    }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

using namespace kestrune::testing;

// A text cell of a string view, "null" for a null.
std::string text_at(const ArrowArrayView* v, int64_t i) {
    // Nulls read as the text "null", so they show up in the flattened answer.
    if (ArrowArrayViewIsNull(v, i)) return "null";
    ArrowStringView s = ArrowArrayViewGetStringUnsafe(v, i);
    return std::string(s.data, static_cast<std::size_t>(s.size_bytes));
}

// Items [begin, end) of a list view's row.
std::pair<int64_t, int64_t> items(const ArrowArrayView* list, int64_t row) {
    // Row r's items run from offset(r) to offset(r+1). With offsets 0, 2, 5, row 1 holds items 2,
    // 3 and 4.
    return {ArrowArrayViewListChildOffset(list, row), ArrowArrayViewListChildOffset(list, row + 1)};
}

// One constraint of GetObjects: "TYPE name cols" and, for a foreign key,
// "-> catalog.schema.table.column" per column it refers to.
std::string constraint_text(const ArrowArrayView* constraint, int64_t q) {
    // children[1] is constraint_type and children[0] is constraint_name, so the type comes first,
    // as in "PRIMARY KEY PK_KEYED K".
    std::string out = text_at(constraint->children[1], q) + " " + text_at(constraint->children[0], q);
    const ArrowArrayView* names = constraint->children[2];
    auto [n0, n1] = items(names, q);
    for (int64_t n = n0; n < n1; ++n) out += " " + text_at(names->children[0], n);
    const ArrowArrayView* usage = constraint->children[3];
    // column_usage is null for a constraint that is not a foreign key, so nothing follows its
    // columns.
    if (ArrowArrayViewIsNull(usage, q)) return out;
    auto [u0, u1] = items(usage, q);
    for (int64_t u = u0; u < u1; ++u) {
        const ArrowArrayView* item = usage->children[0];
        // Each usage item has fk_catalog, fk_db_schema, fk_table and fk_column_name as its
        // children 0 to 3.
        out += " -> " + text_at(item->children[0], u) + "." + text_at(item->children[1], u) + "." +
               text_at(item->children[2], u) + "." + text_at(item->children[3], u);
    }
    return out;
}

// GetObjects' answer flattened, every batch validated in full: one line per
// catalog and per table reached, a table's columns and constraints on its line.
std::string objects_text(ArrowArrayStream* stream) {
    ArrowSchema schema;
    EXPECT_EQ(stream->get_schema(stream, &schema), 0);
    ArrowArray array;
    // Only the first batch is read before the stream is released.
    EXPECT_EQ(stream->get_next(stream, &array), 0);
    ArrowArrayView view;
    ArrowError err{};
    EXPECT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, &err), NANOARROW_OK) << err.message;
    EXPECT_EQ(ArrowArrayViewSetArray(&view, &array, &err), NANOARROW_OK) << err.message;
    EXPECT_EQ(ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &err), NANOARROW_OK)
        << err.message;
    std::string out;
    for (int64_t c = 0; c < array.length; ++c) {
        out += "C " + text_at(view.children[0], c) + "\n";
        const ArrowArrayView* schemas = view.children[1];
        // A catalog's schema list is null when the depth stops at catalogs, so only its "C" line
        // is written.
        if (ArrowArrayViewIsNull(schemas, c)) continue;
        auto [s0, s1] = items(schemas, c);
        for (int64_t s = s0; s < s1; ++s) {
            const ArrowArrayView* schema_item = schemas->children[0];
            // In a schema item, child 0 is db_schema_name and child 1 is the db_schema_tables
            // list.
            const ArrowArrayView* tables = schema_item->children[1];
            if (ArrowArrayViewIsNull(tables, s)) continue;
            auto [t0, t1] = items(tables, s);
            for (int64_t t = t0; t < t1; ++t) {
                const ArrowArrayView* table = tables->children[0];
                out += "T " + text_at(schema_item->children[0], s) + "." + text_at(table->children[0], t) +
                       " " + text_at(table->children[1], t);
                const ArrowArrayView* columns = table->children[2];
                // A table's column list is null at table depth. Its constraints are read only when
                // columns are present, which is at full depth.
                if (!ArrowArrayViewIsNull(columns, t)) {
                    auto [k0, k1] = items(columns, t);
                    for (int64_t k = k0; k < k1; ++k)
                        out += " " + text_at(columns->children[0]->children[0], k);
                    const ArrowArrayView* constraints = table->children[3];
                    auto [q0, q1] = items(constraints, t);
                    for (int64_t q = q0; q < q1; ++q)
                        out += " [" + constraint_text(constraints->children[0], q) + "]";
                }
                out += "\n";
            }
        }
    }
    ArrowArrayViewReset(&view);
    array.release(&array);
    schema.release(&schema);
    stream->release(stream);
    return out;
}

class AdbcIngestTest : public AdbcDriverTest {
public:
    // Db2 makes a table only in a library that exists.
    void SetUp() override {
        AdbcDriverTest::SetUp();
        // Created once per test, before any ingest or CREATE TABLE puts objects into it.
        ASSERT_EQ(execute("CREATE SCHEMA {L}").status, ADBC_STATUS_OK);
    }

    // Ingests rows of (ID int64, NAME string) into `table` of this test's library.
    Outcome ingest(const std::string& table, const char* mode, std::vector<int64_t> ids,
                   int64_t* rows = nullptr) {
        ArrowSchema schema;
        ArrowArray array;
        std::vector<std::string> names;
        for (int64_t id : ids) names.push_back("n" + std::to_string(id));
        // Each ID n gets the name "n" followed by n, so ID 7 gets "n7".
        make_batch({{"ID"}, {ids}, "NAME", names}, &schema, &array);
        ArrowArrayStream stream{};
        // A stream of one batch. SetArray hands the array over to the stream, and BindStream then
        // takes over the stream.
        EXPECT_EQ(ArrowBasicArrayStreamInit(&stream, &schema, 1), NANOARROW_OK);
        ArrowBasicArrayStreamSetArray(&stream, 0, &array);
        for (auto [key, value] : {std::pair<const char*, std::string>{ADBC_INGEST_OPTION_TARGET_TABLE, table},
                                  {ADBC_INGEST_OPTION_TARGET_DB_SCHEMA, library},
                                  {ADBC_INGEST_OPTION_MODE, mode}}) {
            Outcome set = call(
                [&](AdbcError* e) { return adbc().StatementSetOption(&statement, key, value.c_str(), e); });
            // A refused option is returned before anything is bound.
            if (set.status != ADBC_STATUS_OK) return set;
        }
        Outcome bound =
            call([&](AdbcError* e) { return adbc().StatementBindStream(&statement, &stream, e); });
        if (bound.status != ADBC_STATUS_OK) return bound;
        return call([&](AdbcError* e) { return adbc().StatementExecuteQuery(&statement, nullptr, rows, e); });
    }
};

TEST_F(AdbcIngestTest, EachModeCreatesAppendsOrReplacesAsADBCSays) {
    struct Step {
        const char* mode;
        std::vector<int64_t> ids;
        AdbcStatusCode status;
        int64_t rows_after;  // rows in the table afterwards; -1: no table
    };
    // APPEND before the table exists is NOT_FOUND. CREATE makes it with 2 rows, and a second
    // CREATE is ALREADY_EXISTS, leaving 2. APPEND adds 3 for 5, CREATE_APPEND adds 1 for 6, and
    // REPLACE leaves only its own 2.
    const Step steps[] = {
        {ADBC_INGEST_OPTION_MODE_APPEND, {1}, ADBC_STATUS_NOT_FOUND, -1},
        {ADBC_INGEST_OPTION_MODE_CREATE, {1, 2}, ADBC_STATUS_OK, 2},
        {ADBC_INGEST_OPTION_MODE_CREATE, {3}, ADBC_STATUS_ALREADY_EXISTS, 2},
        {ADBC_INGEST_OPTION_MODE_APPEND, {3, 4, 5}, ADBC_STATUS_OK, 5},
        {ADBC_INGEST_OPTION_MODE_CREATE_APPEND, {6}, ADBC_STATUS_OK, 6},
        {ADBC_INGEST_OPTION_MODE_REPLACE, {7, 8}, ADBC_STATUS_OK, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.mode) + " " + std::to_string(step.ids.size()));
        // -2 is neither a count nor ADBC's -1, so a count left unwritten shows up.
        int64_t rows = -2;
        Outcome done = ingest("sales", step.mode, step.ids, &rows);
        EXPECT_EQ(done.status, step.status) << done.message;
        if (step.status == ADBC_STATUS_OK) {
            EXPECT_EQ(rows, static_cast<int64_t>(step.ids.size()));
        }
        ArrowArrayStream stream{};
        // Ingest quotes the table name as given, so the lowercase table must be written quoted
        // here too.
        Outcome counted = execute("SELECT COUNT(*) FROM {L}.\"sales\"", &stream);
        if (step.rows_after < 0) {
            EXPECT_EQ(counted.status, ADBC_STATUS_NOT_FOUND);
        } else {
            ASSERT_EQ(counted.status, ADBC_STATUS_OK) << counted.message;
            EXPECT_EQ(read_all(&stream).rows, (Rows{{std::to_string(step.rows_after)}}));
        }
    }
    // create_append on a table that is not there makes it; the name is quoted as given.
    ASSERT_EQ(ingest("Mixed", ADBC_INGEST_OPTION_MODE_CREATE_APPEND, {1}).status, ADBC_STATUS_OK);
    EXPECT_EQ(query("SELECT \"ID\", \"NAME\" FROM {L}.\"Mixed\""), (Rows{{"1", "n1"}}));
}

// A Cancel from another thread stops an execution that is running: its
// statement gets SQLCancel, the rows not yet sent are not written, and the
// execution returns CANCELLED within a second. The next one runs, and no
// statement is left open.
TEST_F(AdbcIngestTest, CancelStopsARunningIngestOrExecution) {
    ASSERT_EQ(execute("CREATE TABLE {L}.SLOW (ID INTEGER)").status, ADBC_STATUS_OK);
    // With 100 rows in statements of 10 rows, there are ten INSERTs, and the delay rule lets the
    // first two pass.
    ASSERT_ADBC_OK(adbc().StatementSetOption(&statement, "kestrune.batch_size", "10", error));
    std::vector<int64_t> ids(100);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
    struct Case {
        const char* name;
        std::string delay;  // the rule that makes the execution wait
        std::function<Outcome()> run;
        bool ingests;  // into table "ingested"
    };
    const Case cases[] = {
        // two statements of ten rows pass, the next ones wait and the rest are never sent
        {"ingest", "delay ms=60000 on=SQLExecute match=\"ingested\" skip=2 times=always",
         [&] { return ingest("ingested", ADBC_INGEST_OPTION_MODE_CREATE, ids); }, true},
        {"statement without a result", "delay ms=60000 match=SLOW",
         [&] { return execute("INSERT INTO {L}.SLOW VALUES (1)"); }, false},
        {"query", "delay ms=60000 match=SLOW",
         [&] {
             ArrowArrayStream stream{};
             Outcome done = execute("SELECT ID FROM {L}.SLOW", &stream);
             if (stream.release != nullptr) stream.release(&stream);
             return done;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int rule = standin().script(c.delay);
        Outcome done;
        std::thread runner([&] { done = c.run(); });
        while (standin().rule_fired(rule) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto cancelled_at = std::chrono::steady_clock::now();
        ASSERT_ADBC_OK(adbc().StatementCancel(&statement, error));
        runner.join();
        // Well under the minute's delay, so the cancel reached the statement instead of the
        // execution running out its wait.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));
        EXPECT_EQ(done.status, ADBC_STATUS_CANCELLED) << done.message;
        // HY008 is the ODBC SQLSTATE for a cancelled operation.
        EXPECT_EQ(done.sqlstate, "HY008");
        standin().reset();
        if (c.ingests) {
            // The statements the workers had sent before the cancel came wrote all their rows or
            // none: what was written stays written.
            const Rows written = query("SELECT COUNT(*) FROM {L}.\"ingested\"");
            ASSERT_EQ(written.size(), 1u);
            const int64_t rows = std::stoll(written[0][0].value_or("-1"));
            EXPECT_LT(rows, 100);
            // Each statement wrote all 10 of its rows or none, so the count is a multiple of 10
            // below 100.
            EXPECT_EQ(rows % 10, 0);
        }
        // The cancelled INSERT and query left SLOW empty.
        EXPECT_EQ(query("SELECT COUNT(*) FROM {L}.SLOW"), (Rows{{"0"}}));
        EXPECT_EQ(driver().open_handles("stmt"), 0);
    }
}

TEST_F(AdbcIngestTest, TheCatalogSeesWhatIngestMade) {
    ASSERT_EQ(ingest("SEEN", ADBC_INGEST_OPTION_MODE_CREATE, {1}).status, ADBC_STATUS_OK);
    ASSERT_EQ(execute("CREATE TABLE {L}.KEYED (K INTEGER NOT NULL PRIMARY KEY, V VARCHAR(3))").status, 0);
    struct Case {
        int depth;
        const char* table;
        const char* column;
        std::string expected;  // catalog, schema, table, columns and key of each match, as text
    };
    // "SEE_" matches one character after SEE, and "NOPE%" matches no table yet still returns the
    // catalog row. At full depth with column "V", "%E%" matches KEYED and SEEN: KEYED lists only V
    // but keeps its whole key, and SEEN lists no column.
    const Case cases[] = {
        {ADBC_OBJECT_DEPTH_CATALOGS, nullptr, nullptr, "C TESTSYS\n"},
        {ADBC_OBJECT_DEPTH_TABLES, "SEE_", nullptr, "C TESTSYS\nT " + library + ".SEEN TABLE\n"},
        {ADBC_OBJECT_DEPTH_TABLES, "NOPE%", nullptr, "C TESTSYS\n"},
        {ADBC_OBJECT_DEPTH_ALL, "KEYED", nullptr,
         "C TESTSYS\nT " + library + ".KEYED TABLE K V [PRIMARY KEY PK_KEYED K]\n"},
        {ADBC_OBJECT_DEPTH_ALL, "%E%", "V",
         "C TESTSYS\nT " + library + ".KEYED TABLE V [PRIMARY KEY PK_KEYED K]\nT " + library +
             ".SEEN TABLE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table ? c.table : "(any)");
        ArrowArrayStream stream{};
        ASSERT_ADBC_OK(adbc().ConnectionGetObjects(&connection, c.depth, nullptr, library.c_str(), c.table,
                                                   nullptr, c.column, &stream, error));
        EXPECT_EQ(objects_text(&stream), c.expected);
    }
    ArrowSchema schema;
    ASSERT_ADBC_OK(
        adbc().ConnectionGetTableSchema(&connection, nullptr, library.c_str(), "SEEN", &schema, error));
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->name, "ID");
    // "l" is int64, from the int64 ID column, and "u" is utf8, from the string NAME column.
    EXPECT_STREQ(schema.children[0]->format, "l");
    EXPECT_STREQ(schema.children[1]->format, "u");
    schema.release(&schema);
    Outcome missing = call([&](AdbcError* e) {
        return adbc().ConnectionGetTableSchema(&connection, nullptr, library.c_str(), "SEEN_NOT", &schema, e);
    });
    // A table name that does not exist gives NOT_FOUND.
    EXPECT_EQ(missing.status, ADBC_STATUS_NOT_FOUND);
}

TEST_F(AdbcIngestTest, GetObjectsReportsEachForeignKeyWithTheColumnsItRefersTo) {
    ASSERT_EQ(execute("CREATE TABLE {L}.PARENT (A INTEGER NOT NULL, B INTEGER NOT NULL, PRIMARY KEY (A, B))")
                  .status,
              0);
    ASSERT_EQ(execute("CREATE TABLE {L}.OTHER (ID INTEGER NOT NULL PRIMARY KEY)").status, 0);
    // A key named, of two columns in another order than the parent's; one left
    // unnamed; one written on its column; the library named or not.
    ASSERT_EQ(
        execute("CREATE TABLE {L}.CHILD (ID INTEGER NOT NULL PRIMARY KEY, PB INTEGER, PA INTEGER, "
                "OID INTEGER REFERENCES {L}.OTHER, "
                "CONSTRAINT TO_PARENT FOREIGN KEY (PA, PB) REFERENCES {L}.PARENT (A, B) ON DELETE CASCADE, "
                "FOREIGN KEY (ID) REFERENCES OTHER (ID))")
            .status,
        0);
    struct Case {
        const char* table;
        std::string expected;
    };
    // Every foreign key refers to columns as catalog.schema.table.column, under this prefix.
    const std::string at = "TESTSYS." + library + ".";
    // TO_PARENT lists its own columns in declared order, PA then PB, each followed by the parent
    // column it refers to, A then B. The two unnamed keys appear under names the database gave
    // them.
    const Case cases[] = {
        {"CHILD", "C TESTSYS\nT " + library + ".CHILD TABLE ID PB PA OID [PRIMARY KEY PK_CHILD ID]" +
                      " [FOREIGN KEY Q_" + library + "_CHILD_ID_00003 ID -> " + at + "OTHER.ID]" +
                      " [FOREIGN KEY Q_" + library + "_CHILD_OID_00001 OID -> " + at + "OTHER.ID]" +
                      " [FOREIGN KEY TO_PARENT PA PB -> " + at + "PARENT.A -> " + at + "PARENT.B]\n"},
        {"PARENT", "C TESTSYS\nT " + library + ".PARENT TABLE A B [PRIMARY KEY PK_PARENT A B]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        ArrowArrayStream stream{};
        ASSERT_ADBC_OK(adbc().ConnectionGetObjects(&connection, ADBC_OBJECT_DEPTH_ALL, nullptr,
                                                   library.c_str(), c.table, nullptr, nullptr, &stream,
                                                   error));
        EXPECT_EQ(objects_text(&stream), c.expected);
    }
}

TEST_F(AdbcIngestTest, GetTableSchemaWithoutASchemaReadsTheTableAStatementWouldFind) {
    // The same name in the user's own schema (the current one, where an
    // unqualified name goes) and in a library that sorts before it.
    const std::string name = "SAME" + library;
    // "A" in front of the name makes this library sort before the current schema.
    const std::string other = "A" + library;
    ASSERT_EQ(execute("CREATE TABLE " + other + "." + name + " (WRONG INTEGER)").status, 0);
    ASSERT_EQ(execute("CREATE TABLE " + other + ".ONLY" + library + " (X INTEGER)").status, 0);
    ASSERT_EQ(execute("CREATE TABLE " + name + " (RIGHT_ONE VARCHAR(3), N BIGINT)").status, 0);
    // The current schema is TESTUSER, where the unqualified CREATE put the table.
    EXPECT_EQ(query("VALUES (CURRENT SCHEMA)"), (Rows{{"TESTUSER"}}));
    ArrowSchema schema;
    // Without a schema, the table is looked up where an unqualified statement would find it, which
    // is the current schema's table, not the one in the library that sorts first.
    ASSERT_ADBC_OK(
        adbc().ConnectionGetTableSchema(&connection, nullptr, nullptr, name.c_str(), &schema, error));
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->name, "RIGHT_ONE");
    EXPECT_STREQ(schema.children[1]->format, "l");
    schema.release(&schema);
    ASSERT_ADBC_OK(
        adbc().ConnectionGetTableSchema(&connection, nullptr, other.c_str(), name.c_str(), &schema, error));
    ASSERT_EQ(schema.n_children, 1);
    EXPECT_STREQ(schema.children[0]->name, "WRONG");
    schema.release(&schema);
    // Where a statement would not find it unqualified, neither does this.
    const std::string only = "ONLY" + library;
    Outcome missing = call([&](AdbcError* e) {
        return adbc().ConnectionGetTableSchema(&connection, nullptr, nullptr, only.c_str(), &schema, e);
    });
    // ONLY exists only in the other library, so an unqualified lookup is NOT_FOUND.
    EXPECT_EQ(missing.status, ADBC_STATUS_NOT_FOUND) << missing.message;
    // Dropped by hand, because it lives in the user's own schema, not in this test's library.
    ASSERT_EQ(execute("DROP TABLE " + name).status, 0);
}

}  // namespace
}  // namespace kestrune
