// The options of the driver's objects as tables: for each key its text, the
// kinds of value ADBC's entries may give it (SetOption and GetOption carry
// text; ADBC 1.1 adds bytes, integers and doubles), and how it is set and
// read. Every entry, text or typed, reads the same table, so a key is known,
// checked and refused in one place. A value reaches its setter as text
// whatever its kind (an integer as its decimal digits) and leaves its getter
// as text, so the rule on a value is written once.
#pragma once

#include <adbc.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::adbc {

// The kind of value one family of ADBC's option entries carries.
enum class OptionKind : uint8_t { String = 1, Bytes = 2, Int = 4, Double = 8 };

// The kinds one key takes, or'ed.
using OptionKinds = uint8_t;
inline constexpr OptionKinds kTextOption = static_cast<OptionKinds>(OptionKind::String);
inline constexpr OptionKinds kCountOption = kTextOption | static_cast<OptionKinds>(OptionKind::Int);
// A number that need not be whole (a wait in seconds): text, an integer or a double.
inline constexpr OptionKinds kNumberOption = kCountOption | static_cast<OptionKinds>(OptionKind::Double);
inline constexpr OptionKinds kEveryKind =
    kCountOption | static_cast<OptionKinds>(OptionKind::Bytes) | static_cast<OptionKinds>(OptionKind::Double);

template <class Object>
struct OptionKey {
    std::string_view key;
    OptionKinds kinds;
    // Takes the value; the object's state has been checked by then.
    AdbcStatusCode (*set)(Object& object, std::string_view key, std::string_view value, AdbcError* error);
    // The value as text; nullopt when there is none to read (never set, or
    // never read back, as a password). Null for a key that is only set.
    std::optional<std::string> (*get)(const Object& object, std::string_view key);
};

// NOT_IMPLEMENTED (on set) or NOT_FOUND (on get) "opcion de <noun> desconocida: <key>".
AdbcStatusCode unknown_option(AdbcStatusCode code, std::string_view noun, std::string_view key,
                              AdbcError* error);
// INVALID_ARGUMENT: the key does not take values of `kind`, and which it takes.
AdbcStatusCode wrong_option_kind(std::string_view key, OptionKind kind, OptionKinds kinds, AdbcError* error);
// NOT_FOUND: the key is known but has no value to read.
AdbcStatusCode option_without_value(std::string_view key, AdbcError* error);

template <class Object>
struct OptionTable {
    // The object as its messages name it ("base de datos", "conexion", "sentencia").
    std::string_view noun;
    std::span<const OptionKey<Object>> keys;
    // Set with every key under `rest_prefix` that no row names (none when
    // null), so that it refuses them with its own message; never read.
    std::string_view rest_prefix = {};
    const OptionKey<Object>* rest = nullptr;

    const OptionKey<Object>* find(std::string_view key) const noexcept {
        for (const OptionKey<Object>& row : keys) {
            if (row.key == key) return &row;
        }
        return nullptr;
    }

    AdbcStatusCode set(Object& object, std::string_view key, OptionKind kind, std::string_view value,
                       AdbcError* error) const {
        const OptionKey<Object>* row = find(key);
        if (row == nullptr && rest != nullptr && key.starts_with(rest_prefix)) row = rest;
        if (row == nullptr) return unknown_option(ADBC_STATUS_NOT_IMPLEMENTED, noun, key, error);
        if ((row->kinds & static_cast<OptionKinds>(kind)) == 0)
            return wrong_option_kind(key, kind, row->kinds, error);
        return row->set(object, key, value, error);
    }

    AdbcStatusCode get(const Object& object, std::string_view key, OptionKind kind, std::string& value,
                       AdbcError* error) const {
        const OptionKey<Object>* row = find(key);
        if (row == nullptr) return unknown_option(ADBC_STATUS_NOT_FOUND, noun, key, error);
        if ((row->kinds & static_cast<OptionKinds>(kind)) == 0)
            return wrong_option_kind(key, kind, row->kinds, error);
        std::optional<std::string> text = row->get != nullptr ? row->get(object, key) : std::nullopt;
        if (!text) return option_without_value(key, error);
        value = std::move(*text);
        return ADBC_STATUS_OK;
    }
};

}  // namespace kestrune::adbc
