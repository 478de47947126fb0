/*
 * Exposes one planned range of a partitioned read to Python as an `ArrowPartition` object that
 * holds a shared, immutable `ArrowPartition`. An instance is made either from descriptor bytes,
 * which `parse_partition` turns back into a partition, or by `arrow_partitions_to_python`, which
 * moves each planned partition into a new object. `__reduce__` hands pickle the class and the
 * bytes of `serialize_partition`, so unpickling goes back through the constructor. Every getter,
 * `__repr__` and `__reduce__` first goes through `partition_of`, and `arrow_partition_class` names
 * `build_type` as the function that assembles the type.
 */
#include "arrow_partitions/arrow_partition_py.h"

#include <string>
#include <utility>

#include "core/sql_identifier.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead because `arrow_partition_class` needs its address before the definition further
// down.
PyResult<Ref> build_type();
}  // namespace

ClassCell arrow_partition_class{"ArrowPartition", &build_type};

namespace {

// The payload each instance carries: the partition is const and shared, so `partition_of` can hand
// out owners of it without copying the partition.
struct ArrowPartitionValue {
    std::shared_ptr<const ArrowPartition> partition;
};

// Values as the module sent them: None, str, int, float or bytes.
PyResult<Ref> param_to_python(const ParamValue& value) {
    // Null breaks out of the switch to the `none()` at the end, so a null bound or parameter reads
    // as None.
    switch (value.kind()) {
        case ParamValue::Kind::Null:
            break;
        case ParamValue::Kind::Text:
            return text_to_python(value.as_text());
        case ParamValue::Kind::Int:
            return signed_to_python(value.as_int());
        case ParamValue::Kind::Float:
            return checked(PyFloat_FromDouble(value.as_float()));
        case ParamValue::Kind::Bytes: {
            const Bytes& bytes = value.as_bytes();
            return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size())));
        }
    }
    return none();
}

// A bound in the partition's text form: an integer as its digits, a date or
// timestamp between single quotes.
std::string bound_text(const ParamValue& value) {
    // Examples: Int 101 gives "101", Text "2024-03-07" gives "'2024-03-07'", and any other kind,
    // such as the null bounds of a Nulls range, gives "NULL".
    if (value.kind() == ParamValue::Kind::Int) return std::to_string(value.as_int());
    if (value.kind() == ParamValue::Kind::Text) return "'" + value.as_text() + "'";
    return "NULL";
}

// The constructor's signature: `descriptor` is its single parameter.
const Signature kNew{"ArrowPartition()", {"descriptor"}, 1};

PyResult<Ref> partition_new(PyTypeObject* cls, const Args& args) {
    PyObject* descriptor = args.get(0);
    // Only a true bytes object is accepted, so the error can name the type that was actually
    // received.
    if (!PyBytes_Check(descriptor)) {
        return PyError::type_error("ArrowPartition: descriptor debe ser bytes, no " +
                                   type_qualname(descriptor));
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // `data` points into the bytes object's own buffer, which `descriptor` keeps alive; the
    // string_view over it is used only by the parse on the next line.
    if (PyBytes_AsStringAndSize(descriptor, &data, &size) < 0) return PyError::fetch();
    Result<ArrowPartition> parsed = parse_partition(std::string_view(data, static_cast<std::size_t>(size)));
    // A descriptor that does not parse becomes the Python exception that `to_python_exception`
    // maps its error to.
    if (!parsed) return to_python_exception(std::move(parsed).error());
    // Built from `cls`, not `arrow_partition_class`, so a subclass called with a descriptor gets
    // an instance of itself.
    return new_instance(
        cls, ArrowPartitionValue{std::make_shared<const ArrowPartition>(std::move(parsed).value())});
}

// (ArrowPartition, (descriptor,)): the descriptor is all a partition is.
PyResult<Ref> partition_reduce(PyObject* self) {
    // Unpickling calls the class with the one descriptor, which reaches `partition_new`, so the
    // round trip holds only while `parse_partition` reads what `serialize_partition` writes.
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    const std::string descriptor = serialize_partition(**partition);
    PyResult<Ref> bytes =
        checked(PyBytes_FromStringAndSize(descriptor.data(), static_cast<Py_ssize_t>(descriptor.size())));
    if (!bytes) return bytes;
    // The object's actual type, so an instance of a subclass unpickles as that subclass.
    PyResult<Ref> cls = checked(PyObject_Type(self));
    if (!cls) return cls;
    PyResult<Ref> arguments = checked(PyTuple_Pack(1, bytes->get()));
    if (!arguments) return arguments;
    return checked(PyTuple_Pack(2, cls->get(), arguments->get()));
}

PyResult<Ref> partition_sql(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    return text_to_python((*partition)->sql);
}

PyResult<Ref> partition_params(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    const std::vector<ParamValue>& params = (*partition)->params;
    PyResult<Ref> list = checked(PyList_New(static_cast<Py_ssize_t>(params.size())));
    if (!list) return list;
    for (std::size_t k = 0; k < params.size(); ++k) {
        PyResult<Ref> item = param_to_python(params[k]);
        if (!item) return item;
        // `PyList_SetItem` steals the reference it is given, so the item's reference is released
        // into the list and not dropped again.
        PyList_SetItem(list->get(), static_cast<Py_ssize_t>(k), std::move(item).value().release());
    }
    return list;
}

PyResult<Ref> partition_column(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    // A partition of every row (an ADBC client's) splits on no column.
    if ((*partition)->column.empty()) return Ref::borrow(Py_None);
    return text_to_python((*partition)->column);
}

PyResult<Ref> partition_low(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    // For the Nulls range both bounds are null parameters, so `low` and `high` read as None there.
    return param_to_python((*partition)->range.low);
}

PyResult<Ref> partition_high(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    return param_to_python((*partition)->range.high);
}

// ArrowPartition("ID" >= 101 AND "ID" < 103), ArrowPartition("ID" IS NULL)
PyResult<Ref> partition_repr(PyObject* self) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    const ArrowPartition& p = **partition;
    // An All range has no column or bounds, so it gets a fixed text before the column is quoted.
    if (p.range.kind == PartitionRange::Kind::All) return text_to_python("ArrowPartition(todas las filas)");
    // Quoted with `quote_identifier`, so the column appears in the repr as it appears in the SQL
    // of the range.
    const std::string name = quote_identifier(p.column);
    std::string text = "ArrowPartition(" + name;
    switch (p.range.kind) {
        case PartitionRange::Kind::HalfOpen:
            // Example: column ID with low 101 and high 103 gives ArrowPartition("ID" >= 101 AND
            // "ID" < 103).
            text += " >= " + bound_text(p.range.low) + " AND " + name + " < " + bound_text(p.range.high);
            break;
        case PartitionRange::Kind::Closed:
            text += " >= " + bound_text(p.range.low) + " AND " + name + " <= " + bound_text(p.range.high);
            break;
        case PartitionRange::Kind::Nulls:
        case PartitionRange::Kind::All:
            text += " IS NULL";
            break;
    }
    return text_to_python(text + ")");
}

// `engine` is the one positional argument; `timeout` is keyword-only and may be left out.
const Signature kRead{"ArrowPartition.read()", {"engine"}, 1, {{"timeout", false}}};

// `read` is implemented by `arrow_partition_read`; `__reduce__` takes no arguments and makes
// instances picklable.
PyMethodDef kMethods[] = {
    method_kw<kRead, &arrow_partition_read>(
        "read",
        "read($self, engine, *, timeout=None)\n--\n\n"
        "Lee el rango con `engine` (el de este proceso): un `BlockingEngine` devuelve\n"
        "la `ArrowTable`, un `Db2iEngine` un awaitable de ella. `timeout`: segundos\n"
        "para la lectura, como en `fetch_arrow`."),
    method_noargs<&partition_reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    kMethodsEnd,
};

// Each attribute's getter fetches the partition through `partition_of` on every access.
PyGetSetDef kAttributes[] = {
    attribute<&partition_sql>("sql", "La consulta, tal como se dio."),
    attribute<&partition_params>("params", "Sus parametros, como el modulo los envia (fechas como texto)."),
    attribute<&partition_column>(
        "partition_on", "La columna del rango, como la describe el driver; None en una de todas las filas."),
    attribute<&partition_low>("low", "El limite inferior del rango (incluido); None en el de NULL."),
    attribute<&partition_high>(
        "high", "El limite superior del rango (excluido; incluido en el ultimo); None en el de NULL."),
    kAttributesEnd,
};

PyResult<Ref> build_type() {
    return TypeSpec::for_value<ArrowPartitionValue>("ArrowPartition")
        .doc(
            "ArrowPartition(descriptor)\n--\n\n"
            "Un rango de una lectura partida (`arrow_partitions`): la consulta, sus\n"
            "parametros y los limites del rango, sin credenciales. Se serializa con\n"
            "pickle por su descriptor (los bytes que `ArrowPartition(descriptor)` lee).")
        .constructor(constructor_slot<kNew, &partition_new>())
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&partition_repr>())
        .build();
}

}  // namespace

// Returns a copy of the shared pointer, so the partition stays alive for a caller even if the
// Python object is freed meanwhile.
PyResult<std::shared_ptr<const ArrowPartition>> partition_of(PyObject* self) {
    auto me = borrow_shared<ArrowPartitionValue>(self, arrow_partition_class);
    if (!me) return std::move(me).error();
    return (*me)->partition;
}

// Moves each partition out of `partitions`, so the caller's elements are left moved-from; the list
// keeps their order.
PyResult<Ref> arrow_partitions_to_python(std::vector<ArrowPartition>& partitions) {
    PyResult<Ref> list = checked(PyList_New(static_cast<Py_ssize_t>(partitions.size())));
    if (!list) return list;
    for (std::size_t k = 0; k < partitions.size(); ++k) {
        PyResult<Ref> item = new_instance(
            arrow_partition_class,
            ArrowPartitionValue{std::make_shared<const ArrowPartition>(std::move(partitions[k]))});
        // On failure the list built so far is dropped, and the partitions from index k on are
        // still unmoved in the caller's vector.
        if (!item) return item;
        PyList_SetItem(list->get(), static_cast<Py_ssize_t>(k), std::move(item).value().release());
    }
    return list;
}

}  // namespace kestrune
