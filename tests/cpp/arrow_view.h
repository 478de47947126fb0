// An exported Arrow array seen through its schema and checked by nanoarrow's
// full validation, for the tests that read what the module exports.
#pragma once

#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

namespace kestrune::testing {

// Initialises `view` over `array` (the caller resets it); every step that
// fails is a failure of the test.
inline void view_validated(const ArrowSchema* schema, const ArrowArray* array, ArrowArrayView* view) {
    ArrowError error{};
    EXPECT_EQ(ArrowArrayViewInitFromSchema(view, schema, &error), NANOARROW_OK) << error.message;
    EXPECT_EQ(ArrowArrayViewSetArray(view, array, &error), NANOARROW_OK) << error.message;
    EXPECT_EQ(ArrowArrayViewValidate(view, NANOARROW_VALIDATION_LEVEL_FULL, &error), NANOARROW_OK)
        << error.message;
}

}  // namespace kestrune::testing
