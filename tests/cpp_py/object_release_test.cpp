// How objects of the system's classes go: a reference cycle through one that
// holds Python objects is collected, and freeing one that owns a runtime does
// not hold the interpreter lock while the runtime's threads end.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "binding/binding.h"
#include "proc/proc_result_py.h"
#include "runtime/runtime.h"
#include "runtime/spawn_blocking.h"
#include "tablesync/table_sync_py.h"

namespace kestrune {
namespace {

using namespace binding;

Ref expect_new(PyObject* object) {
    if (!object) PyErr_Print();
    EXPECT_NE(object, nullptr);
    return Ref::steal(object);
}

void collect_garbage() {
    Ref gc = expect_new(PyImport_ImportModule("gc"));
    expect_new(PyObject_CallMethod(gc.get(), "collect", nullptr));
}

TEST(ObjectRelease, ACycleThroughAProcResultIsCollected) {
    HeldGil held;
    // Where the result itself is put back: r.out_params["me"] = r, or one of
    // its own result sets.
    enum class Through { OutParams, ResultSets };
    for (Through through : {Through::OutParams, Through::ResultSets}) {
        SCOPED_TRACE(static_cast<int>(through));
        Ref sets = expect_new(PyList_New(0));
        Ref out = expect_new(PyDict_New());
        // A probe that dies with the cycle (sets take weak references).
        Ref probe = expect_new(PySet_New(nullptr));
        ASSERT_EQ(PyDict_SetItemString(out.get(), "probe", probe.get()), 0);
        Ref weak = expect_new(PyWeakref_NewRef(probe.get(), nullptr));
        PyResult<Ref> made = new_proc_result_object(ProcResultValue{sets.clone(), out.clone()});
        ASSERT_TRUE(made);
        Ref result = std::move(made).value();
        if (through == Through::OutParams) {
            ASSERT_EQ(PyDict_SetItemString(out.get(), "me", result.get()), 0);
        } else {
            ASSERT_EQ(PyList_Append(sets.get(), result.get()), 0);
        }
        probe.reset();
        sets.reset();
        out.reset();
        result.reset();
        collect_garbage();
        Ref target = expect_new(PyObject_CallNoArgs(weak.get()));
        EXPECT_EQ(target.get(), Py_None);
    }
}

// The runtime's blocking job waits for the interpreter lock, which this
// thread holds; the free must let it go while the runtime shuts down, or the
// two would wait for each other for ever.
TEST(ObjectRelease, FreeingARuntimeOwnerLetsAThreadWaitingForTheLockFinish) {
    HeldGil held;
    auto runtime = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 1});
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::atomic<bool> finished{false};
    {
        auto job = spawn_blocking(*runtime, [&] {
            started.set_value();
            AcquireGil lock;
            finished = true;
        });
    }
    running.wait();
    TableSync value;
    value.runtime = std::move(runtime);
    PyResult<Ref> object = new_table_sync_object(std::move(value));
    ASSERT_TRUE(object);
    object->reset();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kestrune
