// A stored value in the C type the application reads it as: SQLGetData's pieces and the
// buffers of bound columns come from the same bytes.
#pragma once

#include <string>

#include "registry.h"
#include "types.h"

namespace kdrv {

struct CData {
    // Character data (UTF-8 for SQL_C_CHAR, UTF-16 for SQL_C_WCHAR), binary data, or one value
    // of a fixed-size C type.
    std::string bytes;
    bool fixed = false;  // a fixed-size value: never cut into pieces
};

// The value (not NULL) as `ctype`; false with `error`: HY003 for a C type the driver does not
// convert to, 22018 for text that is no number (or no date or time), 22003 for a number
// the C type cannot hold.
bool to_c_type(const ColumnType& t, const Cell& c, SQLSMALLINT ctype, bool db2_timestamps, CData& out,
               Diag& error);

// The terminator that character data of `ctype` ends with in a buffer: 2 bytes for wide
// text, 1 for 8-bit text, none for binary data.
size_t terminator_size(SQLSMALLINT ctype);

}  // namespace kdrv
