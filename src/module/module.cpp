// The module's entry point: PyInit__kestrune and the module body.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "arrow_partitions/arrow_partition_py.h"
#include "arrow_read/arrow_objects_py.h"
#include "arrow_read/arrow_reads_py.h"
#include "binding/python_section.h"
#include "blocking/blocking_arrow_stream_py.h"
#include "blocking/blocking_batch_stream_py.h"
#include "blocking/blocking_engine_py.h"
#include "blocking/blocking_proc_stream_py.h"
#include "bridge/bridge_py.h"
#include "bridge/call_events_py.h"
#include "bridge/pending_call_py.h"
#include "bulk/plan_concurrency_py.h"
#include "bulk/reports_py.h"
#include "config/credentials_py.h"
#include "config/dotenv_py.h"
#include "config/engine_options_py.h"
#include "dbapi/dbapi_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/pool_stats_py.h"
#include "exceptions/exceptions_py.h"
#include "module/log_forwarder.h"
#include "proc/proc_result_py.h"
#include "proc_stream/proc_stream_py.h"
#include "stream/batch_stream_py.h"
#include "tablesync/merge_report_py.h"
#include "tablesync/table_sync_py.h"

namespace kestrune {

namespace {
using namespace binding;

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_kestrune",
    "",  // an empty docstring
    0,   // no per-module state; 0 (not -1) so that a re-import calls PyInit again and gets the cached module
    nullptr,  // the body adds the functions
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set once the body has succeeded; kept for the process.
PyObject* g_module = nullptr;
// The interpreter that first imported the module; the system's process-wide
// state (type objects, exception classes) cannot be shared with another one.
std::atomic<int64_t> g_interpreter{-1};

// Appends `name` to __all__ (made by the first add), then sets the attribute.
PyResult<void> add_to_module(PyObject* module, const char* name, Ref value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all) return PyError::fetch();
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyError::fetch();
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return PyError::fetch();
    if (PyList_Append(all.get(), key.get()) < 0) return PyError::fetch();
    if (PyObject_SetAttr(module, key.get(), value.get()) < 0) return PyError::fetch();
    return {};
}

PyResult<void> add_class(PyObject* module, ClassCell& cell) {
    PyResult<PyTypeObject*> type = cell.type_for_registration();
    if (!type) return std::move(type).error();
    return add_to_module(module, cell.name(), Ref::borrow(reinterpret_cast<PyObject*>(*type)));
}

// A built-in function bound to the module, reporting the module's name.
PyResult<Ref> module_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return PyError::fetch();
    Ref function = Ref::steal(PyCFunction_NewEx(definition, module, module_name.get()));
    if (!function) return PyError::fetch();
    return function;
}

PyResult<void> add_function(PyObject* module, PyMethodDef* definition) {
    PyResult<Ref> function = module_function(module, definition);
    if (!function) return std::move(function).error();
    return add_to_module(module, definition->ml_name, std::move(function).value());
}

// A function for the package's own Python modules: an attribute, not in __all__.
PyResult<void> add_internal_function(PyObject* module, PyMethodDef* definition) {
    PyResult<Ref> function = module_function(module, definition);
    if (!function) return std::move(function).error();
    if (PyObject_SetAttrString(module, definition->ml_name, function->get()) < 0) return PyError::fetch();
    return {};
}

PyResult<void> add_exception(PyObject* module, ExceptionClassId id) {
    PyObject* cls = exception_class_accessor(id)();
    if (!cls) return PyError::fetch();
    return add_to_module(module, exception_class_name(id), Ref::borrow(cls));
}

// The module's first names come first in __all__, in their order; the names
// added since follow them: the Arrow classes, PendingCall, CallTimeout and
// PoolStats.
PyResult<void> init_module(PyObject* module) {
    install_log_forwarder();
    // From the import on, whatever first starts threads of the system (an
    // asynchronous call, a blocking engine, a log record): the exit stops them
    // all. Registered this early, the callback also runs after the atexit
    // callbacks a program registers once it has imported the module.
    if (auto r = guard_python_sections(); !r) return r;

    Ref version = Ref::steal(PyUnicode_FromString(KESTRUNE_VERSION));
    if (!version) return PyError::fetch();
    if (auto r = add_to_module(module, "__version__", std::move(version)); !r) return r;

    set_interface_error_factory(
        [](std::string text) { return to_python_exception(EngineError::interface(std::move(text))); });
    for (int i = 0; i < kExceptionClassCount; ++i) {
        const auto id = static_cast<ExceptionClassId>(i);
        if (id == ExceptionClassId::CallTimeout) continue;
        if (auto r = add_exception(module, id); !r) return r;
    }

    if (auto r = ClassCell::build_all(); !r) return r;
    if (auto r = prepare_bridge(); !r) return r;
    for (ClassCell* cell : {&credentials_class, &engine_options_class}) {
        if (auto r = add_class(module, *cell); !r) return r;
    }
    if (auto r = add_function(module, load_dotenv_def()); !r) return r;
    for (ClassCell* cell :
         {&db2i_engine_class, &batch_stream_class, &blocking_engine_class, &blocking_batch_stream_class,
          &blocking_proc_stream_class, &bulk_report_class, &task_failure_class, &parallel_report_class}) {
        if (auto r = add_class(module, *cell); !r) return r;
    }
    if (auto r = add_function(module, plan_concurrency_def()); !r) return r;
    for (ClassCell* cell : {&proc_result_class, &proc_stream_class, &table_sync_class, &merge_report_class,
                            &arrow_table_class, &arrow_batch_class, &arrow_batch_stream_class,
                            &blocking_arrow_stream_class, &arrow_partition_class}) {
        if (auto r = add_class(module, *cell); !r) return r;
    }
    if (auto r = add_to_module(module, "PendingCall", Ref::borrow(pending_call_type())); !r) return r;
    if (auto r = add_exception(module, ExceptionClassId::CallTimeout); !r) return r;
    if (auto r = add_class(module, pool_stats_class); !r) return r;
    if (auto r = add_class(module, call_record_class); !r) return r;
    // kestrune.dbapi opens its connections through it.
    if (auto r = add_internal_function(module, dbapi_connect_def()); !r) return r;
    return {};
}

PyResult<Ref> import_module() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interpreter);
    if (id < 0) return PyError::fetch();
    int64_t recorded = -1;
    if (!g_interpreter.compare_exchange_strong(recorded, id) && recorded != id) {
        return PyError::import_error(
            "_kestrune no admite subinterpretes: ya fue importado por otro interprete de este proceso");
    }
    if (g_module) return Ref::borrow(g_module);

    Ref module = Ref::steal(PyModule_Create(&g_definition));
    if (!module) return PyError::fetch();
    if (auto r = init_module(module.get()); !r) return std::move(r).error();
    g_module = Ref::borrow(module.get()).release();  // kept for the process
    return module;
}

}  // namespace

}  // namespace kestrune

PyMODINIT_FUNC PyInit__kestrune(void) {
    return kestrune::binding::guard([] { return kestrune::import_module(); });
}
