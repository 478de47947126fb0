#include "bridge/pending_call_py.h"

#include <utility>

namespace kestrune {

using namespace binding;

namespace {

PyObject* g_type = nullptr;
PyObject* g_future_type = nullptr;    // asyncio.Future
PyObject* g_base_cancel = nullptr;    // asyncio.Future.cancel
destructor g_base_dealloc = nullptr;  // asyncio.Future's
PyObject* g_loop_keyword = nullptr;   // ("loop",)
// done, result, cancel, _asyncio_future_blocking, create_future, get_loop, CancelledError
PyObject* g_names[7] = {};
enum Name { kDone, kResult, kCancel, kBlocking, kCreateFuture, kGetLoop, kCancelledError };

// Loop classes seen to make plain asyncio futures of the loop itself (kept
// for the process, as classes are). A program runs on one or two kinds of
// loop.
constexpr int kPlainLoopSlots = 8;
PyObject* g_plain_loops[kPlainLoopSlots] = {};

bool makes_plain_futures(PyObject* loop_type) {
    for (PyObject* known : g_plain_loops) {
        if (known == loop_type) return true;
        if (known == nullptr) break;
    }
    return false;
}

void remember_plain(PyObject* loop_type) {
    for (PyObject*& slot : g_plain_loops) {
        if (slot == nullptr) {
            slot = Py_NewRef(loop_type);
            return;
        }
    }
}

// What a PendingCall keeps besides the future's own fields: zeroed by the
// allocation (a call made from Python directly has no hook).
struct CallData {
    CallCancel* cancel;
};

CallData* call_data(PyObject* self) noexcept {
    return static_cast<CallData*>(PyObject_GetTypeData(self, reinterpret_cast<PyTypeObject*>(g_type)));
}

PyObject* new_pending_call(PyObject* loop) {
    PyObject* args[] = {loop};
    return PyObject_Vectorcall(g_type, args, 0, g_loop_keyword);
}

PyObject* call_method0(PyObject* object, PyObject* name) {
    PyObject* args[] = {object};
    return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// 1 when done, 0 when pending, -1 with the error set.
int is_done(PyObject* self) {
    PyObject* done = call_method0(self, g_names[kDone]);
    if (!done) return -1;
    const int truth = PyObject_IsTrue(done);
    Py_DECREF(done);
    return truth;
}

// Cancels the call unless it is done already.
PyObject* cancel_pending(PyObject* self) {
    const int done = is_done(self);
    if (done < 0) return nullptr;
    if (done == 0) {
        PyObject* cancelled = call_method0(self, g_names[kCancel]);
        if (!cancelled) return nullptr;
        Py_DECREF(cancelled);
    }
    Py_RETURN_NONE;
}

// The coroutine protocol's step: the future itself while it is pending (with
// the flag by which a task knows a future to wait for), else the end of the
// coroutine with the result.
PyObject* pending_call_send(PyObject* self, PyObject*) {
    const int done = is_done(self);
    if (done < 0) return nullptr;
    if (done == 0) {
        if (PyObject_SetAttr(self, g_names[kBlocking], Py_True) < 0) return nullptr;
        return Py_NewRef(self);
    }
    PyObject* result = call_method0(self, g_names[kResult]);
    if (!result) return nullptr;
    // StopIteration(result) made as an instance: a tuple result stays one value.
    PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, result, nullptr);
    Py_DECREF(result);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// throw(exc) or throw(type[, value[, traceback]]): a CancelledError cancels
// the call; the exception is raised either way.
PyObject* pending_call_throw(PyObject* self, PyObject* args) {
    PyObject* type = nullptr;
    PyObject* value = Py_None;
    PyObject* traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
    PyObject* cancelled_error = g_names[kCancelledError];
    const bool is_class = PyType_Check(type) != 0;
    const int cancels =
        is_class ? PyObject_IsSubclass(type, cancelled_error) : PyObject_IsInstance(type, cancelled_error);
    if (cancels < 0) return nullptr;
    if (cancels == 1) {
        PyObject* none = cancel_pending(self);
        if (!none) return nullptr;
        Py_DECREF(none);
    }
    if (is_class) {
        PyErr_SetObject(type, value);
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    }
    if (traceback != Py_None) {
        PyObject* raised = PyErr_GetRaisedException();
        if (PyException_SetTraceback(raised, traceback) < 0) PyErr_Clear();
        PyErr_SetRaisedException(raised);
    }
    return nullptr;
}

PyObject* pending_call_close(PyObject* self, PyObject*) { return cancel_pending(self); }

// asyncio.Future.cancel, then the call's hook when that cancelled the future:
// every way of cancelling (task.cancel, wait_for, gather, TaskGroup, throw,
// close) calls this method.
PyObject* pending_call_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t given = nargs + (kwnames ? PyTuple_Size(kwnames) : 0);
    if (given > 1)
        return PyErr_Format(PyExc_TypeError, "cancel() takes at most 1 argument (%zd given)", given);
    PyObject* stack[2] = {self, given == 1 ? args[0] : nullptr};
    PyObject* cancelled = PyObject_Vectorcall(g_base_cancel, stack, static_cast<size_t>(nargs) + 1, kwnames);
    if (cancelled == Py_True) {
        if (CallCancel* hook = std::exchange(call_data(self)->cancel, nullptr)) {
            hook->cancelled();
            delete hook;
        }
    }
    return cancelled;
}

// The hook goes first: by now the future is done (its delivery let go of
// it), so a finalizer that keeps it alive loses nothing with it.
void pending_call_dealloc(PyObject* self) {
    delete std::exchange(call_data(self)->cancel, nullptr);
    g_base_dealloc(self);
}

PyMethodDef g_methods[] = {
    {"send", &pending_call_send, METH_O,
     "send($self, value, /)\n--\n\n"
     "Paso de corutina: devuelve el propio future mientras esta pendiente y\n"
     "termina con su resultado."},
    {"throw", &pending_call_throw, METH_VARARGS,
     "throw($self, typ, val=None, tb=None, /)\n--\n\n"
     "Lanza la excepcion en la corutina; un CancelledError cancela la llamada."},
    {"close", &pending_call_close, METH_NOARGS,
     "close($self, /)\n--\n\nCierra la corutina: cancela la llamada si no termino."},
    {"cancel", binding::detail::as_cfunction(&pending_call_cancel), METH_FASTCALL | METH_KEYWORDS,
     "cancel($self, /, msg=None)\n--\n\n"
     "Cancela el future y la llamada, que se detiene en su siguiente espera."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_methods, g_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(&pending_call_dealloc)},
    {Py_tp_doc, const_cast<char*>("Lo que devuelve cada metodo de `Db2iEngine`: un `asyncio.Future` que es\n"
                                  "tambien una corutina, para `await`, `asyncio.create_task`,\n"
                                  "`TaskGroup.create_task`, `gather` y `wait_for`. La llamada empieza al\n"
                                  "hacerla.")},
    {0, nullptr},
};

// Only the module makes instances; nothing derives from the class.
PyType_Spec g_spec = {"kestrune.PendingCall", -static_cast<int>(sizeof(CallData)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

}  // namespace

PyResult<void> prepare_pending_call() {
    if (g_type) return {};
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return PyError::fetch();
    Ref future = Ref::steal(PyObject_GetAttrString(asyncio.get(), "Future"));
    if (!future) return PyError::fetch();
    PyObject* cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
    if (!cancelled_error) return PyError::fetch();
    g_names[kCancelledError] = cancelled_error;
    const char* texts[] = {"done",          "result",  "cancel", "_asyncio_future_blocking",
                           "create_future", "get_loop"};
    for (int i = 0; i < kCancelledError; ++i) {
        g_names[i] = PyUnicode_InternFromString(texts[i]);
        if (!g_names[i]) return PyError::fetch();
    }
    g_loop_keyword = Py_BuildValue("(s)", "loop");
    if (!g_loop_keyword) return PyError::fetch();
    Ref bases = Ref::steal(PyTuple_Pack(1, future.get()));
    if (!bases) return PyError::fetch();
    g_base_cancel = PyObject_GetAttrString(future.get(), "cancel");
    if (!g_base_cancel) return PyError::fetch();
    g_base_dealloc = reinterpret_cast<destructor>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(future.get()), Py_tp_dealloc));
    g_type = PyType_FromSpecWithBases(&g_spec, bases.get());
    if (!g_type) return PyError::fetch();
    g_future_type = future.release();
    return {};
}

PyObject* pending_call_type() noexcept { return g_type; }

bool set_call_cancel(PyObject* future, std::unique_ptr<CallCancel>& cancel) noexcept {
    if (Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(g_type)) return false;
    delete std::exchange(call_data(future)->cancel, cancel.release());
    return true;
}

PyObject* new_call_future(PyObject* loop) {
    PyObject* loop_type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
    if (makes_plain_futures(loop_type)) return new_pending_call(loop);
    // The first call on a kind of loop asks the loop itself.
    PyObject* made = call_method0(loop, g_names[kCreateFuture]);
    if (made == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(made)) != g_future_type) return made;
    // A loop that stands for another one (a proxy) makes futures of that
    // other loop, and tasks there accept only futures of theirs: the call is
    // attached where the loop's own futures are. Each proxy may stand for a
    // loop of its own, so only a loop whose futures are its own is remembered.
    PyObject* owner = call_method0(made, g_names[kGetLoop]);
    Py_DECREF(made);
    if (owner == nullptr) return nullptr;
    if (owner == loop) remember_plain(loop_type);
    PyObject* call = new_pending_call(owner);
    Py_DECREF(owner);
    return call;
}

}  // namespace kestrune
