#include "adbc/database.h"

#include <utility>

#include "adbc/driver_error.h"
#include "base/number_text.h"
#include "base/quoted.h"
#include "blocking/blocking_runtime.h"
#include "config/credentials.h"
#include "engine/operations.h"

namespace kestrune::adbc {

namespace {

constexpr std::string_view kEnginePrefix = "kestrune.";
constexpr std::string_view kDecimalsOption = "kestrune.decimals";
constexpr std::string_view kBatchRowsOption = "kestrune.batch_rows";

std::string_view decimals_name(DecimalColumns decimals) noexcept {
    switch (decimals) {
        case DecimalColumns::Exact:
            return "exact";
        case DecimalColumns::Fit:
            return "fit";
        case DecimalColumns::Float64:
            return "float64";
        case DecimalColumns::Utf8:
            return "utf8";
    }
    return "exact";
}

}  // namespace

std::optional<bool> ReadChoices::set(std::string_view key, std::string_view value, std::string& why) {
    if (key == kDecimalsOption) {
        std::optional<DecimalColumns> choice = decimal_columns_of(value);
        if (!choice) {
            why = "kestrune.decimals debe ser 'exact', 'fit', 'float64' o 'utf8', no " + quoted(value);
            return false;
        }
        decimals = *choice;
        return true;
    }
    if (key == kBatchRowsOption) {
        std::optional<uint64_t> rows = parse_uint64_text(value);
        if (!rows || *rows == 0) {
            why = "kestrune.batch_rows invalido: " + quoted(value);
            return false;
        }
        batch_rows = *rows;
        return true;
    }
    return std::nullopt;
}

std::optional<std::string> ReadChoices::get(std::string_view key) const {
    if (key == kDecimalsOption) return std::string(decimals_name(decimals));
    if (key == kBatchRowsOption) return std::to_string(batch_rows);
    return std::nullopt;
}

AdbcStatusCode Database::set_option(std::string_view key, const char* value, AdbcError* error) {
    if (initialised()) return report_state(error, "la base de datos ya esta iniciada: " + quoted(key));
    if (value == nullptr)
        return report(error, ADBC_STATUS_INVALID_ARGUMENT, "valor nulo para " + quoted(key));
    const std::string_view text(value);
    if (key == ADBC_OPTION_URI) {
        uri_ = std::string(text);
    } else if (key == ADBC_OPTION_USERNAME) {
        username_ = std::string(text);
    } else if (key == ADBC_OPTION_PASSWORD) {
        password_ = SecretText(text);
    } else if (key == kIngestColumnTypesOption) {
        Result<ColumnTypes> types = parse_column_types(text);
        if (!types) return report(error, types.error());
        ingest_column_types_ = std::move(types).value();
    } else if (std::string why; std::optional<bool> taken = read_choices_.set(key, text, why)) {
        if (!*taken) return report(error, ADBC_STATUS_INVALID_ARGUMENT, why);
    } else if (key.substr(0, kEnginePrefix.size()) == kEnginePrefix) {
        Status set = set_engine_option(options_, key.substr(kEnginePrefix.size()), text);
        if (!set) return report(error, set.error());
    } else {
        return report(error, ADBC_STATUS_NOT_IMPLEMENTED,
                      "opcion de base de datos desconocida: " + quoted(key));
    }
    return ADBC_STATUS_OK;
}

Result<std::string> Database::option(std::string_view key) const {
    if (key == ADBC_OPTION_URI && uri_) return mask_passwords(*uri_);
    if (key == ADBC_OPTION_USERNAME && username_) return *username_;
    if (std::optional<std::string> choice = read_choices_.get(key)) return std::move(*choice);
    return EngineError::catalog("opcion desconocida " + quoted(key));
}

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

}  // namespace kestrune::adbc
