/*
 * Builds the default transfer SELECT, refusing either name that is_sql_identifier rejects before
 * any text is joined.
 */
#include "tablesync/sql_names.h"

#include "core/sql_identifier.h"

namespace kestrune {

Result<std::string> default_transfer_select(std::string_view schema, std::string_view table) {
    for (std::string_view name : {schema, table}) {
        if (!is_sql_identifier(name)) {
            return EngineError::parameter(
                "transfer(): el nombre de origen " + std::string(name) +
                " no es un identificador SQL valido -- use select_sql para consultas con otros nombres");
        }
    }
    // Names are joined exactly as passed, so their case and spelling reach the source engine
    // unchanged.
    return "SELECT * FROM " + std::string(schema) + "." + std::string(table);
}

}  // namespace kestrune
