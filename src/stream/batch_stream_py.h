// The Python face of BatchStream and the two engine methods that open one.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell batch_stream_class;

// Db2iEngine.stream and Db2iEngine.stream_batches (sql, params=None,
// batch_size=None): the arguments are converted here, so their errors raise
// from the call; the awaitable resolves to a BatchStream.
binding::PyResult<binding::Ref> db2i_engine_stream(PyObject* self, const binding::Args& args);

}  // namespace kestrune
