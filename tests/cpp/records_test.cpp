// Text forms of the report records, and the masking of failure texts.
#include <gtest/gtest.h>

#include <string>

#include "bulk/reports.h"
#include "errors/engine_error.h"
#include "tablesync/merge_report.h"

namespace kestrune {
namespace {

// Each case pairs a built text with the exact string expected; rows_affected may be negative, and
// the last bulk case gives the largest unsigned 64-bit batch count to check that it prints in full
// without wrapping.
TEST(ReportText, BulkAndParallelReports) {
    struct Case {
        std::string got;
        std::string want;
    };
    // The failures field counts the list's entries, not their indexes: failures at indexes 0 and 5
    // print as 2.
    ParallelReport two_failures{-7, {TaskFailure(0, "a"), TaskFailure(5, "b")}};
    const Case cases[] = {
        {bulk_report_text({2500, 3}), "BulkReport(rows_affected=2500, batches=3)"},
        {bulk_report_text({-1, 0}), "BulkReport(rows_affected=-1, batches=0)"},
        {bulk_report_text({0, 18446744073709551615ull}),
         "BulkReport(rows_affected=0, batches=18446744073709551615)"},
        {parallel_report_text({0, {}}), "ParallelReport(rows_affected=0, failures=0 tareas)"},
        {parallel_report_text(two_failures), "ParallelReport(rows_affected=-7, failures=2 tareas)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ReportText, TaskFailureQuotesItsError) {
    struct Case {
        std::string error;
        std::string want;
    };
    const Case cases[] = {
        {"error de consulta [23505]: dup",
         R"(TaskFailure(index=1000, error="error de consulta [23505]: dup"))"},
        {"line\nnext\t\"q\" \\", R"(TaskFailure(index=1000, error="line\nnext\t\"q\" \\"))"},
        {std::string("nul\0x", 5), R"(TaskFailure(index=1000, error="nul\0x"))"},
        {"e\xCC\x81", R"(TaskFailure(index=1000, error="e\u{301}"))"},  // combining acute accent
        {"", R"(TaskFailure(index=1000, error=""))"},
    };
    for (const Case& c : cases) EXPECT_EQ(task_failure_text(TaskFailure(1000, c.error)), c.want) << c.error;
}

// A failure text reaches Python as plain text, so a password inside it must not survive.
TEST(TaskFailureText, PasswordsAreMasked) {
    // Only the value after PWD= is replaced; the key and its closing semicolon stay.
    TaskFailure direct(3, "no se pudo conectar: DRIVER={x};UID=u;PWD=s3cret;");
    EXPECT_EQ(direct.error(), "no se pudo conectar: DRIVER={x};UID=u;PWD=***;");
    EXPECT_EQ(direct.index(), 3u);

    // A lowercase key with a braced value holding a semicolon loses the whole braced value, so
    // "a;b" must appear nowhere.
    TaskFailure from_error = TaskFailure::from_error(9, EngineError::connect("SYSTEM=h;pwd={a;b};"));
    EXPECT_EQ(from_error.error().find("a;b"), std::string::npos) << from_error.error();
    // rfind with position 0 is a starts-with test on the masked text.
    EXPECT_EQ(from_error.error().rfind("no se pudo conectar: SYSTEM=h;pwd=***", 0), 0u) << from_error.error();
}

// The warning prints as None when empty, else as Some("...") with the same escaping as
// TaskFailure.
TEST(ReportText, MergeReport) {
    struct Case {
        MergeReport report;
        std::string want;
    };
    const Case cases[] = {
        {{0, 0, false, std::nullopt},
         "MergeReport(rows_affected=0, batches=0, used_merge=false, warning=None)"},
        {{-2, 4, true, std::string("sin PK: se uso INSERT")},
         R"(MergeReport(rows_affected=-2, batches=4, used_merge=true, warning=Some("sin PK: se uso INSERT")))"},
        {{1, 1, true, std::string("a \"b\"\n")},
         R"(MergeReport(rows_affected=1, batches=1, used_merge=true, warning=Some("a \"b\"\n")))"},
    };
    for (const Case& c : cases) EXPECT_EQ(merge_report_text(c.report), c.want);
}

}  // namespace
}  // namespace kestrune
