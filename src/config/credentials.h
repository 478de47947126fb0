// Connection credentials and the ODBC connection string an engine's pool opens with.
#pragma once

#include <sql.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_text.h"
#include "errors/result.h"

namespace kestrune {

// Immutable once built. From the constructor, the environment or a DSN:
// system and user present, no raw_dsn. From a raw connection string: only raw_dsn.
struct Credentials {
    std::optional<std::string> system;
    std::optional<std::string> user;
    SecretText password;
    std::optional<std::string> driver;  // absent: detect an installed driver
    std::optional<SecretText> raw_dsn;
};

// The four known keywords of "DRIVER=..;SYSTEM=..;UID=..;PWD=..;"; SYSTEM, UID and PWD required.
Result<Credentials> credentials_from_dsn(std::string_view dsn);

// Keeps `dsn` whole and unchanged; refuses a text of white space only.
Result<Credentials> credentials_from_connection_string(std::string_view dsn);

// DB_SYSTEM_<CLIENT>_<ENV>, DB_USER_..., DB_PASSWORD_... (required) and DB_DRIVER_...;
// <ENV> is `environment`, else $APP_ENV, else "dev", both parts upper-cased.
Result<Credentials> credentials_from_environment(std::string_view client_code,
                                                 std::optional<std::string_view> environment);

// "Credentials(system=Some(\"..\"), user=.., driver=None, password=<redacted>)"; never a secret.
std::string credentials_repr(const Credentials& credentials);

// A connection-string value that cannot change the string's structure: unchanged
// when safe, else ODBC's braced form "{...}" with every "}" doubled.
std::string connection_string_value(std::string_view value);

enum class DriverSpelling {
    Value,     // a name the caller gave: braced when it needs to be
    Verbatim,  // a detected name, already in its final form
};

// "DRIVER=..;SYSTEM=..;UID=..;PWD=..;", or a copy of raw_dsn when present.
SecretText build_dsn(const Credentials& credentials, std::string_view driver,
                     DriverSpelling spelling = DriverSpelling::Value);

// Descriptions of the installed drivers, as the driver manager lists them
// (each cut to 256 UTF-16 units). A failing call just ends the list.
std::vector<std::string> list_installed_drivers(SQLHENV env);

// The first preferred Db2 for i driver name found in `installed` (ASCII case
// ignored), spelled as preferred; else "{iSeries Access ODBC Driver}".
std::string choose_driver(const std::vector<std::string>& installed);

// The connection string for `credentials`: the raw string, the given driver, or a
// detected one (which makes the ODBC environment ready on first use).
Result<SecretText> resolve_connection_string(const Credentials& credentials);

}  // namespace kestrune
