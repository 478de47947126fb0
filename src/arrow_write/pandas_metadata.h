// The part of a pandas frame's schema metadata a write reads: which columns
// are its index, not data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The names a pandas frame's schema metadata lists under "index_columns"
// (its JSON value), the string entries only (a range index is no column).
std::vector<std::string> pandas_index_columns(std::string_view pandas_metadata);

}  // namespace kestrune
