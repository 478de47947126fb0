// The binding layer's tests run inside an embedded interpreter: the test
// thread holds the interpreter lock, as on an entry from Python.
#include <gtest/gtest.h>

#include "binding/python.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    return RUN_ALL_TESTS();
}
