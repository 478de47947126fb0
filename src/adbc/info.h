// The answer of AdbcConnectionGetInfo: the codes this driver knows, with
// their values, as ADBC's (info_name, info_value) rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "errors/result.h"

struct ArrowArrayStream;

namespace kestrune::adbc {

// What the database says of itself (SQLGetInfoW), read once per connection.
struct VendorInfo {
    std::string name;     // SQL_DBMS_NAME
    std::string version;  // SQL_DBMS_VER
};

// The rows of the codes asked for, in the order asked (every code this
// driver knows, in code order, when `codes` is absent); a code it does not
// know is left out, as ADBC has it.
Status info_stream(std::optional<std::span<const uint32_t>> codes, const VendorInfo& vendor,
                   ArrowArrayStream* out);

}  // namespace kestrune::adbc
