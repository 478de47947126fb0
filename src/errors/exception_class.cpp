/*
 * Chooses the exception class an EngineError is raised as, and the text it carries. A switch on
 * the error's kind picks the class, and a query error is further sorted by its SQLSTATE. A table
 * indexed by the id gives each class its name. The text is the error's formatted form, masked once
 * more.
 */
#include "errors/exception_class.h"

#include <string_view>

namespace kestrune {

const char* exception_class_name(ExceptionClassId id) noexcept {
    // Indexed by the id's numeric value, so its order must follow ExceptionClassId's declaration
    // exactly.
    static constexpr const char* kNames[kExceptionClassCount] = {
        "KestruneError",      "ConfigurationError",  "ConnectError",   "PoolTimeout",  "InterfaceError",
        "QueryError",         "SqlSyntaxError",      "IntegrityError", "DataError",    "OperationTimeout",
        "ParameterError",     "ProcValidationError", "BulkFailure",    "MergeFailure", "CatalogError",
        "FeatureUnavailable", "CallTimeout",
    };
    return kNames[static_cast<int>(id)];
}

namespace {

// Case-sensitive, and a SQLSTATE shorter than two characters has no class.
ExceptionClassId query_class(std::string_view sqlstate) noexcept {
    // The two-character class is checked first. For example, "42S02" gives SqlSyntaxError, while
    // "HYT00" passes through (its class "HY") to the exact check below. "HYT02" ends as
    // QueryError.
    if (sqlstate.size() >= 2) {
        std::string_view cls = sqlstate.substr(0, 2);
        if (cls == "42") return ExceptionClassId::SqlSyntaxError;
        if (cls == "23") return ExceptionClassId::IntegrityError;
        if (cls == "22") return ExceptionClassId::DataError;
    }
    if (sqlstate == "HYT00" || sqlstate == "HYT01") return ExceptionClassId::OperationTimeout;
    return ExceptionClassId::QueryError;
}

}  // namespace

ExceptionClassId exception_class_for(const EngineError& error) noexcept {
    using Kind = EngineError::Kind;
    switch (error.kind()) {
        case Kind::Configuration:
            return ExceptionClassId::ConfigurationError;
        case Kind::Connect:
            return ExceptionClassId::ConnectError;
        case Kind::PoolTimeout:
            return ExceptionClassId::PoolTimeout;
        case Kind::Interface:
            return ExceptionClassId::InterfaceError;
        case Kind::Query:
            return query_class(error.sqlstate());
        case Kind::Parameter:
            return ExceptionClassId::ParameterError;
        case Kind::Data:
            return ExceptionClassId::DataError;
        case Kind::Catalog:
            return ExceptionClassId::CatalogError;
        case Kind::FeatureUnavailable:
            return ExceptionClassId::FeatureUnavailable;
        case Kind::CallTimeout:
            return ExceptionClassId::CallTimeout;
    }
    // Reached only by a kind value outside the listed enumerators, which falls back to QueryError.
    return ExceptionClassId::QueryError;
}

std::string exception_text(const EngineError& error) {
    // A query message was masked when the error was made; the whole text is
    // masked again so that a password anywhere else cannot slip through.
    return mask_passwords(format_engine_error(error));
}

}  // namespace kestrune
