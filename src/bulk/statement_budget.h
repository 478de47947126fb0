// Reading and updating an engine's statement budget, sizing the chunks of a
// bulk call from it, and recognising the server's "statement too long" and
// lock-conflict failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine_core.h"
#include "errors/engine_error.h"

namespace kestrune {

// Length of a statement in UTF-16 code units, the measure of every budget value.
uint64_t utf16_units(std::string_view text) noexcept;

// The longest statement worth sending: the smaller of the configured cap and
// the shortest rejected length minus 1; absent when neither is known. The
// longest statement that succeeded only tells what is known to work, so it
// never lowers the limit: a small first write must not condemn the engine to
// short statements for its whole life.
std::optional<uint64_t> statement_limit(const StatementBudget& budget) noexcept;

// The same, read under the budget's mutex.
std::optional<uint64_t> budget_limit(SharedBudget& budget);
void record_ok(SharedBudget& budget, uint64_t length);
void record_too_long(SharedBudget& budget, uint64_t length);

// Rows per statement, at least 1: the batch size (0 counts as 1), then the
// most rows whose statement fits the limit (one_row_length and two_row_length
// are the lengths of the one-row and two-row statements; at least one row
// always fits), then no more than the rows there are.
uint64_t chunk_rows_for_budget(uint64_t one_row_length, uint64_t two_row_length, uint64_t batch_size,
                               uint64_t row_count, std::optional<uint64_t> limit) noexcept;

// A query error with native code ±101 or ±54001, or SQLSTATE "HY090".
bool is_statement_too_long(const EngineError& error) noexcept;

// A query error with native code ±904 or ±913.
bool is_lock_conflict(const EngineError& error) noexcept;

}  // namespace kestrune
