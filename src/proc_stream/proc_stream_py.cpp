// ProcStream: the asynchronous stream over the result sets of one CALL. Its
// members arrive with the stream work; until then the class exists and offers nothing.
#include "proc_stream/proc_stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell proc_stream_class{"ProcStream", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct ProcStreamValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<ProcStreamValue>("ProcStream")
        .build();
}

}  // namespace

}  // namespace kestrune
