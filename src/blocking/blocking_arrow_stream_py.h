// BlockingArrowStream: the synchronous stream of Arrow batches over one
// query, and the BlockingEngine methods fetch_arrow, arrow_partitions and
// stream_arrow.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell blocking_arrow_stream_class;

PyMethodDef blocking_fetch_arrow_method_def();
PyMethodDef blocking_arrow_partitions_method_def();
PyMethodDef blocking_stream_arrow_method_def();

}  // namespace kestrune
