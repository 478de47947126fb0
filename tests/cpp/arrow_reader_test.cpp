// Reading a result into Arrow batches through the stand-in driver: block fetch
// across rowsets and batches, a batch cut before its text outgrows its offsets,
// values longer than declared read again, the decimal text reader, and every
// export checked by nanoarrow's own validation.
#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

#include <string>
#include <vector>

#include "arrow/arrow_cursor.h"
#include "arrow/decimal_text.h"
#include "arrow_view.h"
#include "stand_in_fixture.h"

namespace kestrune {
namespace {

using testing::StandIn;

// The batch exported and validated in full; its first column's int32 values
// and its second column's texts (empty optional: NULL).
struct Seen {
    std::vector<int32_t> ids;
    std::vector<std::string> texts;
};

Seen exported(const ColumnarBatch& batch, const std::vector<ColumnarField>& fields) {
    Seen seen;
    ArrowSchema schema;
    ArrowArray array;
    EXPECT_TRUE(export_schema(fields, &schema));
    EXPECT_TRUE(batch.export_to(fields, &array));
    ArrowArrayView view;
    testing::view_validated(&schema, &array, &view);
    for (int64_t r = 0; r < array.length; ++r) {
        seen.ids.push_back(static_cast<int32_t>(ArrowArrayViewGetIntUnsafe(view.children[0], r)));
        if (ArrowArrayViewIsNull(view.children[1], r)) {
            seen.texts.push_back("NULL");
        } else {
            const ArrowStringView text = ArrowArrayViewGetStringUnsafe(view.children[1], r);
            seen.texts.emplace_back(text.data, static_cast<std::size_t>(text.size_bytes));
        }
    }
    ArrowArrayViewReset(&view);
    array.release(&array);
    schema.release(&schema);
    return seen;
}

class ArrowReaderTest : public StandIn {};

TEST_F(ArrowReaderTest, BatchesSpanRowsetsAndCutsKeepEveryRowOnce) {
    auto conn = connect();
    run(conn,
        {"CREATE TABLE {L}.T (ID INTEGER, V VARCHAR(20))",
         "INSERT INTO {L}.T VALUES (1, 'a'), (2, NULL), (3, ''), (4, 'dddd'), (5, 'eeeee'), (6, 'ffffff'), "
         "(7, 'g')"});
    // Cases: transit bytes (rows per fetch), text bytes a column may hold, rows per
    // batch; the batch sizes that come out.
    struct Case {
        std::size_t transit;
        std::size_t column_bytes;
        uint64_t batch_rows;
        std::vector<int64_t> sizes;
    };
    const Case cases[] = {
        {1 << 20, kArrowMaxColumnBytes, 100, {7}},
        {1, kArrowMaxColumnBytes, 3, {3, 3, 1}},  // one row a fetch
        // two rowsets of two rows a fetch: each full one has the next fetched ahead
        {2 * 2 * (8 + 42 + 2 * sizeof(SQLLEN)), kArrowMaxColumnBytes, 3, {3, 3, 1}},
        {2 * 2 * (8 + 42 + 2 * sizeof(SQLLEN)), kArrowMaxColumnBytes, 100, {7}},
        // at most 16 bytes of text a batch, counting three a UTF-16 unit until converted
        {1 << 20, 16, 100, {4, 1, 2}},
    };
    for (const Case& c : cases) {
        ColumnarReadLimits limits;
        limits.transit_bytes = c.transit;
        limits.max_column_bytes = c.column_bytes;
        auto cursor = open_arrow_cursor(conn.handle(), in_library("SELECT ID, V FROM {L}.T ORDER BY ID"), {},
                                        ColumnarReadOptions{}, limits);
        ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
        std::vector<int64_t> sizes;
        Seen all;
        for (;;) {
            auto batch = fetch_arrow_batch(*cursor, c.batch_rows);
            ASSERT_TRUE(batch) << format_engine_error(batch.error());
            if (batch->empty()) break;
            sizes.push_back(batch->rows());
            Seen seen = exported(*batch, cursor->fields());
            all.ids.insert(all.ids.end(), seen.ids.begin(), seen.ids.end());
            all.texts.insert(all.texts.end(), seen.texts.begin(), seen.texts.end());
        }
        EXPECT_EQ(sizes, c.sizes) << "transit " << c.transit << ", column bytes " << c.column_bytes;
        EXPECT_EQ(all.ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(all.texts, (std::vector<std::string>{"a", "NULL", "", "dddd", "eeeee", "ffffff", "g"}));
    }
}

TEST_F(ArrowReaderTest, AValueLongerThanDeclaredIsReadAgainWhole) {
    auto conn = connect();
    // A column the driver describes as VARCHAR(3) and whose values are longer (the stand-in
    // refuses to store them into a real VARCHAR(3), as Db2 does).
    run(conn, {"CREATE TABLE {L}.T (ID INTEGER, V SQLTYPE(12, 3))",
               "INSERT INTO {L}.T VALUES (1, 'abc'), (2, 'longer than three'), (3, 'xy')"});
    auto cursor = open_arrow_cursor(conn.handle(), in_library("SELECT ID, V FROM {L}.T ORDER BY ID"), {}, {});
    ASSERT_TRUE(cursor) << format_engine_error(cursor.error());
    EXPECT_GT(cursor->rows_per_fetch(), 1u);
    auto result = fetch_arrow_result(*cursor);
    ASSERT_TRUE(result) << format_engine_error(result.error());
    ASSERT_EQ(result->batches.size(), 1u);
    EXPECT_EQ(exported(result->batches[0], result->fields).texts,
              (std::vector<std::string>{"abc", "longer than three", "xy"}));
    const std::string log = driver().call_log();
    std::size_t positioned = 0;
    for (auto at = log.find("\nSQLSetPos "); at != std::string::npos; at = log.find("\nSQLSetPos ", at + 1))
        ++positioned;
    EXPECT_EQ(positioned, 1u);  // only the value that did not fit
}

TEST(DecimalText, ReadsExactlyOrRefuses) {
    struct Case {
        const char* text;
        int32_t precision, scale;
        DecimalText outcome;
        int64_t value;  // the scaled value, when it fits 64 bits
    };
    const Case cases[] = {
        {"12.5", 5, 2, DecimalText::Ok, 1250},
        {"-0.01", 3, 2, DecimalText::Ok, -1},
        {"+.5", 1, 1, DecimalText::Ok, 5},
        {"7.", 1, 0, DecimalText::Ok, 7},
        {"-0", 1, 0, DecimalText::Ok, 0},
        {"000123.4500", 5, 2, DecimalText::Ok, 12345},  // leading and trailing zeros cost nothing
        {"123.45", 4, 2, DecimalText::OutOfRange, 0},   // five digits in four
        {"1.234", 5, 2, DecimalText::OutOfRange, 0},    // a digit past the scale
        {"", 5, 2, DecimalText::NotANumber, 0},
        {".", 5, 2, DecimalText::NotANumber, 0},
        {"1e5", 9, 0, DecimalText::NotANumber, 0},
        {"1,5", 5, 2, DecimalText::NotANumber, 0},
        {"--1", 5, 2, DecimalText::NotANumber, 0},
    };
    for (const Case& c : cases) {
        DecimalWords words;
        EXPECT_EQ(parse_decimal_text(c.text, c.precision, c.scale, words), c.outcome) << c.text;
        if (c.outcome != DecimalText::Ok) continue;
        EXPECT_EQ(static_cast<int64_t>(words[0]), c.value) << c.text;
        const uint64_t sign = c.value < 0 ? ~uint64_t{0} : 0;
        EXPECT_EQ(words[1], sign) << c.text;
        EXPECT_EQ(words[3], sign) << c.text;
    }
    // 76 nines fill decimal256; 77 do not.
    DecimalWords words;
    EXPECT_EQ(parse_decimal_text(std::string(76, '9'), 76, 0, words), DecimalText::Ok);
    EXPECT_EQ(parse_decimal_text(std::string(77, '9'), 76, 0, words), DecimalText::OutOfRange);
}

}  // namespace
}  // namespace kestrune
