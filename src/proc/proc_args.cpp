/*
 * Checks the text form of positional procedure arguments against the kind of each catalog
 * parameter, and builds the messages that report every rejection. check_argument_text trims the
 * text and picks a check by proc_param_kind. A refusal is worded with type_label and with
 * value_excerpt, which cuts the value to at most 32 characters. ArgFailure::to_string formats one
 * rejection, and validation_message joins all of them into a single line with passwords masked.
 * Decimal and date/time checks are loose, and the server judges the rest.
 */
#include "proc/proc_args.h"

#include <algorithm>

#include "base/number_text.h"
#include "base/unicode_text.h"
#include "base/utf16.h"
#include "errors/engine_error.h"

namespace kestrune {

namespace {

// Counts decoded characters, not bytes, so a multi-byte UTF-8 character counts once.
constexpr std::size_t kExcerptChars = 32;

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// `lower` must already be lowercase; only ASCII letters of `text` are folded, so "TRUE" matches
// "true" but any non-ASCII byte never matches.
bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits, "-" and "." only, at least one digit; their order is the server's to judge.
bool is_decimal_like(std::string_view t) noexcept {
    // Example: "-1.2.3" passes, "1e5" fails on the 'e', while "-." and "" fail for lack of a
    // digit.
    bool digit = false;
    for (char c : t) {
        if (is_ascii_digit(c))
            digit = true;
        else if (c != '-' && c != '.')
            return false;
    }
    return digit;
}

std::string quoted_excerpt(std::string_view text) { return "'" + value_excerpt(text) + "'"; }

}  // namespace

std::string_view value_kind_name(ValueKind kind) noexcept {
    switch (kind) {
        case ValueKind::Decimal:
            return "Decimal";
        case ValueKind::Integer:
            return "Integer";
        case ValueKind::Float:
            return "Float";
        case ValueKind::Bit:
            return "Bit";
        case ValueKind::Date:
            return "Date";
        case ValueKind::Time:
            return "Time";
        case ValueKind::Timestamp:
            return "Timestamp";
        case ValueKind::Clob:
            return "Clob";
        case ValueKind::Binary:
            return "Binary";
        case ValueKind::Text:
            return "Text";
    }
    // Reached only for a value outside the listed enumerators, which is named as Text.
    return "Text";
}

std::string type_label(const ProcParam& param) {
    const ValueKind kind = proc_param_kind(param);
    std::string base = param.type_name.empty() ? std::string(value_kind_name(kind)) : param.type_name;
    // A size of 0 means the catalog gave none, so no parentheses follow. Examples: DECIMAL with
    // size 9 and 2 digits gives "DECIMAL(9, 2)", VARCHAR with size 10 gives "VARCHAR(10)", and
    // INTEGER with size 10 stays "INTEGER".
    if (param.column_size == 0) return base;
    if (kind == ValueKind::Decimal) {
        return base + "(" + std::to_string(param.column_size) + ", " + std::to_string(param.decimal_digits) +
               ")";
    }
    if (kind == ValueKind::Clob || kind == ValueKind::Text)
        return base + "(" + std::to_string(param.column_size) + ")";
    return base;
}

std::string value_excerpt(std::string_view text) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    // The decoded value is discarded; the loop relies on decode_utf8_at moving `pos` past one
    // whole character.
    while (pos < text.size() && chars < kExcerptChars) {
        (void)decode_utf8_at(text, pos);
        ++chars;
    }
    // A text that ends within 32 characters comes back whole, with no ellipsis. A 33-character
    // text gives its first 32 characters plus the ellipsis.
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
}

std::optional<std::string> check_argument_text(const ProcParam& param, std::string_view text) {
    // Parsing reads the trimmed view, while the messages quote the original text.
    const std::string_view trimmed = trim_white_space(text);
    const std::string label = type_label(param);
    switch (proc_param_kind(param)) {
        case ValueKind::Decimal:
            if (is_decimal_like(trimmed)) return std::nullopt;
            return quoted_excerpt(text) + " no es un numero valido para " + label;
        case ValueKind::Integer:
            if (parse_int64_text(trimmed)) return std::nullopt;
            return quoted_excerpt(text) + " no es un entero valido para " + label;
        case ValueKind::Float:
            if (parse_double_text(trimmed)) return std::nullopt;
            return quoted_excerpt(text) + " no es un numero valido para " + label;
        case ValueKind::Bit:
            if (trimmed == "0" || trimmed == "1" || ascii_equals_ignoring_case(trimmed, "true") ||
                ascii_equals_ignoring_case(trimmed, "false")) {
                return std::nullopt;
            }
            return quoted_excerpt(text) + " no es un booleano valido para " + label + " (0/1 o true/false)";
        case ValueKind::Date:
        case ValueKind::Time:
        case ValueKind::Timestamp:
            // Any non-blank text passes; only a blank value is refused.
            if (!trimmed.empty()) return std::nullopt;
            return "valor vacio no valido para " + label;
        case ValueKind::Clob:
        case ValueKind::Binary:
            return std::nullopt;
        case ValueKind::Text:
            // Measures the untrimmed text in UTF-16 code units, so trailing spaces count and a
            // character outside the BMP counts as two. Example: with column_size 5, "hello " is 6
            // units and is rejected.
            if (utf16_length(text) <= param.column_size) return std::nullopt;
            return "el valor " + quoted_excerpt(text) + " excede el largo maximo " +
                   std::to_string(param.column_size) + " de " + label;
    }
    return std::nullopt;
}

std::string ArgFailure::to_string() const {
    // Position 0 prints as "[1]"; the kept value is left out.
    return "[" + std::to_string(position + 1) + "] " + name + " (" + label + "): " + message;
}

std::string validation_message(std::span<const ArgFailure> failures, std::string_view schema,
                               std::string_view proc) {
    std::string joined;
    for (const ArgFailure& f : failures) {
        if (!joined.empty()) joined += "; ";
        joined += f.to_string();
    }
    // Masking runs over the whole joined line, because the messages quote excerpts of the caller's
    // values.
    return mask_passwords("call_proc_args: " + std::to_string(failures.size()) +
                          " parametro(s) invalido(s) para " + std::string(schema) + "." + std::string(proc) +
                          ": " + joined);
}

}  // namespace kestrune
