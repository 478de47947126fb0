// Python objects of MergeReport.
#pragma once

#include "binding/binding.h"
#include "tablesync/merge_report.h"

namespace kestrune {

extern binding::ClassCell merge_report_class;

// The new object, or the error of making it (a MemoryError, never a panic). Lock held.
binding::PyResult<binding::Ref> new_merge_report_object(MergeReport report);

}  // namespace kestrune
