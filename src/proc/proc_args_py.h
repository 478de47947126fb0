// Procedure arguments from Python: by name (a dict) or by position (a list or
// tuple, validated against the catalog), and the OUT/INOUT dict. Lock held.
#pragma once

#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "core/call_cursor.h"
#include "core/proc_catalog.h"

namespace kestrune {

// One optional value per catalog parameter, looked up by the catalog name (a
// name starting with "@" also without it); `params` null means no dict. Keys
// that match no parameter are ignored; nothing is checked against the catalog.
binding::PyResult<std::vector<OptionalParam>> bind_named_args(PyObject* params,
                                                              std::span<const ProcParam> catalog);

// The ParameterError of a named-path `params` that is neither None nor a dict.
binding::PyError proc_params_dict_error();

// None: no items; a list or tuple (subclasses too): its items; anything else
// is a ParameterError.
binding::PyResult<std::vector<binding::Ref>> positional_params_argument(PyObject* params);

// One optional value per catalog parameter from as many items: None is NULL,
// OUT values are converted and dropped, the rest checked by kind; every
// rejected value is reported together in one ProcValidationError.
binding::PyResult<std::vector<OptionalParam>> validate_positional_args(std::span<const binding::Ref> items,
                                                                       std::span<const ProcParam> catalog,
                                                                       std::string_view schema,
                                                                       std::string_view proc);

// positional_params_argument, then validate_positional_args.
binding::PyResult<std::vector<OptionalParam>> positional_call_args(PyObject* params,
                                                                   std::span<const ProcParam> catalog,
                                                                   std::string_view schema,
                                                                   std::string_view proc);

// The arguments of a procedure stream: positional ones through
// positional_call_args; named ones from None or a dict (subclasses too),
// anything else being proc_params_dict_error.
binding::PyResult<std::vector<OptionalParam>> bind_call_arguments(PyObject* params, bool positional,
                                                                  std::span<const ProcParam> catalog,
                                                                  std::string_view schema,
                                                                  std::string_view proc);

// {catalog name: value} of the OUT and INOUT values, converted by the
// parameter's SQL type; a later value of the same name replaces an earlier one.
binding::PyResult<binding::Ref> out_params_dict(std::span<const ProcParam> catalog,
                                                std::span<const OutValue> values, bool strip_char_padding,
                                                std::string_view decimal_mode);

}  // namespace kestrune
