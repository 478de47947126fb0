/*
 * Builds the text form of a MergeReport field by field. The warning appears as Some(...) wrapped
 * around append_quoted's form, or as None when absent.
 */
#include "tablesync/merge_report.h"

#include "base/quoted.h"

namespace kestrune {

std::string merge_report_text(const MergeReport& report) {
    std::string text = "MergeReport(rows_affected=" + std::to_string(report.rows_affected) +
                       ", batches=" + std::to_string(report.batches) +
                       ", used_merge=" + (report.used_merge ? "true" : "false") + ", warning=";
    if (report.warning) {
        text += "Some(";
        append_quoted(text, *report.warning);
        text += ")";
    } else {
        text += "None";
    }
    text += ")";
    return text;
}

}  // namespace kestrune
