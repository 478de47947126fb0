// ArrowBatchStream: the asynchronous stream of Arrow batches over one query,
// and the Db2iEngine methods fetch_arrow, arrow_partitions and stream_arrow.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "arrow_read/arrow_objects_py.h"
#include "binding/binding.h"
#include "stream/stream_py.h"

namespace kestrune {

extern binding::ClassCell arrow_batch_stream_class;

PyMethodDef db2i_fetch_arrow_method_def();
PyMethodDef db2i_arrow_partitions_method_def();
PyMethodDef db2i_stream_arrow_method_def();

// The parameters of fetch_arrow, arrow_partitions and stream_arrow, the same on both
// engines; `engine` ("Db2iEngine", "BlockingEngine") names the class in their errors.
binding::Signature fetch_arrow_signature(std::string_view engine);
binding::Signature arrow_partitions_signature(std::string_view engine);
binding::Signature stream_arrow_signature(std::string_view engine);

// What both Arrow stream classes show of their batches' schema, known from
// the opening, for a value that keeps it as StreamColumns<ColumnarField> in
// `own`: __arrow_c_schema__, `columns` and `schema`.
template <class V, binding::ClassCell& Cell>
binding::PyResult<binding::Ref> arrow_stream_c_schema(PyObject* self) {
    auto me = binding::borrow_shared<V>(self, Cell);
    if (!me) return std::move(me).error();
    return arrow_schema_capsule(*(*me)->own.columns);
}

template <class V, binding::ClassCell& Cell>
PyMethodDef arrow_c_schema_method() {
    return binding::method_noargs<&arrow_stream_c_schema<V, Cell>>(
        "__arrow_c_schema__",
        "__arrow_c_schema__($self)\n--\n\nEl esquema de los lotes (interfaz PyCapsule de Arrow), sin leer "
        "filas.");
}

template <class V, binding::ClassCell& Cell>
std::array<PyGetSetDef, 2> arrow_stream_attributes() {
    return {
        binding::attribute<&stream_columns<V, Cell>>("columns", kColumnNamesDoc),
        binding::attribute<&pyarrow_schema_of>(
            "schema",
            "El esquema de Arrow de los lotes como `pyarrow.Schema` (necesita pyarrow),\n"
            "desde la apertura y tambien para un resultado vacio; no lee filas."),
    };
}

}  // namespace kestrune
