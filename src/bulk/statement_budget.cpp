/*
 * Keeps one statement-length budget per engine and sizes bulk chunks from it. A success raises the
 * longest length known to work, and a rejection lowers the shortest length known to fail. The
 * limit read back is the configured cap, tightened to that rejected length minus one. Chunk sizing
 * takes the growth per row from the one-row and two-row statements and fits as many rows as the
 * limit allows. The error checks compare absolute native codes, so a code matches with either
 * sign.
 */
#include "bulk/statement_budget.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/utf16.h"

namespace kestrune {

namespace {

// Taking the absolute value lets a negative and a positive native code compare alike in both
// classifiers below.
uint64_t native_code(const EngineError& error) noexcept {
    return static_cast<uint64_t>(std::llabs(static_cast<long long>(error.native_error())));
}

}  // namespace

uint64_t utf16_units(std::string_view text) noexcept { return utf16_length(text); }

std::optional<uint64_t> statement_limit(const StatementBudget& budget) noexcept {
    std::optional<uint64_t> limit = budget.cap;
    if (budget.shortest_rejected) {
        // A rejected length of 0 gives a limit of 0 rather than wrapping below zero. For example,
        // a rejection at 5000 with a cap of 8000 gives 4999.
        const uint64_t below = *budget.shortest_rejected == 0 ? 0 : *budget.shortest_rejected - 1;
        limit = limit ? std::min(*limit, below) : below;
    }
    return limit;
}

std::optional<uint64_t> budget_limit(SharedBudget& budget) {
    return budget.with([](const StatementBudget& b) { return statement_limit(b); });
}

void record_ok(SharedBudget& budget, uint64_t length) {
    budget.with([length](StatementBudget& b) { b.longest_ok = std::max(b.longest_ok.value_or(0), length); });
}

void record_too_long(SharedBudget& budget, uint64_t length) {
    budget.with([length](StatementBudget& b) {
        // Keeps the smallest rejected length seen, so a later and longer rejection never raises
        // the limit back.
        b.shortest_rejected = b.shortest_rejected ? std::min(*b.shortest_rejected, length) : length;
    });
}

uint64_t chunk_rows_for_budget(uint64_t one_row_length, uint64_t two_row_length, uint64_t batch_size,
                               uint64_t row_count, std::optional<uint64_t> limit) noexcept {
    uint64_t rows = std::max<uint64_t>(batch_size, 1);
    // When the two-row statement is not longer than the one-row one, the growth per row is
    // unknown, so only batch_size and row_count bound the result.
    if (limit && two_row_length > one_row_length) {
        // For example, one row of 100 units, two rows of 130 and a limit of 400 give room 300 and
        // a growth of 30 per row. The quotient is 10, so 11 rows fit. A limit below one row's
        // length gives room 0 and still 1 row.
        const uint64_t room = *limit > one_row_length ? *limit - one_row_length : 0;
        const uint64_t quotient = room / (two_row_length - one_row_length);
        // The +1 counts the first row, already inside one_row_length. The max check keeps it from
        // wrapping to 0.
        const uint64_t fit = quotient == std::numeric_limits<uint64_t>::max() ? quotient : quotient + 1;
        rows = std::min(rows, fit);
    }
    return std::min(rows, std::max<uint64_t>(row_count, 1));
}

bool is_statement_too_long(const EngineError& error) noexcept {
    if (error.kind() != EngineError::Kind::Query) return false;
    const uint64_t native = native_code(error);
    return native == 101 || native == 54001 || error.sqlstate() == "HY090";
}

bool is_lock_conflict(const EngineError& error) noexcept {
    if (error.kind() != EngineError::Kind::Query) return false;
    const uint64_t native = native_code(error);
    return native == 904 || native == 913;
}

}  // namespace kestrune
