// Checks of positional procedure arguments: what each kind accepts, the type
// labels and excerpts in the messages, and the gathered message.
#include "proc/proc_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Builds an IN parameter named P; size and digits default to 0, which the cases below use to reach
// the forms that carry no length.
ProcParam param(int16_t type, const char* type_name, uint64_t size = 0, int16_t digits = 0) {
    ProcParam p;
    p.name = "P";
    p.type_name = type_name;
    p.data_type = type;
    p.column_size = size;
    p.decimal_digits = digits;
    p.direction = kParamIn;
    return p;
}

TEST(ProcArgs, WhatEachKindAccepts) {
    // DECIMAL is checked loosely: '-12.50', ' 7 ' and even '1-2.3.4' pass, while an empty string,
    // a lone minus, a comma, a leading plus and an exponent fail.
    const ProcParam dec = param(SQL_DECIMAL, "DECIMAL", 9, 2);
    // INTEGER takes a leading plus and exactly the signed 64-bit range: the minimum passes and one
    // past the maximum fails, as does a decimal point.
    const ProcParam integer = param(SQL_INTEGER, "INTEGER", 10);
    // DOUBLE takes exponents, a missing digit on either side of the point, NaN and Infinity, but
    // not a bare point or underscores.
    const ProcParam real = param(SQL_DOUBLE, "DOUBLE", 15);
    // BOOLEAN takes 0/1 and true/false with surrounding spaces trimmed, in either case.
    const ProcParam bit = param(SQL_BIT, "BOOLEAN", 1);
    // A VARCHAR(10) value of ten letters passes and eleven fail; nine letters followed by a
    // multi-byte sequence also fail.
    const ProcParam text10 = param(SQL_VARCHAR, "VARCHAR", 10);
    // A size of 0 is still enforced as a limit of 0, so only the empty string fits.
    const ProcParam text0 = param(SQL_VARCHAR, "VARCHAR", 0);
    // A timestamp is rejected only when blank; its format is not checked here.
    const ProcParam stamp = param(SQL_TYPE_TIMESTAMP, "", 26);
    const ProcParam blob = param(SQL_LONGVARBINARY, "BLOB", 100);
    const struct {
        const ProcParam* p;
        std::string text;
        bool ok;
    } cases[] = {
        {&dec, "-12.50", true},
        {&dec, " 7 ", true},
        {&dec, "1-2.3.4", true},
        {&dec, "", false},
        {&dec, "-", false},
        {&dec, "1,5", false},
        {&dec, "+3", false},
        {&dec, "1e3", false},
        {&integer, "+42", true},
        {&integer, "-9223372036854775808", true},
        {&integer, "+", false},
        {&integer, "9223372036854775808", false},
        {&integer, "1.0", false},
        {&real, "1e-3", true},
        {&real, ".5", true},
        {&real, "5.", true},
        {&real, "NaN", true},
        {&real, "-Infinity", true},
        {&real, ".", false},
        {&real, "1_000", false},
        {&bit, "1", true},
        {&bit, " TRUE ", true},
        {&bit, "false", true},
        {&bit, "yes", false},
        {&bit, "2", false},
        {&text10, "abcdefghij", true},
        {&text10, "abcdefghijk", false},
        {&text10, "abcdefghi\xf0\x9f\x98\x80", false},
        {&text0, "", true},
        {&text0, "a", false},
        {&stamp, " ", false},
        {&stamp, "anything", true},
        {&blob, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p->type_name + ": '" + c.text + "'");
        // A returned message means rejection, so acceptance is the absence of a value.
        EXPECT_EQ(!check_argument_text(*c.p, c.text).has_value(), c.ok);
    }
}

TEST(ProcArgs, MessagesLabelsAndExcerpts) {
    // Size and digits are shown only when the size is nonzero, INTEGER shows none at all, and an
    // empty type name falls back to a label derived from the type code, even for the unknown code
    // -99.
    EXPECT_EQ(type_label(param(SQL_DECIMAL, "DECIMAL", 9, 2)), "DECIMAL(9, 2)");
    EXPECT_EQ(type_label(param(SQL_DECIMAL, "DECIMAL", 0, 2)), "DECIMAL");
    EXPECT_EQ(type_label(param(SQL_VARCHAR, "VARCHAR", 20)), "VARCHAR(20)");
    EXPECT_EQ(type_label(param(SQL_INTEGER, "INTEGER", 10)), "INTEGER");
    EXPECT_EQ(type_label(param(SQL_TYPE_TIMESTAMP, "", 26)), "Timestamp");
    EXPECT_EQ(type_label(param(-99, "", 1000)), "Clob(1000)");

    // Forty characters are cut to 32, followed by the marker.
    const std::string forty(40, 'x');
    EXPECT_EQ(value_excerpt(forty), std::string(32, 'x') + "\xE2\x80\xA6");
    // 31 letters plus two two-byte characters make 33 characters, so the excerpt keeps 32
    // characters and never splits a byte pair.
    const std::string wide = std::string(31, 'a') + "\xc3\xb1\xc3\xb1";  // counted in characters
    EXPECT_EQ(value_excerpt(wide), std::string(31, 'a') + "\xc3\xb1\xE2\x80\xA6");
    EXPECT_EQ(value_excerpt("short"), "short");

    // Messages quote the excerpt rather than the whole value, and name the parameter by its type
    // label.
    EXPECT_EQ(*check_argument_text(param(SQL_VARCHAR, "VARCHAR", 3), forty),
              "el valor '" + std::string(32, 'x') + "\xE2\x80\xA6' excede el largo maximo 3 de VARCHAR(3)");
    EXPECT_EQ(*check_argument_text(param(SQL_VARCHAR, "VARCHAR", 0), "a"),
              "el valor 'a' excede el largo maximo 0 de VARCHAR");
    EXPECT_EQ(*check_argument_text(param(SQL_BIT, "BOOLEAN", 1), "yes"),
              "'yes' no es un booleano valido para BOOLEAN (0/1 o true/false)");
    EXPECT_EQ(*check_argument_text(param(SQL_TYPE_DATE, "DATE", 10), ""), "valor vacio no valido para DATE");

    // The last field is the zero-based position; the message shows it one-based, as [1] and [3].
    const std::vector<ArgFailure> failures = {
        {"A", "INTEGER", "x", "'x' no es un entero valido para INTEGER", 0},
        {"C", "VARCHAR(5)", "PWD=secret;", "el valor 'PWD=secret;' excede el largo maximo 5 de VARCHAR(5)",
         2},
    };
    // Failures are counted, joined with '; ' and prefixed with the operation and LIB.PROC, and
    // text after PWD= is masked in both the value and the inner message.
    EXPECT_EQ(validation_message(failures, "LIB", "PROC"),
              "call_proc_args: 2 parametro(s) invalido(s) para LIB.PROC: [1] A (INTEGER): 'x' no es un "
              "entero valido "
              "para INTEGER; [3] C (VARCHAR(5)): el valor 'PWD=***;' excede el largo maximo 5 de VARCHAR(5)");
}

}  // namespace
}  // namespace kestrune
