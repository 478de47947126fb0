// What a process made by fork() keeps of the system, and how the system tells
// that it runs in one.
//
// A child gets a copy of its parent's memory and only the thread that forked.
// The runtimes' threads are gone, a mutex one of them held at that moment
// stays held for good, and every ODBC handle names one of the parent's
// sessions on the server (a disconnect from the child would end it for the
// parent too). So the child never touches what was made before the fork:
// - process-wide state (the bridge runtime, its start queue and list of
//   operations, the deferred releases, the ODBC environment) lives in
//   PerProcess cells, and the child makes its own when it first needs it;
// - what an object made before the fork holds (a pool, a runtime, handles)
//   carries a ProcessStamp and is left as it is in the child: never joined,
//   freed or disconnected, only leaked with the object;
// - the parent's own ODBC calls are kept out of the driver manager at the
//   moment of the fork, so the child finds its locks free (process_exit.h).
//
// The generation advances in a pthread_atfork child handler, which sees
// every fork (os.fork, multiprocessing, a library's own) before any other
// code of the child runs; it only stores numbers, as a child of a threaded
// process may do. The interpreter's os.register_at_fork would see only forks
// made through Python and run in the child after Python's own rebuilding.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kestrune {

namespace detail {
extern std::atomic<uint64_t> g_process_generation;
extern std::atomic<long> g_process_id;
}  // namespace detail

// 0 in a process not forked from one that ran the system; one more in each
// child than in its parent.
inline uint64_t process_generation() noexcept {
    return detail::g_process_generation.load(std::memory_order_relaxed);
}

// The calling process's id.
long current_pid() noexcept;

// The process a thing was made in.
class ProcessStamp {
public:
    ProcessStamp() noexcept : generation_(process_generation()), pid_(current_pid()) {}

    // True in the process that made it; false in a child forked after.
    bool here() const noexcept { return generation_ == process_generation(); }
    // The id of the process that made it.
    long pid() const noexcept { return pid_; }

private:
    uint64_t generation_;
    long pid_;
};

// A process-wide value made on first use in each process: a forked child
// makes its own and leaves the parent's as it was at the fork (its mutexes
// may be held by threads the child does not have). Values are never
// destroyed, as the system's threads use them until the process ends. Define
// at namespace scope (constant-initialised, nothing runs at exit):
//   PerProcess<StartQueue> g_start_queue;
template <class T>
class PerProcess {
public:
    constexpr PerProcess() noexcept = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // Threads of one process racing at the first use agree on one value; the
    // losers' values are dropped before anyone sees them.
    T& get() {
        const uint64_t generation = process_generation();
        Slot* slot = slot_.load(std::memory_order_acquire);
        while (slot == nullptr || slot->generation != generation) {
            auto* fresh = new Slot{generation, {}};
            if (slot_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return fresh->value;  // a slot of the parent is left as it was
            }
            delete fresh;
        }
        return slot->value;
    }

private:
    struct Slot {
        uint64_t generation;
        T value;
    };
    std::atomic<Slot*> slot_{nullptr};
};

}  // namespace kestrune
