/*
 * Turns engine errors into ADBC status codes and fills the caller's AdbcError. status_of picks a
 * status by the error's kind; for query failures it uses the SQLSTATE table, and for connect
 * failures it uses that table only to tell a refused login apart from an I/O failure. report
 * writes the masked, prefixed message into a new heap buffer, copies the SQLSTATE and native code,
 * and installs release_error, so the caller frees what this file allocated. The EngineError
 * overload of report chains status_of, format_engine_error and sqlstate_of into one call.
 */
#include "adbc/driver_error.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrune::adbc {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and gives
// false; an empty prefix matches any text.
bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// The classes of SQLSTATE whose meaning ADBC has a status for. Both Db2's
// own codes (42704 for a missing object) and ODBC's (42S02) are listed: a
// driver may report either.
AdbcStatusCode status_of_sqlstate(std::string_view state) noexcept {
    // Order matters because exact codes are tested before the class prefixes that would also match
    // them: "42501" gives UNAUTHORIZED here before the catch-all "42" test would make it
    // INVALID_ARGUMENT. An empty state fails every test and falls through to UNKNOWN.
    if (state == "HY008") return ADBC_STATUS_CANCELLED;
    if (state == "HYT00" || state == "HYT01") return ADBC_STATUS_TIMEOUT;
    if (starts_with(state, "28")) return ADBC_STATUS_UNAUTHENTICATED;
    if (state == "42501" || state == "42502") return ADBC_STATUS_UNAUTHORIZED;
    if (state == "42704" || state == "42S02" || state == "42P01" || state == "42703" || state == "42S22")
        return ADBC_STATUS_NOT_FOUND;
    if (state == "42710" || state == "42S01" || state == "42P07") return ADBC_STATUS_ALREADY_EXISTS;
    if (starts_with(state, "23")) return ADBC_STATUS_INTEGRITY;
    if (starts_with(state, "22")) return ADBC_STATUS_INVALID_DATA;
    if (starts_with(state, "08")) return ADBC_STATUS_IO;
    if (starts_with(state, "42") || starts_with(state, "07") || starts_with(state, "37"))
        return ADBC_STATUS_INVALID_ARGUMENT;
    if (starts_with(state, "24") || starts_with(state, "25") || state == "HY010")
        return ADBC_STATUS_INVALID_STATE;
    return ADBC_STATUS_UNKNOWN;
}

// report installs this as the error's release callback. It frees the buffer report allocated with
// new[] and clears both fields, so a later report on the same AdbcError finds nothing left to
// free.
void release_error(AdbcError* error) {
    delete[] error->message;
    error->message = nullptr;
    error->release = nullptr;
}

}  // namespace

// Other kinds report no SQLSTATE; report then writes the field as all zero bytes.
std::string_view sqlstate_of(const EngineError& error) noexcept {
    // A failed login carries its cause's SQLSTATE (28000, 08001, ...).
    if (error.kind() == EngineError::Kind::Query || error.kind() == EngineError::Kind::Connect)
        return error.sqlstate();
    return {};
}

AdbcStatusCode status_of(const EngineError& error) noexcept {
    using Kind = EngineError::Kind;
    switch (error.kind()) {
        case Kind::Configuration:
        case Kind::Parameter:
            return ADBC_STATUS_INVALID_ARGUMENT;
        // A Connect failure is UNAUTHENTICATED only when its cause's SQLSTATE is in class 28, such
        // as 28000; any other cause, 08001 included, becomes IO.
        case Kind::Connect: {
            const AdbcStatusCode code = status_of_sqlstate(sqlstate_of(error));
            return code == ADBC_STATUS_UNAUTHENTICATED ? code : ADBC_STATUS_IO;
        }
        case Kind::PoolTimeout:
        case Kind::CallTimeout:
            return ADBC_STATUS_TIMEOUT;
        case Kind::Interface:
            return ADBC_STATUS_INVALID_STATE;
        case Kind::Query:
            return status_of_sqlstate(error.sqlstate());
        case Kind::Data:
            return ADBC_STATUS_INVALID_DATA;
        case Kind::Catalog:
            return ADBC_STATUS_NOT_FOUND;
        case Kind::FeatureUnavailable:
            return ADBC_STATUS_NOT_IMPLEMENTED;
    }
    // Reached only for a kind value that no case above lists.
    return ADBC_STATUS_UNKNOWN;
}

std::string driver_message(std::string_view message) { return "[kestrune] " + mask_passwords(message); }

AdbcStatusCode report(AdbcError* out, AdbcStatusCode code, std::string_view message,
                      std::string_view sqlstate, int32_t vendor_code) {
    // With no AdbcError to fill, only the status is returned.
    if (out == nullptr) return code;
    // Releasing the earlier error first keeps its message from leaking when the caller reuses one
    // AdbcError across calls.
    if (out->release != nullptr) out->release(out);
    const std::string masked = driver_message(message);
    // size + 1 also copies the terminator; the buffer belongs to the AdbcError until release_error
    // frees it.
    char* text = new char[masked.size() + 1];
    std::memcpy(text, masked.c_str(), masked.size() + 1);
    out->message = text;
    // A plain error whatever revision the caller speaks: the native code
    // takes the place of ADBC 1.1's marker, so the fields only 1.1 has are
    // left as the caller set them.
    out->vendor_code = vendor_code;
    // Zeroing first leaves unused bytes NUL. A longer SQLSTATE is cut to the field's size, and one
    // that fills the field exactly is stored without a terminator.
    std::memset(out->sqlstate, 0, sizeof out->sqlstate);
    if (!sqlstate.empty())
        std::memcpy(out->sqlstate, sqlstate.data(), std::min(sqlstate.size(), sizeof out->sqlstate));
    out->release = &release_error;
    return code;
}

AdbcStatusCode report(AdbcError* out, const EngineError& error) {
    return report(out, status_of(error), format_engine_error(error), sqlstate_of(error),
                  error.native_error());
}

AdbcStatusCode report_state(AdbcError* out, std::string_view message) {
    return report(out, ADBC_STATUS_INVALID_STATE, message);
}

}  // namespace kestrune::adbc
