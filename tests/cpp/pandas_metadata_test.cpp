// Reading a pandas frame's index columns out of its schema's metadata: the
// JSON pyarrow writes, its escapes, a range index that is no column, and
// text that is no such JSON.
#include "arrow_write/pandas_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(PandasIndexColumns, ReadsTheNamedIndexColumnsOnly) {
    const struct {
        const char* what;
        std::string metadata;
        std::vector<std::string> names;
    } cases[] = {
        {"a filtered frame's index",
         R"({"index_columns": ["__index_level_0__"], "columns": []})",
         {"__index_level_0__"}},
        {"a range index is no column",
         R"({"index_columns": [{"kind": "range", "name": null, "start": 0, "stop": 2, "step": 1}]})",
         {}},
        {"several, after other keys with nested values",
         R"({"column_indexes": [{"name": null, "metadata": {"encoding": "UTF-8"}}], "index_columns": ["a", "b"]})",
         {"a", "b"}},
        {"escapes: quote, backslash, a non-ASCII letter, a surrogate pair",
         R"({"index_columns": ["q\"\\", "a\u00f1o", "\ud83d\ude00"]})",
         {"q\"\\", "a\xc3\xb1o", "\xf0\x9f\x98\x80"}},
        {"no index columns key", R"({"columns": [{"name": "x"}]})", {}},
        {"not an object", R"(["index_columns"])", {}},
        {"cut short", R"({"index_columns": ["abc)", {}},
        {"a lone surrogate ends the reading", R"({"index_columns": ["\ud83d", "b"]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pandas_index_columns(c.metadata), c.names);
    }
}

}  // namespace
}  // namespace kestrune
