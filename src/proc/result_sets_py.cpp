#include "proc/result_sets_py.h"

#include "exceptions/exceptions_py.h"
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

// The set's rows, fetched step by step with the lock let go. They wait in a
// vector until the last fetch, so that no part-made list is ever reachable.
PyResult<Ref> read_set(CallCursor& cursor, bool strip, std::string_view mode) {
    const std::vector<ColumnDesc> columns = cursor.columns();
    std::vector<Ref> dicts;
    for (;;) {
        Result<std::vector<CellRow>> rows = fetch(cursor);
        if (!rows) return to_python_exception(std::move(rows).error());
        if (rows->empty()) return list_of(std::move(dicts));
        PyResult<void> made = append_row_dicts(dicts, columns, rows.value(), strip, mode);
        if (!made) return std::move(made).error();
    }
}

}  // namespace

PyResult<CollectedSets> collect_result_sets(CallCursor& cursor, bool strip_char_padding,
                                            std::string_view decimal_mode) {
    std::vector<Ref> sets;
    while (!cursor.finished()) {
        // A current set always has columns; one without is passed over all the same.
        if (!cursor.columns().empty()) {
            PyResult<Ref> set = read_set(cursor, strip_char_padding, decimal_mode);
            if (!set) return std::move(set).error();
            sets.push_back(std::move(set).value());
        }
        Result<bool> more = advance(cursor);
        if (!more) return to_python_exception(std::move(more).error());
    }
    PyResult<Ref> list = list_of(std::move(sets));
    if (!list) return std::move(list).error();
    return CollectedSets{std::move(list).value(), cursor.take_out_values()};
}

}  // namespace kestrune
