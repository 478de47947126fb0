// MergeReport: the outcome of TableSync.merge and transfer, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

struct MergeReport {
    int64_t rows_affected = 0;
    uint64_t batches = 0;
    bool used_merge = false;
    std::optional<std::string> warning;
};

// "MergeReport(rows_affected=0, batches=0, used_merge=false, warning=None)";
// a warning shows as Some("...") in its quoted form.
std::string merge_report_text(const MergeReport& report);

}  // namespace kestrune
