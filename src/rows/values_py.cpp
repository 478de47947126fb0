#include "rows/values_py.h"

#include <string>

#include "base/calendar.h"
#include "base/number_text.h"
#include "base/quoted.h"
#include "base/unicode_text.h"
#include "core/param_value.h"
#include "exceptions/exceptions_py.h"
#include "rows/python_caches_py.h"

namespace kestrune {
namespace {
using namespace binding;

PyError data_error(std::string message) { return to_python_exception(EngineError::data(std::move(message))); }

PyResult<Ref> float_object(double v) { return checked(PyFloat_FromDouble(v)); }

// cls(*fields) for one of the cached datetime classes; its own errors pass through (the
// fields were checked against the calendar before, so there should be none).
template <class... Ints>
PyResult<Ref> make_datetime(PyResult<PyObject*> (*class_of)(), Ints... fields) {
    auto cls = class_of();
    if (!cls) return std::move(cls).error();
    constexpr std::size_t n = sizeof...(fields);
    Ref args[n];
    PyObject* raw[n];
    std::size_t i = 0;
    for (long v : {static_cast<long>(fields)...}) {
        args[i] = Ref::steal(PyLong_FromLong(v));
        if (!args[i]) return PyError::fetch();
        raw[i] = args[i].get();
        ++i;
    }
    return checked(PyObject_Vectorcall(*cls, raw, n, nullptr));
}

// cls.fromisoformat for one of the cached datetime classes, looked up once
// (lock held; never released).
struct FromIsoFormat {
    PyResult<PyObject*> (*class_of)();
    PyObject* method = nullptr;
};

FromIsoFormat g_date_from_iso{&date_class}, g_time_from_iso{&time_class},
    g_datetime_from_iso{&datetime_class};

// The value of fields that parsing has already checked, made from their ISO
// text: fromisoformat takes one argument and skips the keyword parsing of the
// class's constructor, which costs about three times as much per value. When
// it refuses the text (a field out of range, which the checks before rule out), the constructor
// is called as before and raises its own error.
template <class... Ints>
PyResult<Ref> make_from_iso(FromIsoFormat& from_iso, const std::string& iso, Ints... fields) {
    if (from_iso.method == nullptr) {
        auto cls = from_iso.class_of();
        if (!cls) return std::move(cls).error();
        from_iso.method = PyObject_GetAttrString(*cls, "fromisoformat");
        if (from_iso.method == nullptr) return PyError::fetch();
    }
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(iso.data(), static_cast<Py_ssize_t>(iso.size())));
    if (!text) return PyError::fetch();
    PyObject* arg = text.get();
    if (PyObject* made = PyObject_Vectorcall(from_iso.method, &arg, 1, nullptr)) return Ref::steal(made);
    PyErr_Clear();
    return make_datetime(from_iso.class_of, fields...);
}

PyResult<Ref> decimal_value(std::string_view trimmed, std::string_view raw, std::string_view mode) {
    if (mode == "float") {
        if (auto v = parse_double_text(trimmed)) return float_object(*v);
        return data_error("no se pudo convertir " + quoted(raw) + " a float");
    }
    if (mode == "str") return text_to_python(trimmed);
    // "decimal" and every other mode: the exact value, as decimal.Decimal reads it.
    auto cls = decimal_class();
    if (!cls) return std::move(cls).error();
    auto text = text_to_python(trimmed);
    if (!text) return std::move(text).error();
    PyObject* arg = text->get();
    return checked(PyObject_Vectorcall(*cls, &arg, 1, nullptr));
}

PyResult<Ref> text_value(int16_t sql_type, std::string_view t, bool strip, std::string_view mode) {
    const ValueKind kind = value_kind_of(sql_type);
    if (kind == ValueKind::Clob || kind == ValueKind::Binary || kind == ValueKind::Text) {
        // Only trailing padding goes: leading blanks are data.
        return text_to_python(strip ? trim_end_white_space(t) : t);
    }
    const std::string_view trimmed = trim_white_space(t);
    switch (kind) {
        case ValueKind::Decimal:
            return decimal_value(trimmed, t, mode);
        case ValueKind::Integer:
            // Text that is no 64-bit integer comes back as text, never refused.
            if (auto v = parse_int64_text(trimmed)) return checked(PyLong_FromLongLong(*v));
            return text_to_python(trimmed);
        case ValueKind::Float:
            if (auto v = parse_double_text(trimmed)) return float_object(*v);
            return text_to_python(trimmed);
        case ValueKind::Bit:
            return bool_to_python(trimmed == "1");
        // A text of the right shape that is no real date or time (2024-02-30, 25:00:00) is the
        // driver's value as much as a malformed one: the same typed refusal, not datetime's
        // own ValueError.
        case ValueKind::Date: {
            auto d = parse_date_text(trimmed);
            if (!d || !is_calendar_date(*d))
                return data_error("fecha invalida del driver: " + quoted(trimmed));
            return make_from_iso(g_date_from_iso, format_date_text(d->year, d->month, d->day), d->year,
                                 d->month, d->day);
        }
        case ValueKind::Time: {
            auto tm = parse_time_text(trimmed);
            if (!tm || !is_clock_time(*tm)) return data_error("hora invalida del driver: " + quoted(trimmed));
            return make_from_iso(g_time_from_iso,
                                 format_time_text(tm->hour, tm->minute, tm->second, tm->microsecond),
                                 tm->hour, tm->minute, tm->second, tm->microsecond);
        }
        case ValueKind::Timestamp: {
            auto ts = parse_timestamp_text(trimmed);
            if (!ts || !is_calendar_date(ts->date) || !is_clock_time(ts->time))
                return data_error("timestamp invalido del driver: " + quoted(trimmed));
            const DateFields& d = ts->date;
            const TimeFields& tm = ts->time;
            return make_from_iso(
                g_datetime_from_iso,
                format_datetime_text(d.year, d.month, d.day, tm.hour, tm.minute, tm.second, tm.microsecond),
                d.year, d.month, d.day, tm.hour, tm.minute, tm.second, tm.microsecond);
        }
        default:
            return text_to_python(trimmed);
    }
}

}  // namespace

PyResult<Ref> value_to_python(int16_t sql_type, CellRef cell, bool strip_char_padding,
                              std::string_view decimal_mode) {
    switch (cell.kind) {
        case CellValue::Kind::Null:
            return none();
        case CellValue::Kind::Bytes:
            return checked(
                PyBytes_FromStringAndSize(cell.data.data(), static_cast<Py_ssize_t>(cell.data.size())));
        case CellValue::Kind::Text:
            break;
    }
    return text_value(sql_type, cell.data, strip_char_padding, decimal_mode);
}

PyResult<Ref> value_to_python(int16_t sql_type, const CellValue& cell, bool strip_char_padding,
                              std::string_view decimal_mode) {
    return value_to_python(sql_type, cell_ref(cell), strip_char_padding, decimal_mode);
}

namespace {

// One interned key per column, shared by every row of a call.
PyResult<std::vector<Ref>> column_keys(std::span<const ColumnDesc> columns) {
    std::vector<Ref> keys;
    keys.reserve(columns.size());
    for (const ColumnDesc& column : columns) {
        auto key = text_to_python(column.name);
        if (!key) return std::move(key).error();
        PyObject* raw = key->release();
        PyUnicode_InternInPlace(&raw);
        keys.push_back(Ref::steal(raw));
    }
    return keys;
}

// Appends the row dicts to `into`; row_at(r) gives the r-th row and
// cell_at(row, column) a row's value for a column.
//
// Every row starts as a copy of one dict holding the column names with None:
// a copy clones the finished key table in one allocation, where inserting the
// names one by one into an empty dict grows and rebuilds its table on the way.
// A NULL cell then keeps its None, unless a name repeats: there every value is
// set, so that the last column's value wins, as with inserting.
//
// The lock may be let go between rows (pace_lock), never inside one: each dict
// is whole by then, and the rows wait in `into` rather than in a list, which
// the caller makes in one piece.
template <class RowAt, class CellAt>
PyResult<void> append_rows(std::vector<Ref>& into, std::span<const ColumnDesc> columns, std::size_t count,
                           RowAt row_at, CellAt cell_at, bool strip, std::string_view mode) {
    auto keys = column_keys(columns);
    if (!keys) return std::move(keys).error();
    Ref blank = Ref::steal(PyDict_New());
    if (!blank) return PyError::fetch();
    for (const Ref& key : keys.value())
        if (PyDict_SetItem(blank.get(), key.get(), Py_None) < 0) return PyError::fetch();
    const bool names_unique = static_cast<std::size_t>(PyDict_Size(blank.get())) == columns.size();
    into.reserve(into.size() + count);
    for (std::size_t r = 0; r < count; ++r) {
        pace_lock();
        Ref dict = Ref::steal(PyDict_Copy(blank.get()));
        if (!dict) return PyError::fetch();
        const auto row = row_at(r);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const CellRef cell = cell_at(row, i);
            if (cell.is_null() && names_unique) continue;
            auto value = value_to_python(columns[i].data_type, cell, strip, mode);
            if (!value) return std::move(value).error();
            if (PyDict_SetItem(dict.get(), keys.value()[i].get(), value->get()) < 0) return PyError::fetch();
        }
        into.push_back(std::move(dict));
    }
    return {};
}

}  // namespace

PyResult<void> append_row_dicts(std::vector<Ref>& into, std::span<const ColumnDesc> columns,
                                std::span<const CellRow> rows, bool strip_char_padding,
                                std::string_view decimal_mode) {
    auto row_at = [&rows](std::size_t r) -> const CellRow& { return rows[r]; };
    auto cell_at = [](const CellRow& row, std::size_t i) {
        // A short row (never made by the fetch code) reads as NULLs rather than out of bounds.
        return i < row.size() ? cell_ref(row[i]) : CellRef{};
    };
    return append_rows(into, columns, rows.size(), row_at, cell_at, strip_char_padding, decimal_mode);
}

PyResult<Ref> rows_to_python(std::span<const ColumnDesc> columns, std::span<const CellRow> rows,
                             bool strip_char_padding, std::string_view decimal_mode) {
    std::vector<Ref> dicts;
    PyResult<void> made = append_row_dicts(dicts, columns, rows, strip_char_padding, decimal_mode);
    if (!made) return std::move(made).error();
    return list_of(std::move(dicts));
}

PyResult<Ref> rows_to_python(std::span<const ColumnDesc> columns, const CellTable& rows,
                             bool strip_char_padding, std::string_view decimal_mode) {
    auto row_at = [&rows](std::size_t r) { return rows[r]; };
    auto cell_at = [](const CellTable::RowRef& row, std::size_t i) {
        return i < row.size() ? row.cell(i) : CellRef{};
    };
    std::vector<Ref> dicts;
    PyResult<void> made =
        append_rows(dicts, columns, rows.size(), row_at, cell_at, strip_char_padding, decimal_mode);
    if (!made) return std::move(made).error();
    return list_of(std::move(dicts));
}

PyResult<Ref> column_names_to_python(std::span<const std::string> names) {
    PyResult<Ref> list = checked(PyList_New(0));
    if (!list) return list;
    for (const std::string& name : names) {
        PyResult<Ref> item = text_to_python(name);
        if (!item) return std::move(item).error();
        if (PyList_Append(list.value().get(), item.value().get()) < 0) return PyError::fetch();
    }
    return list;
}

}  // namespace kestrune
