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
// touches the shared counts, so the calls inside cost two plain reads each.
// Every thread is counted, so that a fork can wait for the calls in progress
// (fork.h); on a system thread after the exit has begun, entering or leaving
// any scope parks the thread.
class DriverCall {
public:
    DriverCall() noexcept { enter(); }
    ~DriverCall() { leave(); }
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    void enter() noexcept;
    void leave() noexcept;
};

namespace detail {
// For the fork handlers (fork.cpp). Before the fork: no new driver call
// starts, and the calls in progress get at most `wait` to come back. True
// when none was left inside.
bool hold_driver_calls_for_fork(std::chrono::milliseconds wait) noexcept;
// In the parent after the fork: driver calls start again.
void release_driver_calls_after_fork() noexcept;
// In the child: none of the parent's threads is here, nor inside a driver.
void reset_driver_calls_in_child() noexcept;
}  // namespace detail

}  // namespace kestrune
