#include "rows/params_py.h"

#include <climits>
#include <optional>

#include "base/calendar.h"
#include "core/statement.h"
#include "exceptions/exceptions_py.h"
#include "rows/python_caches_py.h"

namespace kestrune {
namespace {
using namespace binding;

// An attribute name made on first use and kept for the life of the process:
// bulk rows read the fields of every date and time value, and making the name
// anew for each read costs more than the read itself. Lock held.
struct AttributeName {
    const char* text;
    PyObject* interned = nullptr;
};

AttributeName g_year{"year"}, g_month{"month"}, g_day{"day"}, g_hour{"hour"}, g_minute{"minute"},
    g_second{"second"}, g_microsecond{"microsecond"};

// An integer attribute within the range of a C int.
PyResult<int> int_attribute(PyObject* object, AttributeName& name) {
    if (name.interned == nullptr) {
        name.interned = PyUnicode_InternFromString(name.text);
        if (name.interned == nullptr) return PyError::fetch();
    }
    Ref value = Ref::steal(PyObject_GetAttr(object, name.interned));
    if (!value) return PyError::fetch();
    const long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return PyError::fetch();
    if (v < INT_MIN || v > INT_MAX)
        return PyError::overflow_error("Python int too large to convert to C int");
    return static_cast<int>(v);
}

struct Clock {
    int hour, minute, second, microsecond;
};

PyResult<Clock> clock_of(PyObject* object) {
    // An unreadable microsecond counts as 0, and is not an error.
    PyResult<int> micro = int_attribute(object, g_microsecond);
    const int microsecond = micro ? *micro : 0;
    auto hour = int_attribute(object, g_hour);
    if (!hour) return std::move(hour).error();
    auto minute = int_attribute(object, g_minute);
    if (!minute) return std::move(minute).error();
    auto second = int_attribute(object, g_second);
    if (!second) return std::move(second).error();
    return Clock{*hour, *minute, *second, microsecond};
}

struct Calendar {
    int year, month, day;
};

PyResult<Calendar> calendar_of(PyObject* object) {
    auto year = int_attribute(object, g_year);
    if (!year) return std::move(year).error();
    auto month = int_attribute(object, g_month);
    if (!month) return std::move(month).error();
    auto day = int_attribute(object, g_day);
    if (!day) return std::move(day).error();
    return Calendar{*year, *month, *day};
}

// isinstance(value, datetime.<name>), the class looked up on the cached module each time.
PyResult<bool> is_datetime_instance(PyObject* value, const char* name) {
    auto module = datetime_module();
    if (!module) return std::move(module).error();
    Ref cls = Ref::steal(PyObject_GetAttrString(*module, name));
    if (!cls) return PyError::fetch();
    const int r = PyObject_IsInstance(value, cls.get());
    if (r < 0) return PyError::fetch();
    return r == 1;
}

// The UTF-8 text of a str the C API has just handed back as a new reference
// (null, with the exception pending, when the call failed).
PyResult<std::string> text_of_new(PyObject* made) {
    Ref text = Ref::steal(made);
    if (!text) return PyError::fetch();
    return from_python<std::string>(text.get());
}

// A parameter sent as text, or the error that kept the text from being made.
PyResult<ParamValue> text_param(PyResult<std::string> text) {
    if (!text) return std::move(text).error();
    return ParamValue::text(std::move(*text));
}

PyError unsupported_type(PyObject* value) {
    auto name = text_of_new(PyType_GetName(Py_TYPE(value)));
    if (!name) return std::move(name).error();
    return PyError::type_error("tipo de parametro no soportado: " + *name);
}

// A str as text; one with lone surrogates is refused like any other type.
PyResult<ParamValue> text_value(PyObject* value) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
        return ParamValue::text(std::string(utf8, static_cast<std::size_t>(size)));
    }
    PyErr_Clear();
    return unsupported_type(value);
}

}  // namespace

PyResult<std::string> date_to_text(PyObject* date) {
    auto d = calendar_of(date);
    if (!d) return std::move(d).error();
    return format_date_text(d->year, d->month, d->day);
}

PyResult<std::string> time_to_text(PyObject* time) {
    auto t = clock_of(time);
    if (!t) return std::move(t).error();
    return format_time_text(t->hour, t->minute, t->second, t->microsecond);
}

namespace {

// The text of an exact datetime read from its pickle state: one call instead
// of seven attribute reads, which is most of the cost of converting bulk rows
// with timestamps. datetime.__reduce__() gives (datetime, (state,)) or
// (datetime, (state, tzinfo)), `state` being 10 bytes: the year in two bytes,
// big-endian, then month, day, hour, minute and second, then the microsecond
// in three bytes, big-endian. Pickles must load on every later Python, so the
// layout never changes. nullopt, with no error pending, for any other shape:
// the caller then reads the attributes.
std::optional<std::string> datetime_text_from_state(PyObject* datetime) {
    static PyObject* reduce_name = PyUnicode_InternFromString("__reduce__");
    if (reduce_name == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject* args[] = {datetime};
    Ref reduced =
        Ref::steal(PyObject_VectorcallMethod(reduce_name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!reduced) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!PyTuple_Check(reduced.get()) || PyTuple_Size(reduced.get()) != 2) return std::nullopt;
    PyObject* state_args = PyTuple_GetItem(reduced.get(), 1);
    if (state_args == nullptr || !PyTuple_Check(state_args) || PyTuple_Size(state_args) < 1) {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject* state = PyTuple_GetItem(state_args, 0);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (state == nullptr || !PyBytes_Check(state) || PyBytes_AsStringAndSize(state, &data, &size) < 0 ||
        size != 10) {
        PyErr_Clear();
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    // The month's top bit is the fold of newer pickle protocols.
    return format_datetime_text(b[0] * 256 + b[1], b[2] & 0x7F, b[3], b[4], b[5], b[6],
                                (b[7] << 16) | (b[8] << 8) | b[9]);
}

}  // namespace

PyResult<std::string> datetime_to_text(PyObject* datetime) {
    auto d = calendar_of(datetime);
    if (!d) return std::move(d).error();
    auto t = clock_of(datetime);
    if (!t) return std::move(t).error();
    return format_datetime_text(d->year, d->month, d->day, t->hour, t->minute, t->second, t->microsecond);
}

namespace {

// The values of one row, in order: an exact tuple or list read by index,
// anything else through its iterator.
PyResult<std::vector<ParamValue>> convert_row(PyObject* row) {
    std::vector<ParamValue> converted;
    const bool tuple = PyTuple_CheckExact(row);
    if (tuple || PyList_CheckExact(row)) {
        // Read anew at every step: converting a value can run Python code that
        // changes the list.
        auto size = [&] { return tuple ? PyTuple_Size(row) : PyList_Size(row); };
        converted.reserve(static_cast<std::size_t>(size()));
        for (Py_ssize_t i = 0; i < size(); ++i) {
            const Ref item = Ref::borrow(tuple ? PyTuple_GetItem(row, i) : PyList_GetItem(row, i));
            auto value = to_param_value(item.get());
            if (!value) return std::move(value).error();
            converted.push_back(std::move(*value));
        }
        return converted;
    }
    Ref inner = Ref::steal(PyObject_GetIter(row));
    if (!inner) return PyError::fetch();
    while (Ref item = Ref::steal(PyIter_Next(inner.get()))) {
        auto value = to_param_value(item.get());
        if (!value) return std::move(value).error();
        converted.push_back(std::move(*value));
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return converted;
}

}  // namespace

PyResult<ParamValue> to_param_value(PyObject* value) {
    if (value == Py_None) return ParamValue::null();
    // Exactly bool: True is 1, never 1.0.
    if (Py_TYPE(value) == &PyBool_Type) return ParamValue::integer(value == Py_True ? 1 : 0);
    if (PyUnicode_CheckExact(value)) return text_value(value);
    // Exact Decimal and datetime skip the probes below, each of which would
    // raise and clear an exception before reaching the same answer: bulk rows
    // are converted value by value on the caller's thread.
    if (auto decimal = decimal_class();
        decimal && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(*decimal)) {
        return text_param(text_of_new(PyObject_Str(value)));
    }
    if (auto datetime = datetime_class();
        datetime && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(*datetime)) {
        if (auto text = datetime_text_from_state(value)) return ParamValue::text(std::move(*text));
        return text_param(datetime_to_text(value));
    }

    const long long as_int = PyLong_AsLongLong(value);
    if (!(as_int == -1 && PyErr_Occurred())) return ParamValue::integer(as_int);
    const bool int_overflow = PyErr_ExceptionMatches(PyExc_OverflowError) && PyLong_Check(value);
    PyErr_Clear();
    if (int_overflow) {
        // Beyond 64 bits an int goes as its exact decimal text: through a double
        // it would silently lose digits.
        return text_param(text_of_new(PyNumber_ToBase(value, 10)));
    }

    auto decimal = decimal_class();
    if (!decimal) return std::move(decimal).error();
    const int is_decimal = PyObject_IsInstance(value, *decimal);
    if (is_decimal < 0) return PyError::fetch();
    if (is_decimal == 1) return text_param(text_of_new(PyObject_Str(value)));

    const double as_float = PyFloat_AsDouble(value);
    if (!(as_float == -1.0 && PyErr_Occurred())) return ParamValue::real(as_float);
    PyErr_Clear();

    // datetime before date: a datetime is also a date.
    static constexpr struct {
        const char* class_name;
        PyResult<std::string> (*to_text)(PyObject*);
    } kTemporal[] = {{"datetime", datetime_to_text}, {"date", date_to_text}, {"time", time_to_text}};
    for (const auto& temporal : kTemporal) {
        auto is_instance = is_datetime_instance(value, temporal.class_name);
        if (!is_instance) return std::move(is_instance).error();
        if (*is_instance) return text_param(temporal.to_text(value));
    }

    if (PyBytes_Check(value)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return PyError::fetch();
        const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
        return ParamValue::bytes(Bytes(begin, begin + size));
    }
    if (PyUnicode_Check(value)) return text_value(value);
    return unsupported_type(value);
}

PyResult<std::vector<ParamValue>> check_params_argument(PyObject* params) {
    std::vector<ParamValue> values;
    if (params == nullptr || params == Py_None) return values;
    if (PyDict_Check(params)) {
        return to_python_exception(EngineError::parameter(
            "parametros con nombre (dict) no soportados en execute/fetch* -- solo secuencias posicionales "
            "(list/tuple) para los marcadores '?'. call_proc admite dict."));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(params));
    if (!iterator) {
        // Only an object that cannot be iterated is the caller's mistake; a
        // list's iterator that could not be made for want of memory is not.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyError::fetch();
        PyErr_Clear();
        return to_python_exception(
            EngineError::parameter("params debe ser una secuencia (list/tuple) o None"));
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        auto converted = to_param_value(item.get());
        if (!converted) return std::move(converted).error();
        values.push_back(std::move(*converted));
    }
    if (PyErr_Occurred()) return PyError::fetch();
    if (Status counted = check_parameter_count(values.size()); !counted) {
        return to_python_exception(std::move(counted).error());
    }
    return values;
}

PyResult<std::vector<std::vector<ParamValue>>> convert_rows_argument(PyObject* rows) {
    std::vector<std::vector<ParamValue>> out;
    if (PyList_CheckExact(rows) || PyTuple_CheckExact(rows))
        out.reserve(static_cast<std::size_t>(PyObject_Size(rows)));
    Ref outer = Ref::steal(PyObject_GetIter(rows));
    if (!outer) return PyError::fetch();
    while (Ref row = Ref::steal(PyIter_Next(outer.get()))) {
        auto converted = convert_row(row.get());
        if (!converted) return std::move(converted).error();
        out.push_back(std::move(converted).value());
    }
    if (PyErr_Occurred()) return PyError::fetch();
    return out;
}

}  // namespace kestrune
