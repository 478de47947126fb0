// The system's log facility: a record goes to the one sink installed for the
// process (the module installs Python's `logging` at import); without a sink,
// as in the C++ tests, records are dropped. Python-free, callable from any thread.
#pragma once

#include <string_view>

namespace kestrune {

enum class LogLevel { Error = 40, Warn = 30, Info = 20, Debug = 10, Trace = 5 };

// Where records go. A sink must not throw and must not call back into the
// facility; it may be called from any thread, also while the process exits.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message) noexcept;

// Installs (or, with nullptr, removes) the sink for every later record.
void set_log_sink(LogSink sink) noexcept;

// Hands one record to the sink. `target` names the logger ("kestrune").
void write_log(LogLevel level, std::string_view target, std::string_view message) noexcept;

}  // namespace kestrune
