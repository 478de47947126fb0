// The source names that table synchronisation's default transfer query
// writes unquoted, and the check on them (the names it generates are quoted
// with core/sql_identifier.h).
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace kestrune {

// True for an ordinary SQL identifier (an ASCII letter, "_", "$", "#" or "@",
// then letters, digits and those signs, at most 128 characters) and for an
// identifier already written between double quotes with its inner quotes
// doubled and no NUL. Such a name can be written into a statement as it stands.
bool is_plain_sql_name(std::string_view name);

// "SELECT * FROM schema.table" with both names as passed; a name that could
// change what the statement does (anything is_plain_sql_name refuses) is an
// EngineError::Parameter, so nothing is sent.
Result<std::string> default_transfer_select(std::string_view schema, std::string_view table);

}  // namespace kestrune
