// The values of a fetched rowset as both readers of block fetch take them
// (the row path's rows and Arrow's batches): each row's value read again
// where there is one, else its bound slot.
#pragma once

#include <cstddef>

#include "core/block_fetch.h"

namespace kestrune {

// One value of a rowset: NULL, the bytes of its bound slot, or those of the
// value read again over it.
struct RowsetCell {
    bool null = true;
    const unsigned char* data = nullptr;
    // The indicator's count; a fixed-size C type's whole slot; the value read
    // again's bytes.
    std::size_t size = 0;
    bool fixed = false;  // a bound value of a fixed-size C type (a number, a structure)
    bool wide = false;   // bound wide text (UTF-16); a value read again is UTF-8 text or bytes
};

// One column of a rowset, row after row from `first_row`: each row is asked
// for once, in order.
class CellCursor {
public:
    CellCursor(const Rowset& set, std::size_t column, std::size_t first_row) noexcept;

    RowsetCell at(std::size_t row) noexcept {
        if (again_ != again_end_ && again_->row == row) {
            const ValueAgain& value = *again_++;
            if (value.null) return {};
            return {false, reinterpret_cast<const unsigned char*>(value.bytes.data()), value.bytes.size(),
                    false, false};
        }
        const SQLLEN indicator = indicators_[row];
        if (indicator == SQL_NULL_DATA) return {};
        return {false, values_ + row * slot_bytes_,
                fixed_ ? slot_bytes_ : static_cast<std::size_t>(indicator), fixed_, wide_};
    }

private:
    const ValueAgain* again_;  // the next value read again, at or after the row asked for
    const ValueAgain* again_end_;
    const unsigned char* values_;
    const SQLLEN* indicators_;
    std::size_t slot_bytes_;
    bool fixed_;
    bool wide_;
};

}  // namespace kestrune
