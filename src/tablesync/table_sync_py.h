// Python objects of TableSync.
#pragma once

#include "binding/binding.h"
#include "tablesync/table_sync.h"

namespace kestrune {

extern binding::ClassCell table_sync_class;

// The new object; a failure to create it is an abnormal end (binding::Panic). Lock held.
binding::Ref new_table_sync_object(TableSync value);

}  // namespace kestrune
