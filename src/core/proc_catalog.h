// A procedure's parameters as the driver's catalog lists them
// (SQLProcedureColumnsW), and the conversion class of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_pattern.h"
#include "core/column.h"
#include "core/odbc_api.h"
#include "errors/result.h"

namespace kestrune {

// Parameter directions as the catalog's COLUMN_TYPE gives them.
inline constexpr uint16_t kParamIn = SQL_PARAM_INPUT;            // 1
inline constexpr uint16_t kParamInOut = SQL_PARAM_INPUT_OUTPUT;  // 2
inline constexpr uint16_t kParamOut = SQL_PARAM_OUTPUT;          // 4

// One parameter, in catalog order (the order of the CALL's markers). A number
// the catalog leaves NULL or unreadable is 0; a NULL text is empty.
struct ProcParam {
    std::string name;       // COLUMN_NAME, exactly as the driver gives it
    std::string type_name;  // TYPE_NAME
    uint64_t column_size = 0;
    uint16_t direction = 0;  // kParamIn, kParamInOut or kParamOut
    int16_t data_type = 0;   // ODBC SQL type code
    int16_t decimal_digits = 0;

    friend bool operator==(const ProcParam&, const ProcParam&) = default;
};

// Every IN, INOUT and OUT row the catalog gives for the procedure, the names
// taken literally (literal_catalog_pattern with the driver's search-pattern
// escape), so only overloads of that one name add their rows. Rows of result
// columns and return values are dropped. Empty when the catalog lists nothing.
Result<std::vector<ProcParam>> lookup_proc_params(SQLHDBC connection, std::string_view schema,
                                                  std::string_view proc);

// value_kind_of(data_type), except that a Text parameter whose type name
// holds "CLOB" (any letter case) is Clob, and else one holding "BLOB" Binary.
ValueKind proc_param_kind(const ProcParam& param) noexcept;

}  // namespace kestrune
