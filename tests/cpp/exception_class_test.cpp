// Which exception class an EngineError becomes, and the text it carries.
#include "errors/exception_class.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

// Every row builds a query error with the message "m", so only the sqlstate decides the class. The
// table expects "42", "42000" and "42S02" all to be syntax errors, while HYT00 and HYT01 count
// only exactly as written: "HYT02", lowercase "hyt00" and "HYT00 " with a trailing blank fall back
// to QueryError, as do "4" and the empty string.
TEST(ExceptionClassFor, QueryErrorsBySqlstate) {
    struct Case {
        const char* sqlstate;
        ExceptionClassId want;
    };
    const Case cases[] = {
        {"42S02", ExceptionClassId::SqlSyntaxError},   {"42000", ExceptionClassId::SqlSyntaxError},
        {"42", ExceptionClassId::SqlSyntaxError},      {"23505", ExceptionClassId::IntegrityError},
        {"22001", ExceptionClassId::DataError},        {"HYT00", ExceptionClassId::OperationTimeout},
        {"HYT01", ExceptionClassId::OperationTimeout}, {"HYT02", ExceptionClassId::QueryError},
        {"hyt00", ExceptionClassId::QueryError},       {"HYT00 ", ExceptionClassId::QueryError},
        {"HY000", ExceptionClassId::QueryError},       {"08001", ExceptionClassId::QueryError},
        {"4", ExceptionClassId::QueryError},           {"", ExceptionClassId::QueryError},
    };
    // The sqlstate is quoted in the failure output so that the empty row and the trailing-blank
    // row can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(exception_class_for(EngineError::query(c.sqlstate, "m")), c.want)
            << '"' << c.sqlstate << '"';
    }
}

// Each non-query kind has its own class, and exception_text gives the kind's Spanish text followed
// by the message, with passwords masked across the whole result.
TEST(ExceptionClassFor, OtherKindsAndTexts) {
    struct Case {
        EngineError error;
        ExceptionClassId want;
        std::string text;
    };
    const Case cases[] = {
        {EngineError::configuration("x"), ExceptionClassId::ConfigurationError, "configuracion invalida: x"},
        {EngineError::connect("x"), ExceptionClassId::ConnectError, "no se pudo conectar: x"},
        {EngineError::pool_timeout(), ExceptionClassId::PoolTimeout,
         "tiempo de espera agotado esperando una conexion del pool"},
        {EngineError::interface("x"), ExceptionClassId::InterfaceError, "uso invalido de la interfaz: x"},
        {EngineError::parameter("x"), ExceptionClassId::ParameterError, "error de parametro: x"},
        {EngineError::data("x"), ExceptionClassId::DataError, "error de datos: x"},
        {EngineError::catalog("x"), ExceptionClassId::CatalogError, "error de catalogo: x"},
        {EngineError::feature_unavailable("x"), ExceptionClassId::FeatureUnavailable,
         "feature no disponible en este build: x"},
        {EngineError::query("08001", "sin red"), ExceptionClassId::QueryError,
         "error de consulta [08001]: sin red"},
        // The whole text is masked, whatever part holds the password.
        {EngineError::connect("DSN DRIVER={d};UID=u;PWD=secret;"), ExceptionClassId::ConnectError,
         "no se pudo conectar: DSN DRIVER={d};UID=u;PWD=***;"},
        {EngineError::configuration("falta UID y PWD="), ExceptionClassId::ConfigurationError,
         "configuracion invalida: falta UID y PWD=***"},
        {EngineError::query("28000", "login PWD=abc;UID=u"), ExceptionClassId::QueryError,
         "error de consulta [28000]: login PWD=***;UID=u"},
    };
    for (const Case& c : cases) {
        // The expected text is streamed as the label of a failing class check, so the failing row
        // can be identified.
        EXPECT_EQ(exception_class_for(c.error), c.want) << c.text;
        // The last three rows put a password in a connection string, in a message that ends at
        // "PWD=", and in a query message, and each comes out masked.
        EXPECT_EQ(exception_text(c.error), c.text);
    }
}

}  // namespace
}  // namespace kestrune
