// The binding layer's tests run inside an embedded interpreter: the test
// thread holds the interpreter lock, as on an entry from Python.
#include <gtest/gtest.h>

#include "binding/python.h"

// The interpreter keeps much of its memory until the process ends, which a
// sanitizer build would report as leaks; this hook is read only by one.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    return RUN_ALL_TESTS();
}
