// The rule that reads the ends of an operation's pooled workers: which
// failure, if any, is the operation's.
#include "engine/pooled_workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// A worker's end: "ok", "checkout <text>" (no connection) or "failed <text>"
// (a failure once it had a connection).
WorkerEnd<uint64_t> end_of(const std::string& how) {
    if (how == "ok") return {uint64_t{1}, true};
    if (how.rfind("checkout ", 0) == 0) return {EngineError::connect(how.substr(9)), false};
    return {EngineError::interface(how.substr(7)), true};
}

TEST(PooledWorkersTest, TheRunsErrorIsTheFirstWorkFailureElseACheckoutThatLeftWorkUndone) {
    const struct {
        std::vector<std::string> ends;  // in the order the workers finished
        bool work_left;
        const char* error;  // nullptr: none
    } cases[] = {
        {{"ok", "ok"}, false, nullptr},
        {{"ok", "ok"}, true, nullptr},  // what is left is not the workers' to report
        {{"checkout a", "ok"}, false, nullptr},
        {{"checkout a", "ok"}, true, "a"},
        {{"checkout a", "checkout b"}, true, "a"},
        {{"checkout a", "failed b", "failed c"}, false, "b"},
        {{"checkout a", "failed b"}, true, "b"},
        {{"ok", "failed b", "checkout c"}, true, "b"},
    };
    for (const auto& c : cases) {
        std::vector<WorkerEnd<uint64_t>> ends;
        std::string trace;
        for (const std::string& how : c.ends) {
            ends.push_back(end_of(how));
            trace += how + "; ";
        }
        SCOPED_TRACE(trace + (c.work_left ? "work left" : "all done"));
        const EngineError* error = workers_error(ends, c.work_left);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->message(), c.error);
        }
    }
}

}  // namespace
}  // namespace kestrune
