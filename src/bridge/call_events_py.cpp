/*
 * Builds the CallRecord Python type and tells an engine's call listeners how each traced call
 * ended. CallListeners keeps the listeners in a tuple that add and remove replace rather than
 * change. start_call gives a call a CallTrace holding the tuple of that moment, so later changes
 * do not reach a call already running. At the call's end, report_call is reached directly or
 * through the callable that call_report_function makes for the asyncio side. It builds one
 * CallRecord from the trace and the ending, passes it to each listener in turn, and logs any
 * listener that raises. Any exception pending on entry is set aside while this runs and restored
 * afterwards.
 */
#include "bridge/call_events_py.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "errors/engine_error.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead so that call_record_class can name its builder before the attributes it uses are
// defined.
PyResult<Ref> build_call_record_type();
}  // namespace

ClassCell call_record_class{"CallRecord", &build_call_record_type};

namespace {

// ---- The record -----------------------------------------------------------------------

struct CallRecordValue {
    std::string method;
    // Set only when the trace has a non-empty statement, and then only after mask_passwords.
    std::optional<std::string> sql;  // masked
    double start = 0;
    double duration = 0;
    double connection_wait = 0;
    std::optional<int64_t> rows;
    // Points at one of the literals outcome_of returns; the record does not own it.
    const char* outcome = "ok";
    // The only Python reference in the record, which is why it alone is visited and cleared for
    // the collector.
    Ref error;  // the exception's class, or None
    std::optional<std::string> sqlstate;
    // Left empty when the trace reports connection id 0.
    std::optional<uint64_t> connection_id;

    int gc_traverse(visitproc visit, void* arg) const { return visit_refs(visit, arg, error); }
    void gc_clear() noexcept { error.reset(); }
};

// An empty optional reads as None; otherwise the contained value goes through to_python.
template <class T>
PyResult<Ref> value_to_python(const std::optional<T>& value) {
    if (!value) return none();
    return to_python(*value);
}
PyResult<Ref> value_to_python(double value) { return checked(PyFloat_FromDouble(value)); }
PyResult<Ref> value_to_python(const char* value) { return text_to_python(value); }
PyResult<Ref> value_to_python(const std::string& value) { return text_to_python(value); }
// A null Ref, as on a call that did not raise, reads as None.
PyResult<Ref> value_to_python(const Ref& value) { return value ? value.clone() : none(); }

// One getter per member pointer; borrow_shared returns an error when self is not a CallRecord, and
// that error is passed on.
template <auto Member>
PyResult<Ref> field(PyObject* self) {
    PyResult<Shared<CallRecordValue>> me = borrow_shared<CallRecordValue>(self, call_record_class);
    if (!me) return std::move(me).error();
    return value_to_python((**me).*Member);
}

// rows and sqlstate appear only when set, e.g. CallRecord(method='execute', outcome='ok', rows=3).
PyResult<Ref> record_repr(PyObject* self) {
    PyResult<Shared<CallRecordValue>> me = borrow_shared<CallRecordValue>(self, call_record_class);
    if (!me) return std::move(me).error();
    const CallRecordValue& r = **me;
    std::string text = "CallRecord(method='" + r.method + "', outcome='" + r.outcome + "'";
    if (r.rows) text += ", rows=" + std::to_string(*r.rows);
    if (r.sqlstate) text += ", sqlstate='" + *r.sqlstate + "'";
    return text_to_python(text + ")");
}

PyGetSetDef kAttributes[] = {
    attribute<field<&CallRecordValue::method>>("method", "El metodo del engine que hizo la llamada."),
    attribute<field<&CallRecordValue::sql>>(
        "sql",
        "El texto SQL tal como se dio, sin los valores de los parametros y con las contrasenas\n"
        "enmascaradas; en call_proc el CALL que corre la biblioteca; None sin texto propio."),
    attribute<field<&CallRecordValue::start>>("start", "Inicio de la llamada en segundos de time.time()."),
    attribute<field<&CallRecordValue::duration>>("duration", "Segundos desde el inicio hasta el final."),
    attribute<field<&CallRecordValue::connection_wait>>("connection_wait",
                                                        "Segundos de espera por una conexion del pool."),
    attribute<field<&CallRecordValue::rows>>("rows",
                                             "Filas devueltas o afectadas cuando se saben; si no, None."),
    attribute<field<&CallRecordValue::outcome>>("outcome", "\"ok\", \"error\", \"timeout\" o \"cancelled\"."),
    attribute<field<&CallRecordValue::error>>("error", "La clase de la excepcion levantada, o None."),
    attribute<field<&CallRecordValue::sqlstate>>("sqlstate", "El SQLSTATE del error, o None."),
    attribute<field<&CallRecordValue::connection_id>>(
        "connection_id", "Id de la conexion usada, fijo mientras vive en el pool; None sin conexion."),
    kAttributesEnd,
};

PyResult<Ref> build_call_record_type() {
    return TypeSpec::for_value<CallRecordValue>("CallRecord")
        .doc(
            "Lo que un listener de llamadas (`add_call_listener`) recibe al terminar cada\n"
            "llamada que corre sentencias: metodo, texto SQL, tiempos, filas y resultado.")
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&record_repr>())
        .build();
}

// ---- Outcome --------------------------------------------------------------------------

// The SQLSTATE of a query error's text, "error de consulta [42601]: ...",
// for a body whose failure was already a Python exception.
std::optional<std::string> sqlstate_in_text(PyObject* raised) {
    // No state is found unless the exception is a QueryError; an error from the class lookup is
    // cleared.
    PyObject* query_error = exception_type(ExceptionClassId::QueryError);
    if (!query_error || !PyObject_IsInstance(raised, query_error)) {
        PyErr_Clear();
        return std::nullopt;
    }
    Ref text = Ref::steal(PyObject_Str(raised));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view view(utf8, static_cast<std::size_t>(size));
    // Only the first '[' is checked, and it must be followed by five characters and a ']'. In
    // "error de consulta [42601]: ..." the '[' is at 18 and the ']' at 24, which gives "42601".
    const std::size_t open = view.find('[');
    if (open == std::string_view::npos || open + 6 >= view.size() || view[open + 6] != ']')
        return std::nullopt;
    return std::string(view.substr(open + 1, 5));
}

const char* outcome_of(CallEnding ending, PyObject* raised) {
    if (ending == CallEnding::Ok) return "ok";
    if (ending == CallEnding::Cancelled) return "cancelled";
    // A Raised ending is refined here: CallTimeout gives "timeout" and KeyboardInterrupt gives
    // "cancelled"; anything else gives "error".
    PyObject* timeout = exception_type(ExceptionClassId::CallTimeout);
    if (timeout && PyObject_IsInstance(raised, timeout) == 1) return "timeout";
    // Drops an error left by the class lookup or the instance check, so that none stays pending.
    PyErr_Clear();
    // A blocking call that Ctrl-C ended.
    if (PyErr_GivenExceptionMatches(raised, PyExc_KeyboardInterrupt)) return "cancelled";
    return "error";
}

PyResult<Ref> new_record(const CallTrace& trace, CallEnding ending, PyObject* raised) {
    CallRecordValue record;
    record.method = trace.method();
    if (std::string sql = trace.statement(); !sql.empty()) record.sql = mask_passwords(sql);
    record.start = trace.start();
    record.duration = trace.elapsed();
    record.connection_wait = trace.connection_wait();
    if (const uint64_t id = trace.connection_id(); id != 0) record.connection_id = id;
    record.outcome = outcome_of(ending, raised);
    // rows is filled only for Ok; error and sqlstate are filled only for Raised.
    if (ending == CallEnding::Ok) record.rows = trace.rows();
    if (ending == CallEnding::Raised) {
        // The record keeps the exception's class, not the exception.
        record.error = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
        // The trace's own SQLSTATE is used first; the exception's text is parsed only when the
        // trace has none.
        if (std::string state = trace.sqlstate(); !state.empty())
            record.sqlstate = std::move(state);
        else
            record.sqlstate = sqlstate_in_text(raised);
    }
    return new_instance(call_record_class, std::move(record));
}

// The record, or the error of making it (exhausted memory).
PyResult<Ref> new_record_or_error(const CallTrace& trace, CallEnding ending, PyObject* raised) noexcept {
    // Turns a bad_alloc from building strings into a MemoryError result, so that the noexcept
    // report_call does not throw.
    try {
        return new_record(trace, ending, raised);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return PyError::fetch();
    }
}

// ---- Logging a listener that raised -----------------------------------------------------

// Lock held, the listener's exception pending: logged with its traceback on
// the `kestrune` logger; when even that fails, written as unraisable.
void log_listener_error(PyObject* listener) noexcept {
    // The listener's exception is taken out first, so that the import and the logging calls run
    // with nothing pending. If any step fails, the following steps see null and the error that
    // stopped them is written as unraisable.
    Ref error = Ref::steal(PyErr_GetRaisedException());
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger =
        logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "kestrune")) : Ref{};
    Ref log_error = logger ? Ref::steal(PyObject_GetAttrString(logger.get(), "error")) : Ref{};
    Ref args =
        Ref::steal(Py_BuildValue("(sO)", "un listener de llamadas (%r) levanto una excepcion", listener));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "exc_info", error ? error.get() : Py_None));
    if (log_error && args && kwargs && Ref::steal(PyObject_Call(log_error.get(), args.get(), kwargs.get())))
        return;
    PyErr_WriteUnraisable(listener);
}

// ---- The listeners --------------------------------------------------------------------

struct ListenersSnapshot final : CallObserver {
    // The observer each trace carries. report_call casts it back to this type, so it only works
    // with traces made by start_call.
    explicit ListenersSnapshot(Ref tuple) noexcept : listeners(std::move(tuple)) {}
    Ref listeners;
};

constexpr const char* kTraceCapsule = "kestrune.call_trace";

// The capsule owns a heap-allocated shared_ptr to the trace; it is freed here when the capsule
// goes.
void trace_capsule_destructor(PyObject* capsule) noexcept {
    delete static_cast<std::shared_ptr<CallTrace>*>(PyCapsule_GetPointer(capsule, kTraceCapsule));
}

PyObject* report_entry(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) noexcept {
    auto* trace = static_cast<std::shared_ptr<CallTrace>*>(PyCapsule_GetPointer(capsule, kTraceCapsule));
    // A capsule of the wrong name or a wrong argument count is ignored, and the call returns None.
    if (!trace || nargs != 2) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    // True maps to Ok, False to Raised, and any other object, such as None, to Cancelled.
    const CallEnding ending = args[0] == Py_True    ? CallEnding::Ok
                              : args[0] == Py_False ? CallEnding::Raised
                                                    : CallEnding::Cancelled;
    report_call(**trace, ending, args[1]);
    Py_RETURN_NONE;
}

// Bound to the capsule as its self; METH_FASTCALL passes the arguments as a vector.
PyMethodDef g_report_def = {"report_call", binding::detail::as_cfunction(&report_entry), METH_FASTCALL,
                            nullptr};

}  // namespace

PyResult<void> CallListeners::add(PyObject* listener) const {
    if (!PyCallable_Check(listener))
        return PyError::type_error("add_call_listener: el listener debe ser invocable, no '" +
                                   type_qualname(listener) + "'");
    // A new tuple of count + 1 is built, leaving the old one unchanged for traces that hold it.
    // The same listener may be added twice.
    const Py_ssize_t count = listeners_ ? PyTuple_Size(listeners_.get()) : 0;
    Ref grown = Ref::steal(PyTuple_New(count + 1));
    if (!grown) return PyError::fetch();
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SetItem(grown.get(), i, Py_NewRef(PyTuple_GetItem(listeners_.get(), i)));
    PyTuple_SetItem(grown.get(), count, Py_NewRef(listener));
    listeners_ = std::move(grown);
    return {};
}

PyResult<void> CallListeners::remove(PyObject* listener) const {
    const Py_ssize_t count = listeners_ ? PyTuple_Size(listeners_.get()) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Listeners are compared with ==, and an error from the comparison is returned.
        const int same = PyObject_RichCompareBool(PyTuple_GetItem(listeners_.get(), i), listener, Py_EQ);
        if (same < 0) return PyError::fetch();
        if (same == 0) continue;
        Ref rest;
        // Removing the only listener leaves listeners_ null, so any() is false and start_call
        // returns null.
        if (count > 1) {
            rest = Ref::steal(PyTuple_New(count - 1));
            if (!rest) return PyError::fetch();
            for (Py_ssize_t from = 0, to = 0; from < count; ++from) {
                if (from != i)
                    PyTuple_SetItem(rest.get(), to++, Py_NewRef(PyTuple_GetItem(listeners_.get(), from)));
            }
        }
        listeners_ = std::move(rest);
        return {};
    }
    return PyError::value_error("remove_call_listener: el listener no estaba registrado");
}

std::shared_ptr<CallTrace> CallListeners::start_call(std::string_view method) const {
    if (!listeners_) return nullptr;
    try {
        // The clone shares the present tuple with the trace without copying it.
        return std::make_shared<CallTrace>(std::string(method),
                                           std::make_shared<ListenersSnapshot>(listeners_.clone()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void report_call(const CallTrace& trace, CallEnding ending, PyObject* raised) noexcept {
    // The exception of the call is kept as it was, whatever the listeners do.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    // The tuple captured at the call's start; listeners added since then are not told of this
    // call.
    const Ref& listeners = static_cast<const ListenersSnapshot&>(trace.observer()).listeners;
    PyResult<Ref> record = new_record_or_error(trace, ending, raised);
    if (!record) {
        std::move(record).error().restore();
        // If the record cannot be made, no listener is called and the error is written as
        // unraisable.
        PyErr_WriteUnraisable(nullptr);
    } else {
        const Py_ssize_t count = PyTuple_Size(listeners.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* listener = PyTuple_GetItem(listeners.get(), i);
            PyObject* arg = record.value().get();
            Ref answer = Ref::steal(PyObject_Vectorcall(listener, &arg, 1, nullptr));
            // A listener that raises is logged, and the remaining listeners are still called.
            if (!answer) log_listener_error(listener);
        }
    }
    if (pending) PyErr_SetRaisedException(pending.release());
}

PyResult<Ref> call_report_function(std::shared_ptr<CallTrace> trace) {
    // A heap-allocated shared_ptr, because the capsule holds only a void pointer.
    auto* owned = new (std::nothrow) std::shared_ptr<CallTrace>(std::move(trace));
    if (!owned) {
        PyErr_NoMemory();
        return PyError::fetch();
    }
    Ref capsule = Ref::steal(PyCapsule_New(owned, kTraceCapsule, &trace_capsule_destructor));
    if (!capsule) {
        // The capsule was never made, so its destructor will not run and the pointer is deleted
        // here.
        delete owned;
        return PyError::fetch();
    }
    // The function holds the capsule as its self, which keeps the trace alive until the function
    // itself is freed.
    return checked(PyCFunction_NewEx(&g_report_def, capsule.get(), nullptr));
}

}  // namespace kestrune
