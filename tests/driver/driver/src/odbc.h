// The ODBC headers, included so that every entry point this library defines is exported
// while everything else in the library stays hidden (-fvisibility=hidden).
#pragma once

#pragma GCC visibility push(default)
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#pragma GCC visibility pop
