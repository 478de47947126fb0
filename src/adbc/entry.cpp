// The driver's C entry points: ADBC 1.1.0's function table, each entry
// converting at the edge and forwarding to the class of its concept
// (Database, Connection, Statement). Nothing below throws out of here: a C++
// exception becomes INTERNAL with its text.
#include <adbc.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "adbc/connection.h"
#include "adbc/database.h"
#include "adbc/driver_error.h"
#include "adbc/guarded_stream.h"
#include "adbc/option_table.h"
#include "adbc/statement.h"
#include "base/number_text.h"
#include "base/quoted.h"

namespace kestrune::adbc {

namespace {

// Runs an entry's body and turns any exception that escapes it into INTERNAL, so no exception
// crosses the C boundary. Reporting allocates a message, so it sits inside its own try; if that
// also throws, only the status is returned. bad_alloc is caught before std::exception because it
// derives from it, and it gets a fixed text that needs no concatenation.
template <class F>
AdbcStatusCode guarded(AdbcError* error, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        try {
            return report(error, ADBC_STATUS_INTERNAL, "sin memoria");
        } catch (...) {
            return ADBC_STATUS_INTERNAL;
        }
    } catch (const std::exception& e) {
        try {
            return report(error, ADBC_STATUS_INTERNAL, std::string("error interno: ") + e.what());
        } catch (...) {
            return ADBC_STATUS_INTERNAL;
        }
    } catch (...) {
        return ADBC_STATUS_INTERNAL;
    }
}

using DatabaseHolder = std::shared_ptr<Database>;
using ConnectionHolder = std::shared_ptr<Connection>;

// The database handle's private_data holds a heap-allocated shared_ptr, not the Database itself. A
// null handle, or one that DatabaseNew has not filled, gives null, which callers turn into
// INVALID_STATE through missing.
Database* object_of(AdbcDatabase* database) {
    if (database == nullptr || database->private_data == nullptr) return nullptr;
    return static_cast<DatabaseHolder*>(database->private_data)->get();
}

// Same shape as the database: the handle owns a shared_ptr, so statements can be given a share of
// the Connection.
Connection* object_of(AdbcConnection* connection) {
    if (connection == nullptr || connection->private_data == nullptr) return nullptr;
    return static_cast<ConnectionHolder*>(connection->private_data)->get();
}

// A statement's private_data is the Statement itself, unlike the other two handles; StatementNew
// creates it with new and StatementRelease deletes it.
Statement* object_of(AdbcStatement* statement) {
    if (statement == nullptr || statement->private_data == nullptr) return nullptr;
    return static_cast<Statement*>(statement->private_data);
}

// There is one overload per handle type, so the templates below can report a missing object
// without knowing which handle they hold. Each reports INVALID_STATE naming the New call that was
// skipped.
AdbcStatusCode missing(AdbcDatabase*, AdbcError* error) {
    return report_state(error, "la base de datos no existe (DatabaseNew)");
}
AdbcStatusCode missing(AdbcConnection*, AdbcError* error) {
    return report_state(error, "la conexion no existe (ConnectionNew)");
}
AdbcStatusCode missing(AdbcStatement*, AdbcError* error) {
    return report_state(error, "la sentencia no existe (StatementNew)");
}

// ADBC's rule for string and bytes options: the value (and a string's
// terminator) when the buffer holds it, the length needed in any case.
template <class Byte>
AdbcStatusCode copy_option(const std::string& text, Byte* value, size_t* length, AdbcError* error) {
    // For a 4-character value, text needs 5 bytes (the terminator counts) and bytes need 4. If
    // *length is 3, nothing is copied and *length becomes 5, so the caller can retry with a larger
    // buffer. A null value pointer likewise only asks for the size.
    if (length == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "falta el largo del buffer");
    const size_t needed = text.size() + (std::is_same_v<Byte, char> ? 1 : 0);
    if (value != nullptr && *length >= needed) std::memcpy(value, text.c_str(), needed);
    *length = needed;
    return ADBC_STATUS_OK;
}

AdbcStatusCode not_implemented(AdbcError* error, const char* what) {
    return report(error, ADBC_STATUS_NOT_IMPLEMENTED, std::string(what) + " no esta implementado");
}

// ---- Options, every kind, of the three objects -------------------------------------------
// Each entry finds its object, then the object's table of options does the rest.

template <class Handle>
AdbcStatusCode set_option_as(Handle* handle, const char* key, OptionKind kind,
                             std::optional<std::string_view> value, AdbcError* error) {
    // The checks run in this order: object, then key, then value. A null value arrives as an empty
    // optional, which is not the same as an empty string. The object's own set_option validates
    // the key, the kind and the text.
    return guarded(error, [&]() -> AdbcStatusCode {
        auto* object = object_of(handle);
        if (object == nullptr) return missing(handle, error);
        if (key == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "clave nula");
        if (!value) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "valor nulo para " + quoted(key));
        return object->set_option(key, kind, *value, error);
    });
}

// Reads the option as text, then `deliver` turns it into the kind asked for.
template <class Handle, class Deliver>
AdbcStatusCode get_option_as(Handle* handle, const char* key, OptionKind kind, AdbcError* error,
                             Deliver&& deliver) {
    return guarded(error, [&]() -> AdbcStatusCode {
        auto* object = object_of(handle);
        if (object == nullptr) return missing(handle, error);
        // A null key on a read is reported as NOT_FOUND, whereas set_option_as reports
        // INVALID_ARGUMENT for the same case.
        if (key == nullptr) return report(error, ADBC_STATUS_NOT_FOUND, "clave nula");
        std::string text;
        // ADBC_STATUS_OK is zero, so any other status from the object is returned as is, with the
        // AdbcError already filled; deliver runs only after a successful read.
        if (AdbcStatusCode code = object->get_option(key, kind, text, error)) return code;
        return deliver(text);
    });
}

// A number read back from its text: the value `parse` gives, INVALID_ARGUMENT when none.
template <class T, class Parse>
AdbcStatusCode deliver_number(const char* key, const std::string& text, T* value, AdbcError* error,
                              Parse parse) {
    if (value == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "falta donde dejar el valor");
    // parse gives no value both for text that is not a number and for a number outside T's range;
    // either way *value is left untouched.
    std::optional<T> number = parse(text);
    if (!number)
        return report(
            error, ADBC_STATUS_INVALID_ARGUMENT,
            "la opcion " + quoted(key) + " vale " + quoted(text) + ", que no cabe en el tipo pedido");
    *value = *number;
    return ADBC_STATUS_OK;
}

template <class Handle>
AdbcStatusCode SetOption(Handle* handle, const char* key, const char* value, AdbcError* error) {
    // A null C string becomes an empty optional so that set_option_as rejects it, while "" passes
    // as a valid empty value.
    std::optional<std::string_view> text;
    if (value != nullptr) text = value;
    return set_option_as(handle, key, OptionKind::String, text, error);
}

template <class Handle>
AdbcStatusCode SetOptionBytes(Handle* handle, const char* key, const uint8_t* value, size_t length,
                              AdbcError* error) {
    std::optional<std::string_view> bytes;
    // A null pointer with length zero is taken as an empty value, for example (nullptr, 0) gives
    // "". A null pointer with a nonzero length stays an empty optional and is rejected as a null
    // value.
    if (value != nullptr || length == 0)
        bytes = std::string_view(reinterpret_cast<const char*>(value), value != nullptr ? length : 0);
    return set_option_as(handle, key, OptionKind::Bytes, bytes, error);
}

template <class Handle>
AdbcStatusCode SetOptionInt(Handle* handle, const char* key, int64_t value, AdbcError* error) {
    // Integer options reach the object as decimal text tagged Int, so 42 arrives as "42".
    return set_option_as(handle, key, OptionKind::Int, std::to_string(value), error);
}

template <class Handle>
AdbcStatusCode SetOptionDouble(Handle* handle, const char* key, double value, AdbcError* error) {
    // to_chars for a double with no format writes the shortest text that reads back to the same
    // value, and 32 characters are room enough for any such form. written.ptr marks the end of the
    // text, because the buffer has no terminator.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return set_option_as(handle, key, OptionKind::Double, std::string_view(text, written.ptr - text), error);
}

// String and bytes reads both go through copy_option; the Byte type alone decides whether a
// terminator is counted.
template <class Handle>
AdbcStatusCode GetOption(Handle* handle, const char* key, char* value, size_t* length, AdbcError* error) {
    return get_option_as(handle, key, OptionKind::String, error,
                         [&](const std::string& text) { return copy_option(text, value, length, error); });
}

template <class Handle>
AdbcStatusCode GetOptionBytes(Handle* handle, const char* key, uint8_t* value, size_t* length,
                              AdbcError* error) {
    return get_option_as(handle, key, OptionKind::Bytes, error,
                         [&](const std::string& text) { return copy_option(text, value, length, error); });
}

template <class Handle>
AdbcStatusCode GetOptionInt(Handle* handle, const char* key, int64_t* value, AdbcError* error) {
    // The text read back is parsed with parse_int64_text; a text it does not accept gives
    // INVALID_ARGUMENT through deliver_number.
    return get_option_as(handle, key, OptionKind::Int, error, [&](const std::string& text) {
        return deliver_number(key, text, value, error, &parse_int64_text);
    });
}

template <class Handle>
AdbcStatusCode GetOptionDouble(Handle* handle, const char* key, double* value, AdbcError* error) {
    return get_option_as(handle, key, OptionKind::Double, error, [&](const std::string& text) {
        // from_chars must consume the whole text. "1.5x" stops at the 'x' and is refused; a value
        // beyond double's range is also refused, because from_chars reports it as
        // result_out_of_range.
        return deliver_number(key, text, value, error, [](std::string_view digits) -> std::optional<double> {
            double number = 0;
            const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (failed != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
            return number;
        });
    });
}

// ---- Database ----------------------------------------------------------------------------

AdbcStatusCode DatabaseNew(AdbcDatabase* database, AdbcError* error) {
    // A handle that already holds a Database is refused, so a second DatabaseNew cannot drop the
    // first object's share.
    return guarded(error, [&]() -> AdbcStatusCode {
        if (database == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "base de datos nula");
        if (database->private_data != nullptr) return report_state(error, "la base de datos ya existe");
        database->private_data = new DatabaseHolder(std::make_shared<Database>());
        return ADBC_STATUS_OK;
    });
}

// Options are accepted only before this; init builds the runtime and the engine core, and it opens
// no connection.
AdbcStatusCode DatabaseInit(AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Database* db = object_of(database);
        if (db == nullptr) return missing(database, error);
        return db->init(error);
    });
}

AdbcStatusCode DatabaseRelease(AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (database == nullptr || database->private_data == nullptr) return missing(database, error);
        // Connections still open keep their share: the database goes with the last of them.
        delete static_cast<DatabaseHolder*>(database->private_data);
        // Clearing private_data makes a later call on this handle report a missing database rather
        // than follow the deleted holder.
        database->private_data = nullptr;
        return ADBC_STATUS_OK;
    });
}

// ---- Connection --------------------------------------------------------------------------

AdbcStatusCode ConnectionNew(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (connection == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "conexion nula");
        if (connection->private_data != nullptr) return report_state(error, "la conexion ya existe");
        // The Connection is created unbound; ConnectionInit later ties it to a database.
        connection->private_data = new ConnectionHolder(std::make_shared<Connection>());
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode ConnectionInit(AdbcConnection* connection, AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        if (database == nullptr || database->private_data == nullptr) return missing(database, error);
        // The connection is given the database's shared_ptr itself rather than the raw object,
        // which is how it takes its own share of the database.
        return c->init(*static_cast<DatabaseHolder*>(database->private_data), error);
    });
}

AdbcStatusCode ConnectionRelease(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (connection == nullptr || connection->private_data == nullptr) return missing(connection, error);
        auto* holder = static_cast<ConnectionHolder*>(connection->private_data);
        (*holder)->release();
        delete holder;
        connection->private_data = nullptr;
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode ConnectionGetInfo(AdbcConnection* connection, const uint32_t* codes, size_t count,
                                 ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        if (out == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetInfo: falta el stream");
        // A null codes pointer means every info code, as ADBC defines it. It is kept as an empty
        // optional so it stays distinct from a zero-length list.
        std::optional<std::span<const uint32_t>> asked;
        if (codes != nullptr) asked = std::span<const uint32_t>(codes, count);
        return c->get_info(asked, out, error);
    });
}

std::optional<std::string> optional_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

AdbcStatusCode ConnectionGetObjects(AdbcConnection* connection, int depth, const char* catalog,
                                    const char* db_schema, const char* table_name, const char** table_types,
                                    const char* column_name, ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        if (out == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetObjects: falta el stream");
        // Depths outside the range ALL..TABLES are refused; in ADBC, COLUMNS has the same value as
        // ALL, so it passes.
        if (depth < ADBC_OBJECT_DEPTH_ALL || depth > ADBC_OBJECT_DEPTH_TABLES)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "GetObjects: profundidad invalida " + std::to_string(depth));
        ObjectsQuery query;
        query.depth = depth;
        // Each null filter becomes an empty optional, meaning no filter, while "" stays an
        // empty-string pattern.
        query.catalog = optional_text(catalog);
        query.db_schema = optional_text(db_schema);
        query.table_name = optional_text(table_name);
        query.column_name = optional_text(column_name);
        // table_types is a null-terminated array of C strings. A null array leaves the filter
        // unset; an array whose first entry is null gives an empty list.
        if (table_types != nullptr) {
            query.table_types.emplace();
            for (const char** type = table_types; *type != nullptr; ++type)
                query.table_types->push_back(*type);
        }
        return c->get_objects(query, out, error);
    });
}

AdbcStatusCode ConnectionGetTableSchema(AdbcConnection* connection, const char* catalog,
                                        const char* db_schema, const char* table_name, ArrowSchema* schema,
                                        AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        // The catalog and schema may be null and are passed as empty optionals; the table name and
        // the output schema may not.
        if (table_name == nullptr || schema == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetTableSchema: falta la tabla o el esquema");
        return c->get_table_schema(optional_text(catalog), optional_text(db_schema), table_name, schema,
                                   error);
    });
}

AdbcStatusCode ConnectionGetTableTypes(AdbcConnection* connection, ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        if (out == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetTableTypes: falta el stream");
        return c->get_table_types(out, error);
    });
}

AdbcStatusCode ConnectionCommit(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        // Commit, rollback and cancel forward straight to the Connection, which checks its own
        // state.
        return c == nullptr ? missing(connection, error) : c->commit(error);
    });
}

AdbcStatusCode ConnectionRollback(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        return c == nullptr ? missing(connection, error) : c->rollback(error);
    });
}

AdbcStatusCode ConnectionCancel(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        return c == nullptr ? missing(connection, error) : c->cancel(error);
    });
}

AdbcStatusCode ConnectionReadPartition(AdbcConnection* connection, const uint8_t* descriptor, size_t length,
                                       ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = object_of(connection);
        if (c == nullptr) return missing(connection, error);
        // A null descriptor is accepted only with length zero, and then gives an empty view.
        if (out == nullptr || (descriptor == nullptr && length > 0))
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "ReadPartition: faltan el descriptor o el stream");
        return c->read_partition(std::string_view(reinterpret_cast<const char*>(descriptor), length), out,
                                 error);
    });
}

// ---- Statement ---------------------------------------------------------------------------

AdbcStatusCode StatementNew(AdbcConnection* connection, AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        // The connection is checked for readiness before the statement argument is looked at, so
        // an uninitialised connection is reported even when the statement pointer is also null.
        if (connection == nullptr || connection->private_data == nullptr) return missing(connection, error);
        const ConnectionHolder& holder = *static_cast<ConnectionHolder*>(connection->private_data);
        if (AdbcStatusCode state = holder->ready(error)) return state;
        if (statement == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "sentencia nula");
        if (statement->private_data != nullptr) return report_state(error, "la sentencia ya existe");
        // The Statement is built from the connection's shared holder; the statement handle owns
        // the raw pointer until StatementRelease.
        statement->private_data = new Statement(holder);
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode StatementRelease(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        if (s == nullptr) return missing(statement, error);
        // release() runs before delete, while the Statement is still whole.
        s->release();
        delete s;
        statement->private_data = nullptr;
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode StatementSetSqlQuery(AdbcStatement* statement, const char* query, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->set_sql_query(query, error);
    });
}

// The plan bytes are never read. A valid handle gets NOT_IMPLEMENTED and a missing one gets
// INVALID_STATE.
AdbcStatusCode StatementSetSubstraitPlan(AdbcStatement* statement, const uint8_t*, size_t, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (object_of(statement) == nullptr) return missing(statement, error);
        return not_implemented(error, "Substrait");
    });
}

AdbcStatusCode StatementPrepare(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->prepare(error);
    });
}

AdbcStatusCode StatementBind(AdbcStatement* statement, ArrowArray* values, ArrowSchema* schema,
                             AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->bind(values, schema, error);
    });
}

AdbcStatusCode StatementBindStream(AdbcStatement* statement, ArrowArrayStream* stream, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->bind_stream(stream, error);
    });
}

AdbcStatusCode StatementExecuteQuery(AdbcStatement* statement, ArrowArrayStream* out, int64_t* rows_affected,
                                     AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->execute_query(out, rows_affected, error);
    });
}

AdbcStatusCode StatementExecuteSchema(AdbcStatement* statement, ArrowSchema* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        if (s == nullptr) return missing(statement, error);
        if (out == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "ExecuteSchema: falta el esquema");
        return s->execute_schema(out, error);
    });
}

AdbcStatusCode StatementExecutePartitions(AdbcStatement* statement, ArrowSchema* schema,
                                          AdbcPartitions* partitions, int64_t* rows_affected,
                                          AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        if (s == nullptr) return missing(statement, error);
        if (schema == nullptr || partitions == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "ExecutePartitions: faltan el esquema o las particiones");
        return s->execute_partitions(schema, partitions, rows_affected, error);
    });
}

AdbcStatusCode StatementGetParameterSchema(AdbcStatement* statement, ArrowSchema* schema, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        if (s == nullptr) return missing(statement, error);
        if (schema == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetParameterSchema: falta el esquema");
        return s->get_parameter_schema(schema, error);
    });
}

AdbcStatusCode StatementCancel(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = object_of(statement);
        return s == nullptr ? missing(statement, error) : s->cancel(error);
    });
}

// ---- Errors ------------------------------------------------------------------------------

// Errors of this driver are plain (ADBC 1.0 layout): no details beyond the
// message, the SQLSTATE and the native code.
int ErrorGetDetailCount(const AdbcError*) { return 0; }
// Since the count is always 0, no index is valid; an all-null detail is returned for any index.
AdbcErrorDetail ErrorGetDetail(const AdbcError*, int) { return AdbcErrorDetail{nullptr, nullptr, 0}; }

// Delegated wholly to guarded_stream_error.
const AdbcError* ErrorFromArrayStream(ArrowArrayStream* stream, AdbcStatusCode* status) {
    return guarded_stream_error(stream, status);
}

// Only release is cleared, because the table holds nothing but function pointers and there is no
// state to free.
AdbcStatusCode release_driver(AdbcDriver* driver, AdbcError*) {
    driver->release = nullptr;
    return ADBC_STATUS_OK;
}

// ADBC 1.1's option entries of one object, each the template for its handle.
template <class Handle, class GetText, class GetBytes, class GetInt, class GetDouble, class SetBytes,
          class SetInt, class SetDouble>
void set_typed_options(GetText& get_text, GetBytes& get_bytes, GetInt& get_int, GetDouble& get_double,
                       SetBytes& set_bytes, SetInt& set_int, SetDouble& set_double) {
    // Each assignment picks the template instance for this handle type; the parameters are
    // references to the driver table's own fields.
    get_text = &GetOption<Handle>;
    get_bytes = &GetOptionBytes<Handle>;
    get_int = &GetOptionInt<Handle>;
    get_double = &GetOptionDouble<Handle>;
    set_bytes = &SetOptionBytes<Handle>;
    set_int = &SetOptionInt<Handle>;
    set_double = &SetOptionDouble<Handle>;
}

AdbcStatusCode init_driver(int version, void* raw, AdbcError* error) {
    // Only the 1.0.0 and 1.1.0 tables are filled; for any other version the table is left
    // untouched.
    if (version != ADBC_VERSION_1_0_0 && version != ADBC_VERSION_1_1_0) {
        return report(error, ADBC_STATUS_NOT_IMPLEMENTED,
                      "version de ADBC no soportada: " + std::to_string(version));
    }
    auto* driver = static_cast<AdbcDriver*>(raw);
    const std::size_t size = version == ADBC_VERSION_1_1_0 ? ADBC_DRIVER_1_1_0_SIZE : ADBC_DRIVER_1_0_0_SIZE;
    // Only the size of the version asked for is zeroed, because a 1.0.0 caller's struct is smaller
    // than 1.1.0's. Entries not set below stay null.
    std::memset(static_cast<void*>(driver), 0, size);
    driver->release = &release_driver;
    driver->DatabaseInit = &DatabaseInit;
    driver->DatabaseNew = &DatabaseNew;
    driver->DatabaseSetOption = &SetOption<AdbcDatabase>;
    driver->DatabaseRelease = &DatabaseRelease;
    driver->ConnectionCommit = &ConnectionCommit;
    driver->ConnectionGetInfo = &ConnectionGetInfo;
    driver->ConnectionGetObjects = &ConnectionGetObjects;
    driver->ConnectionGetTableSchema = &ConnectionGetTableSchema;
    driver->ConnectionGetTableTypes = &ConnectionGetTableTypes;
    driver->ConnectionInit = &ConnectionInit;
    driver->ConnectionNew = &ConnectionNew;
    driver->ConnectionSetOption = &SetOption<AdbcConnection>;
    driver->ConnectionReadPartition = &ConnectionReadPartition;
    driver->ConnectionRelease = &ConnectionRelease;
    driver->ConnectionRollback = &ConnectionRollback;
    driver->StatementBind = &StatementBind;
    driver->StatementBindStream = &StatementBindStream;
    driver->StatementExecuteQuery = &StatementExecuteQuery;
    driver->StatementExecutePartitions = &StatementExecutePartitions;
    driver->StatementGetParameterSchema = &StatementGetParameterSchema;
    driver->StatementNew = &StatementNew;
    driver->StatementPrepare = &StatementPrepare;
    driver->StatementRelease = &StatementRelease;
    driver->StatementSetOption = &SetOption<AdbcStatement>;
    driver->StatementSetSqlQuery = &StatementSetSqlQuery;
    driver->StatementSetSubstraitPlan = &StatementSetSubstraitPlan;
    // The 1.1 entries exist only in the larger struct, so they are written only when that version
    // was asked for.
    if (version == ADBC_VERSION_1_1_0) {
        driver->ErrorGetDetailCount = &ErrorGetDetailCount;
        driver->ErrorGetDetail = &ErrorGetDetail;
        driver->ErrorFromArrayStream = &ErrorFromArrayStream;
        driver->ConnectionCancel = &ConnectionCancel;
        driver->StatementCancel = &StatementCancel;
        driver->StatementExecuteSchema = &StatementExecuteSchema;
        set_typed_options<AdbcDatabase>(driver->DatabaseGetOption, driver->DatabaseGetOptionBytes,
                                        driver->DatabaseGetOptionInt, driver->DatabaseGetOptionDouble,
                                        driver->DatabaseSetOptionBytes, driver->DatabaseSetOptionInt,
                                        driver->DatabaseSetOptionDouble);
        set_typed_options<AdbcConnection>(driver->ConnectionGetOption, driver->ConnectionGetOptionBytes,
                                          driver->ConnectionGetOptionInt, driver->ConnectionGetOptionDouble,
                                          driver->ConnectionSetOptionBytes, driver->ConnectionSetOptionInt,
                                          driver->ConnectionSetOptionDouble);
        set_typed_options<AdbcStatement>(driver->StatementGetOption, driver->StatementGetOptionBytes,
                                         driver->StatementGetOptionInt, driver->StatementGetOptionDouble,
                                         driver->StatementSetOptionBytes, driver->StatementSetOptionInt,
                                         driver->StatementSetOptionDouble);
    }
    return ADBC_STATUS_OK;
}

}  // namespace

}  // namespace kestrune::adbc

// The init function under ADBC's recommended name and under the one derived
// from the library's file name (libkestrune_adbc.so), which the driver
// manager looks for when it is given no entry point.
extern "C" {

// Both exported names lead to the same init_driver, so either way the driver is the same.
__attribute__((visibility("default"))) AdbcStatusCode AdbcDriverInit(int version, void* driver,
                                                                     AdbcError* error) {
    return kestrune::adbc::init_driver(version, driver, error);
}

__attribute__((visibility("default"))) AdbcStatusCode AdbcKestruneAdbcInit(int version, void* driver,
                                                                           AdbcError* error) {
    return kestrune::adbc::init_driver(version, driver, error);
}
}
