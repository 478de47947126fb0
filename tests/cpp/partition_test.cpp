// Partitioned reads without a driver: bounds cut into ranges (the extremes of
// 64 bits, fewer values than ranges, leap days, timestamps past the
// microsecond and before 1970), the query texts that cannot be wrapped, the
// partition column among the described ones, the descriptor's round trip and
// the descriptors it refuses, and the ranges' results joined in order; then
// whole partitioned reads through the stand-in driver on a pool of two.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_operations.h"
#include "arrow_partitions/arrow_partition.h"
#include "arrow_partitions/partition_plan.h"
#include "arrow_partitions/partitioned_read.h"
#include "standin_pool.h"

namespace kestrune {
namespace {

using Kind = PartitionRange::Kind;

// A null pointer becomes an SQL NULL cell, which is what a bound looks like when the column holds
// no value. Any other pointer becomes a text cell, so integer, date and timestamp bounds all reach
// split_bounds as text it must parse.
CellValue text(const char* t) { return t == nullptr ? CellValue::null() : CellValue::text(t); }

PartitionRange range(Kind kind, ParamValue low, ParamValue high) {
    return PartitionRange{kind, std::move(low), std::move(high)};
}
PartitionRange ints(Kind kind, int64_t low, int64_t high) {
    return range(kind, ParamValue::integer(low), ParamValue::integer(high));
}
PartitionRange texts(Kind kind, const char* low, const char* high) {
    return range(kind, ParamValue::text(low), ParamValue::text(high));
}
// A default-built range is the range of NULL partition values. range_parameters adds no bounds for
// it, and every successful split ends with it.
const PartitionRange kNulls{};

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every range but the last is half-open; the last is closed so the high bound itself is read.
// Worked example: 0..19 in 4 gives 20 values in steps of 5, so [0,5) [5,10) [10,15) [15,19]. When
// there are fewer values than ranges, as with 1..3 in 8, one range per value is made. The full
// int64 span exceeds what int64 can hold, yet it is split at 0.
TEST(PartitionSplitTest, BoundsBecomeRangesInOrderThenTheNulls) {
    struct Case {
        const char* name;
        PartitionKey key;
        const char* low;
        const char* high;
        uint64_t partitions;
        // Timestamps written with dots and a dash between date and time come back in the
        // space-and-colon form. A zero fraction is dropped from the bounds.
        std::vector<PartitionRange> expected;
    } cases[] = {
        {"even integers",
         PartitionKey::Integer,
         "0",
         "19",
         4,
         {ints(Kind::HalfOpen, 0, 5), ints(Kind::HalfOpen, 5, 10), ints(Kind::HalfOpen, 10, 15),
          ints(Kind::Closed, 15, 19), kNulls}},
        {"one range is closed", PartitionKey::Integer, "-5", "5", 1, {ints(Kind::Closed, -5, 5), kNulls}},
        {"fewer values than ranges",
         PartitionKey::Integer,
         "1",
         "3",
         8,
         {ints(Kind::HalfOpen, 1, 2), ints(Kind::HalfOpen, 2, 3), ints(Kind::Closed, 3, 3), kNulls}},
        {"a single value", PartitionKey::Integer, "7", "7", 8, {ints(Kind::Closed, 7, 7), kNulls}},
        {"the whole 64 bits",
         PartitionKey::Integer,
         "-9223372036854775808",
         "9223372036854775807",
         2,
         {ints(Kind::HalfOpen, kMin, 0), ints(Kind::Closed, 0, kMax), kNulls}},
        {"the top of 64 bits",
         PartitionKey::Integer,
         "9223372036854775806",
         "9223372036854775807",
         3,
         {ints(Kind::HalfOpen, kMax - 1, kMax), ints(Kind::Closed, kMax, kMax), kNulls}},
        {"no value at all", PartitionKey::Integer, nullptr, nullptr, 4, {kNulls}},
        {"days across a leap day",
         PartitionKey::Date,
         "2024-02-28",
         "2024-03-01",
         2,
         {texts(Kind::HalfOpen, "2024-02-28", "2024-02-29"), texts(Kind::Closed, "2024-02-29", "2024-03-01"),
          kNulls}},
        {"the ends of the calendar",
         PartitionKey::Date,
         "0001-01-01",
         "9999-12-31",
         2,
         {texts(Kind::HalfOpen, "0001-01-01", "5000-07-02"), texts(Kind::Closed, "5000-07-02", "9999-12-31"),
          kNulls}},
        // Twelve fraction digits: the last range ends on the next microsecond,
        // so the highest value is in it.
        {"a fraction past the microsecond",
         PartitionKey::Timestamp,
         "2024-03-07 09:05:00.123456789012",
         "2024-03-07 09:05:00.123456789012",
         4,
         {texts(Kind::HalfOpen, "2024-03-07 09:05:00.123456", "2024-03-07 09:05:00.123457"),
          texts(Kind::Closed, "2024-03-07 09:05:00.123457", "2024-03-07 09:05:00.123457"), kNulls}},
        {"Db2's own form, and whole seconds",
         PartitionKey::Timestamp,
         "2024-03-07-00.00.00.000000",
         "2024-03-07-00.00.02.000000",
         2,
         {texts(Kind::HalfOpen, "2024-03-07 00:00:00", "2024-03-07 00:00:01"),
          texts(Kind::Closed, "2024-03-07 00:00:01", "2024-03-07 00:00:02"), kNulls}},
        {"before 1970",
         PartitionKey::Timestamp,
         "1969-12-31 23:59:59.999998",
         "1970-01-01 00:00:00",
         1,
         {texts(Kind::Closed, "1969-12-31 23:59:59.999998", "1970-01-01 00:00:00"), kNulls}},
    };
    for (const Case& c : cases) {
        // The last argument is the caller's name. Error texts begin with it, as the next test
        // checks with "m: ".
        Result<std::vector<PartitionRange>> ranges =
            split_bounds(c.key, text(c.low), text(c.high), c.partitions, "fetch_arrow");
        // ASSERT stops the case before *ranges would be read from a failed result.
        ASSERT_TRUE(ranges) << c.name << ": " << format_engine_error(ranges.error());
        EXPECT_EQ(*ranges, c.expected) << c.name;
    }
}

// A bound that does not parse as the key's kind is refused as a Data error. The cases cover a
// fraction, a value past int64, a word, February 30 and hour 25. The error text must quote the bad
// bound and start with the caller's name.
TEST(PartitionSplitTest, ABoundOfAnotherKindIsADataError) {
    struct Case {
        PartitionKey key;
        const char* low;
        const char* high;
        const char* shown;
    } cases[] = {
        {PartitionKey::Integer, "1.5", "2", "\"1.5\""},
        {PartitionKey::Integer, "1", "99999999999999999999", "\"99999999999999999999\""},
        {PartitionKey::Date, "infinity", "2024-01-01", "\"infinity\""},
        {PartitionKey::Date, "2024-02-30", "2024-03-01", "\"2024-02-30\""},
        {PartitionKey::Timestamp, "2024-01-01 00:00:00", "2024-01-01 25:00:00", "\"2024-01-01 25:00:00\""},
    };
    for (const Case& c : cases) {
        Result<std::vector<PartitionRange>> ranges = split_bounds(c.key, text(c.low), text(c.high), 2, "m");
        ASSERT_FALSE(ranges) << c.low;
        EXPECT_EQ(ranges.error().kind(), EngineError::Kind::Data);
        EXPECT_NE(ranges.error().text().find(c.shown), std::string::npos) << ranges.error().text();
        // rfind with position 0 can only match at the start, so comparing it to 0 is a starts-with
        // test.
        EXPECT_EQ(ranges.error().text().rfind("m: ", 0), 0u) << ranges.error().text();
    }
}

// A query is taken only if it can sit inside parentheses as a derived table unchanged. ORDER BY,
// FETCH, LIMIT and OFFSET are harmless inside comments, literals, quoted names, nested parentheses
// or as column names, but refused as trailing clauses. Text that closes the wrapping parenthesis
// early, or leaves a parenthesis, quote or comment open, is refused too.
TEST(PartitionQueryTest, OnlyAQueryThatWrapsWholeIsTaken) {
    struct Case {
        const char* sql;
        bool taken;
    } cases[] = {
        {"SELECT ID FROM T", true},
        {"SELECT ID FROM T -- ORDER BY ID", true},
        {"SELECT ID FROM T /* FETCH FIRST 5 ROWS ONLY */", true},
        {"SELECT 'ORDER BY', \"LIMIT\" FROM T", true},
        {"SELECT ROW_NUMBER() OVER (ORDER BY ID) FROM T", true},
        {"SELECT * FROM (SELECT ID FROM T ORDER BY ID FETCH FIRST 5 ROWS ONLY) X", true},
        {"SELECT OFFSET, LIMIT FROM T", true},
        {"SELECT 'it''s' FROM T", true},
        {"SELECT ID FROM T ORDER BY ID", false},
        {"SELECT ID FROM T order\n  by ID DESC", false},
        {"SELECT ID FROM T FETCH FIRST 5 ROWS ONLY", false},
        {"SELECT ID FROM T FETCH NEXT ? ROWS ONLY", false},
        {"SELECT ID FROM T OFFSET 10 ROWS", false},
        {"SELECT ID FROM T LIMIT 5", false},
        {"SELECT ID FROM T LIMIT ?", false},
        // what would reach past the wrapping
        {"SELECT ID FROM T) AS P, (SELECT 1 FROM S", false},
        {"SELECT (ID FROM T", false},
        {"SELECT 'ID FROM T", false},
        {"SELECT \"ID FROM T", false},
        {"SELECT ID FROM T /* open", false},
    };
    for (const Case& c : cases) {
        Status checked = check_wrappable_query(c.sql, "fetch_arrow");
        EXPECT_EQ(static_cast<bool>(checked), c.taken) << c.sql;
        // Every refusal is a Parameter error that starts with the caller's name.
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), EngineError::Kind::Parameter);
            EXPECT_EQ(checked.error().text().rfind("fetch_arrow: ", 0), 0u);
        }
    }
}

// The query goes on lines of its own so that a trailing "--" comment ends at the newline instead
// of swallowing the WHERE. The column is double-quoted with inner quotes doubled, so A"B becomes
// "A""B". Half-open ranges use "< ?", closed ones "<= ?", and the NULL range uses IS NULL with no
// placeholders.
TEST(PartitionQueryTest, StatementsWrapTheQueryOnLinesOfItsOwnAndQuoteTheColumn) {
    const std::string sql = "SELECT A FROM T -- a note";
    EXPECT_EQ(range_statement(sql, "A\"B", Kind::HalfOpen),
              "SELECT * FROM (\nSELECT A FROM T -- a note\n) AS P WHERE \"A\"\"B\" >= ? AND \"A\"\"B\" < ?");
    EXPECT_EQ(range_statement(sql, "A", Kind::Closed),
              "SELECT * FROM (\nSELECT A FROM T -- a note\n) AS P WHERE \"A\" >= ? AND \"A\" <= ?");
    EXPECT_EQ(range_statement(sql, "A", Kind::Nulls),
              "SELECT * FROM (\nSELECT A FROM T -- a note\n) AS P WHERE \"A\" IS NULL");
    EXPECT_EQ(bounds_statement(sql, "A"),
              "SELECT MIN(\"A\"), MAX(\"A\") FROM (\nSELECT A FROM T -- a note\n) AS P");
    // WHERE 1 = 0 returns no rows, only the result's columns.
    EXPECT_EQ(describe_statement(sql), "SELECT * FROM (\nSELECT A FROM T -- a note\n) AS P WHERE 1 = 0");
    // The ";" that ends a statement is not part of the derived table; one inside a literal stays.
    EXPECT_EQ(describe_statement("SELECT A FROM T;  \n"),
              "SELECT * FROM (\nSELECT A FROM T\n) AS P WHERE 1 = 0");
    // Only a final ";" is dropped, with any whitespace after it. The space before it stays, which
    // gives "T \n". The ";" inside the literal is untouched.
    EXPECT_EQ(bounds_statement("SELECT ';' AS A FROM T ;", "A"),
              "SELECT MIN(\"A\"), MAX(\"A\") FROM (\nSELECT ';' AS A FROM T \n) AS P");
    // The range's low and high bounds are appended after the query's own parameters, in that
    // order.
    const std::vector<ParamValue> params{ParamValue::text("x")};
    EXPECT_EQ(
        range_parameters(params, ints(Kind::HalfOpen, 1, 2)),
        (std::vector<ParamValue>{ParamValue::text("x"), ParamValue::integer(1), ParamValue::integer(2)}));
    EXPECT_EQ(range_parameters(params, kNulls), params);
}

// Column lookup: an exact name match wins. Otherwise a case-insensitive match must be unique, so
// "id" finds ID and "DUP" finds DUP, but "dup" matches both Dup and DUP and is refused. Only
// integer, date and timestamp columns can be split, so NAME is refused. Text that is not a result
// column is refused, which keeps arbitrary SQL out of the statements built from the name.
TEST(PartitionQueryTest, TheColumnIsOneOfTheDescribedOnes) {
    // Only name and data_type are set; the lookup needs nothing else.
    auto column = [](const char* name, int16_t type) {
        ColumnDesc c;
        c.name = name;
        c.data_type = type;
        return c;
    };
    // The type codes are the ODBC SQL_* constants.
    const std::vector<ColumnDesc> columns{column("ID", SQL_INTEGER),        column("Placed", SQL_TYPE_DATE),
                                          column("AT", SQL_TYPE_TIMESTAMP), column("NAME", SQL_VARCHAR),
                                          column("Dup", SQL_BIGINT),        column("DUP", SQL_BIGINT)};
    struct Case {
        const char* asked;
        const char* found;  // null: refused
        PartitionKey key;
        const char* refusal;
    } cases[] = {
        {"ID", "ID", PartitionKey::Integer, nullptr},
        {"id", "ID", PartitionKey::Integer, nullptr},
        {"PLACED", "Placed", PartitionKey::Date, nullptr},
        {"AT", "AT", PartitionKey::Timestamp, nullptr},
        {"DUP", "DUP", PartitionKey::Integer, nullptr},
        {"dup", nullptr, PartitionKey::Integer, "mas de una columna"},
        {"NAME", nullptr, PartitionKey::Integer, "no se puede partir"},
        {"ID; DROP TABLE T", nullptr, PartitionKey::Integer, "no es una columna del resultado"},
    };
    for (const Case& c : cases) {
        // Each case checks the kind of key the column's SQL type maps to, along with the column's
        // name as described.
        Result<PartitionColumn> found = find_partition_column(columns, c.asked, "fetch_arrow");
        if (c.found != nullptr) {
            ASSERT_TRUE(found) << c.asked << ": " << format_engine_error(found.error());
            EXPECT_EQ(found->name, c.found);
            EXPECT_EQ(found->key, c.key);
        } else {
            ASSERT_FALSE(found) << c.asked;
            EXPECT_EQ(found.error().kind(), EngineError::Kind::Parameter);
            EXPECT_NE(found.error().text().find(c.refusal), std::string::npos) << found.error().text();
        }
    }
}

// The count must lie between 1 and kMaxPartitions. Zero, negatives and kMaxPartitions + 1 are
// Parameter errors, while both ends of the range are accepted.
TEST(PartitionRequestTest, PartitionsAreCountedFromOneUpToTheLimit) {
    for (int64_t partitions : {int64_t{0}, int64_t{-1}, static_cast<int64_t>(kMaxPartitions) + 1}) {
        Status checked = check_partition_request("SELECT 1 FROM T", PartitionRequest{"A", partitions}, "m");
        ASSERT_FALSE(checked) << partitions;
        EXPECT_EQ(checked.error().kind(), EngineError::Kind::Parameter);
    }
    EXPECT_TRUE(check_partition_request("SELECT 1 FROM T", PartitionRequest{"A", 1}, "m"));
    EXPECT_TRUE(check_partition_request("SELECT 1 FROM T",
                                        PartitionRequest{"A", static_cast<int64_t>(kMaxPartitions)}, "m"));
}

// ---- The descriptor -----------------------------------------------------------------

ArrowPartition every_value() {
    // One descriptor that carries every kind of value at its edges: NULL, empty and non-ASCII text
    // with quotes, both int64 extremes, -0.0, NaN, infinity, a float with no exact binary form,
    // empty bytes and bytes with zeros. It also has non-ASCII text after a comment, a column name
    // with a space and quotes, a closed text range and non-default decimals.
    ArrowPartition p;
    p.sql = "SELECT * FROM T WHERE A = ? AND B = ? -- ü";
    p.params = {ParamValue::null(),
                ParamValue::text(""),
                ParamValue::text("日本語 \"x\""),
                ParamValue::integer(kMin),
                ParamValue::integer(kMax),
                ParamValue::real(-0.0),
                ParamValue::real(std::nan("")),
                ParamValue::real(std::numeric_limits<double>::infinity()),
                ParamValue::real(0.1),
                ParamValue::bytes({}),
                ParamValue::bytes({0, 255, 0}),
                ParamValue::text("2024-03-07 09:05:00.001500")};
    p.column = "PLACED \"AT\"";
    p.range = texts(Kind::Closed, "2024-03-01", "2024-03-07");
    p.decimals = DecimalColumns::Float64;
    return p;
}

// Equal down to the bits of every float (NaN and -0.0 included).
void expect_same(const ArrowPartition& a, const ArrowPartition& b) {
    // Bounds are appended to the parameter lists so both are compared by the same loop below.
    EXPECT_EQ(a.sql, b.sql);
    EXPECT_EQ(a.column, b.column);
    EXPECT_EQ(a.decimals, b.decimals);
    EXPECT_EQ(a.range.kind, b.range.kind);
    std::vector<ParamValue> left = a.params, right = b.params;
    for (const ParamValue* bound : {&a.range.low, &a.range.high}) left.push_back(*bound);
    for (const ParamValue* bound : {&b.range.low, &b.range.high}) right.push_back(*bound);
    ASSERT_EQ(left.size(), right.size());
    for (std::size_t k = 0; k < left.size(); ++k) {
        ASSERT_EQ(left[k].kind(), right[k].kind()) << k;
        if (left[k].kind() == ParamValue::Kind::Float) {
            // Floats are compared by bit pattern because == finds NaN unequal to itself and -0.0
            // equal to 0.0. Either would hide a value that came back changed.
            EXPECT_EQ(std::bit_cast<uint64_t>(left[k].as_float()),
                      std::bit_cast<uint64_t>(right[k].as_float()));
        } else {
            EXPECT_EQ(left[k], right[k]) << k;
        }
    }
}

// The round trip must give back every field, and serializing the parsed copy must give identical
// bytes. This covers a range reaching both int64 extremes, the NULL range, and an every-row
// descriptor.
TEST(PartitionDescriptorTest, EveryValueComesBackAsItWas) {
    ArrowPartition integers;
    integers.sql = "SELECT ID FROM T";
    integers.column = "ID";
    integers.range = ints(Kind::HalfOpen, kMin, kMax);
    ArrowPartition nulls = integers;
    nulls.range = kNulls;
    ArrowPartition whole = integers;  // every row: the query as it is, ORDER BY and all
    whole.sql = "SELECT ID FROM T ORDER BY ID";
    whole.column.clear();
    // An every-row descriptor has no column and NULL bounds.
    whole.range = range(Kind::All, ParamValue::null(), ParamValue::null());
    whole.params = {ParamValue::integer(7)};
    // For it the statement is the query untouched, and its parameters are only the query's own:
    // one, with no bounds appended.
    EXPECT_EQ(whole.statement(), whole.sql);
    EXPECT_EQ(whole.statement_params().size(), 1u);
    for (const ArrowPartition& p : {every_value(), integers, nulls, whole}) {
        const std::string descriptor = serialize_partition(p);
        Result<ArrowPartition> back = parse_partition(descriptor);
        ASSERT_TRUE(back) << format_engine_error(back.error());
        expect_same(p, *back);
        EXPECT_EQ(serialize_partition(*back), descriptor);
    }
}

TEST(PartitionDescriptorTest, TheLayoutIsTheOneWrittenDown) {
    ArrowPartition p;
    p.sql = "Q";
    p.column = "C";
    p.params = {ParamValue::integer(-2)};
    p.range = ints(Kind::HalfOpen, 1, 258);
    // The length is passed explicitly because the layout holds zero bytes, which would end a
    // std::string built from a bare char pointer. The sum gives 8 + 3 + 5 + 5 + 4 + 27 = 52 bytes.
    // "C" sits in its own literal because it is a hex digit and would otherwise be taken into the
    // preceding escape.
    const std::string expected(
        "KSTRNPRT\x01\x00\x00"
        "\x01\x00\x00\x00Q"
        "\x01\x00\x00\x00"
        "C"
        "\x01\x00\x00\x00"
        "\x02\xfe\xff\xff\xff\xff\xff\xff\xff"
        "\x02\x01\x00\x00\x00\x00\x00\x00\x00"
        "\x02\x02\x01\x00\x00\x00\x00\x00\x00",
        8 + 3 + 5 + 5 + 4 + 3 * 9);
    EXPECT_EQ(serialize_partition(p), expected);
}

// The parser must use the descriptor exactly. Every strict prefix is refused, and so is one
// trailing byte.
TEST(PartitionDescriptorTest, AnythingElseIsRefused) {
    const std::string good = serialize_partition(every_value());
    // Every shorter prefix, and one byte more.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(parse_partition(std::string_view(good).substr(0, n))) << n;
    }
    EXPECT_FALSE(parse_partition(good + '\0'));

    ArrowPartition small;
    small.sql = "SELECT ID FROM T";
    small.column = "ID";
    small.range = ints(Kind::Closed, 1, 2);
    const std::string base = serialize_partition(small);
    // A copy of base with one byte replaced.
    auto changed = [&](std::size_t at, char byte) {
        std::string d = base;
        d[at] = byte;
        return d;
    };
    // These offsets follow the header that the cases below change at bytes 8, 9 and 10. The query
    // text starts after those 11 bytes and its 4-byte length. The column text starts after the
    // query and another 4-byte length, and the parameter count's four bytes follow the column.
    const std::size_t sql_at = 8 + 3 + 4;
    const std::size_t column_at = sql_at + small.sql.size() + 4;
    const std::size_t count_at = column_at + small.column.size();
    struct Case {
        const char* name;
        std::string descriptor;
        const char* why;
    } cases[] = {
        {"magic", changed(0, 'k'), "no empieza como uno"},
        {"version", changed(8, 2), "version"},
        {"decimals", changed(9, 4), "decimals"},
        {"range kind", changed(10, 4), "tipo de rango"},
        {"every row with a column", changed(10, 3), "sobra la columna"},
        {"every row with bounds",
         [&] {
             ArrowPartition p = small;
             p.column.clear();
             std::string d = serialize_partition(p);
             // Every range kind is set on a descriptor that still carries bounds.
             d[10] = 3;
             return d;
         }(),
         "los limites no van"},
        {"nulls with bounds", changed(10, 2), "los limites no van"},
        {"half-open without bounds",
         [&] {
             ArrowPartition p = small;
             p.range = kNulls;
             std::string d = serialize_partition(p);
             // The half-open kind is set on a NULL-range descriptor, which carries no bounds.
             d[10] = 0;
             return d;
         }(),
         "los limites no van"},
        {"value tag", changed(count_at + 4, 9), "tipo desconocido"},
        {"text not UTF-8", changed(sql_at, static_cast<char>(0xff)), "UTF-8"},
        {"empty column",
         [&] {
             ArrowPartition p = small;
             p.column.clear();
             // An empty column is refused for a ranged partition. The every-row descriptor above
             // shows it is allowed there.
             return serialize_partition(p);
         }(),
         "la columna esta vacia"},
        {"huge count", changed(count_at + 3, 0x7f), "mas parametros que bytes"},
        {"a query that ends in ORDER BY",
         [&] {
             ArrowPartition p = small;
             // serialize_partition writes this query, but parse_partition refuses it.
             p.sql += " ORDER BY ID";
             return serialize_partition(p);
         }(),
         "ORDER BY"},
    };
    // Every refusal is a Parameter error whose text names the reason.
    for (const Case& c : cases) {
        Result<ArrowPartition> parsed = parse_partition(c.descriptor);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().kind(), EngineError::Kind::Parameter) << c.name;
        EXPECT_NE(parsed.error().text().find(c.why), std::string::npos)
            << c.name << ": " << parsed.error().text();
    }
}

// ---- Joining the ranges ----------------------------------------------------------------

ColumnarResult ranged(std::vector<ColumnarField> fields, std::vector<int64_t> batch_rows) {
    ColumnarResult r;
    r.fields = std::move(fields);
    for (int64_t rows : batch_rows) r.batches.emplace_back(rows, std::vector<ColumnData>(r.fields.size()));
    return r;
}

// All three fields are named "ID", so the join can tell them apart only by kind.
const ColumnarField kId{"ID", ColumnarKind::Int32};
const ColumnarField kWideId{"ID", ColumnarKind::Int64};
const ColumnarField kText{"ID", ColumnarKind::Utf8};

std::vector<int64_t> batch_rows(const ColumnarResult& r) {
    std::vector<int64_t> rows;
    for (const ColumnarBatch& b : r.batches) rows.push_back(b.rows());
    return rows;
}

// The schema comes from the ranges that returned rows. The Utf8 ranges with no batches, or only a
// 0-row batch, are not compared against it. Batches keep range order, and the 0-row batch is
// dropped, which leaves {3, 1, 2}.
TEST(PartitionJoinTest, BatchesComeInRangeOrderAndEmptyRangesDoNotCount) {
    std::vector<ColumnarResult> ranges;
    ranges.push_back(ranged({kText}, {}));  // described from no row
    ranges.push_back(ranged({kId}, {3, 1}));
    ranges.push_back(ranged({kText}, {0}));
    ranges.push_back(ranged({kId}, {2}));
    Result<ColumnarResult> joined = join_range_results(std::move(ranges), "fetch_arrow");
    ASSERT_TRUE(joined) << format_engine_error(joined.error());
    ASSERT_EQ(joined->fields.size(), 1u);
    EXPECT_EQ(joined->fields[0].kind, ColumnarKind::Int32);
    EXPECT_EQ(batch_rows(*joined), (std::vector<int64_t>{3, 1, 2}));
}

// With no rows anywhere, the first range's fields win: Int64, not the second's Utf8. The result
// then has no batches.
TEST(PartitionJoinTest, NoRowsAtAllTakesTheFirstRangesFields) {
    std::vector<ColumnarResult> ranges;
    ranges.push_back(ranged({kWideId}, {}));
    ranges.push_back(ranged({kText}, {}));
    Result<ColumnarResult> joined = join_range_results(std::move(ranges), "fetch_arrow");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->fields[0].kind, ColumnarKind::Int64);
    EXPECT_TRUE(joined->batches.empty());
}

// A driver that describes a column from the rows it has seen: the table is
// refused rather than made of chunks that disagree with its schema.
TEST(PartitionJoinTest, RangesWithRowsThatDescribeAColumnOtherwiseAreRefused) {
    // Same precision but a different scale counts as a different column.
    const ColumnarField decimal{"ID", ColumnarKind::Decimal128, 9, 2};
    const ColumnarField other_decimal{"ID", ColumnarKind::Decimal128, 9, 3};
    struct Case {
        ColumnarField first;
        ColumnarField second;
        const char* shown;
    } cases[] = {
        {kId, kWideId, "(int32 y int64)"},
        {decimal, other_decimal, "(decimal128(9, 2) y decimal128(9, 3))"},
        {kId, ColumnarField{"OTHER", ColumnarKind::Int32}, "\"ID\""},
    };
    for (const Case& c : cases) {
        std::vector<ColumnarResult> ranges;
        ranges.push_back(ranged({c.first}, {1}));
        ranges.push_back(ranged({c.second}, {1}));
        Result<ColumnarResult> joined = join_range_results(std::move(ranges), "fetch_arrow");
        ASSERT_FALSE(joined) << c.shown;
        // Both Int32 versus Int64 and a different column name are Interface errors. The text names
        // both types or quotes the column.
        EXPECT_EQ(joined.error().kind(), EngineError::Kind::Interface);
        EXPECT_NE(joined.error().text().find(c.shown), std::string::npos) << joined.error().text();
    }
}

// ---- Whole reads through the stand-in ------------------------------------------------

// The first column's values of every batch, in order; NULL as nullopt.
std::vector<std::optional<int32_t>> first_column(const ColumnarResult& result) {
    std::vector<std::optional<int32_t>> values;
    for (const ColumnarBatch& batch : result.batches) {
        const ColumnData& column = batch.columns()[0];
        for (int64_t r = 0; r < batch.rows(); ++r) {
            const bool present = column.validity.empty() || (column.validity[r / 8] >> (r % 8) & 1) != 0;
            int32_t v = 0;
            std::memcpy(&v, column.values.data() + r * 4, 4);
            values.push_back(present ? std::optional<int32_t>(v) : std::nullopt);
        }
    }
    return values;
}

class PartitionedReadTest : public testing::StandInPool {
protected:
    // T<n> holding 1..40 then two NULLs.
    std::string table() {
        // Forty numbered rows followed by two NULLs give both bounded ranges and a non-empty NULL
        // range.
        const std::string t = table_of(40);
        run("INSERT INTO " + t + " VALUES (NULL)");
        run("INSERT INTO " + t + " VALUES (NULL)");
        return t;
    }
    Result<ColumnarResult> partitioned(const std::string& sql, int64_t partitions) {
        // The column is asked for as "n" while the query selects N, which relies on the
        // case-insensitive lookup. No query parameters or options are passed.
        return block_on(
            runtime_, engine_fetch_arrow_partitioned(core_, sql, {}, PartitionRequest{"n", partitions}, {}));
    }
};

// More ranges than connections: they wait for one, and every row comes once,
// in range order, the NULLs last, as the plain read gives them.
TEST_F(PartitionedReadTest, RangesQueueForThePoolAndComeBackInOrder) {
    const std::string sql = "SELECT N FROM " + table();
    Result<ColumnarResult> plain = block_on(runtime_, engine_fetch_arrow(core_, sql, {}, {}));
    ASSERT_TRUE(plain) << format_engine_error(plain.error());
    // 100 ranges over 40 distinct values exercise the fewer-values-than-ranges path; 3 and 8
    // exceed the two connections, so ranges must queue.
    for (int64_t partitions : {1, 3, 8, 100}) {
        Result<ColumnarResult> read = partitioned(sql, partitions);
        ASSERT_TRUE(read) << format_engine_error(read.error());
        EXPECT_EQ(first_column(*read), first_column(*plain)) << partitions;
        EXPECT_EQ(read->fields[0].kind, ColumnarKind::Int32);
    }
    // Both connections are idle once the reads end, so each range gave its connection back.
    EXPECT_EQ(core_->pool->idle_count(), 2u);
}

// A range that fails is the read's error; the other worker ends the range it
// holds and starts no other.
TEST_F(PartitionedReadTest, AFailedRangeStopsTheRead) {
    const std::string sql = "SELECT N FROM " + table();
    // The rule matches every bounded range statement, since both half-open and closed ones contain
    // ">= ?". The NULL range never matches. The script call must return a positive value before
    // the read starts.
    ASSERT_GT(testing::standin().script("fail match=\">= ?\" state=57014 message=\"rango roto\""), 0);
    Result<ColumnarResult> read = partitioned(sql, 8);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("rango roto"), std::string::npos) << format_engine_error(read.error());
    // Counts the range statements actually executed, from the ODBC call log.
    int ranges_run = 0;
    for (const testing::LoggedCall& call : testing::logged_calls()) {
        ranges_run += call.function == "SQLExecDirectW" && call.line.find(">= ?") != std::string::npos;
    }
    // At most 3 of the 8 ranges ran, so the read did not go on through the remaining ones.
    EXPECT_LE(ranges_run, 3);
    // Even after the failure every connection is back and idle.
    EXPECT_EQ(core_->pool->idle_count(), core_->pool->size());
}

}  // namespace
}  // namespace kestrune
