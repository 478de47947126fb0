// Building the driver's own answers (GetInfo, GetObjects, GetTableTypes) as
// Arrow with nanoarrow, their schema and array held by the one owner of Arrow
// structs, and the one-batch stream each answer is handed out as.
#pragma once

#include <nanoarrow/nanoarrow.h>

#include <string_view>

#include "columnar/arrow_owner.h"
#include "errors/result.h"

namespace kestrune::adbc {

inline ArrowStringView string_view_of(std::string_view text) noexcept {
    return ArrowStringView{text.data(), static_cast<int64_t>(text.size())};
}

// Sets a schema node's type and name; `nullable` false marks it "not null".
Status set_field(ArrowSchema* schema, ArrowType type, const char* name, bool nullable = true);

// A nanoarrow failure as the error of the answer being built.
EngineError build_failed(const char* what, int code);

// Builds an array of `schema` for appending.
Status start_array(ArrowSchema* schema, ArrowArray* out);

// Finishes `array` and moves it with `schema` into a stream of that one batch.
Status export_one_batch(OwnedArrowSchema& schema, OwnedArrowArray& array, ArrowArrayStream* out);

// The result of a statement that has none: no columns, no batches.
Status empty_result(ArrowArrayStream* out);

}  // namespace kestrune::adbc
