/*
 * Turns one statement parameter into the text a CALL argument is bound with. Null and absent give
 * no value, integers give decimal, doubles give the shortest fixed-notation text, and bytes give
 * lossy UTF-8.
 */
#include "core/param_value.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/utf16.h"

namespace kestrune {

std::string float_to_text(double value) {
    // NaN and the infinities are spelled here, so they read as "NaN", "inf" and "-inf" whatever
    // std::to_chars would print for them.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest text that reads
    // back exactly; the widest (denormals) needs about 330 characters.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // res.ptr marks the end of what was written. For example, 0.1 gives "0.1" and 1e20 gives
    // "100000000000000000000", with no exponent.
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
    // Reached only for a tag outside the five enumerators, which gives no value.
    return std::nullopt;
}

std::optional<std::string> param_to_text(const OptionalParam& value) {
    if (!value) return std::nullopt;
    return param_to_text(*value);
}

}  // namespace kestrune
