// ArrowPartition: one range of a partitioned read as a small Python object
// that pickles through its descriptor (arrow_partitions/arrow_partition.h) and holds
// no credentials; a worker reads it with read(engine) on an engine of its own.
#pragma once

#include <memory>
#include <vector>

#include "arrow_partitions/arrow_partition.h"
#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell arrow_partition_class;

// Lock held. The partitions, in order, as a list of ArrowPartition.
binding::PyResult<binding::Ref> arrow_partitions_to_python(std::vector<ArrowPartition>& partitions);

// Lock held. The partition an ArrowPartition holds.
binding::PyResult<std::shared_ptr<const ArrowPartition>> partition_of(PyObject* self);

// ArrowPartition.read(engine, *, timeout=None): defined where both engine
// classes are known (module/arrow_partition_read.cpp), since the partition
// reads through whichever it is given.
binding::PyResult<binding::Ref> arrow_partition_read(PyObject* self, const binding::Args& args);

}  // namespace kestrune
