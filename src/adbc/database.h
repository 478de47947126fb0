// An ADBC database: the options it opens with (where and who, and the
// engine's options under "kestrune.*"), then one engine core, its pool, and
// the runtime every operation of its connections runs on. Connections share
// it: it goes when the last of them and the client's handle have gone.
#pragma once

#include <adbc.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adbc/ingest.h"
#include "adbc/option_table.h"
#include "arrow/arrow_cursor.h"
#include "base/secret_text.h"
#include "config/engine_options.h"
#include "engine/call_limit.h"
#include "engine/engine_core.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/wait_interrupt.h"

namespace kestrune::adbc {

// How results are read through the driver, the database's defaults that a
// statement may change: "kestrune.decimals" (what DECIMAL and NUMERIC
// columns become, the choices of fetch_arrow) and "kestrune.batch_rows" (the
// rows of each result batch).
struct ReadChoices {
    static constexpr std::string_view kDecimalsKey = "kestrune.decimals";
    static constexpr std::string_view kBatchRowsKey = "kestrune.batch_rows";

    DecimalColumns decimals = DecimalColumns::Exact;
    uint64_t batch_rows = kArrowBatchRows;

    // Takes `value` for `key`, one of the two; INVALID_ARGUMENT saying why
    // when it is not a valid one.
    AdbcStatusCode set(std::string_view key, std::string_view value, AdbcError* error);
    // The value of `key` when it is one of the two.
    std::optional<std::string> get(std::string_view key) const;
};

class Database {
public:
    // "uri", "username", "password", the ReadChoices,
    // "kestrune.ingest_column_types", "kestrune.<engine option>"; before init only.
    AdbcStatusCode set_option(std::string_view key, OptionKind kind, std::string_view value,
                              AdbcError* error);
    // The value of any of them but the password ("uri" with passwords masked).
    AdbcStatusCode get_option(std::string_view key, OptionKind kind, std::string& value,
                              AdbcError* error) const;
    // Builds the runtime and the engine core; no connection is opened yet.
    AdbcStatusCode init(AdbcError* error);

    bool initialised() const noexcept { return core_ != nullptr; }
    const CoreHandle& core() const noexcept { return core_; }
    const EngineOptions& options() const noexcept { return options_; }
    const ReadChoices& read_choices() const noexcept { return read_choices_; }
    // The column types every ingest of this database gives the tables it creates.
    const ColumnTypes& ingest_column_types() const noexcept { return ingest_column_types_; }
    Runtime& runtime() const noexcept { return *runtime_; }

    // Drives an operation body to its end on the calling thread, its jobs on
    // this database's runtime.
    template <class T>
    T run(asio::awaitable<T> body) const {
        return run_blocking(*runtime_, std::move(body));
    }

    // Drives the body that `make(core)` returns (a Result), as run() does,
    // within the database's call_timeout when it has one (expiry:
    // CallTimeout, ADBC_STATUS_TIMEOUT). Inside an execution that a Cancel
    // can interrupt (a WaitInterrupt scope on the calling thread), the
    // body's statements are watched from its start: the interruption ends
    // them as an expired time limit does, and the outcome is then HY008
    // "{method}: la ejecucion se cancelo" (ADBC_STATUS_CANCELLED); what was
    // written before stays written.
    template <class Make>
    auto run_call(std::string_view method, Make make) const
        -> decltype(run(make(std::declval<CoreHandle>()))) {
        WaitInterrupt* interrupt = WaitInterrupt::current();
        if (interrupt == nullptr && !options_.call_timeout) return run(make(core_));
        if (interrupt != nullptr && interrupt->interrupted()) return cancelled_error(method);
        CallLimit limit =
            make_call_limit(std::string(method), options_.call_timeout, false, interrupt != nullptr);
        auto body = make(limit.core_for(core_));
        auto outcome = run(bounded(std::move(body), std::move(limit)));
        if (interrupt != nullptr && interrupt->interrupted()) return cancelled_error(method);
        return outcome;
    }

private:
    friend struct DatabaseOptions;

    static EngineError cancelled_error(std::string_view method);

    // The connection string: `uri` as given, or a data source's name made
    // "DSN=...;"; the user and password options appended as UID and PWD.
    Result<SecretText> connection_string() const;

    std::optional<std::string> uri_;
    std::optional<std::string> username_;
    std::optional<SecretText> password_;
    EngineOptions options_;
    ReadChoices read_choices_;
    ColumnTypes ingest_column_types_;
    // The runtime outlives the core: the pool's last connections are closed
    // by jobs of no runtime, but its waits were made on this one.
    RuntimeHandle runtime_;
    CoreHandle core_;
};

}  // namespace kestrune::adbc
