// Python objects of the bulk reports (creation functions used by result delivery).
#pragma once

#include "binding/binding.h"
#include "bulk/reports.h"

namespace kestrune {

extern binding::ClassCell bulk_report_class;
extern binding::ClassCell task_failure_class;
extern binding::ClassCell parallel_report_class;

// The new object, or the error of making it (a MemoryError, never a panic:
// the rows are written by then, and a caller that retries must see a
// failure it can tell apart). Lock held.
binding::PyResult<binding::Ref> new_bulk_report_object(BulkReport report);
binding::PyResult<binding::Ref> new_task_failure_object(TaskFailure failure);
binding::PyResult<binding::Ref> new_parallel_report_object(ParallelReport report);

}  // namespace kestrune
