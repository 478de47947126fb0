// The row ranges of one bulk call, consumed front first by one or several
// workers; a range rejected as too long goes back as two halves at the front.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kestrune {

struct ChunkRange {
    uint64_t start = 0;  // index of the first row in the caller's list
    uint64_t count = 0;  // at least 1

    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

class RangeQueue {
public:
    // Consecutive ranges of `rows_per_statement` rows (the last one holds what
    // remains); empty for no rows.
    RangeQueue(uint64_t row_count, uint64_t rows_per_statement);

    std::optional<ChunkRange> pop();
    // count >= 2: (start, count / 2) then (start + count / 2, the rest) go to
    // the front, ahead of every older range.
    void split(uint64_t start, uint64_t count);
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<ChunkRange> ranges_;
};

}  // namespace kestrune
