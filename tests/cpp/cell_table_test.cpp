// The table of fetched cells: values kept across many buffers read back as
// written, an unfinished row leaves no trace, and keeping the first rows.
#include "core/cell_table.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

// Row r: a text of growing length, the same text as bytes, then NULL on every
// third row and an empty text on the others.
CellRow expected_row(std::size_t r) {
    const std::string text = std::to_string(r) + std::string(r % 200, 'x');
    return {CellValue::text(text), CellValue::bytes(Bytes(text.begin(), text.end())),
            r % 3 == 0 ? CellValue::null() : CellValue::text("")};
}

void append(CellTable& table, const CellRow& row) {
    for (const CellValue& cell : row) {
        const CellRef ref = cell_ref(cell);
        table.value_buffer().append(ref.data);
        table.end_value(ref.kind);
    }
    table.end_row();
}

TEST(CellTableTest, RowsSpreadOverManyBuffersReadBackAsWritten) {
    // About 1.2 MB of values: the table starts new buffers on the way.
    constexpr std::size_t kRows = 12'000;
    CellTable table(3);
    for (std::size_t r = 0; r < kRows; ++r) append(table, expected_row(r));
    ASSERT_EQ(table.size(), kRows);
    std::size_t r = 0;
    for (const CellTable::RowRef row : table) {
        ASSERT_TRUE(row == expected_row(r)) << r;
        ++r;
    }
    EXPECT_EQ(r, kRows);
    EXPECT_EQ(table.cell(kRows - 1, 2).kind, CellValue::Kind::Text);
    EXPECT_TRUE(table.cell(0, 2).is_null());
    EXPECT_THROW(table.at(kRows), std::out_of_range);
}

TEST(CellTableTest, AnUnfinishedRowLeavesNoTrace) {
    for (std::size_t before : {0u, 1u, 9'000u}) {  // at the start, inside the first buffer, in a later one
        CellTable table(3);
        for (std::size_t r = 0; r < before; ++r) append(table, expected_row(r));
        table.value_buffer() += "half";
        table.end_value(CellValue::Kind::Text);
        table.value_buffer() += "read";
        table.drop_open_row();
        append(table, expected_row(before));
        ASSERT_EQ(table.size(), before + 1) << before;
        EXPECT_TRUE(table[before] == expected_row(before)) << before;
        if (before > 0) {
            EXPECT_TRUE(table[before - 1] == expected_row(before - 1)) << before;
        }
    }
}

TEST(CellTableTest, TruncateKeepsTheFirstRows) {
    for (std::size_t keep : {0u, 1u, 10'000u}) {
        CellTable table(3);
        for (std::size_t r = 0; r < 12'000; ++r) append(table, expected_row(r));
        table.truncate(keep);
        ASSERT_EQ(table.size(), keep);
        append(table, expected_row(7));
        ASSERT_EQ(table.size(), keep + 1);
        EXPECT_TRUE(table[keep] == expected_row(7)) << keep;
        if (keep > 0) {
            EXPECT_TRUE(table[keep - 1] == expected_row(keep - 1)) << keep;
        }
    }
}

}  // namespace
}  // namespace kestrune
