/*
 * Turns a call's timeout argument into a CallLimit by checking the Python object's type and value,
 * clamping the seconds and passing them to make_call_limit. The Signature overloads shorten the
 * method's full name before delegating. The blocking variants also give a call without a limit a
 * watch when waits run signal handlers. Each overload returns an empty CallLimit early when
 * nothing asks for one.
 */
#include "engine/call_limit_py.h"

#include <algorithm>
#include <cmath>

#include "engine/wait_unlocked_py.h"

namespace kestrune {

using namespace binding;

namespace {

// Past this a limit means "none" in practice, and a longer one would not fit
// the clock's count.
constexpr double kLongestLimit = 1e9;

PyError bad_limit(std::string_view method) {
    return to_python_exception(EngineError::parameter(
        std::string(method) + ": timeout debe ser un numero de segundos mayor que 0, o None"));
}

}  // namespace

// Keeps the text after the last dot and drops a trailing "()", so "Db2iEngine.fetch_all()" gives
// "fetch_all".
std::string method_name(const Signature& signature) {
    std::string_view name = signature.full_name();
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (name.ends_with("()")) name.remove_suffix(2);
    return std::string(name);
}

PyResult<CallLimit> call_limit_argument(const Args& args, std::size_t index, std::string_view method,
                                        bool cancel_statements, std::optional<double> default_seconds) {
    // Most calls set no limit: they make nothing, not even the method's name.
    if (!args.present(index) && !cancel_statements && !default_seconds) return CallLimit{};
    std::optional<double> seconds = default_seconds;
    if (args.present(index)) {
        PyObject* given = args.get(index);
        // A bool is refused even though it is an int subclass, so True never reads as 1 second.
        if (PyBool_Check(given) || !(PyFloat_Check(given) || PyLong_Check(given))) {
            return PyError::type_error("argument 'timeout': must be int, float or None, not '" +
                                       type_qualname(given) + "'");
        }
        const double value = PyFloat_AsDouble(given);
        // -1.0 can also be a real value, so only a pending Python error marks failure; an
        // OverflowError becomes the ParameterError, and any other error propagates.
        if (value == -1.0 && PyErr_Occurred()) {
            // An int past a double's range is no finite number of seconds,
            // as an infinite float is not.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return PyError::fetch();
            PyErr_Clear();
            return bad_limit(method);
        }
        if (!std::isfinite(value) || value <= 0) return bad_limit(method);
        // A limit of 2e9 becomes 1e9 seconds, which still fits the clock's count.
        seconds = std::min(value, kLongestLimit);
    }
    return make_call_limit(std::string(method), seconds, cancel_statements);
}

PyResult<CallLimit> call_limit_argument(const Args& args, std::size_t index, const Signature& signature,
                                        bool cancel_statements, std::optional<double> default_seconds) {
    // Repeats the early check so that a call with no limit never builds the method's name.
    if (!args.present(index) && !cancel_statements && !default_seconds) return CallLimit{};
    return call_limit_argument(args, index, method_name(signature), cancel_statements, default_seconds);
}

PyResult<CallLimit> blocking_call_limit_argument(const Args& args, std::size_t index, std::string_view method,
                                                 std::optional<double> default_seconds) {
    auto limit = call_limit_argument(args, index, method, false, default_seconds);
    // A failed parse, a limit that already has a watch, or waits that see no signals return as
    // parsed; otherwise the call gets a watch with no seconds.
    if (!limit || limit->active() || !waits_see_signals()) return limit;
    return make_call_limit(std::string(method), std::nullopt, false, true);
}

PyResult<CallLimit> blocking_call_limit_argument(const Args& args, std::size_t index,
                                                 const Signature& signature,
                                                 std::optional<double> default_seconds) {
    if (!args.present(index) && !default_seconds && !waits_see_signals()) return CallLimit{};
    return blocking_call_limit_argument(args, index, method_name(signature), default_seconds);
}

}  // namespace kestrune
