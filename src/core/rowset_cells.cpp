/*
 * Sets up a CellCursor on one rowset column: its bound value and indicator arrays, slot size, type
 * flags and first value read again.
 */
#include "core/rowset_cells.h"

#include <algorithm>

namespace kestrune {

CellCursor::CellCursor(const Rowset& set, std::size_t column, std::size_t first_row) noexcept
    : values_(set.values(column)),
      indicators_(set.indicators(column)),
      slot_bytes_(set.slot_bytes(column)),
      fixed_(is_fixed_size(set.c_type(column))),
      wide_(set.c_type(column) == SQL_C_WCHAR) {
    const std::vector<ValueAgain>& again = set.again(column);
    again_end_ = again.data() + again.size();
    // lower_bound needs the values read again sorted by row. With rows 2, 5 and 9 and first_row 4,
    // the cursor starts at the value for row 5.
    again_ = std::lower_bound(again.data(), again_end_, first_row,
                              [](const ValueAgain& v, std::size_t row) { return v.row < row; });
}

}  // namespace kestrune
