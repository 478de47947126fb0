// plan_concurrency: a suggested worker count for a number of rows.
#pragma once

#include <cstdint>

namespace kestrune {

// max(1, min(ceil(total_rows / m), w)) with m and w raised to at least 1;
// 0 rows give 1. Deliberately not CPU-aware: it exists to avoid opening
// several server jobs for a few hundred rows.
uint64_t plan_concurrency(uint64_t total_rows, uint64_t min_rows_per_worker, uint64_t max_workers) noexcept;

}  // namespace kestrune
