/*
 * Maps declared column type names to ODBC type descriptions and turns stored SQLite values into
 * the character or binary data an application receives. type_from_decl normalizes a declaration
 * with split_decl and picks a ColumnType by its base name, using default sizes when none are
 * given. type_from_value is the choice when no declaration is recognized. cell_text dispatches on
 * the column's Repr to helpers for padding, decimal scaling, timestamp reformatting and hex, and
 * otherwise falls back to plain_text, the per-kind form of a Cell. cell_text and cell_bytes call
 * each other: binary columns and blobs are handled as bytes, everything else as text, and binary
 * shown as text is the hex of those bytes.
 */
#include "types.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "decimal.h"
#include "text.h"

namespace kdrv {

namespace {

ColumnType make(SQLSMALLINT t, SQLULEN size, SQLSMALLINT digits, Repr r) {
    return ColumnType{t, size, digits, r};
}

// Splits "DECIMAL(10, 2)" into "DECIMAL" and {10, 2}.
void split_decl(std::string_view decl, std::string& base, std::vector<long>& args) {
    // The whole declaration is upper-cased first, so the name matching in type_from_decl and the
    // K/M/G suffix checks below ignore letter case.
    std::string u = upper_ascii(trim(decl));
    auto open = u.find('(');
    // With no '(' open is npos, and substr takes the whole string as the base name.
    base = trim(u.substr(0, open));
    // collapse inner runs of blanks ("DOUBLE  PRECISION")
    std::string b;
    // A blank is kept only when the last kept character is not a blank, so "DOUBLE  PRECISION"
    // becomes "DOUBLE PRECISION"; only spaces are collapsed, not tabs.
    for (char c : base)
        if (!(c == ' ' && !b.empty() && b.back() == ' ')) b.push_back(c);
    base = b;
    if (open == std::string::npos) return;
    auto close = u.find(')', open);
    // A missing ')' makes everything after '(' the argument text.
    std::string inner = u.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    // The loop runs while start <= size so the part after the last comma is read; "10, 2" gives
    // parts "10" and "2". Empty parts, as in "()" or "(10,)", are skipped rather than pushed.
    while (start <= inner.size()) {
        size_t comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        std::string part = trim(inner.substr(start, comma - start));
        if (!part.empty()) {
            // sizes such as CLOB(1M) or CLOB(2K)
            char* end = nullptr;
            // strtol stops at the first non-digit, so a suffix letter right after the digits
            // scales the value: "1M" gives 1048576 and "2K" gives 2048. A part with no leading
            // digits is still pushed, as 0.
            long v = std::strtol(part.c_str(), &end, 10);
            if (*end == 'K')
                v *= 1024;
            else if (*end == 'M')
                v *= 1024 * 1024;
            else if (*end == 'G')
                v *= 1024L * 1024 * 1024;
            args.push_back(v);
        }
        start = comma + 1;
    }
}

// Argument i of the declaration, or fallback when fewer were given; type_from_decl passes its
// default sizes here.
long arg(const std::vector<long>& a, size_t i, long fallback) { return i < a.size() ? a[i] : fallback; }

std::string pad_text(std::string s, size_t units) {
    // Length is counted in UTF-16 code units, not bytes: "é" is 2 bytes but 1 unit, so padding it
    // to 3 adds 2 blanks. Text at or over the length comes back unchanged and is never cut.
    size_t have = utf8_to_utf16(s).size();
    if (have < units) s.append(units - have, ' ');
    return s;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Each byte becomes two uppercase hex digits, high nibble first, so byte 0x3A gives "3A";
    // reading it as unsigned char keeps bytes above 127 indexing the table correctly.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Shows a decimal with exactly `scale` fraction digits, as Db2 does for DECIMAL(p, s):
// every digit of a text or an integer, a double as far as it goes.
std::string decimal_text(const Cell& c, int scale) {
    if (c.kind == Cell::Real) {
        char buf[512];
        // A double is printed with exactly scale fraction digits by snprintf, so it carries only
        // the double's own precision: 12.5 with scale 2 gives "12.50".
        std::snprintf(buf, sizeof buf, "%.*f", scale, c.d);
        return buf;
    }
    std::string digits = c.kind == Cell::Int ? std::to_string(c.i) : trim(c.s);
    // Integers and texts go to scaled_decimal as digit strings; when it gives nullopt, the trimmed
    // digits come back unpadded.
    if (auto scaled = scaled_decimal(digits, scale)) return *scaled;
    return digits;
}

bool all_digits(std::string_view s) {
    // Empty text is not all digits, so an empty date or time field fails the checks in
    // timestamp_text.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads "2024-03-07 09:05:00.0015", "2024-03-07T09:05:00" or the Db2 form
// "2024-03-07-09.05.00.001500" and writes it back in the chosen form with six fraction digits.
std::optional<std::string> timestamp_text(std::string_view in, bool db2) {
    std::string s = trim(in);
    // Only the dash positions and digits are checked, not the ranges, so a month such as 13 still
    // passes.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    std::string date = s.substr(0, 10);
    if (!all_digits(date.substr(0, 4)) || !all_digits(date.substr(5, 2)) || !all_digits(date.substr(8, 2)))
        return std::nullopt;
    std::string hh = "00", mi = "00", ss = "00", frac;
    // A bare date gets midnight: "2024-03-07" becomes "2024-03-07 00:00:00.000000".
    if (s.size() > 10) {
        // The date and time may be joined by a blank, 'T' or the Db2 '-'. The separators inside
        // the time are not checked, so both "09:05:00" and "09.05.00" are read.
        if (s[10] != ' ' && s[10] != 'T' && s[10] != '-') return std::nullopt;
        std::string t = s.substr(11);
        if (t.size() < 8) return std::nullopt;
        hh = t.substr(0, 2);
        mi = t.substr(3, 2);
        ss = t.substr(6, 2);
        if (!all_digits(hh) || !all_digits(mi) || !all_digits(ss)) return std::nullopt;
        if (t.size() > 8) {
            // Anything after the seconds must start with '.'; a dot with no digits after it gives
            // an empty fraction, which is padded below.
            if (t[8] != '.') return std::nullopt;
            frac = t.substr(9);
            if (!frac.empty() && !all_digits(frac)) return std::nullopt;
        }
    }
    // resize both pads and cuts: "0015" becomes "001500", and "1234567" becomes "123456" without
    // rounding.
    frac.resize(6, '0');
    if (db2) return date + "-" + hh + "." + mi + "." + ss + "." + frac;
    return date + " " + hh + ":" + mi + ":" + ss + "." + frac;
}

std::string plain_text(const Cell& c) {
    switch (c.kind) {
        case Cell::Null:
            return {};
        case Cell::Int:
            return std::to_string(c.i);
        case Cell::Real:
            return double_text(c.d);
        case Cell::Text:
            return c.s;
        case Cell::Blob:
            // The negative-zero marker blob reads back as "-0"; every other blob shows as hex.
            if (c.s == kNegativeZeroBlob) return "-0";
            return to_hex(c.s);
    }
    return {};
}

}  // namespace

std::optional<ColumnType> type_from_decl(std::string_view decl) {
    // Blank declarations are unknown, which sends callers to type_from_value.
    if (trim(decl).empty()) return std::nullopt;
    std::string b;
    std::vector<long> a;
    split_decl(decl, b, a);
    // Sizes missing from the declaration take defaults, for example 1 for CHAR, 32739 for VARCHAR
    // and 1048576 for CLOB or BLOB.
    if (b == "CHAR" || b == "CHARACTER") return make(SQL_CHAR, arg(a, 0, 1), 0, Repr::Char);
    if (b == "NCHAR" || b == "GRAPHIC" || b == "NATIONAL CHARACTER" || b == "NATIONAL CHAR")
        return make(SQL_WCHAR, arg(a, 0, 1), 0, Repr::Char);
    if (b == "VARCHAR" || b == "CHARACTER VARYING" || b == "CHAR VARYING" || b == "TEXT" || b == "STRING")
        return make(SQL_VARCHAR, arg(a, 0, 32739), 0, Repr::VarChar);
    if (b == "NVARCHAR" || b == "VARGRAPHIC" || b == "NATIONAL CHARACTER VARYING")
        return make(SQL_WVARCHAR, arg(a, 0, 16369), 0, Repr::VarChar);
    if (b == "LONG VARCHAR") return make(SQL_LONGVARCHAR, arg(a, 0, 32739), 0, Repr::VarChar);
    if (b == "CLOB" || b == "CHARACTER LARGE OBJECT" || b == "CHAR LARGE OBJECT")
        return make(-99, arg(a, 0, 1048576), 0, Repr::VarChar);
    if (b == "DBCLOB") return make(SQL_WLONGVARCHAR, arg(a, 0, 1048576), 0, Repr::VarChar);
    if (b == "BLOB" || b == "BINARY LARGE OBJECT")
        return make(SQL_LONGVARBINARY, arg(a, 0, 1048576), 0, Repr::VarBinary);
    if (b == "BINARY") return make(SQL_BINARY, arg(a, 0, 1), 0, Repr::Binary);
    if (b == "VARBINARY" || b == "BINARY VARYING")
        return make(SQL_VARBINARY, arg(a, 0, 32740), 0, Repr::VarBinary);
    // "DECIMAL TEXT" and "NUMERIC TEXT" are the forms a table's DECIMAL and NUMERIC columns
    // are created in, so that SQLite keeps their digits (decimal.h).
    if (b == "DECIMAL" || b == "DEC" || b == "DECIMAL TEXT")
        return make(SQL_DECIMAL, arg(a, 0, 5), static_cast<SQLSMALLINT>(arg(a, 1, 0)), Repr::Decimal);
    // Precision defaults to 5 and scale to 0, so a bare "NUMERIC" is NUMERIC(5, 0); the scale goes
    // into digits, which decimal_text uses as the number of fraction digits.
    if (b == "NUMERIC" || b == "NUMERIC TEXT")
        return make(SQL_NUMERIC, arg(a, 0, 5), static_cast<SQLSMALLINT>(arg(a, 1, 0)), Repr::Decimal);
    // Integer and floating types ignore any arguments and report fixed sizes: 10 and 19 digits for
    // INTEGER and BIGINT, 15 and 7 for DOUBLE and REAL.
    if (b == "INTEGER" || b == "INT") return make(SQL_INTEGER, 10, 0, Repr::Integer);
    if (b == "BIGINT") return make(SQL_BIGINT, 19, 0, Repr::Integer);
    if (b == "SMALLINT") return make(SQL_SMALLINT, 5, 0, Repr::Integer);
    if (b == "TINYINT") return make(SQL_TINYINT, 3, 0, Repr::Integer);
    if (b == "DOUBLE" || b == "DOUBLE PRECISION" || b == "FLOAT" || b == "FLOAT8")
        return make(SQL_DOUBLE, 15, 0, Repr::Float);
    if (b == "REAL" || b == "FLOAT4") return make(SQL_REAL, 7, 0, Repr::Float);
    if (b == "DATE") return make(SQL_TYPE_DATE, 10, 0, Repr::Date);
    if (b == "TIME") return make(SQL_TYPE_TIME, 8, 0, Repr::Time);
    // A size of 26 matches timestamp_text's output: 19 characters up to the seconds, the dot, and
    // 6 fraction digits.
    if (b == "TIMESTAMP" || b == "DATETIME") return make(SQL_TYPE_TIMESTAMP, 26, 6, Repr::Timestamp);
    if (b == "BOOLEAN" || b == "BOOL") return make(SQL_BIT, 1, 0, Repr::Bool);
    // SQLTYPE(code[, size]): a column that reports exactly this type code and hands its stored
    // value over unchanged, for type codes and text forms the names above don't give.
    // "SQLTYPE TEXT(code[, size])" also gives the column SQLite's text affinity, so values
    // such as long decimals stay exactly as inserted instead of becoming floating point.
    if ((b == "SQLTYPE" || b == "SQLTYPE TEXT") && !a.empty())
        return make(static_cast<SQLSMALLINT>(a[0]), static_cast<SQLULEN>(arg(a, 1, 0)), 0, Repr::Raw);
    return std::nullopt;
}

// The sample's kind picks the family, and the caller's all_fit_int32 decides between INTEGER and
// BIGINT. Null and Text samples both become VARCHAR.
ColumnType type_from_value(const Cell& sample, bool all_fit_int32) {
    switch (sample.kind) {
        case Cell::Int:
            return all_fit_int32 ? make(SQL_INTEGER, 10, 0, Repr::Integer)
                                 : make(SQL_BIGINT, 19, 0, Repr::Integer);
        case Cell::Real:
            return make(SQL_DOUBLE, 15, 0, Repr::Float);
        case Cell::Blob:
            return make(SQL_VARBINARY, 32740, 0, Repr::VarBinary);
        default:
            return make(SQL_VARCHAR, 32739, 0, Repr::VarChar);
    }
}

bool is_numeric_sql_type(SQLSMALLINT t) {
    switch (t) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_BIGINT:
        case SQL_TINYINT:
        case SQL_DECIMAL:
        case SQL_NUMERIC:
        case SQL_DOUBLE:
        case SQL_FLOAT:
        case SQL_REAL:
            return true;
        default:
            return false;
    }
}

std::string double_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // The loop tries 15, 16 and then 17 significant digits and stops at the first that strtod
    // reads back as d. 17 digits always round-trip a double, so buf always holds a match; 0.1
    // stops at 15 digits with "0.1".
    for (int prec = 15; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

bool special_double_text(std::string_view in, double& d) {
    std::string s = upper_ascii(trim(in));
    // The sign is noted before it is stripped. NaN ignores it, so "-nan" still gives a quiet NaN.
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    if (s == "NAN") {
        d = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (s == "INF" || s == "INFINITY") {
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// Accepts an optional sign and digits with an optional fraction, with at least one digit in total:
// "." and "+" fail, while ".5" and "5." pass. An exponent is optional but must have digits, so
// "1e" fails and "1E+3" passes. Surrounding blanks are trimmed, and any other trailing character
// fails the final check.
bool is_number_text(std::string_view in) {
    std::string s = trim(in);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
        if (e == 0) return false;
    }
    return i == s.size();
}

std::string cell_text(const ColumnType& t, const Cell& c, bool db2_timestamps) {
    // A null cell gives empty text in every representation, before any Repr dispatch.
    if (c.kind == Cell::Null) return {};
    switch (t.repr) {
        case Repr::Char:
            return pad_text(plain_text(c), t.size);
        case Repr::Decimal:
            return decimal_text(c, t.digits);
        case Repr::Integer:
            // An integral real inside about ±9.2e18, just within the int64 range, prints with no
            // fraction: 42.0 gives "42". Fractional or larger reals go to plain_text.
            if (c.kind == Cell::Real && std::floor(c.d) == c.d && std::fabs(c.d) < 9.2e18)
                return std::to_string(static_cast<int64_t>(c.d));
            return plain_text(c);
        case Repr::Float:
            // An integer in a floating-point column prints through double_text, so 3 gives "3".
            if (c.kind == Cell::Int) return double_text(static_cast<double>(c.i));
            return plain_text(c);
        case Repr::Timestamp:
            if (c.kind == Cell::Text) {
                // Only text is reformatted. Text that timestamp_text rejects, and non-text values,
                // go through plain_text unchanged.
                if (auto ts = timestamp_text(c.s, db2_timestamps)) return *ts;
            }
            return plain_text(c);
        case Repr::Bool:
            if (c.kind == Cell::Text) {
                // TRUE and FALSE in any letter case, and integers (nonzero or zero), map to "1" or
                // "0"; any other text passes through unchanged.
                std::string u = upper_ascii(trim(c.s));
                if (u == "TRUE") return "1";
                if (u == "FALSE") return "0";
            }
            if (c.kind == Cell::Int) return c.i != 0 ? "1" : "0";
            return plain_text(c);
        case Repr::Binary:
        case Repr::VarBinary:
            // Binary columns show the hex of cell_bytes, so a BINARY(4) holding "ab" shows as
            // "61620000", zero padding included.
            return to_hex(cell_bytes(t, c, db2_timestamps));
        case Repr::VarChar:
        case Repr::Date:
        case Repr::Time:
        case Repr::Raw:
            return plain_text(c);
    }
    return plain_text(c);
}

std::string cell_bytes(const ColumnType& t, const Cell& c, bool db2_timestamps) {
    if (c.kind == Cell::Null) return {};
    // Bytes are taken as stored for binary columns and for any blob except the negative-zero
    // marker; that marker and all other values go through cell_text.
    if (t.repr == Repr::Binary || t.repr == Repr::VarBinary ||
        (c.kind == Cell::Blob && c.s != kNegativeZeroBlob)) {
        // In a binary column a number becomes its plain text first: integer 12 gives the two bytes
        // "12".
        std::string b = c.kind == Cell::Blob || c.kind == Cell::Text ? c.s : plain_text(c);
        // Only fixed BINARY pads, with zero bytes up to its size; longer values are not cut.
        if (t.repr == Repr::Binary && b.size() < t.size) b.append(t.size - b.size(), '\0');
        return b;
    }
    return cell_text(t, c, db2_timestamps);
}

}  // namespace kdrv
