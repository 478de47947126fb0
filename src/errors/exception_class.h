// Which of the module's exception classes an EngineError is raised as, and
// with which text. Plain C++: the Python side only maps the id to its class.
#pragma once

#include <cstdint>
#include <string>

#include "errors/engine_error.h"

namespace kestrune {

// The 17 exception classes, in the order the module registers them, but for
// CallTimeout, which it adds after all its other names.
enum class ExceptionClassId : uint8_t {
    KestruneError,
    ConfigurationError,
    ConnectError,
    PoolTimeout,
    InterfaceError,
    QueryError,
    SqlSyntaxError,
    IntegrityError,
    DataError,
    OperationTimeout,
    ParameterError,
    ProcValidationError,
    BulkFailure,
    MergeFailure,
    CatalogError,
    FeatureUnavailable,
    CallTimeout,
};
inline constexpr int kExceptionClassCount = 17;

const char* exception_class_name(ExceptionClassId id) noexcept;

// By kind; a query error by its SQLSTATE: class "42", "23", "22", then exactly
// "HYT00"/"HYT01", else QueryError.
ExceptionClassId exception_class_for(const EngineError& error) noexcept;

// The exception's text: the error's text form with passwords masked.
std::string exception_text(const EngineError& error);

}  // namespace kestrune
