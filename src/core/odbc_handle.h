// The move-only owner of one ODBC handle, shared by connections and
// statements: `Release` ends the handle when the owner lets go (its return
// codes ignored); a moved-from owner owns nothing.
#pragma once

#include <utility>

#include "core/odbc_api.h"

namespace kestrune {

template <class Handle, void (*Release)(Handle) noexcept>
class OdbcHandle {
public:
    OdbcHandle() noexcept = default;
    explicit OdbcHandle(Handle handle) noexcept : handle_(handle) {}
    OdbcHandle(OdbcHandle&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
    OdbcHandle& operator=(OdbcHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, Handle{});
        }
        return *this;
    }
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    ~OdbcHandle() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Handle{}; }

    // Ends the handle now; the owner owns nothing afterwards.
    void reset() noexcept {
        if (handle_ != Handle{}) Release(std::exchange(handle_, Handle{}));
    }

private:
    Handle handle_{};
};

}  // namespace kestrune
