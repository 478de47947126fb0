/*
 * Fills EngineOptions from environment variables, and reads or sets single options by name as
 * text. Environment values go through env_value, so an unset, blank or non-UTF-8 variable leaves
 * the default in place, while one that does not parse becomes a configuration error naming the
 * variable and quoting its value. Access by name goes through kTextFields, a table built from
 * KESTRUNE_ENGINE_OPTION_FIELDS whose store and load functions choose their text form by the
 * field's type. Every seconds value, from either path, must pass is_checkout_wait.
 */
#include "config/engine_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/number_text.h"
#include "base/quoted.h"
#include "base/unicode_text.h"

namespace kestrune {

const char kCheckoutWaitRule[] =
    "checkout_timeout debe ser un numero de segundos mayor que 0 y no mayor que 1e9";

const char kCallTimeoutRule[] =
    "call_timeout debe ser un numero de segundos mayor que 0 y no mayor que 1e9, o None";

// Zero, negative values, NaN and infinities all fail.
bool is_checkout_wait(double seconds) noexcept {
    return std::isfinite(seconds) && seconds > 0 && seconds <= kLongestCheckoutWait;
}

namespace {

// A checkout wait written as a number ("30", "0.5", "1e3"); nullopt for any
// other text or a number outside the rule.
std::optional<double> parse_checkout_wait(std::string_view text) noexcept {
    std::optional<double> seconds = parse_double_text(text);
    if (!seconds || !is_checkout_wait(*seconds)) return std::nullopt;
    return seconds;
}

// The variable's trimmed value; nullopt when it is unset, not valid UTF-8, empty or blank.
std::optional<std::string_view> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

EngineError bad_env_value(const char* name, std::string_view value, std::string_view why) {
    std::string text(name);
    text += "=";
    append_quoted(text, value);
    text += why;
    return EngineError::configuration(std::move(text));
}

}  // namespace

// The field is written only after a successful parse. For example, "  8 " is trimmed and stores 8,
// while "8x" returns the error and leaves the default.
Status read_env_count(const char* name, uint64_t& field) {
    std::optional<std::string_view> value = env_value(name);
    if (!value) return {};
    std::optional<uint64_t> parsed = parse_uint64_text(*value);
    if (!parsed) return bad_env_value(name, *value, " no es un entero valido");
    field = *parsed;
    return {};
}

// Applies the checkout rule through the optional overload, and writes field only when a value was
// actually read.
Status read_env_seconds(const char* name, double& field) {
    std::optional<double> read;
    Status status = read_env_seconds(name, read, kCheckoutWaitRule);
    if (read) field = *read;
    return status;
}

// rule only words the error message; both timeouts are held to the same bounds. An unset variable
// leaves field as it was, so the environment cannot clear call_timeout.
Status read_env_seconds(const char* name, std::optional<double>& field, const char* rule) {
    std::optional<std::string_view> value = env_value(name);
    if (!value) return {};
    std::optional<double> parsed = parse_checkout_wait(*value);
    if (!parsed) return bad_env_value(name, *value, std::string(" no es valido: ") + rule);
    field = *parsed;
    return {};
}

// Counts are read in table order, then the two timeouts. The first bad variable ends the read, and
// later variables are not checked.
Result<EngineOptions> engine_options_from_env() {
    EngineOptions options;
    struct Source {
        const char* name;
        // A pointer to member lets one loop fill every count field.
        uint64_t EngineOptions::*field;
    };
    static constexpr Source kSources[] = {
        {"BATCH_SIZE", &EngineOptions::batch_size},
        {"MAX_WORKERS", &EngineOptions::max_workers},
        {"MIN_ROWS_PER_WORKER", &EngineOptions::min_rows_per_worker},
        {"MERGE_CHUNK_SIZE", &EngineOptions::merge_chunk_size},
        {"MERGE_MAX_WORKERS", &EngineOptions::merge_max_workers},
        {"KESTRUNE_MAX_STATEMENT_UNITS", &EngineOptions::max_statement_units},
        {"KESTRUNE_POOL_SIZE", &EngineOptions::pool_size},
    };
    for (const Source& source : kSources) {
        Status status = read_env_count(source.name, options.*source.field);
        if (!status) return std::move(status).error();
    }
    Status wait = read_env_seconds("KESTRUNE_CHECKOUT_TIMEOUT", options.checkout_timeout);
    if (!wait) return std::move(wait).error();
    Status call = read_env_seconds("KESTRUNE_CALL_TIMEOUT", options.call_timeout, kCallTimeoutRule);
    if (!call) return std::move(call).error();
    return options;
}

namespace {

// On failure the field is never touched. bool takes exactly "true" or "false". optional<double>
// takes "none" to clear it, and otherwise uses the double branch. Integers are parsed as uint64
// and refused above F's maximum: for a 32-bit field, "5000000000" is an error rather than a
// wrapped value.
template <class F>
bool store_text(F& field, std::string_view text) {
    if constexpr (std::is_same_v<F, bool>) {
        if (text != "true" && text != "false") return false;
        field = text == "true";
    } else if constexpr (std::is_same_v<F, std::string>) {
        field = std::string(text);
    } else if constexpr (std::is_same_v<F, double>) {
        std::optional<double> seconds = parse_checkout_wait(text);
        if (!seconds) return false;
        field = *seconds;
    } else if constexpr (std::is_same_v<F, std::optional<double>>) {
        if (text == "none") {
            field.reset();
            return true;
        }
        double seconds = 0;
        if (!store_text(seconds, text)) return false;
        field = seconds;
    } else {
        std::optional<uint64_t> n = parse_uint64_text(text);
        if (!n || *n > std::numeric_limits<F>::max()) return false;
        field = static_cast<F>(*n);
    }
    return true;
}

// Writes text that store_text accepts for the same type, for example "none" for an empty optional.
template <class F>
std::string load_text(const F& field) {
    if constexpr (std::is_same_v<F, bool>) {
        return field ? "true" : "false";
    } else if constexpr (std::is_same_v<F, std::string>) {
        return field;
    } else if constexpr (std::is_same_v<F, double>) {
        // The shortest text that reads back as the same value.
        char text[32];
        // to_chars with no format gives the shortest form that reads back exactly: 30.0 becomes
        // "30" and 0.5 becomes "0.5".
        const auto written = std::to_chars(text, text + sizeof text, field);
        return std::string(text, written.ptr);
    } else if constexpr (std::is_same_v<F, std::optional<double>>) {
        return field ? load_text(*field) : "none";
    } else {
        return std::to_string(field);
    }
}

template <auto Member>
bool store_field(EngineOptions& options, std::string_view text) {
    return store_text(options.*Member, text);
}

template <auto Member>
std::string load_field(const EngineOptions& options) {
    return load_text(options.*Member);
}

struct TextField {
    std::string_view name;
    bool (*store)(EngineOptions&, std::string_view);
    std::string (*load)(const EngineOptions&);
};

// One entry per field listed in the macro, named by the member's spelling. For example, batch_size
// is found as "batch_size", not by its environment name "BATCH_SIZE".
constexpr TextField kTextFields[] = {
#define KESTRUNE_OPTION_ENTRY(name) \
    {#name, &store_field<&EngineOptions::name>, &load_field<&EngineOptions::name>},
    KESTRUNE_ENGINE_OPTION_FIELDS(KESTRUNE_OPTION_ENTRY)
#undef KESTRUNE_OPTION_ENTRY
};

}  // namespace

// A known name with a bad value and an unknown name give different errors. In both cases options
// is left unchanged.
Status set_engine_option(EngineOptions& options, std::string_view name, std::string_view value) {
    for (const TextField& field : kTextFields) {
        if (field.name != name) continue;
        if (field.store(options, value)) return {};
        std::string text(name);
        text += "=";
        append_quoted(text, value);
        text += " no es valido";
        return EngineError::configuration(std::move(text));
    }
    return EngineError::configuration("opcion desconocida " + quoted(name));
}

// An unknown name gives nullopt here, where set_engine_option reports an error.
std::optional<std::string> engine_option_text(const EngineOptions& options, std::string_view name) {
    for (const TextField& field : kTextFields) {
        if (field.name == name) return field.load(options);
    }
    return std::nullopt;
}

}  // namespace kestrune
