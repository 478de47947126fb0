/*
 * Makes once, with the lock held, the interned names the bridge calls on futures and loops, and
 * gives helpers that call a method by name and ask a future whether it was cancelled. It also
 * keeps a per-process list of launched bridge tasks: each task stores its own list position when
 * registered, and running_task_binding walks the list under its mutex to find the task whose
 * executor runs on this thread.
 */
#include "bridge/bridge_task_py.h"

#include <mutex>
#include <utility>

#include "runtime/fork.h"

namespace kestrune::detail {

using namespace binding;

namespace {

// Set only after every name was made; kept for the life of the process.
BridgeNames* g_names = nullptr;

// The mutex guards the list only; the bindings belong to their tasks. Never
// destroyed: runtime workers still finish operations while the process's
// exit handlers run. A forked child has a list of its own: the parent's
// operations never end there.
struct ActiveTasks {
    std::mutex mutex;
    std::list<BridgeTask*> tasks;
};

PerProcess<ActiveTasks> g_active_tasks;

ActiveTasks& active_tasks() { return g_active_tasks.get(); }

}  // namespace

const BridgeNames* bridge_names() {
    if (g_names) return g_names;
    // Built in a local so that a failure partway leaves g_names null and the next call tries
    // again.
    BridgeNames made{};
    for (auto [cell, text] : {std::pair{&made.cancelled, "cancelled"},
                              {&made.done, "done"},
                              {&made.cancel, "cancel"},
                              {&made.set_result, "set_result"},
                              {&made.set_exception, "set_exception"},
                              {&made.call_soon_threadsafe, "call_soon_threadsafe"},
                              {&made.create_future, "create_future"},
                              {&made.add_done_callback, "add_done_callback"},
                              {&made.run, "run"}}) {
        *cell = PyUnicode_InternFromString(text);
        if (!*cell) return nullptr;
    }
    // A tuple of keyword names, as vectorcall takes them, holding the single name context.
    made.context_keyword = Py_BuildValue("(s)", "context");
    if (!made.context_keyword) return nullptr;
    g_names = new BridgeNames(made);
    return g_names;
}

PyObject* call_method0(PyObject* object, PyObject* name) {
    PyObject* args[] = {object};
    // The receiver is passed as the first argument and counted in the argument count.
    return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method1(PyObject* object, PyObject* name, PyObject* argument) {
    PyObject* args[] = {object, argument};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

int call_cancelled(PyObject* future) {
    const BridgeNames* n = bridge_names();
    if (!n) return -1;
    Ref answer = Ref::steal(call_method0(future, n->cancelled));
    // -1 means a Python error is pending, whether the call failed or the truth test did.
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

void print_pending_error() noexcept {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// Swallows the error: it is printed and the future counts as not cancelled.
bool future_cancelled(PyObject* future) noexcept {
    const int truth = call_cancelled(future);
    if (truth < 0) {
        print_pending_error();
        return false;
    }
    return truth == 1;
}

void register_task(BridgeTask* task) {
    ActiveTasks& active = active_tasks();
    std::lock_guard lock(active.mutex);
    // The iterator is kept so that unregister_task erases without a search; std::list iterators
    // stay valid while other tasks are added or removed.
    task->registered = active.tasks.insert(active.tasks.end(), task);
}

void unregister_task(BridgeTask* task) {
    ActiveTasks& active = active_tasks();
    std::lock_guard lock(active.mutex);
    active.tasks.erase(task->registered);
}

std::optional<LoopBinding> running_task_binding() {
    ActiveTasks& active = active_tasks();
    std::lock_guard lock(active.mutex);
    for (BridgeTask* task : active.tasks) {
        if (task->executor.running_in_this_thread()) {
            // Copies of the loop and context, so the caller holds its own references while the
            // task may end.
            return LoopBinding{task->binding.event_loop.clone(), task->binding.context.clone()};
        }
    }
    return std::nullopt;
}

}  // namespace kestrune::detail
