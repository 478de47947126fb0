/*
 * Converts a stored cell into the bytes of the C type an application asked for. to_c_type is the
 * single entry point: character and binary targets take the cell's text or bytes as they are, and
 * every other target is parsed from the cell's text by one of the helpers. Those helpers are
 * integer, real_number and datetime. Each helper either writes one fixed-size value through put or
 * fills `error` with an SQLSTATE and returns false. The fixed flag set by put tells callers that
 * the value must be delivered whole.
 */
#include "cell_convert.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "database.h"
#include "datetime_value.h"
#include "text.h"

namespace kdrv {

namespace {

// Copies the object representation of `v` (host byte order, sizeof v bytes) into the output and
// marks it fixed, so it is never handed out in pieces.
template <class T>
void put(CData& out, const T& v) {
    out.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
    out.fixed = true;
}

// An integer C type: the value must be a number within the type's range (a fraction is cut).
template <class T>
bool integer(const std::string& text, CData& out, Diag& error) {
    if (!is_number_text(text)) {
        error = driver_error("22018", 0, "Invalid character value for cast.");
        return false;
    }
    // Bounds as long long. For uint64_t the upper bound is capped at long long's maximum, so
    // larger texts are reported out of range.
    constexpr auto low = static_cast<long long>(std::numeric_limits<T>::min());
    constexpr auto high = static_cast<long long>(
        std::min<unsigned long long>(std::numeric_limits<T>::max(),
                                     static_cast<unsigned long long>(std::numeric_limits<long long>::max())));
    long long v = 0;
    bool fits = false;
    // Plain integer text goes through strtoll, which sets ERANGE beyond long long. Text with a
    // point or exponent goes through strtod and is truncated toward zero, so "3.9" gives 3 and
    // "-2.5" gives -2. For int8_t, "300" fails the range test and gives 22003.
    if (text.find_first_of(".eE") == std::string::npos) {
        errno = 0;
        v = std::strtoll(text.c_str(), nullptr, 10);
        fits = errno != ERANGE && v >= low && v <= high;
    } else {
        const double d = std::trunc(std::strtod(text.c_str(), nullptr));
        // The last test keeps d below 2^63, so the cast to long long on the next line stays
        // defined even when high + 1.0 rounds up to that same value.
        fits =
            d >= static_cast<double>(low) && d < static_cast<double>(high) + 1.0 && d < 9.2233720368547758e18;
        if (fits) v = static_cast<long long>(d);
    }
    if (!fits) {
        error = driver_error("22003", 0, "Numeric value out of range.");
        return false;
    }
    put(out, static_cast<T>(v));
    return true;
}

// Gives 22018 for text that is neither a number nor one of the special DOUBLE texts. Otherwise the
// whole text is read by strtod.
bool real_number(const std::string& text, double& d, Diag& error) {
    // The texts a DOUBLE's infinities and NaN are kept and read as.
    if (special_double_text(text, d)) return true;
    if (!is_number_text(text)) {
        error = driver_error("22018", 0, "Invalid character value for cast.");
        return false;
    }
    d = std::strtod(text.c_str(), nullptr);
    return true;
}

// Date and time structures from a value's text: a timestamp, or a date alone, or a time.
bool datetime(const std::string& text, SQLSMALLINT ctype, CData& out, Diag& error) {
    DateTimeFields f;
    // A timestamp text is tried first. Only TIME targets fall back to reading the text as a time
    // alone, so a bare time cannot become a DATE or TIMESTAMP.
    bool ok = read_timestamp(text, f) == DateTimeCheck::Ok;
    if (!ok && (ctype == SQL_C_TYPE_TIME || ctype == SQL_C_TIME))
        ok = read_time(text, f) == DateTimeCheck::Ok;
    if (!ok) {
        error = driver_error("22018", 0, "Invalid character value for cast.");
        return false;
    }
    switch (ctype) {
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            SQL_DATE_STRUCT d{static_cast<SQLSMALLINT>(f.year), static_cast<SQLUSMALLINT>(f.month),
                              static_cast<SQLUSMALLINT>(f.day)};
            put(out, d);
            return true;
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            SQL_TIME_STRUCT t{static_cast<SQLUSMALLINT>(f.hour), static_cast<SQLUSMALLINT>(f.minute),
                              static_cast<SQLUSMALLINT>(f.second)};
            put(out, t);
            return true;
        }
        default: {
            // TIMESTAMP and its ODBC 2 alias land here. The ODBC fraction field counts
            // nanoseconds, so 123456 microseconds becomes 123456000.
            SQL_TIMESTAMP_STRUCT ts{static_cast<SQLSMALLINT>(f.year),
                                    static_cast<SQLUSMALLINT>(f.month),
                                    static_cast<SQLUSMALLINT>(f.day),
                                    static_cast<SQLUSMALLINT>(f.hour),
                                    static_cast<SQLUSMALLINT>(f.minute),
                                    static_cast<SQLUSMALLINT>(f.second),
                                    static_cast<SQLUINTEGER>(f.microsecond * 1000)};
            put(out, ts);
            return true;
        }
    }
}

}  // namespace

// Wide text ends in a 2-byte terminator and narrow text in a 1-byte terminator. Every other C type
// gets none.
size_t terminator_size(SQLSMALLINT ctype) { return ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0; }

bool to_c_type(const ColumnType& t, const Cell& c, SQLSMALLINT ctype, bool db2_timestamps, CData& out,
               Diag& error) {
    // The output is reset first, so a failed conversion never leaves bytes from an earlier call
    // behind.
    out = CData{};
    switch (ctype) {
        case SQL_C_WCHAR: {
            std::u16string w = utf8_to_utf16(cell_text(t, c, db2_timestamps));
            out.bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
            return true;
        }
        case SQL_C_CHAR:
            out.bytes = cell_text(t, c, db2_timestamps);
            return true;
        case SQL_C_BINARY:
            out.bytes = cell_bytes(t, c, db2_timestamps);
            return true;
        default:
            break;
    }
    // Numeric and date targets parse the text without the db2_timestamps form, so a timestamp is
    // always read in the form datetime's reader gets from cell_text with false.
    const std::string text = cell_text(t, c, false);
    double d = 0;
    switch (ctype) {
        case SQL_C_SBIGINT:
            return integer<int64_t>(text, out, error);
        case SQL_C_UBIGINT:
            return integer<uint64_t>(text, out, error);
        case SQL_C_LONG:
        case SQL_C_SLONG:
            return integer<int32_t>(text, out, error);
        case SQL_C_ULONG:
            return integer<uint32_t>(text, out, error);
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            return integer<int16_t>(text, out, error);
        case SQL_C_USHORT:
            return integer<uint16_t>(text, out, error);
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
            return integer<int8_t>(text, out, error);
        case SQL_C_UTINYINT:
            return integer<uint8_t>(text, out, error);
        case SQL_C_BIT:
            // Any non-zero number gives 1, so "0.5" and "-3" both read as bit 1. Non-numeric text
            // gives 22018.
            if (!real_number(text, d, error)) return false;
            put(out, static_cast<unsigned char>(d != 0));
            return true;
        case SQL_C_DOUBLE:
            if (!real_number(text, d, error)) return false;
            put(out, d);
            return true;
        case SQL_C_FLOAT:
            if (!real_number(text, d, error)) return false;
            put(out, static_cast<float>(d));
            return true;
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
            return datetime(text, ctype, out, error);
        default:
            error = driver_error("HY003", 0, "Program type out of range.");
            return false;
    }
}

}  // namespace kdrv
