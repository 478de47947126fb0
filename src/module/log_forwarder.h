// Forwarding of the system's log records (base/log.h) to Python's `logging`.
// The one record the system writes of its own is a warning about an ODBC
// handle it could not release; it lands in the application's logging setup.
#pragma once

#include <string_view>

#include "base/log.h"

namespace kestrune {

// Imports `logging` and installs the forwarder as the process-wide sink of
// the log facility.
// Throws binding::Panic: "Failed to initialize python logging: ..." when
// `logging` cannot be imported (nothing is installed then), or when a
// forwarder was installed already. Lock held.
void install_log_forwarder();

// Hands one record to Python's `logging` (the logger named by `target`, "::"
// read as "."). Records below the facility's threshold, Warn, are dropped
// here; callable from any thread.
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept;

}  // namespace kestrune
