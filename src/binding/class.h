// The system's Python classes: instance layout (header, value, borrow flag),
// type objects built from specs, object creation, borrows and release.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/entry.h"

namespace kestrune::binding {

// Instance layout of every class: the object header, the borrow flag
// (0 free, n > 0 shared borrows, -1 one exclusive borrow; read and written only
// with the lock held) and the class's value.
template <class T>
struct Instance {
    PyObject_HEAD int64_t borrow_flag;
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Process-wide home of one class's type object: built at the module's import
// (build_all), kept for the life of the process. Define one per class with
// static storage:
//   binding::ClassCell bulk_report_class{"BulkReport", &build_bulk_report_type};
class ClassCell {
public:
    using Build = PyResult<Ref> (*)();

    // Joins the list of every cell, which build_all goes through.
    ClassCell(const char* name, Build build) noexcept;
    ClassCell(const ClassCell&) = delete;
    ClassCell& operator=(const ClassCell&) = delete;

    const char* name() const noexcept { return name_; }

    // The type object (borrowed), built now if needed. Lock held. When it cannot
    // be built: the pending error is printed to stderr and Panic
    // "failed to create type object for {name}" is thrown.
    PyTypeObject* type();

    // Registration path: the type object, or RuntimeError
    // "An error occurred while initializing class {name}" caused by the build error.
    PyResult<PyTypeObject*> type_for_registration();

    // Lock held, from the module's initialiser: builds the type object of
    // every cell, the module's own classes and those its objects make
    // inside (a stream's feed, the awaitable of its __anext__). A class built
    // on first use could meet exhausted memory in the middle of a delivery,
    // where its failure could only be a panic; here it fails the import.
    static PyResult<void> build_all();

private:
    const char* name_;
    Build build_;
    PyObject* type_ = nullptr;
    ClassCell* next_;
};

// The binding layer's constructor for classes Python may not construct:
// TypeError "No constructor defined for {class name}".
PyObject* no_constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept;

// A class value that holds Python objects takes part in cyclic garbage
// collection by declaring
//   int gc_traverse(visitproc visit, void* arg) const;  // visit_refs(visit, arg, its Refs...)
//   void gc_clear() noexcept;                           // drops those Refs
// Its class is then built with Py_TPFLAGS_HAVE_GC, tp_traverse and tp_clear,
// so a cycle through the object (say, a dict of its own holding it) is freed.
// Only Refs are visited; they are touched only with the lock held.
template <class T>
concept HoldsPythonObjects = requires(T& value, const T& held, visitproc visit, void* arg) {
    { held.gc_traverse(visit, arg) } -> std::same_as<int>;
    { value.gc_clear() }
    noexcept;
};

// Visits each Ref for gc_traverse; stops at the first non-zero answer.
template <class... Refs>
int visit_refs(visitproc visit, void* arg, const Refs&... refs) {
    int answer = 0;
    ((answer = answer != 0 || !refs ? answer : visit(refs.get(), arg)), ...);
    return answer;
}

// How one Python class is built: full name "kestrune.<name>", base object, default flags
// (no subclassing; cyclic GC when the value holds Python objects), no instance
// dict or weakref slot.
class TypeSpec {
public:
    template <class T>
    static TypeSpec for_value(const char* name);

    TypeSpec& doc(const char* text);           // omitted when null or empty
    TypeSpec& constructor(void* tp_new);       // constructor_slot<...>(); default no_constructor
    TypeSpec& methods(PyMethodDef* table);     // static array ending with kMethodsEnd
    TypeSpec& attributes(PyGetSetDef* table);  // static array ending with kAttributesEnd
    TypeSpec& slot(int id, void* function);    // Py_tp_repr, Py_tp_iter, Py_am_anext, ...

    // Creates the type object, or returns the interpreter's error.
    PyResult<Ref> build();

private:
    TypeSpec(const char* name, int basic_size, void* dealloc);
    TypeSpec& collected(void* traverse, void* clear);  // cyclic GC
    std::string full_name_;
    int basic_size_;
    unsigned long flags_ = Py_TPFLAGS_DEFAULT;
    void* new_ = reinterpret_cast<void*>(&no_constructor);
    std::vector<PyType_Slot> slots_;
};

// A class value that holds what belongs to the process that made it (a
// pool's connections, a runtime's threads, open statements) declares
//   ProcessStamp origin;   // runtime/fork.h
// In a child forked after it was made, every borrow of the object refuses
// with InterfaceError (foreign_object_error) except the *_anywhere ones,
// which the members that only let go of an object (close, cancel) take and
// then do nothing; and its release leaves the value as it is, unreleased,
// Python references included: ending anything of it here would end it for
// the parent (or wait for threads that are not here).
//
// The refusal is the module's InterfaceError, a class this layer cannot name:
// the module's init hands over how the errors layer builds one (with `text`)
// before any of its classes can be made.
using InterfaceErrorFactory = PyError (*)(std::string text);
void set_interface_error_factory(InterfaceErrorFactory factory) noexcept;

template <class T>
concept MadeInOneProcess = requires(const T& value) {
    { value.origin.here() } -> std::same_as<bool>;
    { value.origin.pid() } -> std::same_as<long>;
};

namespace detail {
void free_instance(PyObject* self) noexcept;
void release_failed(const char* message) noexcept;

// InterfaceError for an object of `class_name` made by process `origin_pid`
// and used in a child forked from it.
PyError foreign_object_error(const char* class_name, long origin_pid);

// Nothing waits for other threads while holding the interpreter lock, since
// one of them may be waiting for it: above all, the last holder of a
// RuntimeHandle joins the runtime's threads when it lets go. A class value
// that owns such a thing declares `void drop_unlocked() noexcept`, which
// drops it; every release of the value (the object's, or a creation that
// failed) runs it with the lock released, before the value is destroyed.
template <class T>
void drop_unlocked(T& value) noexcept {
    if constexpr (requires {
                      { value.drop_unlocked() }
                      noexcept;
                  }) {
        ReleaseGil released;
        value.drop_unlocked();
    }
}
}  // namespace detail

// Release (tp_dealloc) of a class whose value is T, with the lock held:
//  1. a collected class's object leaves the garbage collector first;
//  2. `drop_fields()`, when T has one, runs and may throw (an abnormal end is
//     reported to sys.unraisablehook and the release stops there);
//  3. `drop_unlocked()`, when T has one, runs with the interpreter lock
//     released (see detail::drop_unlocked);
//  4. the value is destroyed and the memory freed with the type's tp_free.
template <class T>
void dealloc(PyObject* self) noexcept {
    HeldGil held;
    if constexpr (HoldsPythonObjects<T>) PyObject_GC_UnTrack(self);
    auto* instance = reinterpret_cast<Instance<T>*>(self);
    if constexpr (MadeInOneProcess<T>) {
        if (!instance->value().origin.here()) {
            detail::free_instance(self);  // the value stays where it is, never destroyed
            return;
        }
    }
    if constexpr (requires(T & v) { v.drop_fields(); }) {
        try {
            instance->value().drop_fields();
        } catch (const std::exception& e) {
            detail::release_failed(e.what());
            return;
        } catch (...) {
            detail::release_failed("unknown C++ exception");
            return;
        }
    }
    detail::drop_unlocked(instance->value());
    instance->value().~T();
    detail::free_instance(self);
}

namespace detail {

template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Instances of heap types hold their type.
    Py_VISIT(Py_TYPE(self));
    return reinterpret_cast<Instance<T>*>(self)->value().gc_traverse(visit, arg);
}

template <class T>
int clear(PyObject* self) noexcept {
    HeldGil held;
    reinterpret_cast<Instance<T>*>(self)->value().gc_clear();
    return 0;
}

}  // namespace detail

template <class T>
TypeSpec TypeSpec::for_value(const char* name) {
    TypeSpec type(name, static_cast<int>(sizeof(Instance<T>)), reinterpret_cast<void*>(&dealloc<T>));
    if constexpr (HoldsPythonObjects<T>) {
        type.collected(reinterpret_cast<void*>(&detail::traverse<T>),
                       reinterpret_cast<void*>(&detail::clear<T>));
    }
    return type;
}

// Moves `value` into a new instance of `type`, borrow flag 0. On allocation
// failure the value is released and the pending error (or SystemError
// "attempted to fetch exception but none was set") is returned. Lock held.
template <class T>
PyResult<Ref> new_instance(PyTypeObject* type, T value) {
    static_assert(std::is_nothrow_move_constructible_v<T>, "class values are moved in without failing");
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!object) {
        PyError error = PyError::fetch();
        // Released as the object's release would: its fields in their order.
        if constexpr (requires(T & v) { v.drop_fields(); }) value.drop_fields();
        detail::drop_unlocked(value);
        return error;
    }
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    instance->borrow_flag = 0;
    new (instance->storage) T(std::move(value));
    return Ref::steal(object);
}

template <class T>
PyResult<Ref> new_instance(ClassCell& cls, T value) {
    return new_instance<T>(cls.type(), std::move(value));
}

// For creation functions whose failure is an abnormal end: the object, or a
// Panic carrying the error's description.
template <class T>
Ref new_instance_or_panic(ClassCell& cls, T value) {
    PyResult<Ref> r = new_instance<T>(cls, std::move(value));
    if (!r) throw Panic("failed to create " + std::string(cls.name()) + " object: " + r.error().text());
    return std::move(r).value();
}

// A borrow of an object's value; released (with the lock held) when the holder
// goes away, on every path. Keeps the object alive meanwhile.
template <class T, bool Exclusive>
class Borrow {
public:
    Borrow(Borrow&& other) noexcept
        : object_(std::move(other.object_)), instance_(std::exchange(other.instance_, nullptr)) {}
    Borrow& operator=(Borrow&& other) noexcept {
        if (this != &other) {
            end();
            object_ = std::move(other.object_);
            instance_ = std::exchange(other.instance_, nullptr);
        }
        return *this;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { end(); }

    T& operator*() const noexcept { return instance_->value(); }
    T* operator->() const noexcept { return &instance_->value(); }
    PyObject* object() const noexcept { return object_.get(); }

private:
    template <class U, bool E>
    friend PyResult<Borrow<U, E>> take_borrow(PyObject*, ClassCell&);
    Borrow(PyObject* object, Instance<T>* instance) noexcept
        : object_(Ref::borrow(object)), instance_(instance) {}
    void end() noexcept {
        if (!instance_) return;
        if constexpr (Exclusive)
            instance_->borrow_flag = 0;
        else
            --instance_->borrow_flag;
        instance_ = nullptr;
        object_.reset();
    }
    Ref object_;
    Instance<T>* instance_ = nullptr;
};

template <class T>
using Shared = Borrow<T, false>;
template <class T>
using ExclusiveBorrow = Borrow<T, true>;

// Class test and borrow. Wrong class: TypeError "'{}' object cannot be
// converted to '{class}'"; shared while exclusively borrowed: RuntimeError
// "Already mutably borrowed"; exclusive while borrowed: RuntimeError "Already borrowed".
template <class T, bool Exclusive>
PyResult<Borrow<T, Exclusive>> take_borrow(PyObject* object, ClassCell& cls) {
    if (!object || !PyObject_TypeCheck(object, cls.type())) return conversion_error(object, cls.name());
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    if constexpr (Exclusive) {
        if (instance->borrow_flag != 0) return PyError::runtime_error("Already borrowed");
        instance->borrow_flag = -1;
    } else {
        if (instance->borrow_flag == -1) return PyError::runtime_error("Already mutably borrowed");
        ++instance->borrow_flag;
    }
    return Borrow<T, Exclusive>(object, instance);
}

// take_borrow, refused for an object made in another process (see
// MadeInOneProcess).
template <class T, bool Exclusive>
PyResult<Borrow<T, Exclusive>> take_borrow_here(PyObject* object, ClassCell& cls) {
    PyResult<Borrow<T, Exclusive>> r = take_borrow<T, Exclusive>(object, cls);
    if constexpr (MadeInOneProcess<T>) {
        if (r && !(*r.value()).origin.here())
            return detail::foreign_object_error(cls.name(), (*r.value()).origin.pid());
    }
    return r;
}

template <class T>
PyResult<Shared<T>> borrow_shared(PyObject* object, ClassCell& cls) {
    return take_borrow_here<T, false>(object, cls);
}
template <class T>
PyResult<ExclusiveBorrow<T>> borrow_exclusive(PyObject* object, ClassCell& cls) {
    return take_borrow_here<T, true>(object, cls);
}

// The same, also for an object made in another process, for the members that
// only let go of it: they look at `origin.here()` and then leave it be.
template <class T>
PyResult<Shared<T>> borrow_shared_anywhere(PyObject* object, ClassCell& cls) {
    return take_borrow<T, false>(object, cls);
}
template <class T>
PyResult<ExclusiveBorrow<T>> borrow_exclusive_anywhere(PyObject* object, ClassCell& cls) {
    return take_borrow<T, true>(object, cls);
}

// A class-typed argument, borrowed shared; a wrong class is the argument error
// naming the parameter.
template <class T>
PyResult<Shared<T>> borrow_argument(const Args& args, std::size_t index, ClassCell& cls) {
    PyResult<Shared<T>> r = take_borrow_here<T, false>(args.get(index), cls);
    if (!r) return argument_error(std::move(r).error(), args.name(index));
    return r;
}

// ---- Getters and setters of stored fields ---------------------------------

namespace detail {
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using Class = C;
    using Field = F;
};
}  // namespace detail

// Getter of a stored field: shared borrow, a new Python value. Use as
//   attribute<field_getter<bulk_report_class, &BulkReport::rows_affected>>("rows_affected")
template <ClassCell& Cell, auto Member>
PyResult<Ref> field_getter(PyObject* self) {
    using C = typename detail::MemberOf<decltype(Member)>::Class;
    PyResult<Shared<C>> borrowed = borrow_shared<C>(self, Cell);
    if (!borrowed) return std::move(borrowed).error();
    PyResult<Ref> value = to_python((**borrowed).*Member);
    if (!value) {
        // Only exhausted memory gets here: report it and end abnormally.
        std::move(value).error().restore();
        return expect_object(nullptr, "attribute value");
    }
    return value;
}

// Setter of a stored field: deleting fails with AttributeError "can't delete
// attribute"; the value is converted (a TypeError becomes "argument '{attr}': ..."),
// then stored under an exclusive borrow.
template <ClassCell& Cell, auto Member>
PyResult<void> field_setter(PyObject* self, PyObject* value, const char* attribute_name) {
    using C = typename detail::MemberOf<decltype(Member)>::Class;
    using F = typename detail::MemberOf<decltype(Member)>::Field;
    if (!value) return PyError::attribute_error("can't delete attribute");
    PyResult<F> converted = from_python<F>(value);
    if (!converted) return argument_error(std::move(converted).error(), attribute_name);
    PyResult<ExclusiveBorrow<C>> borrowed = borrow_exclusive<C>(self, Cell);
    if (!borrowed) return std::move(borrowed).error();
    (**borrowed).*Member = std::move(converted).value();
    return {};
}

}  // namespace kestrune::binding
