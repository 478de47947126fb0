// What the module body registers: one class cell per class and the two module
// functions. Each is defined in its own class's file.
#pragma once

#include "binding/binding.h"

namespace kestrune {

// Classes, in registration order.
extern binding::ClassCell credentials_class;             // config/credentials_py.cpp
extern binding::ClassCell engine_options_class;          // config/engine_options_py.cpp
extern binding::ClassCell db2i_engine_class;             // engine/db2i_engine_py.cpp
extern binding::ClassCell batch_stream_class;            // stream/batch_stream_py.cpp
extern binding::ClassCell blocking_engine_class;         // blocking/blocking_engine_py.cpp
extern binding::ClassCell blocking_batch_stream_class;   // blocking/blocking_batch_stream_py.cpp
extern binding::ClassCell blocking_proc_stream_class;    // blocking/blocking_proc_stream_py.cpp
extern binding::ClassCell bulk_report_class;             // bulk/reports_py.cpp
extern binding::ClassCell task_failure_class;            // bulk/reports_py.cpp
extern binding::ClassCell parallel_report_class;         // bulk/reports_py.cpp
extern binding::ClassCell proc_result_class;             // proc/proc_result_py.cpp
extern binding::ClassCell proc_stream_class;             // proc_stream/proc_stream_py.cpp
extern binding::ClassCell table_sync_class;              // tablesync/table_sync_py.cpp
extern binding::ClassCell merge_report_class;            // tablesync/merge_report_py.cpp

// Module functions: static method definitions (METH_VARARGS | METH_KEYWORDS),
// bound to the module by the module body.
PyMethodDef* load_dotenv_def();       // config/dotenv_py.cpp
PyMethodDef* plan_concurrency_def();  // bulk/plan_concurrency_py.cpp

}  // namespace kestrune
