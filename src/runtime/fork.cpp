#include "runtime/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>

#include "runtime/process_exit.h"

namespace kestrune {

namespace detail {
std::atomic<uint64_t> g_process_generation{0};
std::atomic<long> g_process_id{0};
}  // namespace detail

namespace {

// How long a fork waits for the driver calls in progress to come back.
//
// unixODBC 2.3.11 takes no care of forks. Every call goes through a
// process-wide mutex of the driver manager for a moment as it starts (the
// handle checks) and allocating or freeing a handle does too, whatever the
// driver's Threading level; at level 3 another one is held for the whole
// call. A fork while one of our threads held such a mutex leaves it held in
// the child, whose first ODBC call then never returns: with a thread of the
// parent making quick calls in a loop, about every second child hung so.
// Drivers and their libraries (SQLite's allocator in the stand-in) have
// mutexes of their own of that kind.
//
// So no call starts while a fork is under way, and the fork waits for the
// calls in progress, which at levels 0 to 2 hold nothing process-wide once
// they are inside the driver: quick calls are out within the wait, and a
// long one (a statement that runs on) is inside the driver by then, with
// nothing that the child needs, and is not waited for beyond it. At level 3
// the driver manager itself is held for as long as such a call runs, and a
// child forked meanwhile cannot make ODBC calls at all.
constexpr std::chrono::milliseconds kDriverCallsWait{100};

void before_fork() noexcept { (void)detail::hold_driver_calls_for_fork(kDriverCallsWait); }

void after_fork_in_parent() noexcept { detail::release_driver_calls_after_fork(); }

// Only stores numbers: a child of a threaded process may do nothing more
// until it has its own threads.
void after_fork_in_child() noexcept {
    detail::g_process_generation.fetch_add(1, std::memory_order_relaxed);
    detail::g_process_id.store(static_cast<long>(::getpid()), std::memory_order_relaxed);
    detail::reset_driver_calls_in_child();
}

// At load: in the extension module as soon as the interpreter loads it, and
// in any program linking the system. Handlers cannot be removed, and the
// library is never unloaded.
[[maybe_unused]] const bool g_handlers_installed = [] {
    detail::g_process_id.store(static_cast<long>(::getpid()), std::memory_order_relaxed);
    return ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
}();

}  // namespace

long current_pid() noexcept {
    const long pid = detail::g_process_id.load(std::memory_order_relaxed);
    return pid != 0 ? pid : static_cast<long>(::getpid());
}

}  // namespace kestrune
