/*
 * Defines the Python classes ArrowTable and ArrowBatch, which hold a whole Arrow result or one
 * streamed batch and hand them to Arrow consumers through the PyCapsule interface. Each ClassCell
 * pairs a class name with the function that builds its type from a value struct, method table and
 * attribute table. Every method borrows the object's shared value, exports a schema, array or
 * stream into a heap-allocated C structure, and wraps it in a named capsule whose destructor
 * releases it. The free functions at the end make instances from delivered results and batches,
 * and turn fields into schema capsules or name lists.
 */
#include "arrow_read/arrow_objects_py.h"

#include <nanoarrow/nanoarrow.h>

#include <string>
#include <utility>

#include "exceptions/exceptions_py.h"
#include "rows/values_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead because the ClassCells below refer to these builders before their definitions.
PyResult<Ref> build_table_type();
PyResult<Ref> build_batch_type();
}  // namespace

ClassCell arrow_table_class{"ArrowTable", &build_table_type};
ClassCell arrow_batch_class{"ArrowBatch", &build_batch_type};

namespace {

// The result is held as const behind a shared pointer, and export_stream receives that same
// pointer.
struct ArrowTableValue {
    std::shared_ptr<const ColumnarResult> result;
};

// Fields sit behind a shared pointer so that several batches may refer to one vector, while each
// batch owns its own data.
struct ArrowBatchValue {
    std::shared_ptr<const std::vector<ColumnarField>> fields;
    ColumnarBatch batch;
};

// ---- Capsules ------------------------------------------------------------------------
// Each capsule owns a heap copy of its C structure; the capsule's end releases
// the structure unless a consumer moved it out (its release is then null).

template <class T>
void release_capsule(PyObject* capsule, const char* name) {
    // PyCapsule_GetPointer fails and sets an error when the name does not match. A destructor must
    // not leave an error pending, so it is cleared and nothing is freed.
    auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (value == nullptr) {
        PyErr_Clear();
        return;
    }
    // A null release means a consumer already moved the structure out, so only the heap shell is
    // deleted.
    if (value->release != nullptr) value->release(value);
    delete value;
}

void schema_capsule_destructor(PyObject* capsule) { release_capsule<ArrowSchema>(capsule, "arrow_schema"); }
void array_capsule_destructor(PyObject* capsule) { release_capsule<ArrowArray>(capsule, "arrow_array"); }
void stream_capsule_destructor(PyObject* capsule) {
    release_capsule<ArrowArrayStream>(capsule, "arrow_array_stream");
}

// A capsule around a made structure; on failure the structure is released.
template <class T>
PyResult<Ref> capsule_of(T* value, const char* name, PyCapsule_Destructor destructor) {
    // If capsule creation fails, ownership never passed to a capsule, so the structure is released
    // and deleted here. Callers must not use `value` after this call either way.
    PyObject* capsule = PyCapsule_New(value, name, destructor);
    if (capsule == nullptr) {
        if (value->release != nullptr) value->release(value);
        delete value;
        return PyError::fetch();
    }
    return Ref::steal(capsule);
}

PyResult<Ref> names_list(const std::vector<ColumnarField>& fields) {
    std::vector<std::string> names = arrow_field_names(fields);
    return column_names_to_python(names);
}

// ---- ArrowTable ------------------------------------------------------------------------

PyResult<Shared<ArrowTableValue>> borrow_table(PyObject* self) {
    return borrow_shared<ArrowTableValue>(self, arrow_table_class);
}

// Both signatures accept the keyword requested_schema and ignore it.
const Signature kTableStream{"ArrowTable.__arrow_c_stream__()", {"requested_schema"}, 0};
const Signature kBatchArray{"ArrowBatch.__arrow_c_array__()", {"requested_schema"}, 0};

// requested_schema is a request a producer may decline: the columns keep
// the types the result was read with.
PyResult<Ref> table_c_stream(PyObject* self, const Args&) {
    auto me = borrow_table(self);
    if (!me) return std::move(me).error();
    // The stream is deleted bare if the export fails. On success the capsule owns it and releases
    // it at its end.
    auto* stream = new ArrowArrayStream;
    if (auto made = export_stream((*me)->result, stream); !made) {
        delete stream;
        return to_python_exception(std::move(made).error());
    }
    return arrow_stream_capsule(stream);
}

PyResult<Ref> table_c_schema(PyObject* self) {
    auto me = borrow_table(self);
    if (!me) return std::move(me).error();
    return arrow_schema_capsule((*me)->result->fields);
}

PyResult<Ref> table_num_rows(PyObject* self) {
    auto me = borrow_table(self);
    if (!me) return std::move(me).error();
    return checked(PyLong_FromLongLong((*me)->result->rows()));
}

PyResult<Ref> table_columns(PyObject* self) {
    auto me = borrow_table(self);
    if (!me) return std::move(me).error();
    return names_list((*me)->result->fields);
}

PyResult<Py_ssize_t> table_length(PyObject* self) {
    auto me = borrow_table(self);
    if (!me) return std::move(me).error();
    return static_cast<Py_ssize_t>((*me)->result->rows());
}

// ArrowTable(num_rows=3, columns=['ID', 'NAME'])
PyResult<Ref> table_repr(PyObject* self) {
    // The borrow ends at the closing brace, before PyObject_Repr runs. Only the row count and the
    // names list outlive it.
    Ref names;
    int64_t rows = 0;
    {
        auto me = borrow_table(self);
        if (!me) return std::move(me).error();
        rows = (*me)->result->rows();
        PyResult<Ref> list = names_list((*me)->result->fields);
        if (!list) return list;
        names = std::move(list).value();
    }
    PyResult<Ref> shown = checked(PyObject_Repr(names.get()));
    if (!shown) return shown;
    auto text = from_python<std::string>(shown->get());
    if (!text) return std::move(text).error();
    // For example, 3 rows with names ['ID', 'NAME'] give the text ArrowTable(num_rows=3,
    // columns=['ID', 'NAME']).
    return text_to_python("ArrowTable(num_rows=" + std::to_string(rows) + ", columns=" + *text + ")");
}

// Calls pyarrow.schema(self), which reads the object through its __arrow_c_schema__. It serves as
// the schema attribute of ArrowTable.
PyResult<Ref> arrow_schema_attribute(PyObject* self) { return pyarrow_schema_of(self); }

// Each table ends in its sentinel entry (kMethodsEnd, kAttributesEnd).
PyMethodDef kTableMethods[] = {
    method_kw<kTableStream, &table_c_stream>(
        "__arrow_c_stream__",
        "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
        "El resultado como stream de la interfaz PyCapsule de Arrow (sin copia)."),
    method_noargs<&table_c_schema>("__arrow_c_schema__", "__arrow_c_schema__($self)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kTableAttributes[] = {
    attribute<&table_num_rows>("num_rows", "Filas de la tabla (lo mismo que `len()`)."),
    attribute<&table_columns>("columns", kColumnNamesDoc),
    attribute<&arrow_schema_attribute>(
        "schema", "El esquema de Arrow del resultado como `pyarrow.Schema` (necesita pyarrow)."),
    kAttributesEnd,
};

// The mapping length slot makes len() return the row count, the same value as num_rows.
PyResult<Ref> build_table_type() {
    return TypeSpec::for_value<ArrowTableValue>("ArrowTable")
        .doc(
            "Resultado completo de `fetch_arrow`: lotes de Arrow que pyarrow, polars,\n"
            "pandas (via pyarrow) o duckdb toman sin copia por `__arrow_c_stream__`.")
        .methods(kTableMethods)
        .attributes(kTableAttributes)
        .slot(Py_mp_length, length_slot<&table_length>())
        .slot(Py_tp_repr, unary_slot<&table_repr>())
        .build();
}

// ---- ArrowBatch ------------------------------------------------------------------------

PyResult<Shared<ArrowBatchValue>> borrow_batch(PyObject* self) {
    return borrow_shared<ArrowBatchValue>(self, arrow_batch_class);
}

// The schema capsule is made first. If the array export or its capsule fails, dropping `schema`
// runs its destructor, so the schema is released too.
PyResult<Ref> batch_c_array(PyObject* self, const Args&) {
    auto me = borrow_batch(self);
    if (!me) return std::move(me).error();
    auto schema = arrow_schema_capsule(*(*me)->fields);
    if (!schema) return std::move(schema).error();
    auto* array = new ArrowArray;
    if (auto made = (*me)->batch.export_to(*(*me)->fields, array); !made) {
        delete array;
        return to_python_exception(std::move(made).error());
    }
    auto array_capsule = capsule_of(array, "arrow_array", &array_capsule_destructor);
    if (!array_capsule) return std::move(array_capsule).error();
    // PyTuple_Pack takes its own references, and the local Refs drop theirs on return.
    return checked(PyTuple_Pack(2, schema->get(), array_capsule->get()));
}

PyResult<Ref> batch_c_schema(PyObject* self) {
    auto me = borrow_batch(self);
    if (!me) return std::move(me).error();
    return arrow_schema_capsule(*(*me)->fields);
}

PyResult<Ref> batch_num_rows(PyObject* self) {
    auto me = borrow_batch(self);
    if (!me) return std::move(me).error();
    return checked(PyLong_FromLongLong((*me)->batch.rows()));
}

}  // namespace

// The type check comes first because the reinterpret_cast is only valid on an ArrowBatch instance.
// Any other object yields 0, the same as an empty batch.
uint64_t arrow_batch_rows(PyObject* batch) {
    if (!PyObject_TypeCheck(batch, arrow_batch_class.type())) return 0;
    return static_cast<uint64_t>(reinterpret_cast<Instance<ArrowBatchValue>*>(batch)->value().batch.rows());
}

namespace {

PyResult<Ref> batch_columns(PyObject* self) {
    auto me = borrow_batch(self);
    if (!me) return std::move(me).error();
    return names_list(*(*me)->fields);
}

PyMethodDef kBatchMethods[] = {
    method_kw<kBatchArray, &batch_c_array>(
        "__arrow_c_array__",
        "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
        "El lote como (esquema, struct array) de la interfaz PyCapsule de Arrow (sin copia)."),
    method_noargs<&batch_c_schema>("__arrow_c_schema__", "__arrow_c_schema__($self)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kBatchAttributes[] = {
    attribute<&batch_num_rows>("num_rows", "Filas del lote."),
    attribute<&batch_columns>("columns", kColumnNamesDoc),
    kAttributesEnd,
};

PyResult<Ref> build_batch_type() {
    return TypeSpec::for_value<ArrowBatchValue>("ArrowBatch")
        .doc("Un lote de `stream_arrow`: un record batch de Arrow por `__arrow_c_array__`.")
        .methods(kBatchMethods)
        .attributes(kBatchAttributes)
        .build();
}

}  // namespace

// The schema capsule owns a fresh export of `fields` each time, so repeated calls give independent
// capsules.
PyResult<Ref> arrow_schema_capsule(const std::vector<ColumnarField>& fields) {
    auto* schema = new ArrowSchema;
    if (auto made = export_schema(fields, schema); !made) {
        delete schema;
        return to_python_exception(std::move(made).error());
    }
    return capsule_of(schema, "arrow_schema", &schema_capsule_destructor);
}

// Takes ownership of an already exported stream. If the capsule cannot be made, the stream is
// released and deleted.
PyResult<Ref> arrow_stream_capsule(ArrowArrayStream* stream) {
    return capsule_of(stream, "arrow_array_stream", &stream_capsule_destructor);
}

// Imports pyarrow on every call, so without pyarrow the ImportError propagates to the caller as
// the error.
PyResult<Ref> pyarrow_schema_of(PyObject* owner) {
    PyResult<Ref> pyarrow = checked(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) return pyarrow;
    PyResult<Ref> make = checked(PyObject_GetAttrString(pyarrow->get(), "schema"));
    if (!make) return make;
    return checked(PyObject_CallFunctionObjArgs(make->get(), owner, nullptr));
}

// Names are copied in field order, one for each field.
std::vector<std::string> arrow_field_names(const std::vector<ColumnarField>& fields) {
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const ColumnarField& field : fields) names.push_back(field.name);
    return names;
}

// The caller's result is moved into the new table and left moved-from.
PyResult<Ref> arrow_table_to_python(ColumnarResult& result) {
    return new_instance(arrow_table_class,
                        ArrowTableValue{std::make_shared<const ColumnarResult>(std::move(result))});
}

// The batch is moved into the object, and `fields` is shared rather than copied.
PyResult<Ref> arrow_batch_to_python(std::shared_ptr<const std::vector<ColumnarField>> fields,
                                    ColumnarBatch batch) {
    return new_instance(arrow_batch_class, ArrowBatchValue{std::move(fields), std::move(batch)});
}

}  // namespace kestrune
