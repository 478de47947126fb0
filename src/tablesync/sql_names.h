// The default transfer query, which writes its source names unquoted once
// core/sql_identifier.h's is_sql_identifier has let them through (the names
// table synchronisation generates are quoted there too).
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace kestrune {

// "SELECT * FROM schema.table" with both names as passed; a name that could
// change what the statement does (anything is_sql_identifier refuses, core/sql_identifier.h) is an
// EngineError::Parameter, so nothing is sent.
Result<std::string> default_transfer_select(std::string_view schema, std::string_view table);

}  // namespace kestrune
