// EngineOptions: the 15 tunables of an engine, their defaults, and reading them
// from the environment. Engines and streams keep their own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace kestrune {

// Every option's field, once, in the order the tables of names list them
// (keyword arguments, the ADBC driver's text options).
#define KESTRUNE_ENGINE_OPTION_FIELDS(X) \
    X(pool_size)                         \
    X(login_timeout)                     \
    X(query_timeout)                     \
    X(batch_size)                        \
    X(max_workers)                       \
    X(min_rows_per_worker)               \
    X(merge_chunk_size)                  \
    X(merge_max_workers)                 \
    X(stream_batch_size)                 \
    X(prefetch_batches)                  \
    X(max_statement_units)               \
    X(decimal_mode)                      \
    X(strip_char_padding)                \
    X(cancel_statements)                 \
    X(checkout_timeout)                  \
    X(call_timeout)

// Fields in declaration order, which is also the order of the Python attributes.
// No range checks: every reader applies its own rule (such as max(value, 1)).
struct EngineOptions {
    uint64_t pool_size = 4;
    uint32_t login_timeout = 0;  // seconds; 0 = not set on the connection
    uint32_t query_timeout = 0;  // seconds a stream waits for a batch; 0 = no limit
    uint64_t batch_size = 1000;
    uint64_t max_workers = 4;
    uint64_t min_rows_per_worker = 500;  // stored and exposed; no operation reads it
    uint64_t merge_chunk_size = 7000;
    uint64_t merge_max_workers = 3;
    uint64_t stream_batch_size = 5000;
    uint64_t prefetch_batches = 2;
    uint64_t max_statement_units = 16000;  // UTF-16 units; 0 = no cap
    std::string decimal_mode = "decimal";  // never validated
    bool strip_char_padding = true;
    // Db2iEngine: cancelling the task that awaits a call sends SQLCancel to
    // the statements the call has running (not read from the environment).
    bool cancel_statements = false;
    // Seconds a call waits for a free connection of the pool before
    // PoolTimeout; always a valid wait (is_checkout_wait).
    double checkout_timeout = 30.0;
    // The `timeout=` of every statement-running call that gives none of its
    // own; nullopt: no limit. Always a valid wait when set (is_checkout_wait).
    std::optional<double> call_timeout;
};

// The longest checkout_timeout, in seconds (about 31 years): a longer one
// would not fit the clock's count.
inline constexpr double kLongestCheckoutWait = 1e9;

// Whether `seconds` is a checkout_timeout: finite, above 0 and at most
// kLongestCheckoutWait.
bool is_checkout_wait(double seconds) noexcept;
// "checkout_timeout debe ser un numero de segundos mayor que 0 y no mayor que
// 1e9", the rule every reader of the option states.
extern const char kCheckoutWaitRule[];
// "call_timeout debe ser un numero de segundos mayor que 0 y no mayor que 1e9,
// o None", the same rule for the default limit of a call.
extern const char kCallTimeoutRule[];

// Reads variable `name` into `field`: unset, not valid UTF-8, empty or blank
// leaves the field alone; a value that is no count is ConfigurationError
// "{name}={quoted trimmed value} no es un entero valido".
Status read_env_count(const char* name, uint64_t& field);

// Sets the field named `name` (a Python attribute name: "pool_size",
// "strip_char_padding") from its text form: a count in decimal digits, "true"
// or "false", a number of seconds (call_timeout also "none"), or any text for
// decimal_mode. An unknown name is Configuration
// "opcion desconocida \"name\""; a value that does not fit the field is
// Configuration "{name}={quoted value} no es valido".
Status set_engine_option(EngineOptions& options, std::string_view name, std::string_view value);

// The text form of the field named `name`, as set_engine_option takes it;
// nullopt for an unknown name.
std::optional<std::string> engine_option_text(const EngineOptions& options, std::string_view name);

// Reads variable `name` into `field`, a checkout wait in seconds, as
// read_env_count reads a count; a value that is no such wait is
// ConfigurationError "{name}={quoted trimmed value} no es valido: {rule}".
Status read_env_seconds(const char* name, double& field);
// The same for a wait that may be unset (call_timeout): an unset or blank
// variable leaves it alone; the message states `rule`.
Status read_env_seconds(const char* name, std::optional<double>& field, const char* rule);

// The defaults, then BATCH_SIZE, MAX_WORKERS, MIN_ROWS_PER_WORKER,
// MERGE_CHUNK_SIZE, MERGE_MAX_WORKERS, KESTRUNE_MAX_STATEMENT_UNITS,
// KESTRUNE_POOL_SIZE, KESTRUNE_CHECKOUT_TIMEOUT and KESTRUNE_CALL_TIMEOUT in that order; the first
// bad value ends the read.
Result<EngineOptions> engine_options_from_env();

}  // namespace kestrune
