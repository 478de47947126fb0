// ArrowBatchStream: the asynchronous stream of Arrow batches over one query,
// and the Db2iEngine methods fetch_arrow, arrow_partitions and stream_arrow.
#pragma once

#include <string_view>

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell arrow_batch_stream_class;

PyMethodDef db2i_fetch_arrow_method_def();
PyMethodDef db2i_arrow_partitions_method_def();
PyMethodDef db2i_stream_arrow_method_def();

// The parameters of fetch_arrow, arrow_partitions and stream_arrow, the same on both
// engines; `engine` ("Db2iEngine", "BlockingEngine") names the class in their errors.
binding::Signature fetch_arrow_signature(std::string_view engine);
binding::Signature arrow_partitions_signature(std::string_view engine);
binding::Signature stream_arrow_signature(std::string_view engine);

}  // namespace kestrune
