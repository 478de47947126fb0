// BlockingBatchStream: the synchronous stream over one query. Its members
// arrive with the blocking facade; until then the class exists and offers nothing.
#include "blocking/blocking_batch_stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell blocking_batch_stream_class{"BlockingBatchStream", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct BlockingBatchStreamValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingBatchStreamValue>("BlockingBatchStream")
        .doc("Iterador sincrono por lotes. Mismo `RowCursor` que el async, pero\n"
             "`__next__` usa `runtime.block_on(fetch_batch)` -- RAM acotada igual.")
        .build();
}

}  // namespace

}  // namespace kestrune
