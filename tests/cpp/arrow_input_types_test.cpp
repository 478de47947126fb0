// Viewing a write source's batch: a null column in the one-buffer form polars
// exports is taken, the batch is handed back as its producer made it, and a
// column of another type keeps the strict check.
#include "arrow_write/arrow_input_types.h"

#include <gtest/gtest.h>
#include <nanoarrow/nanoarrow.h>

namespace kestrune {
namespace {

// A batch {"n": na, "i": int64} of two rows, with its schema and a view.
struct Batch {
    ArrowSchema schema{};
    ArrowArray array{};
    ArrowArrayView view{};

    Batch() {
        ArrowSchemaInit(&schema);
        EXPECT_EQ(ArrowSchemaSetTypeStruct(&schema, 2), NANOARROW_OK);
        EXPECT_EQ(ArrowSchemaSetType(schema.children[0], NANOARROW_TYPE_NA), NANOARROW_OK);
        EXPECT_EQ(ArrowSchemaSetName(schema.children[0], "n"), NANOARROW_OK);
        EXPECT_EQ(ArrowSchemaSetType(schema.children[1], NANOARROW_TYPE_INT64), NANOARROW_OK);
        EXPECT_EQ(ArrowSchemaSetName(schema.children[1], "i"), NANOARROW_OK);
        EXPECT_EQ(ArrowArrayInitFromSchema(&array, &schema, nullptr), NANOARROW_OK);
        EXPECT_EQ(ArrowArrayStartAppending(&array), NANOARROW_OK);
        for (int64_t v : {7, 8}) {
            EXPECT_EQ(ArrowArrayAppendNull(array.children[0], 1), NANOARROW_OK);
            EXPECT_EQ(ArrowArrayAppendInt(array.children[1], v), NANOARROW_OK);
            EXPECT_EQ(ArrowArrayFinishElement(&array), NANOARROW_OK);
        }
        EXPECT_EQ(ArrowArrayFinishBuildingDefault(&array, nullptr), NANOARROW_OK);
        EXPECT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, nullptr), NANOARROW_OK);
    }
    ~Batch() {
        ArrowArrayViewReset(&view);
        array.release(&array);
        schema.release(&schema);
    }
};

TEST(ViewSourceBatch, TakesANullColumnWithTheLegacyBuffer) {
    Batch b;
    ArrowError error{};
    ASSERT_EQ(view_source_batch(&b.view, &b.array, &error), NANOARROW_OK) << error.message;

    // nanoarrow's own array keeps room for three buffers: one more is the legacy form
    b.array.children[0]->n_buffers = 1;
    EXPECT_NE(ArrowArrayViewSetArray(&b.view, &b.array, &error), NANOARROW_OK);
    ASSERT_EQ(view_source_batch(&b.view, &b.array, &error), NANOARROW_OK) << error.message;
    EXPECT_EQ(b.array.children[0]->n_buffers, 1);  // as the producer made it
    EXPECT_EQ(b.view.length, 2);
    EXPECT_EQ(ArrowArrayViewGetIntUnsafe(b.view.children[1], 1), 8);
    b.array.children[0]->n_buffers = 0;
}

TEST(ViewSourceBatch, KeepsTheCheckForOtherColumns) {
    Batch b;
    ArrowError error{};
    b.array.children[1]->n_buffers = 1;  // an int64 column without its values
    EXPECT_NE(view_source_batch(&b.view, &b.array, &error), NANOARROW_OK);
    EXPECT_EQ(b.array.children[1]->n_buffers, 1);
    b.array.children[1]->n_buffers = 2;
}

}  // namespace
}  // namespace kestrune
