// The error value's text forms, the query error made from a driver record, and
// password masking.
#include <gtest/gtest.h>

#include "errors/engine_error.h"

namespace kestrune {
namespace {

TEST(FormatEngineError, EveryKindHasItsSpanishText) {
    const struct {
        EngineError error;
        const char* text;
    } cases[] = {
        {EngineError::configuration("x"), "configuracion invalida: x"},
        {EngineError::connect("x"), "no se pudo conectar: x"},
        {EngineError::pool_timeout(), "tiempo de espera agotado esperando una conexion del pool"},
        {EngineError::interface("x"), "uso invalido de la interfaz: x"},
        {EngineError::query("08001", "no route", {}, 99), "error de consulta [08001]: no route"},
        {EngineError::parameter("x"), "error de parametro: x"},
        {EngineError::data("x"), "error de datos: x"},
        {EngineError::catalog("x"), "error de catalogo: x"},
        {EngineError::feature_unavailable("x"), "feature no disponible en este build: x"},
        // Texts are inserted unchanged, braces and all.
        {EngineError::connect("{} %s PWD=abc"), "no se pudo conectar: {} %s PWD=abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_engine_error(c.error), c.text);
}

TEST(ErrorFromDiag, MasksTheMessageButKeepsTheRecordAsWritten) {
    const DiagRecord record{"28000", "login failed for UID=bob;PWD=hunter2;UID=x", -30082};
    const EngineError e = error_from_diag(record);
    EXPECT_EQ(e.kind(), EngineError::Kind::Query);
    EXPECT_EQ(e.sqlstate(), "28000");
    EXPECT_EQ(e.message(), "login failed for UID=bob;PWD=***;UID=x");
    EXPECT_EQ(e.native_error(), -30082);
    ASSERT_EQ(e.diagnostics().size(), 1u);
    EXPECT_EQ(e.diagnostics()[0].message, record.message);
    EXPECT_EQ(e.diagnostics()[0].native_error, -30082);
    EXPECT_EQ(format_engine_error(e), "error de consulta [28000]: login failed for UID=bob;PWD=***;UID=x");
}

TEST(ErrorFromDiag, DirectQueryErrorHasNoRecords) {
    const EngineError e = EngineError::query("42S02", "transfer(): el SELECT no devolvio columnas: x");
    EXPECT_TRUE(e.diagnostics().empty());
    EXPECT_EQ(e.native_error(), 0);
}

TEST(MaskPasswords, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"no secrets here", "no secrets here"},
        {"DRIVER={x};SYSTEM=s;UID=u;PWD=p1;pwd=p2;Pwd=p3;PWD=p4;",
         "DRIVER={x};SYSTEM=s;UID=u;PWD=***;pwd=***;Pwd=***;PWD=***;"},
        // Any letter case is a keyword; the keyword keeps its own spelling.
        {"pWd=secret;UID=u", "pWd=***;UID=u"},
        {"PwD=a;pWD=b", "PwD=***;pWD=***"},
        // Blanks before "=" still make the keyword; blanks behind it belong to the value.
        {"PWD =secret;", "PWD =***;"},
        {"pwd\t \t= s;UID=u", "pwd\t \t=***;UID=u"},
        {"PWD x=secret;", "PWD x=secret;"},
        // PASSWORD is the other name of the same keyword.
        {"UID=u;Password=hunter2;X=1", "UID=u;Password=***;X=1"},
        {"PASSWORD =a;password=b;PassWord   =c", "PASSWORD =***;password=***;PassWord   =***"},
        {"password={a;b};UID=u", "password=***;UID=u"},
        {"PWD=a;PASSWORD={b}}c};pwd ={d;e}", "PWD=***;PASSWORD=***;pwd =***"},
        {"PASSWORD", "PASSWORD"},
        {"PASS=x;WORD=y", "PASS=x;WORD=y"},
        {"PWD=", "PWD=***"},
        {"PWD=;x", "PWD=***;x"},
        {"configuracion: falta SYSTEM y PWD=", "configuracion: falta SYSTEM y PWD=***"},
        {"PWD=abc", "PWD=***"},
        // The value is everything up to the next ';', even another keyword.
        {"PWD=PWD=x;y", "PWD=***;y"},
        // A braced value is masked whole, ';' inside included; "}}" is an escaped brace.
        {"PWD={a;b};UID=u", "PWD=***;UID=u"},
        {"PWD={a}}b;c};UID=u", "PWD=***;UID=u"},
        {"PWD={a}}};UID=u", "PWD=***;UID=u"},
        {"PWD={}", "PWD=***"},
        // Text right behind a braced value stays, and the value keeps its braces so
        // that masking the result again does not take that text for the value.
        {"PWD={a}b;c", "PWD={***}b;c"},
        {"login failed: PWD= {se;cret} rejected", "login failed: PWD={***} rejected"},
        {"DRIVER={x};SYSTEM=s;UID=u;pwd={}0", "DRIVER={x};SYSTEM=s;UID=u;pwd={***}0"},
        // An unterminated brace hides the rest of the text.
        {"PWD={a;UID=u", "PWD=***"},
        // Blanks between "=" and the brace still make a braced value, in every
        // spelling of the keyword; the blanks are hidden with it.
        {"PWD= {p;w}}d={x};UID=u", "PWD=***;UID=u"},
        {"pwd = {a;b}", "pwd =***"},
        {"Pwd=\t{a;b};X=1", "Pwd=***;X=1"},
        {"pWd \t= \t{a}}b;c};X=1", "pWd \t=***;X=1"},
        {"PASSWORD=  {a;b}}c};UID=u", "PASSWORD=***;UID=u"},
        {"password =\t{x;y}", "password =***"},
        {"PassWord\t=  {a;UID=u", "PassWord\t=***"},
        {"PWD=  {};UID=u", "PWD=***;UID=u"},
        // Blanks and then no brace: the value runs to the next ';' as usual.
        {"PWD= a{b;c}", "PWD=***;c}"},
        {"Password = ", "Password =***"},
        // Only a value that starts with a brace (behind any blanks) is braced.
        {"PWD=a{b;c}", "PWD=***;c}"},
        {"xPWD=1;", "xPWD=***;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_passwords(c.in), c.out) << c.in;
        // Masking what is already masked changes nothing.
        EXPECT_EQ(mask_passwords(mask_passwords(c.in)), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kestrune
