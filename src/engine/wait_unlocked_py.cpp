/*
 * Works out whether a blocking wait on this thread should run Python's signal handlers, and runs
 * them when due. The main thread's ident is cached together with the process generation and read
 * again through threading.main_thread() whenever process_generation() differs from the cached
 * generation.
 */
#include "engine/wait_unlocked_py.h"

#include <atomic>
#include <cstdint>

#include "runtime/fork.h"

namespace kestrune {

namespace {

// threading.main_thread()'s id in this process, or 0 when it cannot be read.
// A child forked on another thread has that thread as its main one.
struct MainThread {
    // The starting ~0 forces a read on first use.
    std::atomic<uint64_t> generation{~uint64_t{0}};
    std::atomic<unsigned long> ident{0};
};
MainThread g_main_thread;

unsigned long read_main_thread_ident() noexcept {
    binding::Ref threading = binding::Ref::steal(PyImport_ImportModule("threading"));
    binding::Ref main =
        threading ? binding::Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                  : binding::Ref();
    binding::Ref ident =
        main ? binding::Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : binding::Ref();
    unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    // This covers a failed import, call or attribute lookup as well as an ident that cannot
    // convert; 0 then means no thread counts as main.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        value = 0;
    }
    return value;
}

}  // namespace

bool waits_see_signals() noexcept {
    const uint64_t generation = process_generation();
    if (g_main_thread.generation.load(std::memory_order_acquire) != generation) {
        g_main_thread.ident.store(read_main_thread_ident(), std::memory_order_relaxed);
        g_main_thread.generation.store(generation, std::memory_order_release);
    }
    const unsigned long main = g_main_thread.ident.load(std::memory_order_relaxed);
    // A failed read never matches a thread.
    return main != 0 && main == PyThread_get_thread_ident();
}

std::optional<binding::PyError> run_due_signal_handlers() noexcept {
    binding::PythonSection section;
    if (!section) return std::nullopt;
    // A nonzero result means a handler raised, and its exception is still pending for fetch.
    if (PyErr_CheckSignals() == 0) return std::nullopt;
    return binding::PyError::fetch();
}

}  // namespace kestrune
