// The compiled half of kestrune.dbapi: a connection that holds one ODBC
// connection for its life (dbapi_session.h) and the results its cursors read
// as tuples. The module keeps the opening function out of `__all__`; the
// PEP 249 face itself is written in Python (python/kestrune/dbapi.py).
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell dbapi_connection_class;
extern binding::ClassCell dbapi_result_class;

// `_dbapi_connect(credentials, options=None)`: opens the connection on the
// calling thread with the interpreter lock released.
PyMethodDef* dbapi_connect_def();

}  // namespace kestrune
