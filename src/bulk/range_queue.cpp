/*
 * Cuts a row count into consecutive ranges once, at construction, then hands them out front first
 * under a mutex. split pushes a rejected range's halves back ahead of everything else.
 */
#include "bulk/range_queue.h"

#include <algorithm>

namespace kestrune {

RangeQueue::RangeQueue(uint64_t row_count, uint64_t rows_per_statement) {
    const uint64_t step = std::max<uint64_t>(rows_per_statement, 1);
    // Ten rows at four per statement give (0,4), (4,4), (8,2).
    for (uint64_t start = 0; start < row_count; start += std::min(step, row_count - start)) {
        ranges_.push_back({start, std::min(step, row_count - start)});
    }
}

std::optional<ChunkRange> RangeQueue::pop() {
    std::lock_guard lock(mutex_);
    if (ranges_.empty()) return std::nullopt;
    ChunkRange front = ranges_.front();
    ranges_.pop_front();
    return front;
}

void RangeQueue::split(uint64_t start, uint64_t count) {
    const uint64_t half = count / 2;
    std::lock_guard lock(mutex_);
    ranges_.push_front({start + half, count - half});
    ranges_.push_front({start, half});
}

bool RangeQueue::empty() const {
    std::lock_guard lock(mutex_);
    return ranges_.empty();
}

}  // namespace kestrune
