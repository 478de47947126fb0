// Fetched rows as one table: the bytes of every value in a few large buffers,
// with one end offset and kind per cell, instead of one heap object per value.
// Reading, converting and freeing a large result then costs a few allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"

namespace kestrune {

// One value of a table, borrowed: its kind and its bytes (UTF-8 for text).
struct CellRef {
    CellValue::Kind kind = CellValue::Kind::Null;
    std::string_view data;

    bool is_null() const noexcept { return kind == CellValue::Kind::Null; }
    // An owned copy.
    CellValue to_value() const;
};

// The borrowed form of a CellValue.
CellRef cell_ref(const CellValue& cell) noexcept;

class CellTable {
    struct Segment;

public:
    // One row of the table, borrowed; valid while the table is unchanged.
    class RowRef {
    public:
        // Its cells may be read when `row` is a row of the table.
        RowRef(const CellTable* table, std::size_t row) noexcept
            : table_(table),
              row_(row),
              segment_(table->segments_.empty() ? nullptr : &table->segment_of(row)),
              first_cell_(segment_ ? (row - segment_->first_row) * table->width_ : 0) {}
        std::size_t size() const noexcept { return table_->width_; }
        bool empty() const noexcept { return table_->width_ == 0; }
        CellRef cell(std::size_t column) const noexcept { return segment_->cell(first_cell_ + column); }
        // An owned copy of one value, or of the whole row.
        CellValue operator[](std::size_t column) const { return cell(column).to_value(); }
        operator CellRow() const;

        // The row's values as owned copies, in column order.
        class Iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = CellValue;
            using difference_type = std::ptrdiff_t;

            Iterator(const CellTable* table, std::size_t row, std::size_t column) noexcept
                : table_(table), row_(row), column_(column) {}
            CellValue operator*() const { return table_->cell(row_, column_).to_value(); }
            Iterator& operator++() noexcept {
                ++column_;
                return *this;
            }
            friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
                return a.column_ == b.column_;
            }

        private:
            const CellTable* table_;
            std::size_t row_;
            std::size_t column_;
        };
        Iterator begin() const noexcept { return Iterator(table_, row_, 0); }
        Iterator end() const noexcept { return Iterator(table_, row_, size()); }

        friend bool operator==(const RowRef& a, const CellRow& b);

    private:
        const CellTable* table_;
        std::size_t row_;
        // Found once per row rather than once per cell.
        const Segment* segment_;
        std::size_t first_cell_;
    };

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RowRef;
        using difference_type = std::ptrdiff_t;

        Iterator(const CellTable* table, std::size_t row) noexcept : table_(table), row_(row) {}
        RowRef operator*() const noexcept { return RowRef(table_, row_); }
        Iterator& operator++() noexcept {
            ++row_;
            return *this;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        const CellTable* table_;
        std::size_t row_;
    };

    // `width`: the number of cells of every row.
    explicit CellTable(std::size_t width = 0) : width_(width) {}

    std::size_t width() const noexcept { return width_; }
    std::size_t size() const noexcept { return rows_; }
    bool empty() const noexcept { return rows_ == 0; }
    RowRef operator[](std::size_t row) const noexcept { return RowRef(this, row); }
    RowRef front() const noexcept { return RowRef(this, 0); }
    // Throws std::out_of_range past the last row.
    RowRef at(std::size_t row) const;
    Iterator begin() const noexcept { return Iterator(this, 0); }
    Iterator end() const noexcept { return Iterator(this, rows_); }
    CellRef cell(std::size_t row, std::size_t column) const noexcept;

    // Writing, one row at a time and each row's cells in column order: the
    // bytes of a value are appended to value_buffer(), then end_value() closes
    // it; end_row() closes a row of `width` cells, drop_open_row() forgets the
    // values of a row that could not be read whole.
    std::string& value_buffer();
    void end_value(CellValue::Kind kind);
    void end_row() noexcept { ++rows_; }
    void drop_open_row() noexcept;

    // Keeps the first `rows` rows.
    void truncate(std::size_t rows) noexcept;

private:
    // The rows from first_row on, up to the next segment's first row. A new
    // segment starts with a row once the last one's values pass kSegmentBytes,
    // with room for as much again, so a large result is not copied over and
    // over as it grows; a small one stays in one small segment.
    struct Segment {
        std::size_t first_row = 0;
        std::string bytes;
        // Per cell: the end offset of its value in `bytes`, shifted left by
        // two, with the kind in the two low bits.
        std::vector<uint64_t> cells;

        // The cell at `index` of this segment's cells.
        CellRef cell(std::size_t index) const noexcept;
    };
    static constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;

    const Segment& segment_of(std::size_t row) const noexcept;

    std::size_t width_;
    std::size_t rows_ = 0;
    std::vector<Segment> segments_;
};

}  // namespace kestrune
