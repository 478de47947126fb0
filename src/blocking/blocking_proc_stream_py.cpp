// BlockingProcStream: the synchronous stream over the result sets of one CALL.
// Its members arrive with the blocking facade; until then the class exists and offers nothing.
#include "blocking/blocking_proc_stream_py.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_type();
}  // namespace

ClassCell blocking_proc_stream_class{"BlockingProcStream", &build_type};

namespace {

// No object of this class is made yet, so its value holds nothing.
struct BlockingProcStreamValue {};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<BlockingProcStreamValue>("BlockingProcStream")
        .doc("Iterador sincrono por lotes sobre un `CALL` multi-result-set. Itera\n"
             "`(set_index, list[Row])`; los sets vacios se saltan. `out_params` estricto\n"
             "tras agotar. RAM acotada a un lote (el cursor nunca materializa todo).")
        .build();
}

}  // namespace

}  // namespace kestrune
