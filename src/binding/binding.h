// The binding layer between the interpreter and the system. Every Python-visible
// member goes through it. How to write a class:
//
//   // report_py.cpp  (the *_py.cpp suffix puts the file into the module target)
//   #include "binding/binding.h"
//   namespace kestrune {
//   namespace {
//   using namespace binding;
//   PyResult<Ref> build_report_type();
//   }  // namespace
//   ClassCell report_class{"Report", &build_report_type};   // declared extern in a header
//
//   namespace {
//   struct ReportValue { int64_t rows = 0; std::string note; };   // the class's value
//
//   // A keyword method: arguments are matched first, then self is borrowed.
//   const Signature kAdd{"Report.add()", {"rows", "note"}, /*required=*/1};
//   PyResult<Ref> report_add(PyObject* self, const Args& args) {
//       auto rows = args.to<uint64_t>(0);             // TypeError -> "argument 'rows': ..."
//       if (!rows) return std::move(rows).error();
//       auto note = args.to_optional<std::string>(1); // omitted or None -> nullopt
//       if (!note) return std::move(note).error();
//       auto me = borrow_exclusive<ReportValue>(self, report_class);
//       if (!me) return std::move(me).error();        // "Already borrowed"
//       (*me)->rows += static_cast<int64_t>(*rows);
//       return none();
//   }
//   PyResult<Ref> report_repr(PyObject* self) {
//       auto me = borrow_shared<ReportValue>(self, report_class);
//       if (!me) return std::move(me).error();
//       return text_to_python("Report(rows=" + std::to_string((*me)->rows) + ")");
//   }
//   PyMethodDef kMethods[] = {
//       method_kw<kAdd, &report_add>("add", "add($self, rows, note=None)\n--\n\n"),
//       kMethodsEnd,
//   };
//   PyGetSetDef kAttributes[] = {
//       attribute<field_getter<report_class, &ReportValue::rows>>("rows"),
//       kAttributesEnd,
//   };
//   PyResult<Ref> build_report_type() {
//       return TypeSpec::for_value<ReportValue>("Report")
//           .methods(kMethods).attributes(kAttributes)
//           .slot(Py_tp_repr, unary_slot<&report_repr>())
//           .build();                                  // no constructor: TypeError on Report()
//   }
//   }  // namespace
//   // Objects are made by the system with new_instance(report_class, ReportValue{...}).
//   }  // namespace kestrune
//
// Errors travel as PyError values inside PyResult<T>; an EngineError becomes one
// through to_python_exception (errors/exceptions_py.h). A C++ exception escaping
// an implementation becomes the panic exception. Refs dropped on threads without
// the interpreter lock are queued and released at the next entry.
#pragma once

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/entry.h"
#include "binding/error.h"
#include "binding/gil.h"
#include "binding/lock_pacing.h"
#include "binding/python_section.h"
#include "binding/ref.h"
