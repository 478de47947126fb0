// The checks of positional procedure arguments against their catalog
// parameters, and the gathered message that reports every rejected one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/proc_catalog.h"

namespace kestrune {

// "Decimal", "Integer", ... "Text": the name of a conversion class.
std::string_view value_kind_name(ValueKind kind) noexcept;

// How messages show a parameter's type: the type name (else the kind's name),
// with "(size, digits)" for decimals and "(size)" for character kinds when the
// catalog gave a size.
std::string type_label(const ProcParam& param);

// The text itself up to 32 characters, else its first 32 and "…".
std::string value_excerpt(std::string_view text);

// Why the text form of a value does not suit the parameter's kind, or nullopt
// when it does. Checks read a trimmed copy (except the length of a text).
std::optional<std::string> check_argument_text(const ProcParam& param, std::string_view text);

// One rejected positional argument.
struct ArgFailure {
    std::string name;
    std::string label;
    std::string value;  // the whole text form, kept but not printed
    std::string message;
    uint64_t position = 0;  // 0-based

    // "[{position + 1}] {name} ({label}): {message}"
    std::string to_string() const;
};

// "call_proc_args: {n} parametro(s) invalido(s) para {schema}.{proc}: {failures joined by "; "}",
// passwords masked.
std::string validation_message(std::span<const ArgFailure> failures, std::string_view schema,
                               std::string_view proc);

}  // namespace kestrune
