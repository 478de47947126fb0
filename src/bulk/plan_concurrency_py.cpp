// The module function plan_concurrency.
#include "bulk/plan_concurrency_py.h"

#include "bulk/plan_concurrency.h"

namespace kestrune {

namespace {
using namespace binding;

// Names the three parameters in positional order; plan_concurrency_py reads them as indices 0, 1
// and 2, so this order and those indices must agree.
const Signature kSignature{"plan_concurrency()", {"total_rows", "min_rows_per_worker", "max_workers"}, 3};

// Arguments convert to uint64_t one by one, and the first that fails returns its error. Zeros are
// accepted, since plan_concurrency raises them to 1: (500, 0, 0) gives min(500, 1) = 1.
PyResult<Ref> plan_concurrency_py(PyObject*, const Args& args) {
    PyResult<uint64_t> total_rows = args.to<uint64_t>(0);
    if (!total_rows) return std::move(total_rows).error();
    PyResult<uint64_t> min_rows = args.to<uint64_t>(1);
    if (!min_rows) return std::move(min_rows).error();
    PyResult<uint64_t> max_workers = args.to<uint64_t>(2);
    if (!max_workers) return std::move(max_workers).error();
    return unsigned_to_python(plan_concurrency(*total_rows, *min_rows, *max_workers));
}

// The "name(...)\n--\n\n" opening is CPython's text-signature form, which lets introspection show
// the parameter list apart from the rest of the doc.
PyMethodDef kDefinition = function_kw<kSignature, &plan_concurrency_py>(
    "plan_concurrency",
    "plan_concurrency(total_rows, min_rows_per_worker, max_workers)\n--\n\n"
    "`max(1, min(ceil(total_rows/min_rows_per_worker), max_workers))` --\n"
    "deliberadamente NO cpu-aware: existe para no abrir varios jobs en el\n"
    "servidor por unos pocos cientos de filas,\n"
    "no una heuristica de paralelismo de CPU.");

}  // namespace

PyMethodDef* plan_concurrency_def() { return &kDefinition; }

}  // namespace kestrune
