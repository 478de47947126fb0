#include "core/block_rows.h"

#include <algorithm>
#include <string>

#include "base/utf16.h"
#include "core/diagnostics.h"
#include "core/rowset_cells.h"
#include "runtime/process_exit.h"

namespace kestrune {

BlockColumn text_column(const ColumnDesc& column, const DriverTraits& driver) {
    BlockColumn bound;
    bound.kind = value_kind_of(column.data_type);
    const uint64_t size = column.column_size;
    switch (bound.kind) {
        case ValueKind::Clob:
            return bound;  // in pieces
        case ValueKind::Binary: {
            bound.c_type = SQL_C_BINARY;
            const bool bounded = column.data_type == SQL_BINARY || column.data_type == SQL_VARBINARY;
            if (bounded && size > 0 && size <= kMaxBoundValueBytes)
                bound.slot_bytes = static_cast<SQLLEN>(size);
            return bound;
        }
        default:
            break;
    }
    // Characters a value takes at most: a text column's declared length; a
    // decimal's digits with sign, point and a leading zero; room for any
    // number, date or time otherwise. A longer value is read again whole.
    uint64_t characters = 0;
    if (bound.kind == ValueKind::Text)
        characters = size;
    else if (bound.kind == ValueKind::Decimal)
        characters = std::min<uint64_t>(size, kMaxBoundValueBytes) + 7;
    else
        characters = static_cast<uint64_t>(kDatetimeTextBytes) - 1;
    bound.utf8 = driver.utf8_narrow_text;
    bound.c_type = bound.utf8 ? SQL_C_CHAR : SQL_C_WCHAR;
    // UTF-8 takes up to four bytes a character (of text), UTF-16 two a unit.
    const uint64_t unit = !bound.utf8 ? 2 : bound.kind == ValueKind::Text ? 4 : 1;
    const uint64_t terminator = bound.utf8 ? 1 : 2;
    if (characters > 0 && characters * unit + terminator <= kMaxBoundValueBytes)
        bound.slot_bytes = static_cast<SQLLEN>(characters * unit + terminator);
    return bound;
}

namespace {

// The rows land in a CellTable...
struct TableSink {
    CellTable& table;

    Status read_row(RowReader& reader, SQLHSTMT statement, std::span<const ColumnDesc> columns) {
        return reader.read_row_into(statement, columns, table);
    }
    std::string& value() { return table.value_buffer(); }
    void end_value(CellValue::Kind kind) { table.end_value(kind); }
    void end_row() { table.end_row(); }
};

// ... or in rows of their own.
struct RowsSink {
    std::vector<CellRow>& rows;
    std::size_t width;
    CellRow row{};
    std::string bytes{};

    Status read_row(RowReader& reader, SQLHSTMT statement, std::span<const ColumnDesc> columns) {
        auto read = reader.read_row(statement, columns);
        if (!read) return std::move(read).error();
        rows.push_back(std::move(read).value());
        return {};
    }
    std::string& value() {
        bytes.clear();
        return bytes;
    }
    void end_value(CellValue::Kind kind) {
        if (row.empty()) row.reserve(width);
        if (kind == CellValue::Kind::Text)
            row.push_back(CellValue::text(std::move(bytes)));
        else if (kind == CellValue::Kind::Bytes)
            row.push_back(CellValue::bytes(Bytes(bytes.begin(), bytes.end())));
        else
            row.push_back(CellValue::null());
        bytes = std::string();
    }
    void end_row() {
        rows.push_back(std::move(row));
        row = CellRow();
    }
};

// Whatever way a read ends, no fetch ahead goes on after it.
struct PauseAfter {
    BlockRows& rows;
    ~PauseAfter() { rows.pause(); }
};

}  // namespace

BlockRows::BlockRows(SQLHDBC connection, SQLHSTMT statement, std::vector<ColumnDesc> columns,
                     RowReader* reader)
    : connection_(connection), statement_(statement), columns_(std::move(columns)), shared_reader_(reader) {}

RowReader& BlockRows::reader() {
    if (shared_reader_ != nullptr) return *shared_reader_;
    if (!own_reader_) own_reader_.emplace();
    return *own_reader_;
}

bool BlockRows::start_block_fetch(uint64_t max_rows) {
    if (columns_.empty()) return false;
    const DriverTraits driver = driver_traits(connection_);
    std::vector<BlockColumn> bound;
    for (const ColumnDesc& column : columns_) {
        bound.push_back(text_column(column, driver));
        if (bound.back().slot_bytes == 0) return false;  // read in pieces
    }
    // As many rows as the two rowsets' budget holds, and no more than the
    // reader takes at a time (a stream's batch).
    const auto most = static_cast<std::size_t>(std::clamp<uint64_t>(max_rows, 1, kMaxRowsPerFetch));
    const std::size_t rows = rowset_rows(bound, kBlockRowsBytes, most);
    bound_ = bound;
    fetcher_ = BlockFetcher(statement_, std::move(bound), rows, true, driver);
    return true;
}

template <class Sink>
Result<bool> BlockRows::read(Sink& sink, uint64_t max_rows) {
    PauseAfter pause{*this};
    uint64_t taken = 0;
    // The first rows, and every row of a result with a column read in pieces,
    // value by value.
    while (taken < max_rows && mode_ != Mode::Block) {
        if (mode_ == Mode::First && rows_read_ == kRowsBeforeBlockFetch) {
            mode_ = start_block_fetch(max_rows - taken) ? Mode::Block : Mode::ValueByValue;
            continue;
        }
        DriverCall row_calls;  // the row's calls count once towards the exit's wait
        const SQLRETURN rc = KESTRUNE_ODBC(SQLFetch, statement_);
        if (rc == SQL_NO_DATA) return true;
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, statement_);
        if (Status read = sink.read_row(reader(), statement_, columns_); !read)
            return std::move(read).error();
        ++rows_read_;
        ++taken;
    }
    std::vector<CellCursor> cells;  // per column, from the step's first row
    cells.reserve(bound_.size());
    while (taken < max_rows) {
        const uint64_t room = max_rows - taken;
        const RowsetWalk::Step step = walk_.next(fetcher_, room, room);
        switch (step.kind) {
            case RowsetWalk::Kind::End:
                return true;
            case RowsetWalk::Kind::FetchError:
                return *step.rowset->error();
            case RowsetWalk::Kind::FailedRow:
                return step.failed->error;
            case RowsetWalk::Kind::Rows:
                break;
        }
        cells.clear();
        for (std::size_t i = 0; i < bound_.size(); ++i) cells.emplace_back(*step.rowset, i, step.begin);
        for (std::size_t r = step.begin; r < step.end; ++r) {
            for (std::size_t i = 0; i < bound_.size(); ++i) {
                const RowsetCell cell = cells[i].at(r);
                if (cell.null) {
                    sink.end_value(CellValue::Kind::Null);
                    continue;
                }
                if (cell.wide)
                    append_utf16_as_utf8(
                        sink.value(),
                        std::u16string_view(reinterpret_cast<const char16_t*>(cell.data), cell.size / 2));
                else
                    sink.value().append(reinterpret_cast<const char*>(cell.data), cell.size);
                sink.end_value(bound_[i].c_type == SQL_C_BINARY ? CellValue::Kind::Bytes
                                                                : CellValue::Kind::Text);
            }
            sink.end_row();
        }
        taken += step.end - step.begin;
        walk_.read_up_to(step.end);
    }
    return false;
}

Result<bool> BlockRows::read_into(CellTable& table, uint64_t max_rows) {
    TableSink sink{table};
    return read(sink, max_rows);
}

Result<bool> BlockRows::read_into(std::vector<CellRow>& rows, uint64_t max_rows) {
    RowsSink sink{rows, columns_.size()};
    return read(sink, max_rows);
}

}  // namespace kestrune
