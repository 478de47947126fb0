// Building the driver's own answers (GetInfo, GetObjects, GetTableTypes) as
// Arrow with nanoarrow: owners that release a schema or an array on every
// early return, and the one-batch stream each answer is handed out as.
#pragma once

#include <nanoarrow/nanoarrow.h>

#include <string_view>

#include "errors/result.h"

namespace kestrune::adbc {

// An ArrowSchema or ArrowArray owned alone: released when it goes, unless
// moved out first.
template <class T>
class ArrowOwner {
public:
    ArrowOwner() noexcept { value_.release = nullptr; }
    ArrowOwner(const ArrowOwner&) = delete;
    ArrowOwner& operator=(const ArrowOwner&) = delete;
    ~ArrowOwner() {
        if (value_.release != nullptr) value_.release(&value_);
    }
    T* get() noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }
    // Hands the value to `out`; this owner is left with nothing.
    void move_to(T* out) noexcept {
        *out = value_;
        value_.release = nullptr;
    }

private:
    T value_;
};

using SchemaOwner = ArrowOwner<ArrowSchema>;
using ArrayOwner = ArrowOwner<ArrowArray>;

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
Status export_one_batch(SchemaOwner& schema, ArrayOwner& array, ArrowArrayStream* out);

// The result of a statement that has none: no columns, no batches.
Status empty_result(ArrowArrayStream* out);

}  // namespace kestrune::adbc
