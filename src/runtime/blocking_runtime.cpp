/*
 * Builds the caller-driven runtime, turning any exception thrown while constructing it into an
 * error result.
 */
#include "runtime/blocking_runtime.h"

#include <exception>
#include <memory>
#include <string>

namespace kestrune {

Result<RuntimeHandle> build_blocking_runtime() {
    RuntimeOptions options;
    options.worker_threads = 1;
    options.max_blocking_threads = 512;
    options.blocking_keep_alive = std::chrono::seconds(10);
    try {
        // Only a std::exception is caught; its what() text becomes the reason.
        return std::make_shared<Runtime>(options);
    } catch (const std::exception& e) {
        return EngineError::configuration(std::string("no se pudo construir el runtime async: ") + e.what());
    }
}

}  // namespace kestrune
