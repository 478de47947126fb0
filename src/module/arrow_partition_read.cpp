// ArrowPartition.read: the partition is read through whichever engine class it
// is given, so its body is instantiated here, above both.
#include "arrow_partitions/arrow_partition_py.h"
#include "arrow_read/arrow_methods_py.h"
#include "blocking/blocking_engine_py.h"
#include "engine/db2i_engine_py.h"
#include "engine/engine_face_py.h"

namespace kestrune {

using namespace binding;

PyResult<Ref> arrow_partition_read(PyObject* self, const Args& args) {
    auto partition = partition_of(self);
    if (!partition) return std::move(partition).error();
    PyObject* engine = args.get(0);
    if (PyObject_TypeCheck(engine, db2i_engine_class.type())) {
        return read_partition_method<AsyncFace>(engine, std::move(partition).value(), args);
    }
    if (PyObject_TypeCheck(engine, blocking_engine_class.type())) {
        return read_partition_method<BlockingFace>(engine, std::move(partition).value(), args);
    }
    return PyError::type_error("ArrowPartition.read: engine debe ser un Db2iEngine o un BlockingEngine, no " +
                               type_qualname(engine));
}

}  // namespace kestrune
