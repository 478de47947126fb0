// The move-only owner of one ODBC handle, shared by connections and
// statements: `Release` ends the handle when the owner lets go (its return
// codes ignored); a moved-from owner owns nothing.
#pragma once

#include <cstdint>
#include <utility>

#include "core/odbc_api.h"
#include "runtime/fork.h"

namespace kestrune {

template <class Handle, void (*Release)(Handle) noexcept>
class OdbcHandle {
public:
    OdbcHandle() noexcept = default;
    explicit OdbcHandle(Handle handle) noexcept : handle_(handle) {}
    OdbcHandle(OdbcHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, Handle{})), generation_(other.generation_) {}
    OdbcHandle& operator=(OdbcHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, Handle{});
            generation_ = other.generation_;
        }
        return *this;
    }
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    ~OdbcHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Handle{}; }

    // Ends the handle now; the owner owns nothing afterwards. A handle made
    // before this process was forked is the parent's: freeing a statement or
    // disconnecting here would end it on the server for the parent too
    // (psqlODBC sends its terminate message), so it is only forgotten.
    void reset() noexcept {
        if (handle_ == Handle{}) return;
        Handle handle = std::exchange(handle_, Handle{});
        if (generation_ == process_generation()) Release(handle);
    }

private:
    Handle handle_{};
    uint64_t generation_ = process_generation();
};

}  // namespace kestrune
