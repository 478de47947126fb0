#include "adbc/database.h"

#include <utility>

#include "adbc/driver_error.h"
#include "base/quoted.h"
#include "blocking/blocking_runtime.h"
#include "config/credentials.h"
#include "engine/operations.h"

namespace kestrune::adbc {

namespace {

constexpr std::string_view kEnginePrefix = "kestrune.";

}  // namespace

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
