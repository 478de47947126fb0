#include "runtime/process_runtime.h"

#include <atomic>
#include <mutex>

#include "runtime/fork.h"

namespace kestrune {

namespace {

struct BridgeRuntimeCell {
    std::once_flag built;
    std::atomic<Runtime*> runtime{nullptr};
};

// One per process: a forked child builds its own at its first call, as the
// parent's threads are not there to run anything. Deliberately leaked: the
// runtime's threads may still be finishing work when static destructors run
// at exit, and joining them there could hang.
PerProcess<BridgeRuntimeCell> g_bridge_runtime;

}  // namespace

Runtime& bridge_runtime() {
    BridgeRuntimeCell& cell = g_bridge_runtime.get();
    if (Runtime* built = cell.runtime.load(std::memory_order_acquire)) return *built;
    std::call_once(cell.built, [&cell] {
        cell.runtime.store(new Runtime(RuntimeOptions{.worker_threads = 0, .max_blocking_threads = 512}),
                           std::memory_order_release);
    });
    return *cell.runtime.load(std::memory_order_acquire);
}

bool on_bridge_runtime_thread() noexcept {
    Runtime* current = Runtime::current();
    if (current == nullptr) return false;
    try {
        return g_bridge_runtime.get().runtime.load(std::memory_order_acquire) == current;
    } catch (...) {
        return false;  // no memory for this process's cell: no runtime of it either
    }
}

}  // namespace kestrune
