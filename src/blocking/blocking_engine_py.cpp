// BlockingEngine: the synchronous engine. Its methods arrive with the blocking
// facade; until then the class exists, cannot be constructed and offers nothing.
#include "blocking/blocking_engine_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell blocking_engine_class{"BlockingEngine", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct BlockingEngineValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingEngineValue>("BlockingEngine")
        .build();
}

}  // namespace

}  // namespace kestrune
