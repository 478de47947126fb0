// Fetched values to Python objects, typed by their column's SQL type (lock held).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "core/cell_table.h"
#include "core/column.h"

namespace kestrune {

// A list of dicts keyed by column name (keys interned once per call). When two
// columns share a name, the later column's value is kept.
binding::PyResult<binding::Ref> rows_to_python(std::span<const ColumnDesc> columns,
                                               std::span<const CellRow> rows, bool strip_char_padding,
                                               std::string_view decimal_mode);
// The same dicts appended to `into`, for a caller that gathers the rows of
// several fetches before it makes their list.
binding::PyResult<void> append_row_dicts(std::vector<binding::Ref>& into, std::span<const ColumnDesc> columns,
                                         std::span<const CellRow> rows, bool strip_char_padding,
                                         std::string_view decimal_mode);
// The same for the rows of a table.
binding::PyResult<binding::Ref> rows_to_python(std::span<const ColumnDesc> columns, const CellTable& rows,
                                               bool strip_char_padding, std::string_view decimal_mode);

// One value. decimal_mode: "float", "str", anything else means decimal.Decimal.
binding::PyResult<binding::Ref> value_to_python(int16_t sql_type, const CellValue& cell,
                                                bool strip_char_padding, std::string_view decimal_mode);
binding::PyResult<binding::Ref> value_to_python(int16_t sql_type, CellRef cell, bool strip_char_padding,
                                                std::string_view decimal_mode);

// A new list of the column names as str, in result order.
binding::PyResult<binding::Ref> column_names_to_python(std::span<const std::string> names);

// The docstring of every `columns` attribute that returns that list for a
// whole result: the tables', the batches' and the streams'.
inline constexpr char kColumnNamesDoc[] = "Los nombres de las columnas del resultado, en orden.";

}  // namespace kestrune
