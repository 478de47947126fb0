// Db2iEngine: the asynchronous engine. Its methods arrive with the engine work;
// until then the class exists, cannot be constructed and offers nothing.
#include "module/registry.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell db2i_engine_class{"Db2iEngine", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct Db2iEngineValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<Db2iEngineValue>("Db2iEngine")
        .build();
}

}  // namespace

}  // namespace kestrune
