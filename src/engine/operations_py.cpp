/*
 * Turns what the fetch bodies return into Python objects with the interpreter lock held, passing
 * the options' strip_char_padding and decimal_mode to every value conversion. Each function has
 * the signature a FetchConverter's build pointer expects.
 */
#include "engine/operations_py.h"

#include <span>
#include <vector>

#include "rows/values_py.h"

namespace kestrune {

using namespace binding;

PyResult<Ref> fetch_all_to_python(const QueryResult& fetched, const EngineOptions& options) {
    return rows_to_python(fetched.columns, fetched.rows, options.strip_char_padding, options.decimal_mode);
}

PyResult<Ref> fetch_one_to_python(const QueryResult& fetched, const EngineOptions& options) {
    // No row gives None rather than an empty dict, before any list is built.
    if (fetched.rows.empty()) return none();
    // The body kept the first row only.
    PyResult<Ref> list =
        rows_to_python(fetched.columns, fetched.rows, options.strip_char_padding, options.decimal_mode);
    if (!list) return std::move(list).error();
    // Item 0 of the converted list is the row dict; checked turns the call's result into a
    // PyResult.
    return checked(PySequence_GetItem(list.value().get(), 0));
}

PyResult<Ref> fetch_value_to_python(const std::optional<TypedCell>& first, const EngineOptions& options) {
    if (!first) return none();
    return value_to_python(first->sql_type, first->cell, options.strip_char_padding, options.decimal_mode);
}

PyResult<Ref> fetch_column_to_python(const FirstColumn& column, const EngineOptions& options) {
    // Gathered before the list is made: the lock may be let go between values.
    std::vector<Ref> values;
    values.reserve(column.cells.size());
    for (const CellValue& cell : column.cells) {
        // Called once per cell before its conversion; the first failing conversion ends the loop
        // and returns its error, dropping the values already made.
        pace_lock();
        PyResult<Ref> value =
            value_to_python(column.sql_type, cell, options.strip_char_padding, options.decimal_mode);
        if (!value) return std::move(value).error();
        values.push_back(std::move(value).value());
    }
    return list_of(std::move(values));
}

}  // namespace kestrune
