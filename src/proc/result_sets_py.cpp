#include "proc/result_sets_py.h"

#include "errors/exceptions_py.h"
#include "rows/values_py.h"

namespace kestrune {

using namespace binding;

namespace {

Result<bool> advance(CallCursor& cursor) {
    ReleaseGil unlocked;
    return next_result_set(cursor);
}

Result<std::vector<CellRow>> fetch(CallCursor& cursor) {
    ReleaseGil unlocked;
    return fetch_call_rows(cursor, kCallFetchRows);
}

// Appends the set's rows, fetched step by step, to a new list.
PyResult<Ref> read_set(CallCursor& cursor, bool strip, std::string_view mode) {
    const std::vector<ColumnDesc> columns = cursor.columns();
    PyResult<Ref> set = checked(PyList_New(0));
    if (!set) return set;
    for (;;) {
        Result<std::vector<CellRow>> rows = fetch(cursor);
        if (!rows) return to_python_exception(std::move(rows).error());
        if (rows->empty()) return set;
        PyResult<Ref> dicts = rows_to_python(columns, rows.value(), strip, mode);
        if (!dicts) return dicts;
        PyObject* list = set.value().get();
        if (PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, dicts.value().get()) < 0)
            return PyError::fetch();
    }
}

}  // namespace

PyResult<CollectedSets> collect_result_sets(CallCursor& cursor, bool strip_char_padding,
                                            std::string_view decimal_mode) {
    PyResult<Ref> sets = checked(PyList_New(0));
    if (!sets) return std::move(sets).error();
    while (!cursor.finished()) {
        // A current set always has columns; one without is passed over all the same.
        if (!cursor.columns().empty()) {
            PyResult<Ref> set = read_set(cursor, strip_char_padding, decimal_mode);
            if (!set) return std::move(set).error();
            if (PyList_Append(sets.value().get(), set.value().get()) < 0) return PyError::fetch();
        }
        Result<bool> more = advance(cursor);
        if (!more) return to_python_exception(std::move(more).error());
    }
    return CollectedSets{std::move(sets).value(), cursor.take_out_values()};
}

}  // namespace kestrune
