// Forwarding of the system's log records to Python's `logging`. The system
// writes no records of its own; the forwarder exists so that a record, if one
// is ever let through, lands in the application's logging setup.
#pragma once

#include <string_view>

namespace kestrune {

enum class LogLevel { Error = 40, Warn = 30, Info = 20, Debug = 10, Trace = 5 };

// Imports `logging` and installs the forwarder as the process-wide sink.
// Throws binding::Panic: "Failed to initialize python logging: ..." when
// `logging` cannot be imported (nothing is installed then), or when a
// forwarder was installed already. Lock held.
void install_log_forwarder();

// Hands one record to the sink. The threshold lets nothing through, so this is
// a no-op unless it is raised; callable from any thread.
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept;

}  // namespace kestrune
