// Python objects of MergeReport.
#pragma once

#include "binding/binding.h"
#include "tablesync/merge_report.h"

namespace kestrune {

extern binding::ClassCell merge_report_class;

// The new object; a failure to create it is an abnormal end (binding::Panic). Lock held.
binding::Ref new_merge_report_object(MergeReport report);

}  // namespace kestrune
