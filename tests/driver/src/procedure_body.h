// The statements a stored procedure's body is made of, as the stand-in runs them: its own
// short form and the part of SQL PL that simple procedures are written in.
//
//   DECLARE V1[, V2...] type [DEFAULT expression]      local variables (NULL without DEFAULT)
//   DECLARE C CURSOR [WITH HOLD] [WITH RETURN [TO CALLER|TO CLIENT]] FOR select
//   OPEN C / CLOSE C                 a cursor WITH RETURN that is open when the body ends is
//                                    a result set, in the order the cursors were opened
//   SELECT ... INTO V1, V2 FROM ...  at most one row (none leaves the variables as they are)
//   SET V = expression               a parameter or variable
//   any other statement              one result: a SELECT a result set (the stand-in's own
//                                    form), other statements a result without columns
//
// Parameters and variables are named as in SQL PL (P_CUSTOMER: a name that is no column of
// the statement's tables) or as markers (:P_CUSTOMER, @P for a name that starts with "@").
// Control statements (IF, WHILE, FOR, handlers, ...) are refused with SQLSTATE 42601.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

namespace kdrv {

struct BodyStep {
    enum Kind { Statement, Set, SelectInto, DeclareVariables, DeclareCursor, Open, Close } kind = Statement;
    // Set: the target; SelectInto: the targets; DeclareVariables: the variables;
    // DeclareCursor, Open, Close: the cursor. Upper-cased unless delimited.
    std::vector<std::string> names;
    // Statement: the statement; Set: the expression; SelectInto: the SELECT without its
    // INTO; DeclareVariables: the DEFAULT expression (empty: none); DeclareCursor: its SELECT.
    std::string sql;
    bool with_return = false;  // DeclareCursor
};

// Reads one statement of a body; false with `error` for a statement the stand-in cannot run.
bool parse_body_step(std::string_view statement, BodyStep& step, Diag& error);

// Writes every unqualified, undelimited occurrence of `name` in `sql` as the marker :NAME, so
// that SQLite binds it to the parameter or variable of that name; false when there is none.
bool bind_variable(std::string& sql, std::string_view name);

}  // namespace kdrv
