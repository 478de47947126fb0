// Python objects of the bulk reports (creation functions used by result delivery).
#pragma once

#include "binding/binding.h"
#include "bulk/reports.h"

namespace kestrune {

extern binding::ClassCell bulk_report_class;
extern binding::ClassCell task_failure_class;
extern binding::ClassCell parallel_report_class;

// The new object; a failure to create it is an abnormal end (binding::Panic). Lock held.
binding::Ref new_bulk_report_object(BulkReport report);
binding::Ref new_task_failure_object(TaskFailure failure);
binding::Ref new_parallel_report_object(ParallelReport report);

}  // namespace kestrune
