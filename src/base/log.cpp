#include "base/log.h"

#include <atomic>

namespace kestrune {

namespace {

// A plain atomic pointer: nothing to destroy at exit, so a thread that writes
// a record while the process ends finds it intact.
std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) noexcept { g_sink.store(sink); }

void write_log(LogLevel level, std::string_view target, std::string_view message) noexcept {
    if (LogSink sink = g_sink.load()) sink(level, target, message);
}

}  // namespace kestrune
