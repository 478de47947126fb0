// BatchStream: the asynchronous stream over one query. Its members arrive with
// the stream work; until then the class exists and offers nothing.
#include "stream/batch_stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell batch_stream_class{"BatchStream", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct BatchStreamValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BatchStreamValue>("BatchStream")
        .build();
}

}  // namespace

}  // namespace kestrune
