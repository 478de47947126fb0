#include "config/credentials.h"

#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/quoted.h"
#include "base/unicode_text.h"

namespace kestrune {
namespace {

// In order of preference; the first one installed wins whatever the listing order.
constexpr std::array<std::string_view, 3> kPreferredDrivers = {
    "IBM i Access ODBC Driver",
    "iSeries Access ODBC Driver",
    "Client Access ODBC Driver (32-bit)",
};
constexpr std::string_view kFallbackDriver = "{iSeries Access ODBC Driver}";

// Whether `v` is one complete braced value ("{...}" whose inner "}" are all doubled).
// DSNs name drivers so ("DRIVER={IBM i Access ODBC Driver}"): such a driver name goes
// in as it stands, as bracing it again would make "{...}" the name itself. Every
// other value is the text itself, braces included.
bool is_braced_value(std::string_view v) {
    if (v.size() < 2 || v.front() != '{' || v.back() != '}') return false;
    const std::string_view inner = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '}') continue;
        if (i + 1 == inner.size() || inner[i + 1] != '}') return false;
        ++i;
    }
    return true;
}

// The content of a complete braced value: the braces dropped, "}}" read as "}".
std::string braced_content(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        out.push_back(v[i]);
        if (v[i] == '}') ++i;
    }
    return out;
}

bool needs_braces(std::string_view v) {
    if (v.empty()) return false;
    if (v.find(';') != std::string_view::npos || v.find('}') != std::string_view::npos) return true;
    // Drivers trim blanks around a value, and a leading "{" opens a braced value.
    return v.front() == '{' || trim_white_space(v).size() != v.size();
}

std::size_t value_length(std::string_view v) {
    if (!needs_braces(v)) return v.size();
    std::size_t n = v.size() + 2;
    for (char c : v) n += (c == '}');
    return n;
}

// Appends in place, so a password never passes through an unwiped temporary.
void append_value(std::string& out, std::string_view v) {
    if (!needs_braces(v)) {
        out.append(v);
        return;
    }
    out.push_back('{');
    for (char c : v) {
        out.push_back(c);
        if (c == '}') out.push_back('}');
    }
    out.push_back('}');
}

// A variable counts only when set, valid UTF-8 and not blank; its value is kept untrimmed.
std::optional<std::string> present_variable(const std::string& name) {
    // A name with a NUL would be looked up cut short, i.e. as another variable.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string_view value(v);
    if (!is_valid_utf8(value) || trim_white_space(value).empty()) return std::nullopt;
    return std::string(value);
}

void append_optional(std::string& out, const std::optional<std::string>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    append_quoted(out, *v);
    out += ')';
}

}  // namespace

Result<Credentials> credentials_from_dsn(std::string_view dsn) {
    std::optional<std::string_view> system, user, password, driver;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = dsn.find(';', start);
        const std::string_view piece = trim_white_space(
            dsn.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq != std::string_view::npos) {
                const std::string key = to_upper_full(trim_white_space(piece.substr(0, eq)));
                const std::string_view value = trim_white_space(piece.substr(eq + 1));
                if (key == "SYSTEM")
                    system = value;
                else if (key == "UID")
                    user = value;
                else if (key == "PWD")
                    password = value;
                else if (key == "DRIVER")
                    driver = value;
            }
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (!system || !user || !password) {
        return EngineError::configuration("DSN invalido: se esperaba SYSTEM=, UID= y PWD=");
    }
    // A braced value means its content, as in any connection string; the builder
    // braces it again where it has to.
    auto content = [](std::string_view v) { return is_braced_value(v) ? braced_content(v) : std::string(v); };
    Credentials c;
    c.system = content(*system);
    c.user = content(*user);
    c.password = SecretText(content(*password));
    if (driver) c.driver = std::string(*driver);
    return c;
}

Result<Credentials> credentials_from_connection_string(std::string_view dsn) {
    if (trim_white_space(dsn).empty()) return EngineError::configuration("connection string vacia");
    Credentials c;
    c.raw_dsn = SecretText(dsn);
    return c;
}

Result<Credentials> credentials_from_environment(std::string_view client_code,
                                                 std::optional<std::string_view> environment) {
    const std::string client = to_upper_full(client_code);
    std::string env_name;
    if (environment) {
        env_name = std::string(*environment);
    } else if (const char* app_env = std::getenv("APP_ENV"); app_env != nullptr && is_valid_utf8(app_env)) {
        env_name = app_env;
    } else {
        env_name = "dev";
    }
    const std::string suffix = "_" + client + "_" + to_upper_full(env_name);
    const std::string system_name = "DB_SYSTEM" + suffix;
    const std::string user_name = "DB_USER" + suffix;
    const std::string password_name = "DB_PASSWORD" + suffix;

    auto system = present_variable(system_name);
    auto user = present_variable(user_name);
    std::optional<SecretText> password;
    if (auto p = present_variable(password_name)) password.emplace(std::move(*p));
    std::vector<std::string_view> missing;
    if (!system) missing.push_back(system_name);
    if (!user) missing.push_back(user_name);
    if (!password) missing.push_back(password_name);
    if (!missing.empty()) {
        std::string text = "faltan variables de entorno requeridas: ";
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) text += ", ";
            text += missing[i];
        }
        return EngineError::configuration(std::move(text));
    }

    Credentials c;
    c.system = std::move(system);
    c.user = std::move(user);
    c.password = std::move(*password);
    c.driver = present_variable("DB_DRIVER" + suffix);
    return c;
}

std::string credentials_repr(const Credentials& credentials) {
    if (credentials.raw_dsn) return "Credentials(raw_dsn=<redacted>)";
    std::string out = "Credentials(system=";
    append_optional(out, credentials.system);
    out += ", user=";
    append_optional(out, credentials.user);
    out += ", driver=";
    append_optional(out, credentials.driver);
    out += ", password=<redacted>)";
    return out;
}

std::string connection_string_value(std::string_view value) {
    std::string out;
    out.reserve(value_length(value));
    append_value(out, value);
    return out;
}

SecretText build_dsn(const Credentials& credentials, std::string_view driver, DriverSpelling spelling) {
    if (credentials.raw_dsn) return *credentials.raw_dsn;
    const std::string_view system =
        credentials.system ? std::string_view(*credentials.system) : std::string_view{};
    const std::string_view user = credentials.user ? std::string_view(*credentials.user) : std::string_view{};
    const std::string_view password = credentials.password.reveal();
    const bool verbatim = spelling == DriverSpelling::Verbatim;

    // Sized up front: a reallocation would leave a copy of the password behind.
    std::string out;
    out.reserve(sizeof "DRIVER=;SYSTEM=;UID=;PWD=;" +
                (verbatim || is_braced_value(driver) ? driver.size() : value_length(driver)) +
                value_length(system) + value_length(user) + value_length(password));
    out += "DRIVER=";
    if (verbatim || is_braced_value(driver))
        out.append(driver);
    else
        append_value(out, driver);
    out += ";SYSTEM=";
    append_value(out, system);
    out += ";UID=";
    append_value(out, user);
    out += ";PWD=";
    append_value(out, password);
    out += ';';
    return SecretText(std::move(out));
}

std::string choose_driver(const std::vector<std::string>& installed) {
    for (std::string_view preferred : kPreferredDrivers) {
        for (const std::string& name : installed) {
            if (ascii_iequal(name, preferred)) return std::string(preferred);
        }
    }
    return std::string(kFallbackDriver);
}

}  // namespace kestrune
