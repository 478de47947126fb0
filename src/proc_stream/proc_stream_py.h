// The Python face of ProcStream and the two engine methods that open one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding/binding.h"
#include "config/engine_options.h"

namespace kestrune {

extern binding::ClassCell proc_stream_class;

// Db2iEngine.call_proc_stream (named arguments, a dict) and
// call_proc_args_stream (positional, a list or tuple): (schema, proc,
// params=None, batch_size=None). `params` is kept as given and looked at only
// once the catalog has answered, so its errors arrive through the awaitable.
binding::PyResult<binding::Ref> db2i_engine_call_proc_stream(PyObject* self, const binding::Args& args);
binding::PyResult<binding::Ref> db2i_engine_call_proc_args_stream(PyObject* self, const binding::Args& args);

// The arguments of both engines' procedure-stream methods (schema, proc,
// params=None, batch_size=None), converted in that order; `params` is kept
// as given (None when omitted).
struct ProcStreamArguments {
    std::string schema;
    std::string proc;
    binding::Ref params;
    std::optional<uint64_t> batch_size;

    // The argument, else the options' stream_batch_size; 0 counts as 1.
    uint64_t batch_size_or(const EngineOptions& options) const;
};
binding::PyResult<ProcStreamArguments> proc_stream_arguments(const binding::Args& args);

extern const binding::Signature kCallProcStreamSignature;
extern const binding::Signature kCallProcArgsStreamSignature;
extern const char* const kCallProcStreamDoc;
extern const char* const kCallProcArgsStreamDoc;

}  // namespace kestrune
