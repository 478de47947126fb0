// Stored procedures of the stand-in: definitions made with CREATE PROCEDURE (kept per
// system in its main database), the rows SQLProcedureColumnsW answers from them, and what
// one CALL yields.
//
//   CREATE [OR REPLACE] PROCEDURE LIB.NAME ([IN|OUT|INOUT] P1 INTEGER, ...) BEGIN body END
//   DROP PROCEDURE LIB.NAME
//
// Parameter names fold to upper case unless delimited ("p1"); a name may start with "@".
// RESULT name type and RETURN name type list catalog rows of a result column (3) and a
// return value (5) that take no marker. Procedures of one name with different parameter
// counts are overloads; a CALL picks the one whose count matches its markers.
// The body's statements run in order when the CALL executes, with every parameter bound
// by name (:P1, or @P1 for a name that starts with "@"):
//   SET P = expression      assigns an OUT or INOUT parameter
//   anything else           one result: a SELECT gives a result set, other statements a
//                           result without columns
// The OUT and INOUT values reach the application's buffers once the last result has been
// passed (SQLMoreResults answers SQL_NO_DATA), or at once when the body gives no result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"

namespace kdrv {

// One OUT or INOUT value of an executed CALL, waiting to be written to its marker's buffers.
struct CallOutput {
    int marker = 0;  // 1-based
    ColumnType type;
    Cell value;
};

struct CallOutcome {
    std::vector<Result> results;
    std::vector<CallOutput> outputs;
};

// True for "CREATE [OR REPLACE] PROCEDURE ...": such a statement takes the rest of the
// executed text, semicolons of its body included.
bool starts_procedure_definition(std::string_view sql);
// True for "{CALL ...}" or "CALL ...".
bool is_call_statement(std::string_view sql);
// ODBC search patterns: "_" any one character, "%" any run, "\" makes the next one literal.
bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace kdrv
