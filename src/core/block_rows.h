// Reading a result's rows as the row path reads them (row_reader.h: text as
// UTF-8, binary columns as bytes), through block fetch once the result has
// shown more than a few rows. The first rows are read value by value, as
// always, so that a small result costs no more calls than before; a result
// with a long column (a LOB, a value too wide for a bound array) is read that
// way to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/block_fetch.h"
#include "core/cell_table.h"
#include "core/column.h"
#include "core/row_reader.h"
#include "errors/result.h"

namespace kestrune {

// Rows read value by value before block fetch takes over.
inline constexpr uint64_t kRowsBeforeBlockFetch = 64;
// What the two rowsets' arrays may take together. Less than an Arrow read's:
// a stream's rows are held as values besides, and a few hundred rows a fetch
// read as fast as thousands.
inline constexpr std::size_t kBlockRowsBytes = std::size_t{1} << 20;

// How a column is bound to be read as the row path reads it: wide text
// (8-bit text where the driver's is UTF-8), bytes for a bounded binary column;
// none (a zero slot) for a column read only in pieces.
BlockColumn text_column(const ColumnDesc& column, const DriverTraits& driver);

// The rows of one executed statement, read on from where the last call stopped.
// Used by one thread at a time; it borrows the statement and the connection.
class BlockRows {
public:
    BlockRows() = default;
    // `reader`, when given, reads the values instead of a reader of its own:
    // a holder that reads one statement at a time keeps one for all of them,
    // so that each statement costs no reader made and cleared anew.
    BlockRows(SQLHDBC connection, SQLHSTMT statement, std::vector<ColumnDesc> columns,
              RowReader* reader = nullptr);
    BlockRows(BlockRows&&) noexcept = default;
    BlockRows& operator=(BlockRows&&) noexcept = default;

    // Up to `max_rows` more rows (BlockFetcher::kAllRows: to the end) into
    // `table` or `rows`: true once the end was reached. On failure the rows
    // of this call that were not handed over are dropped (a row that the
    // driver failed to give is not read again), and a later call reads on.
    Result<bool> read_into(CellTable& table, uint64_t max_rows);
    Result<bool> read_into(std::vector<CellRow>& rows, uint64_t max_rows);

    // Waits for a fetch ahead; afterwards no call runs on the statement.
    void pause() noexcept { fetcher_.pause(); }

private:
    // The first rows value by value; then block fetch, or value by value to
    // the end when a column is read only in pieces.
    enum class Mode : uint8_t { First, Block, ValueByValue };

    template <class Sink>
    Result<bool> read(Sink& sink, uint64_t max_rows);
    // Binds the columns for block fetch; false when a column is read only in pieces.
    bool start_block_fetch(uint64_t max_rows);
    // The given reader, or one of its own, made at its first use.
    RowReader& reader();

    SQLHDBC connection_ = SQL_NULL_HDBC;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
    std::vector<ColumnDesc> columns_;
    std::vector<BlockColumn> bound_;
    Mode mode_ = Mode::First;
    uint64_t rows_read_ = 0;
    RowReader* shared_reader_ = nullptr;
    std::optional<RowReader> own_reader_;
    RowsetWalk walk_;
    BlockFetcher fetcher_;
};

}  // namespace kestrune
