// The reports of the bulk operations: BulkReport, TaskFailure, ParallelReport,
// and their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class EngineError;

struct BulkReport {
    int64_t rows_affected = 0;
    uint64_t batches = 0;
};

// One failed chunk or task. The error text is always stored with passwords
// masked, however the record is made: it reaches Python as plain text.
class TaskFailure {
public:
    TaskFailure(uint64_t index, std::string_view error_text);
    // The error's text form, masked.
    static TaskFailure from_error(uint64_t index, const EngineError& error);

    uint64_t index() const noexcept { return index_; }
    const std::string& error() const noexcept { return error_; }

private:
    uint64_t index_;
    std::string error_;
};

struct ParallelReport {
    int64_t rows_affected = 0;
    std::vector<TaskFailure> failures;  // in the order the run produced them
};

// "BulkReport(rows_affected=-3, batches=2)"
std::string bulk_report_text(const BulkReport& report);
// "TaskFailure(index=1000, error=\"...\")", the error in its quoted form
std::string task_failure_text(const TaskFailure& failure);
// "ParallelReport(rows_affected=10, failures=2 tareas)"
std::string parallel_report_text(const ParallelReport& report);

}  // namespace kestrune
