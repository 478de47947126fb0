// ProcResult: the whole outcome of one CALL, as the Python list of result sets
// and the Python dict of OUT/INOUT values that the call built.
#pragma once

#include "binding/binding.h"

namespace kestrune {

extern binding::ClassCell proc_result_class;

struct ProcResultValue {
    binding::Ref result_sets;  // list of lists of row dicts
    binding::Ref out_params;   // dict

    // Released in this order: the result sets, then the OUT values.
    void drop_fields() noexcept {
        result_sets.reset();
        out_params.reset();
    }

    // A cycle through the OUT dict or a result set (r.out_params["me"] = r)
    // is collected.
    int gc_traverse(visitproc visit, void* arg) const {
        return binding::visit_refs(visit, arg, result_sets, out_params);
    }
    void gc_clear() noexcept { drop_fields(); }
};

// Takes both references over (not copied). On failure they are released and
// the allocation's error is returned. Lock held.
binding::PyResult<binding::Ref> new_proc_result_object(ProcResultValue value);

}  // namespace kestrune
