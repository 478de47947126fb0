/*
 * Keeps DECIMAL and NUMERIC values exact on SQLite by rewriting statements and by a collation that
 * compares texts as numbers. exact_decimals first rewrites the column types of CREATE TABLE and
 * ALTER TABLE ADD: column_type_positions finds where each type starts, and exact_type_at builds
 * its replacement. It then quotes the numeric literals a double cannot hold. parse_number turns a
 * text into a sign, significant digits and the place of the point; compare_numbers, decimal_digits
 * and scaled_decimal all work on that form. The collation calls compare_decimal_text through
 * collate.
 */
#include "decimal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lexer.h"
#include "text.h"

namespace kdrv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number as sign, significant digits and the place of the decimal point:
// 0.<digits> x 10^point. Zero has no digits and is never negative.
struct Number {
    bool negative = false;
    std::string digits;
    // The place of the point relative to the first digit: 123.4 is digits 1234 with point 3, and
    // 0.005 is digits 5 with point -2.
    long long point = 0;
};

// Exponents beyond this are clamped: such numbers only need to order correctly.
constexpr long long kExponentLimit = 1'000'000'000'000'000LL;

// Accepts surrounding blanks, one sign, digits with at most one point, and an optional exponent
// with its own sign. Any other character, or no digit at all, gives nullopt.
std::optional<Number> parse_number(std::string_view text) {
    size_t i = 0, n = text.size();
    while (i < n && is_blank(text[i])) ++i;
    while (n > i && is_blank(text[n - 1])) --n;
    Number num;
    if (i < n && (text[i] == '+' || text[i] == '-')) num.negative = text[i++] == '-';
    std::string mantissa;
    long long int_digits = 0;
    bool point_seen = false;
    for (; i < n; ++i) {
        if (is_digit(text[i])) {
            mantissa.push_back(text[i]);
            // int_digits counts the digits before the point, leading zeros included; subtracting
            // `first` below removes those zeros.
            if (!point_seen) ++int_digits;
        } else if (text[i] == '.' && !point_seen) {
            point_seen = true;
        } else {
            break;
        }
    }
    if (mantissa.empty()) return std::nullopt;
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
        // An 'e' needs at least one digit after its optional sign, so 1e and 1e+ are not numbers.
        if (i == n || !is_digit(text[i])) return std::nullopt;
        for (; i < n && is_digit(text[i]); ++i)
            exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentLimit);
        if (negative_exponent) exponent = -exponent;
    }
    if (i != n) return std::nullopt;
    size_t first = mantissa.find_first_not_of('0');
    if (first == std::string::npos) return Number{};  // zero, whatever its sign
    size_t last = mantissa.find_last_not_of('0');
    // Trailing zeros are dropped too, so 1.50 and 1.5 get the same digits. With leading zeros
    // gone, the digits start with a non-zero digit, which compare_numbers relies on.
    num.digits = mantissa.substr(first, last + 1 - first);
    num.point = int_digits - static_cast<long long>(first) + exponent;
    return num;
}

// Signs decide first, then the point place (a larger place is a larger magnitude, since the first
// digit is non-zero), then the digit strings in text order. 12.5 (point 2) beats 9.99 (point 1).
// For 1.25 against 1.3, "125" sorts before "13". Negatives flip the result.
int compare_numbers(const Number& a, const Number& b) {
    int sa = a.digits.empty() ? 0 : a.negative ? -1 : 1;
    int sb = b.digits.empty() ? 0 : b.negative ? -1 : 1;
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    int magnitude = a.point != b.point ? (a.point < b.point ? -1 : 1) : a.digits.compare(b.digits);
    magnitude = magnitude < 0 ? -1 : magnitude > 0 ? 1 : 0;
    return sa * magnitude;
}

// SQLite passes each text with its byte length, so the views are built from those lengths and do
// not depend on a terminating NUL.
int collate(void*, int na, const void* a, int nb, const void* b) {
    return compare_decimal_text(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                                std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

// True when a double (or a 64-bit integer, for a literal without point or exponent) cannot
// hold the literal's value exactly as written.
bool needs_text(std::string_view literal) {
    // A hexadecimal literal is never quoted.
    if (literal.size() > 1 && (literal[1] == 'x' || literal[1] == 'X')) return false;
    auto exponent = literal.find_first_of("eE");
    std::string_view mantissa = literal.substr(0, exponent);
    // For an integer literal, leading zeros are ignored, and the string comparison is a numeric
    // one because both sides have 19 digits. 9223372036854775808 itself stays a number, while
    // 9223372036854775809 is quoted.
    if (exponent == std::string_view::npos && mantissa.find('.') == std::string_view::npos) {
        size_t first = std::min(mantissa.find_first_not_of('0'), mantissa.size());
        std::string_view digits = mantissa.substr(first);
        // SQLite itself reads 9223372036854775808 after a minus sign as the smallest integer
        return digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775808");
    }
    // Otherwise the significant digits of the mantissa are counted with the point removed.
    // 0.1234567890123456 has 16 and is quoted; 1.500 has 2.
    std::string digits;
    for (char c : mantissa)
        if (is_digit(c)) digits.push_back(c);
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return false;
    size_t last = digits.find_last_not_of('0');
    return last + 1 - first > 15;
}

// After one of these a minus sign is the sign of the number that follows it.
bool ends_operand_position(std::string_view s, const std::optional<Token>& t) {
    // At the start of the statement a minus is a sign.
    if (!t) return true;
    // ')' is not in the set, so after it a minus subtracts.
    if (t->kind == Token::Punct) return std::strchr("(,=<>+-*/%|~!", s[t->begin]) != nullptr;
    if (t->kind != Token::Word) return false;
    static const char* const keywords[] = {"SELECT",  "VALUES",   "WHERE", "AND",    "OR",      "NOT",
                                           "WHEN",    "THEN",     "ELSE",  "CASE",   "BETWEEN", "IN",
                                           "IS",      "LIKE",     "ON",    "HAVING", "SET",     "RETURN",
                                           "DEFAULT", "DISTINCT", "ALL",   "LIMIT",  "OFFSET"};
    std::string w = word_of(s, *t);
    return std::any_of(std::begin(keywords), std::end(keywords), [&](const char* k) { return w == k; });
}

// Quotes each number that needs_text flags and keeps everything else byte for byte. A minus that
// is a sign goes inside the quotes: `x = -12345678901234567890` becomes `x =
// '-12345678901234567890'`, while in `a - 12345678901234567890` the minus stays outside.
std::string literals_as_text(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 8);
    size_t pos = 0, copied = 0;
    std::optional<Token> before_last, last;
    while (auto t = next_token(sql, pos)) {
        if (t->kind == Token::Number && needs_text(sql.substr(t->begin, t->end - t->begin))) {
            size_t from = t->begin;
            std::string sign;
            if (last && last->kind == Token::Punct && sql[last->begin] == '-' &&
                ends_operand_position(sql, before_last)) {
                from = last->begin;
                sign = "-";
            }
            out.append(sql.substr(copied, from - copied));
            out += "'" + sign + std::string(sql.substr(t->begin, t->end - t->begin)) + "'";
            copied = t->end;
        }
        before_last = last;
        last = t;
    }
    out.append(sql.substr(copied));
    return out;
}

// The exact form of a DECIMAL/DEC/NUMERIC type that starts at `pos`, and where it ends;
// nullopt when no such type starts there.
std::optional<std::pair<std::string, size_t>> exact_type_at(std::string_view s, size_t pos) {
    size_t p = pos;
    auto name = next_token(s, p);
    if (!name || name->kind != Token::Word) return std::nullopt;
    std::string w = word_of(s, *name);
    // DECIMAL and DEC become DECIMAL TEXT, and NUMERIC becomes NUMERIC TEXT. DATE, TIME and
    // TIMESTAMP keep their name and get only a collation.
    const bool datetime = w == "DATE" || w == "TIME" || w == "TIMESTAMP";
    if (w != "DECIMAL" && w != "DEC" && w != "NUMERIC" && !datetime) return std::nullopt;
    std::string exact = datetime ? w : (w == "NUMERIC" ? "NUMERIC" : "DECIMAL") + std::string(" TEXT");
    size_t end = name->end;
    size_t q = end;
    auto open = next_token(s, q);
    // The (p, s) is copied as written up to the first ')', and an unclosed one means no type. For
    // example, DEC(10,2) yields DECIMAL TEXT(10,2) COLLATE KDRV_DECIMAL.
    if (open && open->kind == Token::Punct && s[open->begin] == '(') {
        auto close = s.find(')', open->end);
        if (close == std::string_view::npos) return std::nullopt;
        exact += std::string(s.substr(open->begin, close + 1 - open->begin));
        end = close + 1;
    }
    exact += " COLLATE ";
    exact += datetime ? kDateTimeCollation : kDecimalCollation;
    return std::make_pair(exact, end);
}

// Where the type of each column definition of a CREATE TABLE or ALTER TABLE ... ADD starts.
std::vector<size_t> column_type_positions(std::string_view sql) {
    std::vector<size_t> at;
    size_t pos = 0;
    std::vector<Token> head;
    // Reads the first three non-comment tokens; a shorter statement has no column.
    for (int k = 0; k < 3; ++k) {
        auto t = next_token(sql, pos);
        while (t && t->kind == Token::Comment) t = next_token(sql, pos);
        if (!t) return at;
        head.push_back(*t);
    }
    auto word = [&](const Token& t) { return word_of(sql, t); };
    // the type follows the column's name, whose token starts at `pos`
    auto type_after_name = [&](size_t p) {
        auto name = next_token(sql, p);
        if (!name || (name->kind != Token::Word && name->kind != Token::Quoted)) return;
        // A table constraint in the column list has no type and gives no position.
        static const char* const constraints[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"};
        std::string w = word(*name);
        if (std::any_of(std::begin(constraints), std::end(constraints),
                        [&](const char* c) { return w == c; }))
            return;
        // The position is the end of the name, so blanks before the type are included;
        // exact_column_types skips them.
        at.push_back(name->end);
    };
    std::string verb = word(head[0]);
    if (verb == "ALTER" && word(head[1]) == "TABLE") {
        // ALTER TABLE name ADD [COLUMN] column type
        std::optional<Token> t;
        // Skips to ADD and passes over an optional COLUMN word after it.
        while ((t = next_token(sql, pos)) && word(*t) != "ADD") {
        }
        if (!t) return at;
        size_t p = pos;
        auto column = next_token(sql, p);
        if (column && word(*column) == "COLUMN") pos = p;
        type_after_name(pos);
        return at;
    }
    bool temp = word(head[1]) == "TEMP" || word(head[1]) == "TEMPORARY";
    if (verb != "CREATE" || word(temp ? head[2] : head[1]) != "TABLE") return at;
    // CREATE TABLE name ( column type ..., column type ..., constraint ... ); not AS SELECT
    std::optional<Token> t;
    // An AS before the '(' marks CREATE TABLE ... AS SELECT, whose columns have no declared types.
    while ((t = next_token(sql, pos)) && !(t->kind == Token::Punct && sql[t->begin] == '(')) {
        if (word(*t) == "AS") return at;
    }
    if (!t) return at;
    type_after_name(pos);
    // Only commas at depth 1 separate columns; those inside DECIMAL(10, 2) or CHECK (...) sit at
    // depth 2.
    int depth = 1;
    while (depth > 0 && (t = next_token(sql, pos))) {
        if (t->kind != Token::Punct) continue;
        char c = sql[t->begin];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 1) type_after_name(pos);
    }
    return at;
}

std::string exact_column_types(std::string_view sql) {
    std::string out;
    size_t copied = 0;
    // Positions arrive in text order, so `copied` only grows. A position where exact_type_at finds
    // no type is left as it is.
    for (size_t p : column_type_positions(sql)) {
        size_t start = p;
        while (start < sql.size() && is_blank(sql[start])) ++start;
        auto exact = exact_type_at(sql, start);
        if (!exact) continue;
        out.append(sql.substr(copied, start - copied));
        out += exact->first;
        copied = exact->second;
    }
    out.append(sql.substr(copied));
    return out;
}

}  // namespace

void register_decimal_collation(sqlite3* db) {
    // Registers KDRV_DECIMAL for UTF-8 text, with collate as its comparison and no user data.
    sqlite3_create_collation_v2(db, kDecimalCollation, SQLITE_UTF8, nullptr, collate, nullptr);
}

// Two numbers compare by value, a number sorts before a non-number, and two non-numbers compare
// bytewise, with the shorter first on a common prefix. For example, " 1.0 " and "1" are equal, and
// "10" against "abc" gives -1.
int compare_decimal_text(std::string_view a, std::string_view b) {
    auto na = parse_number(a);
    auto nb = parse_number(b);
    if (na && nb) return compare_numbers(*na, *nb);
    if (na || nb) return na ? -1 : 1;
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Types are rewritten first and literals second, so the literal pass reads the already rewritten
// text.
std::string exact_decimals(std::string_view sql) { return literals_as_text(exact_column_types(sql)); }

std::optional<DecimalDigits> decimal_digits(std::string_view number) {
    auto n = parse_number(number);
    if (!n) return std::nullopt;
    const long long size = static_cast<long long>(n->digits.size());
    // 123.45 (digits 12345, point 3) gives 3 and 2; 0.005 (digits 5, point -2) gives 0 and 3; 1200
    // (digits 12, point 4) gives 4 and 0; zero gives 0 and 0.
    return DecimalDigits{std::max(0LL, n->point), std::max(0LL, size - n->point)};
}

std::optional<std::string> scaled_decimal(std::string_view number, int scale) {
    constexpr long long kLongest = 4096;  // far beyond the 63 digits of Db2's DECIMAL
    auto n = parse_number(number);
    // Larger values are refused before any string is built.
    if (!n || n->point > kLongest || scale < 0 || scale > kLongest) return std::nullopt;
    const std::string& d = n->digits;
    const long long size = static_cast<long long>(d.size());
    std::string whole = "0";
    if (n->point > 0) {
        // The whole part takes the digits before the point and pads zeros when the point lies
        // beyond them.
        whole = d.substr(0, static_cast<size_t>(std::min(n->point, size)));
        whole.append(static_cast<size_t>(std::max(0LL, n->point - size)), '0');
    }
    // the fraction's digits: zeros up to the first significant one, then the digits
    std::string fraction;
    fraction.reserve(static_cast<size_t>(scale));
    // Fraction digit k is digit point+k, or zero outside the digits, and later digits are cut
    // rather than rounded. For 12.345 at scale 2 (digits 12345, point 2), the whole part is 12,
    // indices 2 and 3 give 34, and the result is 12.34.
    for (long long k = 0; k < scale; ++k) {
        long long index = n->point + k;  // index into d of fraction digit k
        fraction.push_back(index >= 0 && index < size ? d[static_cast<size_t>(index)] : '0');
    }
    // A value cut down to zero loses its minus: -0.004 at scale 2 gives 0.00.
    bool zero = whole == "0" && fraction.find_first_not_of('0') == std::string::npos;
    return (n->negative && !zero ? "-" : "") + whole + (scale > 0 ? "." + fraction : "");
}

}  // namespace kdrv
