/*
 * Builds and runs one ODBC {CALL schema.proc(?,...)} and wraps it in a CallCursor that walks its
 * result sets. execute_call checks the names and binds every catalog parameter into a
 * CallParamBuffer kept in the cursor, as wide text, binary, or a character LOB sent at execution
 * time. It then runs the statement directly, or through the SQLParamData/SQLPutData exchange when
 * any LOB was bound. The cursor sits on the first result set with columns; fetch_call_rows reads
 * its rows and next_result_set moves on through advance_to_columns. Once SQLMoreResults reports no
 * more data, collect_out_values decodes the OUT and INOUT buffers and marks the cursor finished.
 */
#include "core/call_cursor.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/quoted.h"
#include "base/utf16.h"
#include "core/call_watch.h"
#include "core/diagnostics.h"
#include "core/row_reader.h"
#include "core/sql_identifier.h"

namespace kestrune {

namespace {

// Room reserved up front for a batch, whatever the caller's batch size.
constexpr uint64_t kMaxReservedRows = 65536;

// Longest text of a double as param_to_text writes it (positional, no
// exponent): "-0." and 323 zeros before the last digit of the smallest denormal.
constexpr uint64_t kLongestDoubleText = 327;

// Messages count parameters from 1, as the markers do: index 0 named x gives "parametro 1 (x)".
std::string param_label(std::size_t index, std::string_view name) {
    return "parametro " + std::to_string(index + 1) + " (" + std::string(name) + ")";
}

bool is_input(const ProcParam& param) noexcept {
    return param.direction == kParamIn || param.direction == kParamInOut;
}

// The end of the LOB piece that starts at `start`: at most kLobPieceBytes
// later, moved back so that the next piece does not start inside a character.
std::size_t lob_piece_end(std::string_view text, std::size_t start) noexcept {
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a lead
    // byte. Example: start 0 in a 3 MiB text whose byte 1048576 continues a character begun at
    // 1048575 gives end 1048575. When the window reaches the text's end nothing moves. When every
    // byte back to start is a continuation, the full window is kept so the caller's loop still
    // advances.
    const std::size_t limit = std::min(text.size(), start + kLobPieceBytes);
    std::size_t end = limit;
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end == start ? limit : end;
}

SQLPOINTER marker_token(std::size_t index) noexcept {
    // Adding 1 keeps marker 0's token from being a null pointer, which put_lob_data could not tell
    // apart from no token; index 0 gives the pointer value 1.
    return reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(index + 1));
}

// The value pointer of a LOB sent at execution time, which SQLParamData hands
// back: the marker number for an IN parameter; for an INOUT one the buffer the
// driver returns its value into (ODBC writes an input/output parameter's value
// through that pointer, so a mere number there would be written through).
SQLPOINTER lob_token(std::size_t index, const CallParamBuffer& buf) noexcept {
    return buf.lob_out.empty() ? marker_token(index)
                               : static_cast<SQLPOINTER>(const_cast<char*>(buf.lob_out.data()));
}

// A character LOB sent at execution time: the indicator announces its length,
// the value pointer is its token.
Status bind_lob(SQLHSTMT stmt, std::size_t index, const ProcParam& param, std::string text,
                CallParamBuffer& buf) {
    const auto length = static_cast<uint64_t>(text.size());
    // Rejects a length that SQL_LEN_DATA_AT_EXEC could not encode without leaving SQLLEN's range.
    if (length > static_cast<uint64_t>(std::numeric_limits<SQLLEN>::max()) + SQL_LEN_DATA_AT_EXEC_OFFSET) {
        return EngineError::parameter(param_label(index, param.name) + ": tamano de LOB fuera de rango");
    }
    *buf.indicator = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(length));
    // The text moves into the buffer so it outlives this call; put_lob_data streams it from there
    // once the driver asks for it.
    buf.lob_text = std::move(text);
    SQLSMALLINT io = SQL_PARAM_INPUT;
    SQLLEN buffer_length = static_cast<SQLLEN>(length);
    if (param.direction == kParamInOut) {
        // Room for the parameter's bound size (or the value sent, if longer) and a terminator.
        io = SQL_PARAM_INPUT_OUTPUT;
        buf.lob_out.assign(std::max<std::size_t>(buf.lob_text->size(), bound_text_units(param)) + 1, '\0');
        // lob_out_value later reads back at most this size less the terminator byte.
        buffer_length = static_cast<SQLLEN>(buf.lob_out.size());
    }
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLBindParameter, stmt, static_cast<SQLUSMALLINT>(index + 1), io, SQL_C_CHAR,
                      SQL_LONGVARCHAR, static_cast<SQLULEN>(param.column_size), param.decimal_digits,
                      lob_token(index, buf), buffer_length, buf.indicator.get());
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    return {};
}

// Bytes for a binary parameter go as binary: decoding them as text would
// replace every byte that is no UTF-8. An INOUT one gets room for the
// returned value too.
Status bind_binary(SQLHSTMT stmt, std::size_t index, const ProcParam& param, const Bytes& value,
                   CallParamBuffer& buf) {
    std::size_t room = value.size();
    if (param.direction == kParamInOut) room = std::max<std::size_t>(room, bound_text_units(param));
    // At least one byte, so an empty value still binds a non-empty buffer and a nonzero column
    // size. Example: an INOUT parameter of column size 16 given 4 bytes gets a 16-byte buffer with
    // indicator 4, leaving room for a longer returned value.
    buf.binary.assign(std::max<std::size_t>(room, 1), 0);
    std::copy(value.begin(), value.end(), buf.binary.begin());
    *buf.indicator = static_cast<SQLLEN>(value.size());
    const SQLSMALLINT io = param.direction == kParamInOut ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_INPUT;
    // Only BINARY and VARBINARY keep their own SQL type; any other parameter reaching here is sent
    // as SQL_LONGVARBINARY.
    const SQLSMALLINT sql_type = param.data_type == SQL_BINARY || param.data_type == SQL_VARBINARY
                                     ? param.data_type
                                     : SQL_LONGVARBINARY;
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLBindParameter, stmt, static_cast<SQLUSMALLINT>(index + 1), io, SQL_C_BINARY,
                      sql_type, static_cast<SQLULEN>(std::max<std::size_t>(room, 1)), SQLSMALLINT{0},
                      static_cast<SQLPOINTER>(buf.binary.data()), static_cast<SQLLEN>(buf.binary.size()),
                      buf.indicator.get());
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    return {};
}

// Everything else: wide text in a buffer of the parameter's bound size.
Status bind_wide(SQLHSTMT stmt, std::size_t index, const ProcParam& param, const OptionalParam& value,
                 CallParamBuffer& buf) {
    const uint64_t width = bound_text_units(param);
    // The unit past the bound width stays zero for the driver's terminator; out_value does not
    // count it as capacity.
    buf.wide.assign(static_cast<std::size_t>(width + 1), u'\0');
    // An OUT parameter, or an input one without a text form of its value, binds with a NULL
    // indicator.
    SQLSMALLINT io = SQL_PARAM_OUTPUT;
    *buf.indicator = SQL_NULL_DATA;
    if (is_input(param)) {
        io = param.direction == kParamInOut ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_INPUT;
        if (std::optional<std::string> text = param_to_text(value)) {
            const std::u16string units = utf8_to_utf16(*text);
            // Checked in UTF-16 units, not UTF-8 bytes: a width of 2 accepts "ñ€", which is 2
            // units but 5 bytes.
            if (units.size() > width) {
                return EngineError::parameter(
                    param_label(index, param.name) + ": el valor (" + std::to_string(units.size()) +
                    " unidades) excede el buffer de " + std::to_string(width) + " del bind");
            }
            // The indicator then counts bytes, two per UTF-16 unit.
            std::copy(units.begin(), units.end(), buf.wide.begin());
            *buf.indicator = static_cast<SQLLEN>(units.size() * sizeof(char16_t));
        }
    }
    const SQLRETURN rc = KESTRUNE_ODBC(
        SQLBindParameter, stmt, static_cast<SQLUSMALLINT>(index + 1), io, SQL_C_WCHAR, SQL_VARCHAR,
        static_cast<SQLULEN>(width), SQLSMALLINT{0}, static_cast<SQLPOINTER>(buf.wide.data()),
        static_cast<SQLLEN>(buf.wide.size() * sizeof(char16_t)), buf.indicator.get());
    if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
    return {};
}

Status bind_call_param(SQLHSTMT stmt, std::size_t index, const ProcParam& param, const OptionalParam& value,
                       CallParamBuffer& buf) {
    // An absent optional and a present SQL null both count as no value and go to the wide bind.
    const bool present = value.has_value() && !value->is_null();
    if (is_input(param) && present) {
        const ValueKind kind = proc_param_kind(param);
        if (kind == ValueKind::Clob) {
            std::optional<std::string> text = param_to_text(value);
            // Empty LOB text falls through to the wide bind, so only non-empty text is sent at
            // execution time and put_lob_data never streams a zero-length value.
            if (text && !text->empty()) return bind_lob(stmt, index, param, std::move(*text), buf);
        } else if (kind == ValueKind::Binary && value->kind() == ParamValue::Kind::Bytes) {
            // A binary parameter given anything other than bytes also falls through and is bound
            // as wide text.
            return bind_binary(stmt, index, param, value->as_bytes(), buf);
        }
    }
    return bind_wide(stmt, index, param, value, buf);
}

// Answers the driver's requests for data at execution time until the CALL has run.
Status put_lob_data(SQLHSTMT stmt, std::vector<CallParamBuffer>& buffers) {
    // Each SQL_NEED_DATA round names one parameter by its token. The loop ends when SQLParamData
    // returns success or SQL_NO_DATA, meaning the CALL has run, and fails on any other code.
    for (;;) {
        SQLPOINTER token = nullptr;
        const SQLRETURN rc = KESTRUNE_ODBC(SQLParamData, stmt, &token);
        if (rc == SQL_NO_DATA || odbc_succeeded(rc)) return {};
        if (rc != SQL_NEED_DATA) return odbc_error(SQL_HANDLE_STMT, stmt);
        std::size_t index = 0;
        // The token is matched by recomputing lob_token for each LOB buffer, the same value
        // bind_lob bound, so IN and INOUT LOBs both resolve.
        while (index < buffers.size() &&
               !(buffers[index].lob_text && lob_token(index, buffers[index]) == token))
            ++index;
        if (index == buffers.size()) {
            return EngineError::parameter(
                "el driver pidio data-at-execution de un parametro no registrado como LOB (token " +
                std::to_string(reinterpret_cast<std::uintptr_t>(token)) + ")");
        }
        const std::string& text = *buffers[index].lob_text;
        // A 2.5 MiB value goes as three SQLPutData pieces of at most kLobPieceBytes each, none
        // splitting a UTF-8 character.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = lob_piece_end(text, start);
            auto* piece = const_cast<char*>(text.data() + start);
            if (!odbc_succeeded(KESTRUNE_ODBC(SQLPutData, stmt, static_cast<SQLPOINTER>(piece),
                                              static_cast<SQLLEN>(end - start)))) {
                return odbc_error(SQL_HANDLE_STMT, stmt);
            }
            start = end;
        }
    }
}

Status execute_with_lobs(SQLHSTMT stmt, std::string_view sql, std::vector<CallParamBuffer>& buffers) {
    // The admission check runs before the statement text is converted or sent; its failure is
    // returned as it is.
    if (Status admitted = CallWatch::admit(); !admitted) return admitted;
    std::u16string text = utf8_to_utf16(sql);
    // The UTF-16 length handed to the driver is capped at SQLINTEGER's maximum.
    const auto length = static_cast<SQLINTEGER>(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())));
    const SQLRETURN rc =
        KESTRUNE_ODBC(SQLExecDirectW, stmt, reinterpret_cast<SQLWCHAR*>(text.data()), length);
    // Without SQL_NEED_DATA the driver asked for no LOB and the CALL has already run.
    if (rc == SQL_NO_DATA || odbc_succeeded(rc)) return {};
    if (rc != SQL_NEED_DATA) return odbc_error(SQL_HANDLE_STMT, stmt);
    Status sent = put_lob_data(stmt, buffers);
    // A statement still waiting for data cannot be freed (HY010): ending the
    // exchange first lets the caller free it.
    if (!sent) (void)KESTRUNE_ODBC(SQLCancel, stmt);
    return sent;
}

// A returned value longer than its buffer fails the call rather than arrive cut.
EngineError returned_too_long(std::size_t position, const CallParamBuffer& buf, uint64_t reported,
                              const char* unit, std::size_t capacity) {
    return EngineError::data(param_label(position, buf.name) + ": el valor devuelto (" +
                             std::to_string(reported) + " " + unit + ") excede el buffer de " +
                             std::to_string(capacity) + " del bind");
}

// An INOUT LOB's value as the driver returned it (UTF-8). Without a length (the
// indicator left as it was sent, or no total) the buffer is read up to its
// terminator: empty text when the driver wrote nothing.
Result<CellValue> lob_out_value(std::size_t position, const CallParamBuffer& buf) {
    const SQLLEN indicator = *buf.indicator;
    const std::size_t capacity = buf.lob_out.size() - 1;
    if (indicator < 0) {
        const std::string_view whole(buf.lob_out.data(), buf.lob_out.size());
        // find yields npos when no zero byte is present, and substr then keeps the whole buffer.
        return CellValue::text(utf8_lossy(whole.substr(0, whole.find('\0'))));
    }
    // Example: a capacity of 10 bytes and an indicator of 12 fail rather than return 10 bytes.
    if (static_cast<uint64_t>(indicator) > capacity)
        return returned_too_long(position, buf, static_cast<uint64_t>(indicator), "bytes", capacity);
    return CellValue::text(
        utf8_lossy(std::string_view(buf.lob_out.data(), static_cast<std::size_t>(indicator))));
}

Result<CellValue> out_value(std::size_t position, const CallParamBuffer& buf) {
    const SQLLEN indicator = *buf.indicator;
    // NULL is tested first, so an INOUT LOB the driver set to NULL yields Null rather than text.
    if (indicator == SQL_NULL_DATA) return CellValue::null();
    if (!buf.lob_out.empty()) return lob_out_value(position, buf);
    // The buffer in use decides the kind: bind_binary leaves at least one byte, so a non-empty
    // binary vector means bytes and anything else is wide text.
    const bool binary = !buf.binary.empty();
    const std::size_t unit = binary ? 1 : sizeof(char16_t);
    // The wide buffer keeps one unit for the driver's terminator.
    const std::size_t capacity = binary ? buf.binary.size() : (buf.wide.empty() ? 0 : buf.wide.size() - 1);
    // Without a length (a negative indicator other than NULL) the whole buffer is taken and its
    // trailing zeros trimmed below.
    std::size_t taken = binary ? buf.binary.size() : buf.wide.size();
    if (indicator >= 0) {
        // The indicator is in bytes; dividing by the unit size gives UTF-16 units for wide text.
        // Example: width 10 gives capacity 10; an indicator of 24 bytes is 12 units and fails, one
        // of 20 bytes is 10 units and is kept.
        const auto reported = static_cast<uint64_t>(indicator) / unit;
        if (reported > capacity)
            return returned_too_long(position, buf, reported, binary ? "bytes" : "unidades", capacity);
        taken = static_cast<std::size_t>(reported);
    }
    if (binary)
        return CellValue::bytes(Bytes(buf.binary.begin(), buf.binary.begin() + static_cast<long>(taken)));
    std::u16string_view units(buf.wide.data(), std::min(taken, buf.wide.size()));
    while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
    return CellValue::text(utf16_to_utf8(units));
}

}  // namespace

CallCursor& CallCursor::operator=(CallCursor&& other) noexcept {
    // Self-assignment leaves everything as it is.
    if (this != &other) {
        // The old statement goes before the buffers it points into.
        statement_ = std::move(other.statement_);
        buffers_ = std::move(other.buffers_);
        out_positions_ = std::move(other.out_positions_);
        columns_ = std::move(other.columns_);
        out_values_ = std::move(other.out_values_);
        set_index_ = other.set_index_;
        finished_ = other.finished_;
    }
    return *this;
}

std::vector<OutValue> CallCursor::take_out_values() noexcept {
    std::vector<OutValue> values;
    // Swapping leaves out_values_ present but empty, so out_values() still shows the values as
    // collected and a second take returns an empty vector.
    if (out_values_) values.swap(*out_values_);
    return values;
}

Status check_call_names(std::string_view schema, std::string_view proc) {
    // Both names must pass is_sql_identifier; the first that fails is the one quoted in the
    // message.
    for (std::string_view name : {schema, proc}) {
        if (!is_sql_identifier(name)) {
            return EngineError::parameter(
                "nombre no valido para CALL: " + quoted(name) +
                " (se espera un identificador SQL, o uno entre comillas dobles con las "
                "comillas internas duplicadas)");
        }
    }
    return {};
}

Result<std::string> call_statement_text(std::string_view schema, std::string_view proc, std::size_t markers) {
    Status checked = check_call_names(schema, proc);
    if (!checked) return std::move(checked).error();
    // The ODBC escape form, with the checked names appended unchanged. Example: schema s, proc p
    // and 3 markers give "{CALL s.p(?,?,?)}"; 0 markers give "{CALL s.p()}".
    std::string text = "{CALL ";
    text.append(schema).append(".").append(proc).append("(");
    for (std::size_t i = 0; i < markers; ++i) text.append(i == 0 ? "?" : ",?");
    text.append(")}");
    return text;
}

namespace {

// The longest text a value of the type takes (0: unknown).
uint64_t longest_text(const ProcParam& param) noexcept {
    // Integer, bit and floating types use a fixed longest form whatever their column_size.
    // Example: a DECIMAL of column size 10 gives 12.
    switch (param.data_type) {
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            return param.column_size == 0 ? 0 : param.column_size + 2;  // sign and point
        case SQL_BIT:
            return 5;  // "false"
        case SQL_TINYINT:
            return 4;  // -128
        case SQL_SMALLINT:
            return 6;  // -32768
        case SQL_INTEGER:
            return 11;  // -2147483648
        case SQL_BIGINT:
            return 20;  // -9223372036854775808
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE:
            return kLongestDoubleText;
        default:
            return param.column_size;
    }
}

}  // namespace

uint64_t bound_text_units(const ProcParam& param) noexcept {
    // Example: a type of unknown size gives 1, an INTEGER gives 11, and a character type of column
    // size 100000 is capped at 65536.
    const uint64_t width = longest_text(param);
    if (width == 0) return 1;
    return std::min(width, kMaxBoundUnits);
}

Result<CallCursor> execute_call(SQLHDBC connection, std::string_view schema, std::string_view proc,
                                std::span<const ProcParam> params, std::span<const OptionalParam> values) {
    // The names are checked and the text built before any statement is allocated.
    auto sql = call_statement_text(schema, proc, params.size());
    if (!sql) return std::move(sql).error();
    // Marker numbers are SQLUSMALLINT, so more than 65535 parameters cannot be bound.
    if (params.size() > std::numeric_limits<SQLUSMALLINT>::max()) {
        return EngineError::parameter("demasiados parametros para una sentencia: " +
                                      std::to_string(params.size()));
    }
    auto allocated = allocate_statement(connection);
    if (!allocated) return std::move(allocated).error();
    CallCursor cursor;
    cursor.statement_ = std::move(allocated).value();
    const SQLHSTMT stmt = cursor.statement_.get();
    // Stands in for a missing argument when values is shorter than params; bind_call_param sends
    // it to the wide bind, as it does a NULL argument.
    static const OptionalParam kAbsent;
    bool has_lob = false;
    // Reserved so the vector does not reallocate while later parameters are bound.
    cursor.buffers_.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        // The name is set before binding so messages about the returned value can name the
        // parameter.
        cursor.buffers_.emplace_back().name = params[i].name;
        const OptionalParam& value = i < values.size() ? values[i] : kAbsent;
        Status bound = bind_call_param(stmt, i, params[i], value, cursor.buffers_.back());
        // Returning here drops the cursor, whose member order frees the statement before the
        // buffers it was bound to.
        if (!bound) return std::move(bound).error();
        has_lob = has_lob || cursor.buffers_.back().lob_text.has_value();
        // Only OUT and INOUT positions are read back later, kept in catalog order.
        if (params[i].direction == kParamInOut || params[i].direction == kParamOut)
            cursor.out_positions_.push_back(i);
    }
    // A CALL the driver refused names itself, never its values.
    if (has_lob) {
        Status executed = execute_with_lobs(stmt, *sql, cursor.buffers_);
        if (!executed) return std::move(executed).error().with_statement(std::move(*sql));
    } else {
        auto executed = execute_direct(stmt, *sql);
        if (!executed) return std::move(executed).error().with_statement(std::move(*sql));
    }
    // A first result with columns becomes current at set index 0; otherwise advance_to_columns
    // looks further and may finish the cursor with its OUT values.
    auto columns = describe_columns(stmt);
    if (!columns) return std::move(columns).error();
    if (!columns->empty()) {
        cursor.columns_ = std::move(columns).value();
        return cursor;
    }
    // Its true or false is not needed here: the cursor's finished flag already records which case
    // happened.
    auto positioned = cursor.advance_to_columns();
    if (!positioned) return std::move(positioned).error();
    return cursor;
}

Result<bool> CallCursor::advance_to_columns() {
    const SQLHSTMT stmt = statement_.get();
    for (;;) {
        // ODBC makes output parameter values available only after every result has been processed,
        // which SQL_NO_DATA from SQLMoreResults marks, so they are collected at this point.
        const SQLRETURN rc = KESTRUNE_ODBC(SQLMoreResults, stmt);
        if (rc == SQL_NO_DATA) {
            Status collected = collect_out_values(*this);
            if (!collected) return std::move(collected).error();
            return false;
        }
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
        // A result whose description fails is the call's error: skipping it
        // would hide a result set the procedure opened.
        auto columns = describe_columns(stmt);
        if (!columns) return std::move(columns).error();
        // Results without columns, such as row counts, are passed over.
        if (columns->empty()) continue;
        columns_ = std::move(columns).value();
        return true;
    }
}

Result<std::vector<CellRow>> fetch_call_rows(CallCursor& cursor, uint64_t max_rows) {
    std::vector<CellRow> rows;
    // A finished cursor gets no driver call: SQLMoreResults has already returned SQL_NO_DATA on
    // its statement.
    if (max_rows == 0 || cursor.finished()) return rows;
    // The reservation is capped, so a huge max_rows allocates little up front; max_rows 1000000
    // reserves 65536.
    rows.reserve(static_cast<std::size_t>(std::min(max_rows, kMaxReservedRows)));
    const SQLHSTMT stmt = cursor.statement();
    // One reader serves every row of the batch.
    RowReader reader;
    for (uint64_t i = 0; i < max_rows; ++i) {
        const SQLRETURN rc = KESTRUNE_ODBC(SQLFetch, stmt);
        // SQL_NO_DATA ends the batch early; an empty result then means the set is exhausted.
        if (rc == SQL_NO_DATA) break;
        if (!odbc_succeeded(rc)) return odbc_error(SQL_HANDLE_STMT, stmt);
        auto row = reader.read_row(stmt, cursor.columns());
        if (!row) return std::move(row).error();
        rows.push_back(std::move(row).value());
    }
    return rows;
}

Result<bool> next_result_set(CallCursor& cursor) {
    // A finished cursor answers false without calling the driver.
    if (cursor.finished_) return false;
    auto advanced = cursor.advance_to_columns();
    if (!advanced) return std::move(advanced).error();
    // The index advances only when a new set has become current.
    if (*advanced) ++cursor.set_index_;
    return *advanced;
}

Status collect_out_values(CallCursor& cursor) {
    std::vector<OutValue> values;
    values.reserve(cursor.out_positions_.size());
    for (uint64_t position : cursor.out_positions_) {
        // A position past the bound buffers reads as Null rather than failing.
        if (position >= cursor.buffers_.size()) {
            values.push_back(OutValue{position, CellValue::null()});
            continue;
        }
        auto value = out_value(static_cast<std::size_t>(position), cursor.buffers_[position]);
        // The first value that fails to decode fails the whole collection, leaving the cursor
        // unfinished and its OUT values unset.
        if (!value) return std::move(value).error();
        values.push_back(OutValue{position, std::move(value).value()});
    }
    // With no columns there is no current set, and finished_ keeps fetch_call_rows and
    // next_result_set from calling the driver again.
    cursor.columns_.clear();
    cursor.finished_ = true;
    cursor.out_values_ = std::move(values);
    return {};
}

// The local cursor is destroyed at the end of the body, freeing the statement and then its
// buffers.
void drop_call_cursor(CallCursor&& cursor) noexcept { CallCursor released = std::move(cursor); }

}  // namespace kestrune
