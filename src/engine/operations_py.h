// The Python results of the statement operations, built from what the bodies
// return (lock held). decimal_mode and strip_char_padding come from the
// options copy the operation took at call time.
#pragma once

#include <cstddef>
#include <optional>

#include "binding/binding.h"
#include "config/engine_options.h"
#include "engine/operations.h"

namespace kestrune {

// A list with one row dict per row, in fetch order.
binding::PyResult<binding::Ref> fetch_all_to_python(const QueryResult& fetched, const EngineOptions& options);
// The first row's dict, or None.
binding::PyResult<binding::Ref> fetch_one_to_python(const QueryResult& fetched, const EngineOptions& options);
// The value, or None.
binding::PyResult<binding::Ref> fetch_value_to_python(const std::optional<TypedCell>& first,
                                                      const EngineOptions& options);
// A list of the values.
binding::PyResult<binding::Ref> fetch_column_to_python(const FirstColumn& column,
                                                       const EngineOptions& options);

// How many values the conversions above make.
inline std::size_t conversion_weight(const QueryResult& fetched) noexcept {
    return fetched.rows.size() * fetched.columns.size();
}
inline std::size_t conversion_weight(const FirstColumn& column) noexcept { return column.cells.size(); }

// A converter for the bridge: one of the functions above with the options
// the operation took.
template <class T>
struct FetchConverter {
    using Build = binding::PyResult<binding::Ref> (*)(const T&, const EngineOptions&);
    Build build;
    EngineOptions options;

    binding::PyResult<binding::Ref> operator()(T& value) const { return build(value, options); }
};

}  // namespace kestrune
