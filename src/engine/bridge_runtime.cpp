#include "engine/bridge_runtime.h"

#include <atomic>

namespace kestrune {

namespace {
std::atomic<Runtime*> g_bridge_runtime{nullptr};
}  // namespace

Runtime& bridge_runtime() {
    // Deliberately leaked: the runtime's threads may still be finishing work
    // when static destructors run at exit, and joining them there could hang.
    static Runtime* const runtime = [] {
        auto* rt = new Runtime(RuntimeOptions{.worker_threads = 0, .max_blocking_threads = 512});
        g_bridge_runtime.store(rt, std::memory_order_release);
        return rt;
    }();
    return *runtime;
}

bool on_bridge_runtime_thread() noexcept {
    Runtime* rt = g_bridge_runtime.load(std::memory_order_acquire);
    return rt != nullptr && Runtime::current() == rt;
}

}  // namespace kestrune
