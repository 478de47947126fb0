#include "core/param_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/utf16.h"

namespace kestrune {

std::string float_to_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest text that reads
    // back exactly; the widest (denormals) needs about 330 characters.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::optional<std::string> param_to_text(const ParamValue& value) {
    switch (value.kind()) {
        case ParamValue::Kind::Null:
            return std::nullopt;
        case ParamValue::Kind::Text:
            return value.as_text();
        case ParamValue::Kind::Int:
            return std::to_string(value.as_int());
        case ParamValue::Kind::Float:
            return float_to_text(value.as_float());
        case ParamValue::Kind::Bytes: {
            const Bytes& b = value.as_bytes();
            return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::string> param_to_text(const OptionalParam& value) {
    if (!value) return std::nullopt;
    return param_to_text(*value);
}

namespace {

// printf's "%0<width>d", written by hand for the usual case: bulk rows format
// every date and time they carry.
void append_padded(std::string& out, int value, int width) {
    int limit = 1;
    for (int i = 0; i < width; ++i) limit *= 10;
    if (value < 0 || value >= limit) {
        char buf[16];
        const int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t end = out.size() + static_cast<std::size_t>(width);
    out.resize(end);
    for (std::size_t pos = end; pos-- > end - static_cast<std::size_t>(width); value /= 10) {
        out[pos] = static_cast<char>('0' + value % 10);
    }
}

void append_date(std::string& out, int year, int month, int day) {
    append_padded(out, year, 4);
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
}

void append_time(std::string& out, int hour, int minute, int second, int microsecond) {
    append_padded(out, hour, 2);
    out += ':';
    append_padded(out, minute, 2);
    out += ':';
    append_padded(out, second, 2);
    if (microsecond != 0) {
        out += '.';
        append_padded(out, microsecond, 6);
    }
}

}  // namespace

std::string format_date_text(int year, int month, int day) {
    std::string text;
    append_date(text, year, month, day);
    return text;
}

std::string format_time_text(int hour, int minute, int second, int microsecond) {
    std::string text;
    append_time(text, hour, minute, second, microsecond);
    return text;
}

std::string format_datetime_text(int year, int month, int day, int hour, int minute, int second,
                                 int microsecond) {
    std::string text;
    text.reserve(26);
    append_date(text, year, month, day);
    text += ' ';
    append_time(text, hour, minute, second, microsecond);
    return text;
}

}  // namespace kestrune
