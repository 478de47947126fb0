// The CALL executor: one CALL with a marker per catalog parameter, its OUT and
// INOUT buffers, character LOBs streamed at execution time, and the cursor
// over the result sets that the procedure opens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/param_value.h"
#include "core/proc_catalog.h"
#include "core/statement.h"
#include "errors/result.h"

namespace kestrune {

// Largest piece of a character LOB handed to one SQLPutData.
inline constexpr std::size_t kLobPieceBytes = 1024 * 1024;

// Longest wide buffer bound for one parameter, in UTF-16 units.
inline constexpr uint64_t kMaxBoundUnits = 65536;

// What is bound for one catalog parameter; each piece keeps its address while
// the statement lives. Exactly one of wide, binary and lob_text is in use;
// lob_out goes with lob_text for an INOUT parameter.
struct CallParamBuffer {
    std::vector<char16_t> wide;           // zero-filled, bound size + 1 units
    std::vector<std::uint8_t> binary;     // a bytes argument of a binary parameter
    std::optional<std::string> lob_text;  // a character LOB sent at execution time
    std::vector<char> lob_out;            // where the driver returns an INOUT LOB's value
    std::unique_ptr<SQLLEN> indicator = std::make_unique<SQLLEN>(0);
    std::string name;  // the catalog name, for messages about the returned value
};

// The value of one OUT or INOUT parameter once the last result set is passed:
// its 0-based catalog position and its value (Null for SQL NULL; Bytes only
// for a binary parameter that was given bytes).
struct OutValue {
    uint64_t position = 0;
    CellValue value;

    friend bool operator==(const OutValue&, const OutValue&) = default;
};

// An executed CALL. Owns its statement and buffers and borrows the connection,
// which its holder keeps checked out. Used by one thread at a time. Members
// are destroyed bottom-up, so the statement is freed before the buffers it
// points into.
class CallCursor {
public:
    CallCursor() = default;
    CallCursor(CallCursor&&) noexcept = default;
    CallCursor& operator=(CallCursor&& other) noexcept;

    const std::vector<ColumnDesc>& columns() const noexcept { return columns_; }
    SQLHSTMT statement() const noexcept { return statement_.get(); }
    uint64_t set_index() const noexcept { return set_index_; }
    bool finished() const noexcept { return finished_; }
    const std::vector<uint64_t>& out_positions() const noexcept { return out_positions_; }
    // Present once the last result set has been passed.
    const std::optional<std::vector<OutValue>>& out_values() const noexcept { return out_values_; }
    // Takes the OUT values out (empty when there are none, or when taken before).
    std::vector<OutValue> take_out_values() noexcept;

private:
    friend Result<CallCursor> execute_call(SQLHDBC, std::string_view, std::string_view,
                                           std::span<const ProcParam>, std::span<const OptionalParam>);
    friend Result<bool> next_result_set(CallCursor&);
    friend Status collect_out_values(CallCursor&);

    // SQLMoreResults until a result with columns (true, now current) or the
    // end (false, OUT values collected).
    Result<bool> advance_to_columns();

    std::vector<CallParamBuffer> buffers_;
    std::vector<uint64_t> out_positions_;
    std::vector<ColumnDesc> columns_;
    std::optional<std::vector<OutValue>> out_values_;
    StatementHandle statement_;
    uint64_t set_index_ = 0;
    bool finished_ = false;
};

// Refuses (EngineError::Parameter) a schema or procedure name that is no SQL
// identifier, so no name written into a CALL can add SQL.
Status check_call_names(std::string_view schema, std::string_view proc);

// "{CALL schema.proc(?,...,?)}" with `markers` markers, after check_call_names.
Result<std::string> call_statement_text(std::string_view schema, std::string_view proc, std::size_t markers);

// Binds values[i] (absent when missing) to marker i + 1 as the catalog says
// and executes the CALL: character LOB arguments go as UTF-8 data at execution
// time in pieces of at most kLobPieceBytes cut at character boundaries, bytes
// for binary parameters as binary, everything else as wide text within the
// longest text form of the parameter's type. The cursor comes back on the
// first result set with columns (set index 0), or finished with its OUT
// values. On failure nothing is left open.
Result<CallCursor> execute_call(SQLHDBC connection, std::string_view schema, std::string_view proc,
                                std::span<const ProcParam> params, std::span<const OptionalParam> values);

// Up to `max_rows` rows of the current result set; an empty batch means the
// set is exhausted. Empty without a driver call when max_rows is 0 or the
// cursor is finished. A failure drops the batch and leaves the cursor as it was.
Result<std::vector<CellRow>> fetch_call_rows(CallCursor& cursor, uint64_t max_rows);

// Moves to the next result set with columns (set index + 1) and answers true;
// false when none follows, after which the cursor is finished and holds its
// OUT values. Results without columns are passed over.
Result<bool> next_result_set(CallCursor& cursor);

// Reads the OUT and INOUT buffers into the cursor's OUT values and finishes
// it. A value the driver reports longer than its buffer fails with
// EngineError::Data instead of arriving cut.
Status collect_out_values(CallCursor& cursor);

// Releases the cursor: statement first, then its buffers and values.
void drop_call_cursor(CallCursor&& cursor) noexcept;

// The bound size, in UTF-16 units, of a parameter bound as wide text: the
// longest text form of its type (precision + 2 for DECIMAL/NUMERIC, the
// longest number for integer and floating types, "false" for bits, the
// column size for the rest), 1 when that is 0, at most kMaxBoundUnits.
uint64_t bound_text_units(const ProcParam& param) noexcept;

}  // namespace kestrune
