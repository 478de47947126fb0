/*
 * Handles a database's options and its start. Options are read and written through one OptionTable
 * of fixed rows: uri, username, password, ingest column types, the two read choices, one row per
 * engine option field from the KESTRUNE_ENGINE_OPTION_FIELDS macro, and a catch-all row for any
 * other "kestrune." key. Options can be set only before init. init builds an ODBC connection
 * string from uri, username and password and checks its credentials. It then builds the blocking
 * runtime and connects the engine core through run, passing options_. ReadChoices holds the
 * decimals mode and batch size that results are read with.
 */
#include "adbc/database.h"

#include <type_traits>
#include <utility>

#include "adbc/driver_error.h"
#include "base/number_text.h"
#include "base/quoted.h"
#include "config/credentials.h"
#include "engine/operations.h"
#include "runtime/blocking_runtime.h"

namespace kestrune::adbc {

namespace {

// This prefix is cut from an engine key before it reaches the engine, so "kestrune.x" reaches it
// as "x".
constexpr std::string_view kEnginePrefix = "kestrune.";

// An engine option that is a count takes an integer too, a wait in seconds
// an integer or a double; a switch and a name take text only.
template <class Field>
constexpr OptionKinds engine_kinds() {
    // A floating-point field takes numbers, an integer that is not bool takes counts, and bool and
    // every other type take text only.
    if constexpr (std::is_floating_point_v<Field>) return kNumberOption;
    return std::is_integral_v<Field> && !std::is_same_v<Field, bool> ? kCountOption : kTextOption;
}

}  // namespace

// Any key other than decimals is handled as batch_rows, since the table only routes these two keys
// here. batch_rows must parse as an unsigned integer and be nonzero: "0" is refused and "500" sets
// 500. On any refusal the old value stays.
AdbcStatusCode ReadChoices::set(std::string_view key, std::string_view value, AdbcError* error) {
    if (key == kDecimalsKey) {
        std::optional<DecimalColumns> choice = decimal_columns_of(value);
        if (!choice)
            return report(
                error, ADBC_STATUS_INVALID_ARGUMENT,
                "kestrune.decimals debe ser 'exact', 'fit', 'float64' o 'utf8', no " + quoted(value));
        decimals = *choice;
    } else {
        std::optional<uint64_t> rows = parse_uint64_text(value);
        if (!rows || *rows == 0)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "kestrune.batch_rows invalido: " + quoted(value));
        batch_rows = *rows;
    }
    return ADBC_STATUS_OK;
}

std::optional<std::string> ReadChoices::get(std::string_view key) const {
    if (key == kDecimalsKey) return std::string(decimal_columns_name(decimals));
    if (key == kBatchRowsKey) return std::to_string(batch_rows);
    return std::nullopt;
}

// The database's rows: where and who, the read choices, the ingest's column
// types, and a row per engine option under "kestrune." (a count takes an
// integer as well as text); any other "kestrune." key is the engine's to refuse.
struct DatabaseOptions {
    // The value is stored as given; it is only checked when init builds the connection string.
    static AdbcStatusCode set_uri(Database& db, std::string_view, std::string_view value, AdbcError*) {
        db.uri_ = std::string(value);
        return ADBC_STATUS_OK;
    }
    // An unset uri reads as absent, and a set one is returned with its passwords masked.
    static std::optional<std::string> get_uri(const Database& db, std::string_view) {
        if (!db.uri_) return std::nullopt;
        return mask_passwords(*db.uri_);
    }
    static AdbcStatusCode set_username(Database& db, std::string_view, std::string_view value, AdbcError*) {
        db.username_ = std::string(value);
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_username(const Database& db, std::string_view) {
        return db.username_;
    }
    // The password row has no getter, so a password can be set but never read back.
    static AdbcStatusCode set_password(Database& db, std::string_view, std::string_view value, AdbcError*) {
        db.password_ = SecretText(value);
        return ADBC_STATUS_OK;
    }
    static AdbcStatusCode set_column_types(Database& db, std::string_view, std::string_view value,
                                           AdbcError* error) {
        return adbc::set_column_types(value, db.ingest_column_types_, error);
    }
    static std::optional<std::string> get_column_types(const Database& db, std::string_view) {
        return column_types_text(db.ingest_column_types_);
    }
    static AdbcStatusCode set_read_choice(Database& db, std::string_view key, std::string_view value,
                                          AdbcError* error) {
        return db.read_choices_.set(key, value, error);
    }
    static std::optional<std::string> get_read_choice(const Database& db, std::string_view key) {
        return db.read_choices_.get(key);
    }
    // Engine values are stored in options_, which init passes to engine_connect; the engine's own
    // parser accepts or refuses them.
    static AdbcStatusCode set_engine(Database& db, std::string_view key, std::string_view value,
                                     AdbcError* error) {
        Status set = set_engine_option(db.options_, key.substr(kEnginePrefix.size()), value);
        if (!set) return report(error, set.error());
        return ADBC_STATUS_OK;
    }
    static std::optional<std::string> get_engine(const Database& db, std::string_view key) {
        return engine_option_text(db.options_, key.substr(kEnginePrefix.size()));
    }

    using Key = OptionKey<Database>;
    static constexpr Key kKeys[] = {
        {ADBC_OPTION_URI, kTextOption, &set_uri, &get_uri},
        {ADBC_OPTION_USERNAME, kTextOption, &set_username, &get_username},
        {ADBC_OPTION_PASSWORD, kTextOption, &set_password, nullptr},
        {kIngestColumnTypesOption, kTextOption, &set_column_types, &get_column_types},
        {ReadChoices::kDecimalsKey, kTextOption, &set_read_choice, &get_read_choice},
        {ReadChoices::kBatchRowsKey, kCountOption, &set_read_choice, &get_read_choice},
#define KESTRUNE_ENGINE_ROW(name) \
    {"kestrune." #name, engine_kinds<decltype(EngineOptions::name)>(), &set_engine, &get_engine},
        KESTRUNE_ENGINE_OPTION_FIELDS(KESTRUNE_ENGINE_ROW)
#undef KESTRUNE_ENGINE_ROW
    };
    // Catch-all for a "kestrune." key that has no row of its own. It accepts every kind and has no
    // getter, so set_engine and the engine decide about it.
    static constexpr Key kEngineRest{kEnginePrefix, kEveryKind, &set_engine, nullptr};
    static constexpr OptionTable<Database> kTable{"base de datos", kKeys, kEnginePrefix, &kEngineRest};
};

// Refused once initialised, with the key named in the message, because init has already used up
// the connection string and options_.
AdbcStatusCode Database::set_option(std::string_view key, OptionKind kind, std::string_view value,
                                    AdbcError* error) {
    if (initialised()) return report_state(error, "la base de datos ya esta iniciada: " + quoted(key));
    return DatabaseOptions::kTable.set(*this, key, kind, value, error);
}

AdbcStatusCode Database::get_option(std::string_view key, OptionKind kind, std::string& value,
                                    AdbcError* error) const {
    return DatabaseOptions::kTable.get(*this, key, kind, value, error);
}

// A uri without '=' is a DSN name: "sales" becomes "DSN=sales;". Otherwise the uri is used as it
// is, with a ';' added if it does not end in one. UID and PWD are then appended. The credentials
// parse only checks the text; the text is moved into a SecretText before that result is checked.
Result<SecretText> Database::connection_string() const {
    if (!uri_) return EngineError::configuration("falta la opcion \"uri\" (un connection string o un DSN)");
    std::string text;
    if (uri_->find('=') == std::string::npos) {
        text = "DSN=" + connection_string_value(*uri_) + ";";
    } else {
        text = *uri_;
        if (!text.empty() && text.back() != ';') text += ';';
    }
    if (username_) text += "UID=" + connection_string_value(*username_) + ";";
    if (password_) text += "PWD=" + connection_string_value(password_->reveal()) + ";";
    auto credentials = credentials_from_connection_string(text);
    SecretText secret(std::move(text));
    if (!credentials) return std::move(credentials).error();
    return secret;
}

// Configuration errors come out before the runtime is built. runtime_ is stored before
// run(engine_connect(...)) is called, and core_ is set only when the connect succeeds.
AdbcStatusCode Database::init(AdbcError* error) {
    if (initialised()) return report_state(error, "la base de datos ya esta iniciada");
    Result<SecretText> connection = connection_string();
    if (!connection) return report(error, connection.error());
    Result<RuntimeHandle> runtime = build_blocking_runtime();
    if (!runtime) return report(error, runtime.error());
    runtime_ = std::move(runtime).value();
    Result<CoreHandle> core = run(engine_connect(std::move(connection).value(), options_));
    if (!core) return report(error, core.error());
    core_ = std::move(core).value();
    return ADBC_STATUS_OK;
}

// HY008 is the standard ODBC SQLSTATE for a cancelled operation.
EngineError Database::cancelled_error(std::string_view method) {
    return EngineError::query("HY008", std::string(method) + ": la ejecucion se cancelo");
}

}  // namespace kestrune::adbc
