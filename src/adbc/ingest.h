// Bulk ingest: an Arrow stream written into a table through the columnar
// bulk path (the same multi-row INSERTs, statement budget and workers as
// executebatch), the table made first where the mode says. Names are quoted
// exactly as given: "sales" and "SALES" are two tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/arrow_rows.h"
#include "errors/result.h"

struct ArrowSchema;

namespace kestrune::adbc {

class Database;

enum class IngestMode : uint8_t { Create, Append, Replace, CreateAppend };

// From the value of adbc.ingest.mode; nullopt for any other text.
std::optional<IngestMode> ingest_mode_of(std::string_view value) noexcept;

struct IngestTarget {
    std::string table;
    std::optional<std::string> db_schema;
    IngestMode mode = IngestMode::Create;
};

// The Db2 for i type a column of this Arrow type is made as (SMALLINT,
// VARCHAR(n), TIMESTAMP, ...); `text_bytes` is the length given to text and
// variable binary columns. Parameter "ingest: la columna \"x\" ..." for a
// type no column takes.
Result<std::string> column_type_of(const ArrowSchema& field, uint32_t text_bytes);

// CREATE TABLE <table> ("A" type, ...) for the stream's columns `columns`.
// Text and variable binary columns share the row's room: Db2 for i holds at
// most 32,766 bytes in a row outside LOBs, so each gets an equal part of what
// the fixed-width columns leave, at most 32,740 (a VARCHAR's own limit).
Result<std::string> create_table_statement(std::string_view table, const ArrowSchema& schema,
                                           const std::vector<std::size_t>& columns);

// Writes the stream into the target and returns the rows written.
Result<int64_t> run_ingest(const Database& database, const IngestTarget& target, OwnedArrowStream stream,
                           uint64_t batch_size);

}  // namespace kestrune::adbc
