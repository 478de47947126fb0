#include "arrow_partitions/partition_plan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/calendar.h"
#include "base/number_text.h"
#include "base/quoted.h"
#include "base/sql_text.h"
#include "base/unicode_text.h"
#include "core/sql_identifier.h"

namespace kestrune {

namespace {

// ---- The query's text ----------------------------------------------------------------

// A word, number or marker outside parentheses, literals and comments.
struct TopToken {
    std::string_view text;
    bool word = false;  // letters first; a number or "?" otherwise
};

struct QueryScan {
    std::vector<TopToken> tokens;
    bool closed = true;  // false: a literal, quoted name or comment runs to the end
    bool balanced = true;
};

bool is_word_byte(unsigned char c) {
    return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '_' ||
           c == '$' || c == '#' || c == '@' || c >= 0x80;
}

QueryScan scan_query(std::string_view sql) {
    QueryScan scan;
    std::size_t i = 0;
    int64_t depth = 0;
    while (i < sql.size()) {
        const auto c = static_cast<unsigned char>(sql[i]);
        if (std::optional<SkippedSql> skipped = skip_comment_or_quoted(sql, i)) {
            // A line comment at the very end is closed by it: the wrapper starts a new line.
            if (!skipped->closed && !skipped->line_comment) scan.closed = false;
            i = skipped->end;
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            if (--depth < 0) scan.balanced = false;
            ++i;
        } else if (is_word_byte(c)) {
            const std::size_t start = i;
            while (i < sql.size() && is_word_byte(static_cast<unsigned char>(sql[i]))) ++i;
            if (depth == 0)
                scan.tokens.push_back({sql.substr(start, i - start), !is_ascii_digit(sql[start])});
        } else {
            if (c == '?' && depth == 0) scan.tokens.push_back({sql.substr(i, 1), false});
            ++i;
        }
    }
    if (depth != 0) scan.balanced = false;
    return scan;
}

bool is_word(const TopToken& token, std::string_view keyword) {
    return token.word && ascii_iequal(token.text, keyword);
}

// A clause that orders or limits the whole query: ORDER BY, FETCH FIRST or
// NEXT, OFFSET or LIMIT followed by a count (a number or a marker), so that a
// column that happens to be called OFFSET or LIMIT passes.
bool limits_the_result(const std::vector<TopToken>& tokens) {
    for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
        const TopToken& next = tokens[k + 1];
        if (is_word(tokens[k], "ORDER") && is_word(next, "BY")) return true;
        if (is_word(tokens[k], "FETCH") && (is_word(next, "FIRST") || is_word(next, "NEXT"))) return true;
        if ((is_word(tokens[k], "OFFSET") || is_word(tokens[k], "LIMIT")) && !next.word) return true;
    }
    return false;
}

// The query without the ";" that may end it: a terminator is valid after a
// whole statement but not inside the derived table. A ";" that ends the text
// stands outside every literal and quoted name (check_wrappable_query refuses
// one left open) or inside a line comment, where dropping it changes nothing.
std::string_view unterminated(std::string_view sql) {
    sql = trim_white_space(sql);
    if (sql.ends_with(';')) sql.remove_suffix(1);
    return sql;
}

std::string wrapped(std::string_view sql, std::string_view select_list = "*") {
    std::string text = "SELECT ";
    text.append(select_list);
    text.append(" FROM (\n");
    text.append(unterminated(sql));
    text.append("\n) AS P");
    return text;
}

// ---- Bounds --------------------------------------------------------------------------

// Digits of a timestamp's fraction past the microsecond that are not all zero
// (Db2 keeps up to twelve): the highest value lies past its microsecond.
bool fraction_past_micros(std::string_view text) {
    const std::size_t point = text.rfind('.');
    if (point == std::string_view::npos) return false;
    std::size_t k = point + 1;
    for (std::size_t seen = 0; k < text.size() && is_ascii_digit(text[k]); ++k, ++seen) {
        if (seen >= 6 && text[k] != '0') return true;
    }
    return false;
}

const char* key_noun(PartitionKey key) {
    switch (key) {
        case PartitionKey::Integer:
            return "un entero";
        case PartitionKey::Date:
            return "una fecha";
        case PartitionKey::Timestamp:
            return "un timestamp";
    }
    return "un valor";
}

// A bound as a count of the key's units; `upper` rounds a timestamp up to
// its next whole microsecond.
std::optional<int64_t> bound_units(PartitionKey key, std::string_view text, bool upper) {
    text = trim_white_space(text);
    switch (key) {
        case PartitionKey::Integer:
            return parse_int64_text(text);
        case PartitionKey::Date: {
            const std::optional<DateFields> d = parse_date_text(text);
            if (!d || !is_calendar_date(*d)) return std::nullopt;
            return days_from_civil(d->year, d->month, d->day);
        }
        case PartitionKey::Timestamp: {
            const std::optional<TimestampFields> t = parse_timestamp_text(text);
            if (!t || !is_calendar_date(t->date) || !is_clock_time(t->time)) return std::nullopt;
            const int64_t micros =
                days_from_civil(t->date.year, t->date.month, t->date.day) * kMicrosPerDay +
                micros_of_day(t->time.hour, t->time.minute, t->time.second, t->time.microsecond);
            return upper && fraction_past_micros(text) ? micros + 1 : micros;
        }
    }
    return std::nullopt;
}

ParamValue bound_param(PartitionKey key, int64_t units) {
    switch (key) {
        case PartitionKey::Integer:
            break;
        case PartitionKey::Date: {
            std::string text;
            append_days_text(text, units);
            return ParamValue::text(std::move(text));
        }
        case PartitionKey::Timestamp: {
            std::string text;
            append_instant_text(text, units, kMicrosPerSecond);
            return ParamValue::text(std::move(text));
        }
    }
    return ParamValue::integer(units);
}

}  // namespace

Status check_wrappable_query(std::string_view sql, std::string_view method) {
    const QueryScan scan = scan_query(sql);
    if (!scan.closed || !scan.balanced) {
        return EngineError::parameter(std::string(method) +
                                      ": con partition_on la consulta debe cerrar sus parentesis, comillas y "
                                      "comentarios (se lee envuelta en SELECT * FROM (...) AS P)");
    }
    if (limits_the_result(scan.tokens)) {
        return EngineError::parameter(std::string(method) +
                                      ": con partition_on la consulta no puede terminar en ORDER BY, FETCH "
                                      "FIRST, OFFSET ni LIMIT: cada rango los aplicaria por su cuenta");
    }
    return {};
}

std::string describe_statement(std::string_view sql) { return wrapped(sql) + " WHERE 1 = 0"; }

std::string bounds_statement(std::string_view sql, std::string_view column) {
    const std::string name = quote_identifier(column);
    return wrapped(sql, "MIN(" + name + "), MAX(" + name + ")");
}

std::string range_statement(std::string_view sql, std::string_view column, PartitionRange::Kind kind) {
    if (kind == PartitionRange::Kind::All) return std::string(sql);
    const std::string name = quote_identifier(column);
    std::string text = wrapped(sql) + " WHERE " + name;
    switch (kind) {
        case PartitionRange::Kind::HalfOpen:
            return text + " >= ? AND " + name + " < ?";
        case PartitionRange::Kind::Closed:
            return text + " >= ? AND " + name + " <= ?";
        case PartitionRange::Kind::Nulls:
        case PartitionRange::Kind::All:
            break;
    }
    return text + " IS NULL";
}

std::vector<ParamValue> range_parameters(std::span<const ParamValue> params, const PartitionRange& range) {
    std::vector<ParamValue> all(params.begin(), params.end());
    if (range.kind == PartitionRange::Kind::HalfOpen || range.kind == PartitionRange::Kind::Closed) {
        all.push_back(range.low);
        all.push_back(range.high);
    }
    return all;
}

Result<std::vector<PartitionRange>> split_bounds(PartitionKey key, const CellValue& low,
                                                 const CellValue& high, uint64_t partitions,
                                                 std::string_view method) {
    std::vector<PartitionRange> ranges;
    if (!low.is_null() && !high.is_null()) {
        std::optional<int64_t> bounds[2];
        const CellValue* cells[2] = {&low, &high};
        for (int k = 0; k < 2; ++k) {
            const CellValue& cell = *cells[k];
            if (cell.kind() == CellValue::Kind::Text) bounds[k] = bound_units(key, cell.as_text(), k == 1);
            if (!bounds[k]) {
                const std::string shown =
                    cell.kind() == CellValue::Kind::Text ? quoted(cell.as_text()) : std::string("bytes");
                return EngineError::data(std::string(method) + ": el limite de partition_on no es " +
                                         key_noun(key) + ": " + shown);
            }
        }
        const int64_t first = *bounds[0];
        const int64_t last = *bounds[1];
        if (last < first) {
            return EngineError::data(std::string(method) +
                                     ": el maximo de partition_on queda antes que su minimo");
        }
        // Values between the bounds, both counted: up to 2^64, so in 128 bits.
        const unsigned __int128 span =
            static_cast<unsigned __int128>(static_cast<uint64_t>(last) - static_cast<uint64_t>(first)) + 1;
        const uint64_t count =
            static_cast<uint64_t>(std::min<unsigned __int128>(span, std::max<uint64_t>(partitions, 1)));
        auto boundary = [&](uint64_t k) {
            return static_cast<int64_t>(static_cast<uint64_t>(first) +
                                        static_cast<uint64_t>(span * k / count));
        };
        ranges.reserve(count + 1);
        for (uint64_t k = 0; k < count; ++k) {
            const bool closed = k + 1 == count;
            ranges.push_back(PartitionRange{
                closed ? PartitionRange::Kind::Closed : PartitionRange::Kind::HalfOpen,
                bound_param(key, boundary(k)), bound_param(key, closed ? last : boundary(k + 1))});
        }
    }
    ranges.push_back(PartitionRange{PartitionRange::Kind::Nulls, ParamValue::null(), ParamValue::null()});
    return ranges;
}

}  // namespace kestrune
