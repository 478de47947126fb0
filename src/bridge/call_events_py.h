// Call listeners: the callables an engine tells of each statement-running
// call once it has ended, with one CallRecord (method, statement, times,
// rows, outcome, connection).
//
// A call of an engine with listeners gets a trace when its limit argument
// is read (core/call_trace.h); the listeners of that moment go with it. Its
// end is reported on the thread that completes the call, with the lock
// held and no lock of the engine: for Db2iEngine on the event loop's thread,
// inside the context the call was made in; for BlockingEngine on the
// caller's thread. A listener that raises is logged on the `kestrune`
// logger and changes nothing of the call. An engine without listeners
// builds no trace and no record: its calls only look at one pointer.
#pragma once

#include <memory>
#include <string_view>

#include "binding/binding.h"
#include "core/call_trace.h"

namespace kestrune {

extern binding::ClassCell call_record_class;

// The listeners of one engine, kept in a tuple replaced at each change, so
// that a call takes those of its start with one reference. Changed and read
// with the lock held only.
class CallListeners {
public:
    CallListeners() noexcept = default;
    CallListeners(CallListeners&&) noexcept = default;
    CallListeners& operator=(CallListeners&&) noexcept = default;

    bool any() const noexcept { return static_cast<bool>(listeners_); }
    // TypeError when `listener` is not callable.
    binding::PyResult<void> add(PyObject* listener) const;
    // ValueError when `listener` was not added (the first equal one goes).
    binding::PyResult<void> remove(PyObject* listener) const;
    // A trace for a call of `method` that the present listeners hear of;
    // null when there are none, or no memory for it (the call runs unheard).
    std::shared_ptr<CallTrace> start_call(std::string_view method) const;

    int gc_traverse(visitproc visit, void* arg) const { return binding::visit_refs(visit, arg, listeners_); }
    void gc_clear() noexcept { listeners_.reset(); }

private:
    // A tuple of one or more callables, or null.
    mutable binding::Ref listeners_;
};

// How a reported call ended, as its caller saw it.
enum class CallEnding { Ok, Raised, Cancelled };

// Lock held, on the thread that completes the call and in its context. Tells
// the listeners of `trace` of the call's end: `raised` is the exception
// (Raised only).
void report_call(const CallTrace& trace, CallEnding ending, PyObject* raised) noexcept;

// Lock held. report_call as a callable report(state, value) for the
// asyncio bridge to run in the call's context: state True (ended well),
// False (raised value), None (cancelled).
binding::PyResult<binding::Ref> call_report_function(std::shared_ptr<CallTrace> trace);

// Lock held. Reports a blocking call's result and hands it back.
template <class T>
binding::PyResult<T> reported(binding::PyResult<T> result, const CallTrace& trace) {
    if (result) {
        report_call(trace, CallEnding::Ok, nullptr);
        return result;
    }
    binding::Ref raised = std::move(result).error().into_object();
    if (!raised) return binding::PyError::fetch();
    report_call(trace, CallEnding::Raised, raised.get());
    return binding::PyError::from_object(std::move(raised));
}

namespace listener_methods {

// add_call_listener(listener) and remove_call_listener(listener) of both
// engines, templates over the engine's face (engine/engine_face_py.h).
template <class Face, bool Add>
binding::PyResult<binding::Ref> change(PyObject* self, const binding::Args& args) {
    auto me = Face::borrow(self);
    if (!me) return std::move(me).error();
    binding::PyResult<void> changed =
        Add ? (*me)->listeners->add(args.get(0)) : (*me)->listeners->remove(args.get(0));
    if (!changed) return std::move(changed).error();
    return binding::none();
}

inline const binding::Signature kAdd{"add_call_listener()", {"listener"}, 1};
inline const binding::Signature kRemove{"remove_call_listener()", {"listener"}, 1};

inline constexpr char kAddDoc[] =
    "add_call_listener($self, listener)\n--\n\n"
    "Registra `listener`, un invocable que recibe un `CallRecord` al terminar cada\n"
    "llamada que corre sentencias (en `Db2iEngine`, en el hilo del event loop y en el\n"
    "contexto de la llamada; en `BlockingEngine`, en el hilo que llamo). Un listener\n"
    "que levanta se registra en el logger `kestrune` y no cambia la llamada.";
inline constexpr char kRemoveDoc[] =
    "remove_call_listener($self, listener)\n--\n\n"
    "Quita `listener` (el primero igual). Levanta `ValueError` si no estaba registrado.";

template <class Face>
PyMethodDef add_def() noexcept {
    return binding::method_kw<kAdd, &change<Face, true>>("add_call_listener", kAddDoc);
}

template <class Face>
PyMethodDef remove_def() noexcept {
    return binding::method_kw<kRemove, &change<Face, false>>("remove_call_listener", kRemoveDoc);
}

}  // namespace listener_methods

}  // namespace kestrune
