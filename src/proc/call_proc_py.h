// call_proc and call_proc_args: the whole procedure call, the pool checkout
// included, runs as one job on the blocking pool of the runtime that awaits
// the body, and builds the ProcResult there. The method bodies are templates
// over the engine's face (engine/engine_face_py.h), so each engine class's
// floor instantiates them with its own.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <utility>

#include "base/joined_text.h"
#include "binding/binding.h"
#include "engine/call_limit_py.h"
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

// Converts schema, then proc, then passes the face's check; params is kept
// as the caller's object.
template <class Face>
binding::PyResult<ProcCallRequest> prepare_call(const typename Face::Value& me, const binding::Args& args) {
    auto schema = args.to<std::string>(0);
    if (!schema) return std::move(schema).error();
    auto proc = args.to<std::string>(1);
    if (!proc) return std::move(proc).error();
    if (auto check = Face::before_data(); !check) return std::move(check).error();
    PyObject* params = args.get(2);
    ProcCallRequest request;
    request.schema = std::move(schema).value();
    request.proc = std::move(proc).value();
    request.decimal_mode = me.options.decimal_mode;
    request.params = binding::Ref::borrow(params != nullptr ? params : Py_None);
    request.core = me.core;
    request.strip_char_padding = me.options.strip_char_padding;
    return request;
}

using ProcBody = asio::awaitable<binding::PyResult<binding::Ref>> (*)(ProcCallRequest);

// The method (schema, proc, params=None) of either engine class.
template <class Face, ProcBody Body>
binding::PyResult<binding::Ref> call_proc_method(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    auto request = prepare_call<Face>(**me, args);
    if (!request) return std::move(request).error();
    auto limit = Face::limit_argument(**me, args, 3);
    if (!limit) return std::move(limit).error();
    request->core = limit->core_for(request->core);
    return Face::run(**me, bounded(Body(std::move(request).value()), std::move(limit).value()));
}

// The docstring of BlockingEngine.call_proc, joined from the statements' pieces
// with its face's words (see engine/statement_docs_py.h). Db2iEngine's two
// methods and BlockingEngine.call_proc_args keep fixed texts of their own.
namespace proc_docs {
inline constexpr char kCallProcSignature[] =
    "call_proc($self, schema, proc, params=None, *, timeout=None)\n--\n\n";

inline constexpr char kCallProcWhat[] =
    "Llama al procedimiento `schema`.`proc` con `params` por nombre (un dict; los\n"
    "parametros sin clave van NULL) y lee todos sus result sets.\n";

inline constexpr char kResult[] = "un `ProcResult` (`result_sets` y `out_params`).\n";

// The face's kErrorsDoc ends the sentence.
inline constexpr char kCallProcErrors[] =
    "Levanta `ParameterError` (procedimiento no listado, `params` invalido),\n"
    "`TypeError` o `QueryError` si el CALL falla";

template <class Face>
inline constexpr auto kCallProc = join_text(kCallProcSignature, kCallProcWhat, Face::kReturnsDoc, kResult,
                                            kCallProcErrors, Face::kErrorsDoc);
}  // namespace proc_docs

// Db2iEngine.call_proc and Db2iEngine.call_proc_args.
PyMethodDef call_proc_method_def();
PyMethodDef call_proc_args_method_def();

}  // namespace kestrune
