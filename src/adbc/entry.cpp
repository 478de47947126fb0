// The driver's C entry points: ADBC 1.1.0's function table, each entry
// converting at the edge and forwarding to the class of its concept
// (Database, Connection, Statement). Nothing below throws out of here: a C++
// exception becomes INTERNAL with its text.
#include <adbc.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "adbc/connection.h"
#include "adbc/database.h"
#include "adbc/driver_error.h"
#include "adbc/guarded_stream.h"
#include "adbc/statement.h"

namespace kestrune::adbc {

namespace {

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

Database* database_of(AdbcDatabase* database) {
    if (database == nullptr || database->private_data == nullptr) return nullptr;
    return static_cast<DatabaseHolder*>(database->private_data)->get();
}

Connection* connection_of(AdbcConnection* connection) {
    if (connection == nullptr || connection->private_data == nullptr) return nullptr;
    return static_cast<ConnectionHolder*>(connection->private_data)->get();
}

Statement* statement_of(AdbcStatement* statement) {
    if (statement == nullptr || statement->private_data == nullptr) return nullptr;
    return static_cast<Statement*>(statement->private_data);
}

AdbcStatusCode no_database(AdbcError* error) {
    return report_state(error, "la base de datos no existe (DatabaseNew)");
}
AdbcStatusCode no_connection(AdbcError* error) {
    return report_state(error, "la conexion no existe (ConnectionNew)");
}
AdbcStatusCode no_statement(AdbcError* error) {
    return report_state(error, "la sentencia no existe (StatementNew)");
}

// ADBC's rule for string options: the value and its terminator when the
// buffer holds them, the length needed in any case.
AdbcStatusCode copy_option(const std::string& text, char* value, size_t* length, AdbcError* error) {
    if (length == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "falta el largo del buffer");
    const size_t needed = text.size() + 1;
    if (value != nullptr && *length >= needed) std::memcpy(value, text.c_str(), needed);
    *length = needed;
    return ADBC_STATUS_OK;
}

AdbcStatusCode not_found(AdbcError* error, const char* key) {
    return report(error, ADBC_STATUS_NOT_FOUND, std::string("opcion desconocida: ") + (key ? key : "(nula)"));
}

AdbcStatusCode not_implemented(AdbcError* error, const char* what) {
    return report(error, ADBC_STATUS_NOT_IMPLEMENTED, std::string(what) + " no esta implementado");
}

// ---- Database ----------------------------------------------------------------------------

AdbcStatusCode DatabaseNew(AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (database == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "base de datos nula");
        if (database->private_data != nullptr) return report_state(error, "la base de datos ya existe");
        database->private_data = new DatabaseHolder(std::make_shared<Database>());
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode DatabaseSetOption(AdbcDatabase* database, const char* key, const char* value,
                                 AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Database* db = database_of(database);
        if (db == nullptr) return no_database(error);
        if (key == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "clave nula");
        return db->set_option(key, value, error);
    });
}

AdbcStatusCode DatabaseGetOption(AdbcDatabase* database, const char* key, char* value, size_t* length,
                                 AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Database* db = database_of(database);
        if (db == nullptr) return no_database(error);
        if (key == nullptr) return not_found(error, key);
        Result<std::string> text = db->option(key);
        if (!text) return not_found(error, key);
        return copy_option(*text, value, length, error);
    });
}

AdbcStatusCode DatabaseInit(AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Database* db = database_of(database);
        if (db == nullptr) return no_database(error);
        return db->init(error);
    });
}

AdbcStatusCode DatabaseRelease(AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (database == nullptr || database->private_data == nullptr) return no_database(error);
        // Connections still open keep their share: the database goes with the last of them.
        delete static_cast<DatabaseHolder*>(database->private_data);
        database->private_data = nullptr;
        return ADBC_STATUS_OK;
    });
}

// ---- Connection --------------------------------------------------------------------------

AdbcStatusCode ConnectionNew(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (connection == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "conexion nula");
        if (connection->private_data != nullptr) return report_state(error, "la conexion ya existe");
        connection->private_data = new ConnectionHolder(std::make_shared<Connection>());
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode ConnectionSetOption(AdbcConnection* connection, const char* key, const char* value,
                                   AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (key == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "clave nula");
        return c->set_option(key, value, error);
    });
}

AdbcStatusCode ConnectionGetOption(AdbcConnection* connection, const char* key, char* value, size_t* length,
                                   AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (key == nullptr) return not_found(error, key);
        std::string text;
        if (AdbcStatusCode code = c->get_option(key, text, error)) return code;
        return copy_option(text, value, length, error);
    });
}

AdbcStatusCode ConnectionInit(AdbcConnection* connection, AdbcDatabase* database, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (database == nullptr || database->private_data == nullptr) return no_database(error);
        return c->init(*static_cast<DatabaseHolder*>(database->private_data), error);
    });
}

AdbcStatusCode ConnectionRelease(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (connection == nullptr || connection->private_data == nullptr) return no_connection(error);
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
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (out == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetInfo: falta el stream");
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
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (out == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetObjects: falta el stream");
        if (depth < ADBC_OBJECT_DEPTH_ALL || depth > ADBC_OBJECT_DEPTH_TABLES)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "GetObjects: profundidad invalida " + std::to_string(depth));
        ObjectsQuery query;
        query.depth = depth;
        query.catalog = optional_text(catalog);
        query.db_schema = optional_text(db_schema);
        query.table_name = optional_text(table_name);
        query.column_name = optional_text(column_name);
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
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (table_name == nullptr || schema == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetTableSchema: falta la tabla o el esquema");
        return c->get_table_schema(optional_text(catalog), optional_text(db_schema), table_name, schema,
                                   error);
    });
}

AdbcStatusCode ConnectionGetTableTypes(AdbcConnection* connection, ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
        if (out == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetTableTypes: falta el stream");
        return c->get_table_types(out, error);
    });
}

AdbcStatusCode ConnectionCommit(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        return c == nullptr ? no_connection(error) : c->commit(error);
    });
}

AdbcStatusCode ConnectionRollback(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        return c == nullptr ? no_connection(error) : c->rollback(error);
    });
}

AdbcStatusCode ConnectionCancel(AdbcConnection* connection, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        return c == nullptr ? no_connection(error) : c->cancel(error);
    });
}

AdbcStatusCode ConnectionReadPartition(AdbcConnection* connection, const uint8_t* descriptor, size_t length,
                                       ArrowArrayStream* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Connection* c = connection_of(connection);
        if (c == nullptr) return no_connection(error);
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
        if (connection == nullptr || connection->private_data == nullptr) return no_connection(error);
        const ConnectionHolder& holder = *static_cast<ConnectionHolder*>(connection->private_data);
        if (AdbcStatusCode state = holder->ready(error)) return state;
        if (statement == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "sentencia nula");
        if (statement->private_data != nullptr) return report_state(error, "la sentencia ya existe");
        statement->private_data = new Statement(holder);
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode StatementRelease(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        s->release();
        delete s;
        statement->private_data = nullptr;
        return ADBC_STATUS_OK;
    });
}

AdbcStatusCode StatementSetSqlQuery(AdbcStatement* statement, const char* query, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->set_sql_query(query, error);
    });
}

AdbcStatusCode StatementSetSubstraitPlan(AdbcStatement* statement, const uint8_t*, size_t, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        if (statement_of(statement) == nullptr) return no_statement(error);
        return not_implemented(error, "Substrait");
    });
}

AdbcStatusCode StatementSetOption(AdbcStatement* statement, const char* key, const char* value,
                                  AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        if (key == nullptr) return report(error, ADBC_STATUS_INVALID_ARGUMENT, "clave nula");
        return s->set_option(key, value, error);
    });
}

AdbcStatusCode StatementGetOption(AdbcStatement* statement, const char* key, char* value, size_t* length,
                                  AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        if (key == nullptr) return not_found(error, key);
        std::string text;
        if (AdbcStatusCode code = s->get_option(key, text, error)) return code;
        return copy_option(text, value, length, error);
    });
}

AdbcStatusCode StatementPrepare(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->prepare(error);
    });
}

AdbcStatusCode StatementBind(AdbcStatement* statement, ArrowArray* values, ArrowSchema* schema,
                             AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->bind(values, schema, error);
    });
}

AdbcStatusCode StatementBindStream(AdbcStatement* statement, ArrowArrayStream* stream, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->bind_stream(stream, error);
    });
}

AdbcStatusCode StatementExecuteQuery(AdbcStatement* statement, ArrowArrayStream* out, int64_t* rows_affected,
                                     AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->execute_query(out, rows_affected, error);
    });
}

AdbcStatusCode StatementExecuteSchema(AdbcStatement* statement, ArrowSchema* out, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        if (out == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "ExecuteSchema: falta el esquema");
        return s->execute_schema(out, error);
    });
}

AdbcStatusCode StatementExecutePartitions(AdbcStatement* statement, ArrowSchema* schema,
                                          AdbcPartitions* partitions, int64_t* rows_affected,
                                          AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        if (schema == nullptr || partitions == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT,
                          "ExecutePartitions: faltan el esquema o las particiones");
        return s->execute_partitions(schema, partitions, rows_affected, error);
    });
}

AdbcStatusCode StatementGetParameterSchema(AdbcStatement* statement, ArrowSchema* schema, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        if (s == nullptr) return no_statement(error);
        if (schema == nullptr)
            return report(error, ADBC_STATUS_INVALID_ARGUMENT, "GetParameterSchema: falta el esquema");
        return s->get_parameter_schema(schema, error);
    });
}

AdbcStatusCode StatementCancel(AdbcStatement* statement, AdbcError* error) {
    return guarded(error, [&]() -> AdbcStatusCode {
        Statement* s = statement_of(statement);
        return s == nullptr ? no_statement(error) : s->cancel(error);
    });
}

// ---- Errors ------------------------------------------------------------------------------

// Errors of this driver are plain (ADBC 1.0 layout): no details beyond the
// message, the SQLSTATE and the native code.
int ErrorGetDetailCount(const AdbcError*) { return 0; }
AdbcErrorDetail ErrorGetDetail(const AdbcError*, int) { return AdbcErrorDetail{nullptr, nullptr, 0}; }

const AdbcError* ErrorFromArrayStream(ArrowArrayStream* stream, AdbcStatusCode* status) {
    return guarded_stream_error(stream, status);
}

AdbcStatusCode release_driver(AdbcDriver* driver, AdbcError*) {
    driver->release = nullptr;
    return ADBC_STATUS_OK;
}

AdbcStatusCode init_driver(int version, void* raw, AdbcError* error) {
    if (version != ADBC_VERSION_1_0_0 && version != ADBC_VERSION_1_1_0) {
        return report(error, ADBC_STATUS_NOT_IMPLEMENTED,
                      "version de ADBC no soportada: " + std::to_string(version));
    }
    auto* driver = static_cast<AdbcDriver*>(raw);
    const std::size_t size = version == ADBC_VERSION_1_1_0 ? ADBC_DRIVER_1_1_0_SIZE : ADBC_DRIVER_1_0_0_SIZE;
    std::memset(static_cast<void*>(driver), 0, size);
    driver->release = &release_driver;
    driver->DatabaseInit = &DatabaseInit;
    driver->DatabaseNew = &DatabaseNew;
    driver->DatabaseSetOption = &DatabaseSetOption;
    driver->DatabaseRelease = &DatabaseRelease;
    driver->ConnectionCommit = &ConnectionCommit;
    driver->ConnectionGetInfo = &ConnectionGetInfo;
    driver->ConnectionGetObjects = &ConnectionGetObjects;
    driver->ConnectionGetTableSchema = &ConnectionGetTableSchema;
    driver->ConnectionGetTableTypes = &ConnectionGetTableTypes;
    driver->ConnectionInit = &ConnectionInit;
    driver->ConnectionNew = &ConnectionNew;
    driver->ConnectionSetOption = &ConnectionSetOption;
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
    driver->StatementSetOption = &StatementSetOption;
    driver->StatementSetSqlQuery = &StatementSetSqlQuery;
    driver->StatementSetSubstraitPlan = &StatementSetSubstraitPlan;
    if (version == ADBC_VERSION_1_1_0) {
        driver->ErrorGetDetailCount = &ErrorGetDetailCount;
        driver->ErrorGetDetail = &ErrorGetDetail;
        driver->ErrorFromArrayStream = &ErrorFromArrayStream;
        driver->DatabaseGetOption = &DatabaseGetOption;
        driver->ConnectionCancel = &ConnectionCancel;
        driver->ConnectionGetOption = &ConnectionGetOption;
        driver->StatementCancel = &StatementCancel;
        driver->StatementExecuteSchema = &StatementExecuteSchema;
        driver->StatementGetOption = &StatementGetOption;
    }
    return ADBC_STATUS_OK;
}

}  // namespace

}  // namespace kestrune::adbc

// The init function under ADBC's recommended name and under the one derived
// from the library's file name (libkestrune_adbc.so), which the driver
// manager looks for when it is given no entry point.
extern "C" {

__attribute__((visibility("default"))) AdbcStatusCode AdbcDriverInit(int version, void* driver,
                                                                     AdbcError* error) {
    return kestrune::adbc::init_driver(version, driver, error);
}

__attribute__((visibility("default"))) AdbcStatusCode AdbcKestruneAdbcInit(int version, void* driver,
                                                                           AdbcError* error) {
    return kestrune::adbc::init_driver(version, driver, error);
}
}
