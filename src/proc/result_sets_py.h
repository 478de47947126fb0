// Reading every result set of an executed CALL into Python lists, with the
// interpreter lock given up around each fetch and each advance.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "core/call_cursor.h"

namespace kestrune {

// Rows fetched per step while the lock is released.
inline constexpr uint64_t kCallFetchRows = 5000;

struct CollectedSets {
    binding::Ref result_sets;          // list: one list of row dicts per set with columns
    std::vector<OutValue> out_values;  // taken out of the cursor
};

// Lock held on entry and on return. Reads the cursor to its end; the cursor
// stays with the caller, which frees it, also after a failure.
binding::PyResult<CollectedSets> collect_result_sets(CallCursor& cursor, bool strip_char_padding,
                                                     std::string_view decimal_mode);

}  // namespace kestrune
