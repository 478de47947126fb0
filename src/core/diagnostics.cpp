#include "core/diagnostics.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "base/utf16.h"

namespace kestrune {

namespace {

constexpr SQLSMALLINT kMessageUnits = 1024;

}  // namespace

DiagRecord read_diagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
    std::optional<DiagRecord> first;
    // The list is walked to its end and only the first record is kept. The
    // record number is 16-bit, so the walk also ends at its maximum in case a
    // driver never answers SQL_NO_DATA.
    for (SQLSMALLINT number = 1; number < std::numeric_limits<SQLSMALLINT>::max(); ++number) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[kMessageUnits] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = KESTRUNE_ODBC(SQLGetDiagRecW, handle_type, handle, number, state, &native,
                                           message, kMessageUnits, &length);
        if (!odbc_succeeded(rc)) break;
        if (first) continue;
        std::size_t state_units = 0;
        while (state_units < 5 && state[state_units] != 0) ++state_units;
        // A longer message was cut to the buffer, whose last unit then holds
        // the driver's terminating zero: that zero is not part of the text.
        const auto message_units =
            static_cast<std::size_t>(std::clamp<SQLSMALLINT>(length, 0, kMessageUnits - 1));
        DiagRecord record;
        record.sqlstate =
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), state_units));
        record.message =
            utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(message), message_units));
        record.native_error = native;
        first = std::move(record);
    }
    if (first) return std::move(*first);
    return DiagRecord{"HY000", kNoDiagnosticMessage, 0};
}

EngineError odbc_error(SQLSMALLINT handle_type, SQLHANDLE handle) {
    return error_from_diag(read_diagnostics(handle_type, handle));
}

}  // namespace kestrune
