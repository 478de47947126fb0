// Building the driver's own answers (GetInfo, GetObjects, GetTableTypes) as
// Arrow with nanoarrow: an answer's schema written as one tree of shapes, its
// values appended through one appender that keeps the first failure, and the
// one-batch stream each answer is handed out as. Their schema and array are
// held by the one owner of Arrow structs.
#pragma once

#include <nanoarrow/nanoarrow.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow_owner.h"
#include "errors/result.h"

namespace kestrune::adbc {

inline ArrowStringView string_view_of(std::string_view text) noexcept {
    return ArrowStringView{text.data(), static_cast<int64_t>(text.size())};
}

// One field of an answer's schema: its name, type and nullability, and the
// members of a struct or a dense union, the one item of a list, or a map's
// key and value.
struct Shape {
    const char* name;
    ArrowType type;
    bool nullable = true;
    std::vector<Shape> members = {};
};

inline Shape struct_of(const char* name, std::vector<Shape> members, bool nullable = true) {
    return Shape{name, NANOARROW_TYPE_STRUCT, nullable, std::move(members)};
}
inline Shape list_of(const char* name, Shape item, bool nullable = true) {
    return Shape{name, NANOARROW_TYPE_LIST, nullable, {std::move(item)}};
}

// Appends an answer's values through nanoarrow. A failure is kept (the
// first one) and the appends after it are wasted, not checked one by one.
class Appender {
public:
    void text(ArrowArray* a, const std::optional<std::string>& v) {
        check(v ? ArrowArrayAppendString(a, string_view_of(*v)) : ArrowArrayAppendNull(a, 1));
    }
    // Any integer type, unsigned ones and booleans (0 or 1) too.
    void integer(ArrowArray* a, const std::optional<int64_t>& v) {
        check(v ? ArrowArrayAppendInt(a, *v) : ArrowArrayAppendNull(a, 1));
    }
    void null(ArrowArray* a) { check(ArrowArrayAppendNull(a, 1)); }
    // Ends an element of a struct or a list whose members were appended.
    void finish(ArrowArray* a) { check(ArrowArrayFinishElement(a)); }
    // Ends an element of a dense union whose `member` was appended.
    void finish_union(ArrowArray* a, int8_t member) { check(ArrowArrayFinishUnionElement(a, member)); }
    Status status() const;

private:
    void check(int code) {
        if (failed_ == 0) failed_ = code;
    }
    int failed_ = 0;
};

// Builds an answer: the schema of `shape` (a struct of the answer's
// columns), one batch whose rows `fill` appends to `root`, and the stream of
// that one batch in `out`.
Status build_answer(const Shape& shape, const std::function<void(Appender&, ArrowArray* root)>& fill,
                    ArrowArrayStream* out);

// Sets a schema node's type and name; `nullable` false marks it "not null".
Status set_field(ArrowSchema* schema, ArrowType type, const char* name, bool nullable = true);

// A nanoarrow failure as the error of the answer being built.
EngineError build_failed(const char* what, int code);

// The result of a statement that has none: no columns, no batches.
Status empty_result(ArrowArrayStream* out);

}  // namespace kestrune::adbc
