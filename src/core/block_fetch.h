// ODBC's block fetch: a result's columns bound to arrays of rows (column-wise,
// SQL_ATTR_ROW_ARRAY_SIZE), filled one rowset per SQLFetch. What the arrays
// cannot give as the row path reads it (a value cut to its slot, a date
// structure that may not be what the driver's text says) is read again whole
// with SQLSetPos and SQLGetData before the next fetch. Two rowsets take turns:
// while one is read, the next is fetched on a thread of the fetcher's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/odbc_api.h"
#include "core/row_reader.h"
#include "errors/result.h"

namespace kestrune {

// How one result column is bound: its C type, the bytes of one row's slot (for
// a fixed-size C type, its size: drivers place such elements that far apart),
// and how the row path reads it (for a value read again). A date or timestamp
// bound as its structure may be bound as 8-bit text of kDatetimeTextBytes a
// row from one rowset on (see BlockFetcher): its array has room for either.
inline constexpr SQLLEN kDatetimeTextBytes = 48;

struct BlockColumn {
    SQLSMALLINT c_type = SQL_C_WCHAR;
    SQLLEN slot_bytes = 0;
    ValueKind kind = ValueKind::Text;
    // Bound 8-bit text taken as UTF-8: a value that is no valid UTF-8 is read again.
    bool utf8 = false;
};

// A C type of a fixed size (a number, a date structure), whose slot holds the
// whole value; the others are text and bytes, as long as their indicator says.
inline bool is_fixed_size(SQLSMALLINT c_type) noexcept {
    return c_type != SQL_C_WCHAR && c_type != SQL_C_CHAR && c_type != SQL_C_BINARY;
}

// What the transit arrays of a block fetch (two rowsets) may take together,
// the most rows one fetch asks for, and the widest value bound (in bytes, as
// bound); a wider column, and every LOB, is read in pieces.
inline constexpr std::size_t kBlockFetchBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxRowsPerFetch = 4096;
inline constexpr std::size_t kMaxBoundValueBytes = 65536;

// The rows one fetch asks for: as many as the two rowsets' arrays of
// `columns` hold within `transit_bytes`, at least one and at most `most_rows`.
std::size_t rowset_rows(std::span<const BlockColumn> columns, std::size_t transit_bytes,
                        std::size_t most_rows) noexcept;

// A value read again whole as the row path reads it (UTF-8 text, or bytes for
// binary columns).
struct ValueAgain {
    std::size_t row = 0;
    bool null = false;
    std::string bytes;
};

// A row of a rowset that the driver failed to give (SQL_ROW_ERROR), with the
// error of the fetch that brought it. Its date and timestamp columns are read
// again as text, so that a value the row path refuses shows as such.
struct FailedRow {
    std::size_t row = 0;
    EngineError error;
};

// One rowset as the driver wrote it, with what was read again.
class Rowset {
public:
    Rowset(std::span<const BlockColumn> columns, std::size_t capacity);

    std::size_t capacity() const noexcept { return capacity_; }
    // The C type a column was bound as for this rowset, and its slot's bytes.
    SQLSMALLINT c_type(std::size_t column) const noexcept { return columns_[column].c_type; }
    std::size_t slot_bytes(std::size_t column) const noexcept { return columns_[column].slot_bytes; }
    // Rows the driver gave (0 at the end, or when the fetch failed).
    std::size_t rows() const noexcept { return rows_; }
    const unsigned char* values(std::size_t column) const noexcept { return columns_[column].values; }
    const SQLLEN* indicators(std::size_t column) const noexcept { return columns_[column].indicators; }
    // Values read again, by ascending row; each overrides the slot of its row.
    const std::vector<ValueAgain>& again(std::size_t column) const noexcept { return again_[column]; }
    const std::vector<FailedRow>& failed_rows() const noexcept { return failed_; }
    // The fetch itself failed (no rows), or the driver had no more rows.
    const std::optional<EngineError>& error() const noexcept { return error_; }
    bool end() const noexcept { return end_; }

private:
    friend class BlockFetcher;
    struct Arrays {
        unsigned char* values = nullptr;
        SQLLEN* indicators = nullptr;
        SQLSMALLINT c_type = 0;
        std::size_t slot_bytes = 0;
    };
    void clear() noexcept;

    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> memory_;
    std::vector<Arrays> columns_;
    std::unique_ptr<SQLUSMALLINT[]> status_;
    std::unique_ptr<SQLULEN> fetched_ = std::make_unique<SQLULEN>(0);
    std::size_t rows_ = 0;
    std::vector<std::vector<ValueAgain>> again_;
    std::vector<FailedRow> failed_;
    std::optional<EngineError> error_;
    bool end_ = false;
};

// What block fetch must know of a connection's driver.
struct DriverTraits {
    // It fills the parts of a date it cannot read with today's (psqlODBC).
    bool made_up_dates = false;
    // Its 8-bit text is the UTF-8 its wide text stands for (psqlODBC's
    // Unicode driver, whose connection's client encoding is always UTF-8).
    bool utf8_narrow_text = false;
    // It describes a NUMERIC declared without precision as NUMERIC(p, s) of
    // at least 28 digits, both taken from the rows it has seen (psqlODBC).
    bool guessed_numeric_size = false;
};

// From the driver's name (SQLGetInfoW); nothing known of a driver that does not answer.
DriverTraits driver_traits(SQLHDBC connection);

// Fetches the rowsets of an executed statement in order. Bound: up to
// `rows_per_fetch` rows a fetch into bound arrays; not bound: one row a fetch,
// each value read with SQLGetData (fixed-size C types into row 0's slot, the
// others as values read again). A rowset that came back full, when its reader
// wants more rows than it holds, has the next one fetched ahead on the
// fetcher's own thread; pause() waits for that fetch. A date or
// timestamp column with many structures to read again in one rowset is bound
// as text from the next one on. A text column bound as 8-bit text (on a
// driver whose 8-bit text is UTF-8) has a value that is no valid UTF-8 read
// again as wide text.
class BlockFetcher {
public:
    BlockFetcher() noexcept;
    BlockFetcher(SQLHSTMT statement, std::vector<BlockColumn> columns, std::size_t rows_per_fetch, bool bound,
                 DriverTraits driver);
    BlockFetcher(BlockFetcher&& other) noexcept;
    BlockFetcher& operator=(BlockFetcher&& other) noexcept;
    ~BlockFetcher();

    std::size_t rows_per_fetch() const noexcept;

    // The next rowset (the one returned before goes back to be filled again);
    // a failed fetch (or binding) is a rowset with error(). `wanted`: how many
    // rows the reader takes at most from here on (kAllRows: to the end). An
    // exception of the fetch-ahead thread is thrown here.
    static constexpr uint64_t kAllRows = UINT64_MAX;
    const Rowset& next(uint64_t wanted = kAllRows);

    // Waits for a fetch ahead to end; none starts again before next(). After
    // it no call runs on the statement, which its owner may then cancel, free
    // or hand to another thread.
    void pause() noexcept;

private:
    struct State;
    void drop_state() noexcept;
    std::unique_ptr<State> state_;
};

// Walks a fetcher's rowsets in order, a run of rows at a time: the rows of a
// rowset come before the error of the fetch that ended it, and a row the
// driver failed to give comes on its own, then is passed.
class RowsetWalk {
public:
    enum class Kind : uint8_t { Rows, FailedRow, FetchError, End };
    struct Step {
        Kind kind = Kind::End;
        const Rowset* rowset = nullptr;
        std::size_t begin = 0;  // Rows: [begin, end), at most max_rows
        std::size_t end = 0;
        const FailedRow* failed = nullptr;
    };

    // The next step; a new rowset is fetched with `wanted` (BlockFetcher::next).
    // After End, End again without a fetch.
    Step next(BlockFetcher& fetcher, uint64_t max_rows, uint64_t wanted);
    // The rows of the current rowset before `row` are read (or passed).
    void read_up_to(std::size_t row) noexcept { next_row_ = row; }

private:
    const Rowset* rowset_ = nullptr;
    std::size_t next_row_ = 0;
    bool error_given_ = false;
};

}  // namespace kestrune
