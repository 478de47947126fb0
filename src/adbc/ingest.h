// Bulk ingest: an Arrow stream written into a table through the columnar
// bulk path (the same multi-row INSERTs, statement budget and workers as
// executebatch), the table made first where the mode says. Names are quoted
// exactly as given: "sales" and "SALES" are two tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adbc/driver_error.h"
#include "arrow_write/arrow_input_rows.h"
#include "errors/result.h"

struct ArrowSchema;

namespace kestrune::adbc {

class Database;

enum class IngestMode : uint8_t { Create, Append, Replace, CreateAppend };

// From the value of adbc.ingest.mode; nullopt for any other text.
std::optional<IngestMode> ingest_mode_of(std::string_view value) noexcept;
// The value of adbc.ingest.mode that names `mode`.
std::string_view ingest_mode_name(IngestMode mode) noexcept;

// Column types given by name for the table ingest creates: "NAME=TYPE"
// entries separated by ';' (a name is matched exactly; the type is SQL,
// used as given).
using ColumnTypes = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::string_view kIngestColumnTypesOption = "kestrune.ingest_column_types";

// The text of "kestrune.ingest_column_types"; Parameter "ingest: ..." for an
// entry without a name or a type.
Result<ColumnTypes> parse_column_types(std::string_view text);
// The types as that option's text, "NAME=TYPE;..." (spaces around names and types gone).
std::string column_types_text(const ColumnTypes& types);

// The setter of "kestrune.ingest_column_types" on the database (its default)
// and on a statement (its own): `into` takes the parsed text; an ill-formed
// text is reported and leaves it as it was.
template <class Into>
AdbcStatusCode set_column_types(std::string_view value, Into& into, AdbcError* error) {
    Result<ColumnTypes> types = parse_column_types(value);
    if (!types) return report(error, types.error());
    into = std::move(types).value();
    return ADBC_STATUS_OK;
}

struct IngestTarget {
    std::string table;
    std::optional<std::string> db_schema;
    IngestMode mode = IngestMode::Create;
    ColumnTypes column_types;
};

// The longest value of each varying column, in bytes, by column of the
// schema (0 for a column without values or one that is not varying).
using LongestValues = std::vector<uint64_t>;

// CREATE TABLE <table> ("A" type, ...) for the stream's columns `columns`:
// each column of a given type that type, the others as the table of Arrow
// input types says. A text or binary column's length comes from its longest
// value: twice it, at least 64 bytes and at most 32,740 (a VARCHAR's own
// limit), cut back where the row would pass 32,766 bytes (what Db2 for i
// holds in a row outside LOBs) but never below the longest value; where even
// that does not fit, the longest columns become CLOB(1G) or BLOB(1G).
Result<std::string> create_table_statement(std::string_view table, const ArrowSchema& schema,
                                           const std::vector<std::size_t>& columns,
                                           const LongestValues& longest, const ColumnTypes& given);

// Writes the stream into the target and returns the rows written.
Result<int64_t> run_ingest(const Database& database, const IngestTarget& target, OwnedArrowStream stream,
                           uint64_t batch_size);

}  // namespace kestrune::adbc
