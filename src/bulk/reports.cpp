/*
 * Builds the text forms of the bulk reports. Every TaskFailure passes its error text through
 * mask_passwords in its constructor, so from_error's formatted engine error is masked as well.
 */
#include "bulk/reports.h"

#include "base/quoted.h"
#include "errors/engine_error.h"

namespace kestrune {

TaskFailure::TaskFailure(uint64_t index, std::string_view error_text)
    : index_(index), error_(mask_passwords(error_text)) {}

TaskFailure TaskFailure::from_error(uint64_t index, const EngineError& error) {
    return TaskFailure(index, format_engine_error(error));
}

std::string bulk_report_text(const BulkReport& report) {
    return "BulkReport(rows_affected=" + std::to_string(report.rows_affected) +
           ", batches=" + std::to_string(report.batches) + ")";
}

std::string task_failure_text(const TaskFailure& failure) {
    std::string text = "TaskFailure(index=" + std::to_string(failure.index()) + ", error=";
    append_quoted(text, failure.error());
    text += ")";
    return text;
}

// Only the number of failures appears here, not their texts: two failures give "failures=2
// tareas".
std::string parallel_report_text(const ParallelReport& report) {
    return "ParallelReport(rows_affected=" + std::to_string(report.rows_affected) +
           ", failures=" + std::to_string(report.failures.size()) + " tareas)";
}

}  // namespace kestrune
