// call_proc and call_proc_args: the whole procedure call, the pool checkout
// included, runs as one job on the blocking pool of the runtime that awaits
// the body, and builds the ProcResult there.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "binding/binding.h"
#include "engine/engine_core.h"

namespace kestrune {

// What a procedure call takes from its caller; moved into the job.
struct ProcCallRequest {
    std::string schema;
    std::string proc;
    std::string decimal_mode;
    binding::Ref params;  // the caller's object as given; None when omitted
    CoreHandle core;
    bool strip_char_padding = true;
};

// Named arguments (a dict) and positional ones (a list or tuple). The body
// only starts the job and waits: cancelling it drops the result, while the
// job still runs the CALL, reads every result set, frees the statement and
// gives the connection back. A job that ends abnormally is ConnectError
// "panic: ...".
asio::awaitable<binding::PyResult<binding::Ref>> engine_call_proc(ProcCallRequest request);
asio::awaitable<binding::PyResult<binding::Ref>> engine_call_proc_args(ProcCallRequest request);

// The Db2iEngine methods (schema, proc, params=None).
extern const binding::Signature kCallProcSignature;
extern const binding::Signature kCallProcArgsSignature;
binding::PyResult<binding::Ref> db2i_engine_call_proc(PyObject* self, const binding::Args& args);
binding::PyResult<binding::Ref> db2i_engine_call_proc_args(PyObject* self, const binding::Args& args);
extern const char* const kCallProcDoc;
extern const char* const kCallProcArgsDoc;

// The BlockingEngine methods: the same, waited for on the engine's runtime.
PyMethodDef blocking_call_proc_method_def();
PyMethodDef blocking_call_proc_args_method_def();

}  // namespace kestrune
