// The one error value of the system: every failure travels up as an EngineError
// and only the Python boundary turns it into an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One ODBC diagnostic record, decoded to UTF-8.
struct DiagRecord {
    std::string sqlstate;  // at most 5 characters
    std::string message;   // the driver's text, unmasked
    int32_t native_error = 0;
};

class EngineError {
public:
    // The order is part of the value's identity (text forms, class mapping).
    enum class Kind : uint8_t {
        Configuration,
        Connect,
        PoolTimeout,
        Interface,
        Query,
        Parameter,
        Data,
        Catalog,
        FeatureUnavailable,
        // A call's own time limit expired (its text names the call and the limit).
        CallTimeout,
    };

    static EngineError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
    static EngineError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    // A failure to connect caused by `cause`: its SQLSTATE and native code
    // kept as values, for callers that tell a refused login from the rest.
    static EngineError connect(std::string text, const EngineError& cause) {
        EngineError e{Kind::Connect, std::move(text)};
        e.sqlstate_ = cause.sqlstate_;
        e.native_error_ = cause.native_error_;
        return e;
    }
    static EngineError pool_timeout() { return {Kind::PoolTimeout, {}}; }
    static EngineError interface(std::string text) { return {Kind::Interface, std::move(text)}; }
    static EngineError parameter(std::string text) { return {Kind::Parameter, std::move(text)}; }
    static EngineError data(std::string text) { return {Kind::Data, std::move(text)}; }
    static EngineError catalog(std::string text) { return {Kind::Catalog, std::move(text)}; }
    static EngineError feature_unavailable(std::string text) {
        return {Kind::FeatureUnavailable, std::move(text)};
    }
    static EngineError call_timeout(std::string text) { return {Kind::CallTimeout, std::move(text)}; }
    // A query error made directly (not from a driver record): no diagnostics, native code 0.
    static EngineError query(std::string sqlstate, std::string message,
                             std::vector<DiagRecord> diagnostics = {}, int32_t native_error = 0) {
        EngineError e{Kind::Query, std::move(message)};
        e.sqlstate_ = std::move(sqlstate);
        e.diagnostics_ = std::move(diagnostics);
        e.native_error_ = native_error;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The kind's text; for a query error, its (masked) message.
    const std::string& text() const noexcept { return text_; }
    const std::string& message() const noexcept { return text_; }
    const std::string& sqlstate() const noexcept { return sqlstate_; }
    const std::vector<DiagRecord>& diagnostics() const noexcept { return diagnostics_; }
    int32_t native_error() const noexcept { return native_error_; }
    // The SQL text of the call that failed, as given (unmasked; empty when
    // unknown). Set only on the failure path, by whoever owns the text then.
    std::string_view statement() const noexcept { return statement_ ? *statement_ : std::string_view(); }
    EngineError&& with_statement(std::string sql) && {
        statement_ = std::make_shared<const std::string>(std::move(sql));
        return std::move(*this);
    }

private:
    EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string sqlstate_;
    std::vector<DiagRecord> diagnostics_;
    int32_t native_error_ = 0;
    // Shared and out of line: an error stays small in every result that may hold one.
    std::shared_ptr<const std::string> statement_;
};

// The query error of a driver record: message masked, the record kept unmasked.
EngineError error_from_diag(DiagRecord record);

// The error's text form, e.g. "error de consulta [42601]: ...".
std::string format_engine_error(const EngineError& error);

// Replaces the value of every password keyword in `text` by "***": "PWD" or
// "PASSWORD" in any letter case, blanks allowed before the "="; a braced value
// is hidden whole, also behind blanks after the "=" (the blanks go with it), and
// keeps its braces ("{***}") when text other than ";" follows it. Masking the
// result again changes nothing.
std::string mask_passwords(std::string_view text);

}  // namespace kestrune
