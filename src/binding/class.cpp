#include "binding/class.h"

#include <cstdio>
#include <string>
#include <utility>

#include "runtime/fork.h"

namespace kestrune::binding {

namespace {

// Every cell, linked as the cells are made (all with static storage, before
// the module's initialiser runs). Constant-initialised, so it is there before
// the first cell of any file.
ClassCell* g_first_cell = nullptr;

}  // namespace

ClassCell::ClassCell(const char* name, Build build) noexcept
    : name_(name), build_(build), next_(g_first_cell) {
    g_first_cell = this;
}

PyResult<void> ClassCell::build_all() {
    for (ClassCell* cell = g_first_cell; cell != nullptr; cell = cell->next_) {
        PyResult<PyTypeObject*> built = cell->type_for_registration();
        if (!built) return std::move(built).error();
    }
    return {};
}

PyTypeObject* ClassCell::type() {
    if (!type_) {
        PyResult<Ref> built = build_();
        if (!built) {
            std::move(built).error().restore();
            PyErr_Print();
            throw Panic(std::string("failed to create type object for ") + name_);
        }
        // Building runs Python code and may let the lock go: the type stored
        // first wins, a second one is dropped. Kept for the life of the process.
        if (!type_) type_ = std::move(built).value().release();
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyResult<PyTypeObject*> ClassCell::type_for_registration() {
    if (!type_) {
        PyResult<Ref> built = build_();
        if (!built) {
            Ref cause = std::move(built).error().into_object();
            Ref error =
                PyError::runtime_error(std::string("An error occurred while initializing class ") + name_)
                    .into_object();
            PyException_SetCause(error.get(), cause.release());
            return PyError::from_object(std::move(error));
        }
        if (!type_) type_ = std::move(built).value().release();
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyObject* no_constructor(PyTypeObject* cls, PyObject*, PyObject*) noexcept {
    return guard([&]() -> PyResult<Ref> {
        Ref name = Ref::steal(PyType_GetName(cls));
        std::string text = "No constructor defined for ";
        if (name) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size)) text.append(utf8, size);
        }
        PyErr_Clear();
        return PyError::type_error(std::move(text));
    });
}

TypeSpec::TypeSpec(const char* name, int basic_size, void* dealloc)
    : full_name_(std::string("kestrune.") + name), basic_size_(basic_size) {
    slots_.push_back({Py_tp_dealloc, dealloc});
}

TypeSpec& TypeSpec::doc(const char* text) {
    if (text && *text) slots_.push_back({Py_tp_doc, const_cast<char*>(text)});
    return *this;
}

TypeSpec& TypeSpec::constructor(void* tp_new) {
    new_ = tp_new;
    return *this;
}

TypeSpec& TypeSpec::methods(PyMethodDef* table) {
    slots_.push_back({Py_tp_methods, table});
    return *this;
}

TypeSpec& TypeSpec::attributes(PyGetSetDef* table) {
    slots_.push_back({Py_tp_getset, table});
    return *this;
}

TypeSpec& TypeSpec::collected(void* traverse, void* clear) {
    flags_ |= Py_TPFLAGS_HAVE_GC;
    slots_.push_back({Py_tp_traverse, traverse});
    slots_.push_back({Py_tp_clear, clear});
    return *this;
}

TypeSpec& TypeSpec::slot(int id, void* function) {
    slots_.push_back({id, function});
    return *this;
}

PyResult<Ref> TypeSpec::build() {
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_new, new_});
    slots.push_back({0, nullptr});
    PyType_Spec type_spec{};
    type_spec.name = full_name_.c_str();  // the interpreter copies the name and the docstring
    type_spec.basicsize = basic_size_;
    type_spec.itemsize = 0;
    type_spec.flags = flags_;  // never Py_TPFLAGS_BASETYPE: no class can be subclassed
    type_spec.slots = slots.data();
    return checked(PyType_FromSpec(&type_spec));
}

namespace {

// Written once by the module's init, under the interpreter lock, and read
// under it.
InterfaceErrorFactory g_interface_error = nullptr;

}  // namespace

void set_interface_error_factory(InterfaceErrorFactory factory) noexcept { g_interface_error = factory; }

namespace detail {

PyError foreign_object_error(const char* class_name, long origin_pid) {
    std::string text =
        std::string(class_name) + ": se abrio en otro proceso (pid " + std::to_string(origin_pid) +
        "); despues de un fork hay que abrirlo de nuevo en este (pid " + std::to_string(current_pid()) + ")";
    // Without the module's init (an embedding that never imported it) there
    // is no InterfaceError to raise.
    if (!g_interface_error) return PyError::runtime_error(std::move(text));
    return g_interface_error(std::move(text));
}

void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    // Instances of heap types hold a reference to their type.
    Py_DECREF(type);
}

void release_failed(const char* message) noexcept {
    // A release can run while an exception propagates through the caller;
    // reporting this failure must not replace or clear that exception.
    PyObject* in_flight = PyErr_GetRaisedException();
    report_unraisable(PyError::panic(message));
    PyErr_SetRaisedException(in_flight);
}

}  // namespace detail

}  // namespace kestrune::binding
