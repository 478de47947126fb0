// ParamValue: one statement parameter as plain data, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrune {

using Bytes = std::vector<std::uint8_t>;

// The members in tag order: Null 0, Text 1, Int 2, Float 3, Bytes 4.
class ParamValue {
public:
    enum class Kind : uint8_t { Null, Text, Int, Float, Bytes };

    ParamValue() noexcept = default;  // Null
    static ParamValue null() noexcept { return {}; }
    static ParamValue text(std::string utf8) { return make<1>(std::move(utf8)); }
    static ParamValue integer(int64_t v) noexcept { return make<2>(v); }
    static ParamValue real(double v) noexcept { return make<3>(v); }
    static ParamValue bytes(Bytes b) { return make<4>(std::move(b)); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    const std::string& as_text() const { return std::get<1>(v_); }
    int64_t as_int() const { return std::get<2>(v_); }
    double as_float() const { return std::get<3>(v_); }
    const Bytes& as_bytes() const { return std::get<4>(v_); }

    friend bool operator==(const ParamValue&, const ParamValue&) = default;

private:
    template <std::size_t I, class T>
    static ParamValue make(T&& v) {
        ParamValue p;
        p.v_.template emplace<I>(std::forward<T>(v));
        return p;
    }

    std::variant<std::monostate, std::string, int64_t, double, Bytes> v_;
};

// A procedure argument: absent is a state of its own, bound like Null.
using OptionalParam = std::optional<ParamValue>;

// The text form of a CALL argument: absent for absent and Null; Text as is;
// Int in decimal; Float as the shortest round-trip decimal without exponent
// ("1", "0.1", "-0", "NaN", "inf", "-inf"); Bytes decoded as UTF-8 with U+FFFD
// for invalid sequences.
std::optional<std::string> param_to_text(const OptionalParam& value);
std::optional<std::string> param_to_text(const ParamValue& value);

// Shortest decimal text of a double that reads back as the same value, in
// positional notation (used by param_to_text).
std::string float_to_text(double value);

}  // namespace kestrune
