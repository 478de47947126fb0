#include "module/log_forwarder.h"

#include <atomic>
#include <string>
#include <thread>

#include "binding/binding.h"

namespace kestrune {

namespace {
using namespace binding;

enum State : int { kNotInstalled = 0, kInstalling = 1, kInstalled = 2 };
std::atomic<int> g_state{kNotInstalled};

// The facility's global threshold: records below it are dropped before they
// reach Python. Warnings pass: the one record the system writes is a warning
// that an ODBC handle could not be released.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::Warn)};

// The sink: Python's logging module, kept for the life of the process.
PyObject* g_logging = nullptr;

}  // namespace

void install_log_forwarder() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        PyError error = PyError::fetch();
        throw Panic("Failed to initialize python logging: " + error.text());
    }
    int expected = kNotInstalled;
    if (!g_state.compare_exchange_strong(expected, kInstalling)) {
        Py_DECREF(logging);
        while (g_state.load() == kInstalling) std::this_thread::yield();
        throw Panic("the python logging forwarder is already installed in this process");
    }
    g_logging = logging;
    g_state.store(kInstalled);
    set_log_sink(&log_record);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept {
    if (static_cast<int>(level) < g_threshold.load(std::memory_order_relaxed)) return;
    if (g_state.load() != kInstalled) return;
    try {
        // A record may come from a runtime thread while the interpreter shuts
        // down: it is then dropped.
        PythonSection python;
        if (!python) return;
        std::string name(target);
        for (char& c : name) {
            if (c == ':') c = '.';
        }
        Ref logger = Ref::steal(PyObject_CallMethod(g_logging, "getLogger", "s", name.c_str()));
        if (!logger) {
            PyErr_Clear();
            return;
        }
        std::string text(message);
        Ref done =
            Ref::steal(PyObject_CallMethod(logger.get(), "log", "is", static_cast<int>(level), text.c_str()));
        if (!done) PyErr_Clear();
    } catch (...) {
        // Logging never fails the caller.
    }
}

}  // namespace kestrune
