// The part of the credentials that asks the ODBC driver manager: the installed
// drivers and the connection string made with one of them. Kept apart so that the
// text handling in credentials.cpp builds without the driver manager.
#include <cstddef>

#include "base/utf16.h"
#include "config/credentials.h"
#include "core/environment.h"
#include "core/odbc_api.h"

namespace kestrune {
namespace {

constexpr SQLSMALLINT kDescriptionUnits = 256;
constexpr SQLSMALLINT kAttributeUnits = 1024;

}  // namespace

std::vector<std::string> list_installed_drivers(SQLHENV env) {
    std::vector<std::string> names;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLWCHAR description[kDescriptionUnits] = {};
        SQLWCHAR attributes[kAttributeUnits] = {};
        SQLSMALLINT description_len = 0;
        SQLSMALLINT attributes_len = 0;
        const SQLRETURN rc = KESTRUNE_ODBC(SQLDriversW, env, direction, description, kDescriptionUnits,
                                           &description_len, attributes, kAttributeUnits, &attributes_len);
        // SQL_NO_DATA ends the list; so does an error, which is not reported.
        if (!odbc_succeeded(rc)) break;
        // The length is what the name needs, which may exceed what the buffer holds.
        const SQLSMALLINT units = description_len < 0                   ? 0
                                  : description_len > kDescriptionUnits ? kDescriptionUnits
                                                                        : description_len;
        std::u16string text(static_cast<std::size_t>(units), u'\0');
        for (SQLSMALLINT i = 0; i < units; ++i)
            text[static_cast<std::size_t>(i)] = static_cast<char16_t>(description[i]);
        names.push_back(utf16_to_utf8(text));
        direction = SQL_FETCH_NEXT;
    }
    return names;
}

Result<SecretText> resolve_connection_string(const Credentials& credentials) {
    if (credentials.raw_dsn) return build_dsn(credentials, {});
    if (credentials.driver) return build_dsn(credentials, *credentials.driver);
    Result<SQLHENV> env = init_odbc_environment();
    if (!env) return std::move(env).error();
    return build_dsn(credentials, choose_driver(list_installed_drivers(*env)), DriverSpelling::Verbatim);
}

}  // namespace kestrune
