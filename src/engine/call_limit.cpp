#include "engine/call_limit.h"

#include <cstdio>

namespace kestrune {

namespace {

// The limit as the caller wrote it, in its shortest form: 1.5, 30, 0.25.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

CallLimit make_call_limit(std::string method, std::optional<double> seconds, bool cancel_statements) {
    CallLimit limit{std::move(method), seconds, cancel_statements, nullptr, seconds};
    if (seconds || cancel_statements) limit.watch = std::make_shared<CallWatch>();
    return limit;
}

CallLimit CallLimit::rest(double spent) const {
    CallLimit next = make_call_limit(method, seconds, cancel_statements);
    if (next.left) next.left = *next.left - spent;
    return next;
}

EngineError call_timeout_error(const CallLimit& limit) {
    return EngineError::call_timeout(limit.method + ": tiempo limite de " +
                                     seconds_text(limit.seconds.value_or(0)) +
                                     " s agotado (timeout); sus sentencias en curso se cancelaron");
}

namespace detail {

std::string cancelled_task_reason(const CallLimit& limit) {
    return limit.method +
           ": la tarea que esperaba la llamada se cancelo; sus sentencias en curso se cancelaron";
}

}  // namespace detail

}  // namespace kestrune
