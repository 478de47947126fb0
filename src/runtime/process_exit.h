// What the system's own threads (runtime workers and blocking threads) do once
// the process has begun to exit. Exit handlers then destroy state that drivers
// and libraries rely on (a TLS library's globals, a driver's own statics), so
// from that point no thread of ours may enter a driver, start a job, or come
// back from a driver call into code that might touch such state: it parks for
// the rest of the process instead. Threads that are not the system's own (the
// interpreter's threads) are never stopped.
#pragma once

#include <chrono>

namespace kestrune {

// Counts the calling thread as one of the system's own; called first on every
// runtime worker and blocking thread.
void mark_system_thread() noexcept;
bool is_system_thread() noexcept;

// True once begin_process_exit has been called.
bool process_exiting() noexcept;

// Stops the system's threads from entering a driver or starting a job, then
// waits at most `wait` for the calls already inside a driver to come back.
// True when none was left inside. Only the first call waits; later calls
// return at once.
bool begin_process_exit(std::chrono::milliseconds wait) noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_process_end() noexcept;

// Brackets one call into a driver, or a short stretch of code that makes
// several (the cells of one row): scopes nest, and only the outermost one
// touches the shared count, so the calls inside cost two plain reads each. On
// a system thread after the exit has begun, entering or leaving any scope parks
// the thread; elsewhere it costs a thread-local read.
class DriverCall {
public:
    DriverCall() noexcept {
        if (is_system_thread()) enter();
    }
    ~DriverCall() {
        if (counted_) leave();
    }
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    void enter() noexcept;
    void leave() noexcept;

    bool counted_ = false;
};

}  // namespace kestrune
