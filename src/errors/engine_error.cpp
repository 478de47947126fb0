#include "errors/engine_error.h"

#include "base/ascii.h"

namespace kestrune {

EngineError error_from_diag(DiagRecord record) {
    std::string sqlstate = record.sqlstate;
    std::string message = mask_passwords(record.message);
    const int32_t native = record.native_error;
    std::vector<DiagRecord> diagnostics;
    diagnostics.push_back(std::move(record));
    return EngineError::query(std::move(sqlstate), std::move(message), std::move(diagnostics), native);
}

std::string format_engine_error(const EngineError& error) {
    using Kind = EngineError::Kind;
    switch (error.kind()) {
        case Kind::Configuration:
            return "configuracion invalida: " + error.text();
        case Kind::Connect:
            return "no se pudo conectar: " + error.text();
        case Kind::PoolTimeout:
            return "tiempo de espera agotado esperando una conexion del pool";
        case Kind::Interface:
            return "uso invalido de la interfaz: " + error.text();
        case Kind::Query:
            return "error de consulta [" + error.sqlstate() + "]: " + error.message();
        case Kind::Parameter:
            return "error de parametro: " + error.text();
        case Kind::Data:
            return "error de datos: " + error.text();
        case Kind::Catalog:
            return "error de catalogo: " + error.text();
        case Kind::FeatureUnavailable:
            return "feature no disponible en este build: " + error.text();
        case Kind::CallTimeout:
            return error.text();
    }
    return error.text();
}

namespace {

// Drivers take the password under either keyword.
constexpr std::string_view kPasswordKeywords[] = {"password", "pwd"};

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// When a password keyword in any letter case starts at `pos`, followed by
// optional blanks and "=", the position right behind the "="; otherwise 0.
std::size_t keyword_at(std::string_view text, std::size_t pos) noexcept {
    for (std::string_view keyword : kPasswordKeywords) {
        if (text.size() - pos < keyword.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < keyword.size() && same; ++i) {
            same = ascii_lower(text[pos + i]) == keyword[i];
        }
        if (!same) continue;
        std::size_t at = pos + keyword.size();
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at < text.size() && text[at] == '=') return at + 1;
    }
    return 0;
}

// Where a password value that starts at `pos` ends, and how it is replaced.
struct PasswordValue {
    std::size_t end;
    std::string_view mask;
};

// ODBC lets a value be written in braces so that it may hold ';'; inside, "}}"
// stands for one '}'. Drivers and the driver manager skip blanks in front of the
// brace, so a value that starts with blanks and then "{" is braced too. Such a value
// ends behind its closing brace (at the end of the text when it is never closed).
// Any other value ends at the next ';'.
//
// Texts are masked more than once on their way (a driver message, then the
// exception text that holds it), so the result must mask to itself. "***" does
// when ';' or the end of the text follows; a braced value followed by anything else
// becomes "{***}", since a bare "***" would take that text with it the next time.
PasswordValue password_value(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '{') {
        std::size_t i = pos + 1;
        while (i < text.size()) {
            if (text[i] == '}') {
                if (i + 1 < text.size() && text[i + 1] == '}') {
                    i += 2;
                    continue;
                }
                ++i;
                const bool bare = i == text.size() || text[i] == ';';
                return {i, bare ? "***" : "{***}"};
            }
            ++i;
        }
        return {text.size(), "***"};
    }
    const std::size_t semi = text.find(';', pos);
    return {semi == std::string_view::npos ? text.size() : semi, "***"};
}

}  // namespace

std::string mask_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos < text.size()) {
        const std::size_t value = keyword_at(text, pos);
        if (value == 0) {
            ++pos;
            continue;
        }
        out.append(text.substr(copied, value - copied));  // the keyword keeps its own spelling
        const PasswordValue masked = password_value(text, value);
        out += masked.mask;
        pos = copied = masked.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace kestrune
