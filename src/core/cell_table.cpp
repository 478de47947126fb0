/*
 * Packs fetched values into segments. Each segment holds one byte string and one entry per cell,
 * which packs the value's end offset with its kind. A cell's bytes run from the previous entry's
 * end to its own. Rows are written through value_buffer, end_value and end_row, and are found by a
 * binary search on the segments' first rows. A row never straddles two segments, so truncate and
 * drop_open_row can cut by row arithmetic.
 */
#include "core/cell_table.h"

#include <algorithm>
#include <stdexcept>

namespace kestrune {

namespace {

// The kind takes the two low bits, and the end offset sits above them.
constexpr unsigned kKindBits = 2;
constexpr uint64_t kKindMask = (uint64_t{1} << kKindBits) - 1;

}  // namespace

CellValue CellRef::to_value() const {
    switch (kind) {
        case CellValue::Kind::Null:
            break;
        case CellValue::Kind::Text:
            return CellValue::text(std::string(data));
        case CellValue::Kind::Bytes:
            return CellValue::bytes(Bytes(data.begin(), data.end()));
    }
    return CellValue::null();
}

CellRef cell_ref(const CellValue& cell) noexcept {
    switch (cell.kind()) {
        case CellValue::Kind::Null:
            break;
        case CellValue::Kind::Text:
            return {CellValue::Kind::Text, cell.as_text()};
        case CellValue::Kind::Bytes: {
            const Bytes& b = cell.as_bytes();
            return {CellValue::Kind::Bytes,
                    std::string_view(reinterpret_cast<const char*>(b.data()), b.size())};
        }
    }
    return {};
}

CellTable::RowRef::operator CellRow() const {
    CellRow row;
    row.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) row.push_back((*this)[i]);
    return row;
}

bool operator==(const CellTable::RowRef& a, const CellRow& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const CellRef mine = a.cell(i);
        const CellRef theirs = cell_ref(b[i]);
        if (mine.kind != theirs.kind || mine.data != theirs.data) return false;
    }
    return true;
}

CellTable::RowRef CellTable::at(std::size_t row) const {
    if (row >= rows_) throw std::out_of_range("CellTable::at: no row " + std::to_string(row));
    return RowRef(this, row);
}

const CellTable::Segment& CellTable::segment_of(std::size_t row) const noexcept {
    // The last segment whose first row is at or before `row`.
    auto after = std::upper_bound(segments_.begin(), segments_.end(), row,
                                  [](std::size_t r, const Segment& s) { return r < s.first_row; });
    return *std::prev(after);
}

CellRef CellTable::Segment::cell(std::size_t index) const noexcept {
    const uint64_t entry = cells[index];
    // Cell 0 of a segment starts at offset 0. With entries ending at 5 and 9, cell 1 is bytes [5,
    // 9).
    const std::size_t begin = index == 0 ? 0 : static_cast<std::size_t>(cells[index - 1] >> kKindBits);
    const std::size_t end = static_cast<std::size_t>(entry >> kKindBits);
    return {static_cast<CellValue::Kind>(entry & kKindMask),
            std::string_view(bytes).substr(begin, end - begin)};
}

CellRef CellTable::cell(std::size_t row, std::size_t column) const noexcept {
    return RowRef(this, row).cell(column);
}

std::string& CellTable::value_buffer() {
    // A segment may change only between rows, when its cell count is a whole number of rows. A
    // width of 0 counts as 1, to avoid dividing by zero.
    const bool row_start =
        segments_.empty() || segments_.back().cells.size() % std::max<std::size_t>(width_, 1) == 0;
    if (segments_.empty() || (row_start && segments_.back().bytes.size() >= kSegmentBytes)) {
        Segment next;
        next.first_row = rows_;
        if (!segments_.empty()) {
            // Later segments reserve a quarter more than the threshold, and as many cells as the
            // last segment held.
            next.bytes.reserve(kSegmentBytes + kSegmentBytes / 4);
            next.cells.reserve(segments_.back().cells.size());
        }
        segments_.push_back(std::move(next));
    }
    return segments_.back().bytes;
}

void CellTable::end_value(CellValue::Kind kind) {
    Segment& segment = segments_.back();
    // The end offset is the buffer's size after the value's bytes were appended.
    segment.cells.push_back((uint64_t{segment.bytes.size()} << kKindBits) | static_cast<uint64_t>(kind));
}

void CellTable::drop_open_row() noexcept {
    if (segments_.empty()) return;
    Segment& segment = segments_.back();
    // The cells of the rows already ended in this segment; anything beyond them belongs to the
    // unfinished row.
    const std::size_t closed = (rows_ - segment.first_row) * width_;
    segment.cells.resize(closed);
    segment.bytes.resize(closed == 0 ? 0 : static_cast<std::size_t>(segment.cells.back() >> kKindBits));
}

void CellTable::truncate(std::size_t rows) noexcept {
    if (rows >= rows_) return;
    while (!segments_.empty() && segments_.back().first_row >= rows) segments_.pop_back();
    rows_ = rows;
    drop_open_row();
}

}  // namespace kestrune
