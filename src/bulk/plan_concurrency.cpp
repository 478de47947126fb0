#include "bulk/plan_concurrency.h"

#include <algorithm>

namespace kestrune {

uint64_t plan_concurrency(uint64_t total_rows, uint64_t min_rows_per_worker, uint64_t max_workers) noexcept {
    if (total_rows == 0) return 1;
    const uint64_t per_worker = std::max<uint64_t>(min_rows_per_worker, 1);
    const uint64_t workers = std::max<uint64_t>(max_workers, 1);
    // Written without total_rows + per_worker - 1, which overflows near the top of the range.
    const uint64_t needed = total_rows / per_worker + (total_rows % per_worker != 0 ? 1 : 0);
    return std::min(needed, workers);
}

}  // namespace kestrune
