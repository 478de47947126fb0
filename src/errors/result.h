// Result<T>: a value or an EngineError, returned up the call chain instead of throwing.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "errors/engine_error.h"

namespace kestrune {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(EngineError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    EngineError& error() & { return std::get<1>(v_); }
    const EngineError& error() const& { return std::get<1>(v_); }
    EngineError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, EngineError> v_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(EngineError error) : err_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    EngineError& error() & { return err_; }
    const EngineError& error() const& { return err_; }
    EngineError&& error() && { return std::move(err_); }

private:
    EngineError err_ = EngineError::pool_timeout();  // placeholder, never read when ok
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kestrune
