// How a cancelled asynchronous wait ends: asio's operation_aborted thrown as a
// std::system_error out of the co_await.
#pragma once

#include <asio/error.hpp>
#include <exception>
#include <system_error>

namespace kestrune {

inline bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace kestrune
