/*
 * Builds the refusal messages for the option tables: a key that is not known, a value of a kind
 * the key does not take, and a key with nothing to read.
 */
#include "adbc/option_table.h"

#include "adbc/driver_error.h"
#include "base/quoted.h"

namespace kestrune::adbc {

namespace {

// The names of the kinds as they appear in the messages.
std::string_view kind_name(OptionKind kind) noexcept {
    switch (kind) {
        case OptionKind::String:
            return "texto";
        case OptionKind::Bytes:
            return "bytes";
        case OptionKind::Int:
            return "entero";
        case OptionKind::Double:
            return "double";
    }
    return "?";
}

}  // namespace

AdbcStatusCode unknown_option(AdbcStatusCode code, std::string_view noun, std::string_view key,
                              AdbcError* error) {
    return report(error, code, "opcion de " + std::string(noun) + " desconocida: " + quoted(key));
}

AdbcStatusCode wrong_option_kind(std::string_view key, OptionKind kind, OptionKinds kinds, AdbcError* error) {
    std::string taken;
    // Lists the kinds the key takes in a fixed order. For example, kCountOption (String | Int)
    // gives the first two names joined by " o ".
    for (OptionKind each : {OptionKind::String, OptionKind::Bytes, OptionKind::Int, OptionKind::Double}) {
        if ((kinds & static_cast<OptionKinds>(each)) == 0) continue;
        if (!taken.empty()) taken += " o ";
        taken += kind_name(each);
    }
    return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                  "la opcion " + quoted(key) + " no toma un valor de tipo " + std::string(kind_name(kind)) +
                      " (toma " + taken + ")");
}

AdbcStatusCode option_without_value(std::string_view key, AdbcError* error) {
    return report(error, ADBC_STATUS_NOT_FOUND, "la opcion " + quoted(key) + " no tiene valor que leer");
}

}  // namespace kestrune::adbc
