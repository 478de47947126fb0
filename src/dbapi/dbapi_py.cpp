// DbapiConnection and DbapiResult: the statements of kestrune.dbapi's
// connections and cursors. Every driver call runs on the calling thread with
// the interpreter lock released (the session's mutex taken after it), and
// rows leave as tuples made straight from the fetched cells.
#include "dbapi/dbapi_py.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/block_fetch.h"
#include "dbapi/dbapi_session.h"
#include "engine/call_limit_py.h"
#include "engine/connect_inputs_py.h"
#include "exceptions/exceptions_py.h"
#include "proc/proc_args_py.h"
#include "rows/params_py.h"
#include "rows/values_py.h"
#include "runtime/fork.h"

namespace kestrune {

namespace {
using namespace binding;
PyResult<Ref> build_connection_type();
PyResult<Ref> build_result_type();
}  // namespace

ClassCell dbapi_connection_class{"DbapiConnection", &build_connection_type};
ClassCell dbapi_result_class{"DbapiResult", &build_result_type};

namespace {

// How values are read, from the connection's options.
struct ValueStyle {
    bool strip_char_padding = true;
    std::string decimal_mode;
};

struct DbapiConnectionValue {
    std::shared_ptr<DbapiSession> session;
    ValueStyle style;
    uint64_t block_rows = 0;  // rows a fetch reads at a time
    uint64_t batch_size = 0;  // rows of one multi-row INSERT of executemany
    ProcessStamp origin{};    // see binding/class.h

    // The session's last holder disconnects, which may wait for the mutex.
    void drop_unlocked() noexcept { session.reset(); }
};

// The result of one execute or callproc: the rows read and not yet handed
// out, the query they come from while it has more, and a procedure's later
// result sets.
struct DbapiResultValue {
    std::shared_ptr<DbapiSession> session;
    std::shared_ptr<DbapiQuery> query;  // the statement of an execute, while it may have more
    bool more_rows = false;             // the query's current result has rows left to read
    std::vector<ColumnDesc> columns;
    CellTable buffer;
    std::size_t position = 0;  // the next row of `buffer` to hand out
    std::vector<DbapiResultSet> later_sets;
    std::size_t next_set = 0;
    std::optional<double> timeout;
    ValueStyle style;
    uint64_t block_rows = 0;
    ProcessStamp origin{};

    // Most results have freed their statement by the time they go: the lock
    // is let go only for what may wait for the session's mutex (a release,
    // the last holder's disconnect).
    void drop_fields() {
        if ((query && query->open()) || session.use_count() == 1) {
            ReleaseGil unlocked;
            release_query();
            session.reset();
        }
    }
    void release_query() noexcept {
        if (query && query->open()) session->release(*query);
        query.reset();
        more_rows = false;
    }
};

PyResult<Shared<DbapiConnectionValue>> borrow_connection(PyObject* self) {
    return borrow_shared<DbapiConnectionValue>(self, dbapi_connection_class);
}

PyResult<ExclusiveBorrow<DbapiResultValue>> borrow_result(PyObject* self) {
    return borrow_exclusive<DbapiResultValue>(self, dbapi_result_class);
}

// ---- Rows as tuples ---------------------------------------------------------------------

PyResult<Ref> row_tuple(const DbapiResultValue& result, std::size_t row) {
    const std::size_t width = result.columns.size();
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(width)));
    if (!tuple) return PyError::fetch();
    for (std::size_t i = 0; i < width; ++i) {
        PyResult<Ref> value = value_to_python(result.columns[i].data_type, result.buffer.cell(row, i),
                                              result.style.strip_char_padding, result.style.decimal_mode);
        if (!value) return std::move(value).error();
        if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), value->release()) < 0)
            return PyError::fetch();
    }
    return tuple;
}

// Makes rows available in the buffer when it is used up and the query has
// more: `wanted` more of them (BlockFetcher::kAllRows: to the end).
PyResult<void> refill(DbapiResultValue& result, uint64_t wanted, const char* method) {
    if (result.position < result.buffer.size()) return {};
    result.buffer = CellTable(result.columns.size());
    result.position = 0;
    while (result.more_rows && result.buffer.empty()) {
        const CallLimit limit = result.timeout ? make_call_limit(method, result.timeout, false) : CallLimit{};
        std::optional<Result<bool>> read;
        {
            ReleaseGil unlocked;
            read.emplace(result.session->read(*result.query, result.buffer, wanted, limit));
        }
        if (!*read) return to_python_exception(std::move(*read).error());
        if (read->value()) result.more_rows = false;
    }
    return {};
}

// The cyclic collector paused while many tuples are made at once: each new
// tuple is a container, and the collections their number would start find
// nothing to free (the rows hold values, not cycles) while walking every row
// made so far. The lock is held throughout, so no other thread's Python runs
// meanwhile.
class CollectorPaused {
public:
    explicit CollectorPaused(bool pause) noexcept : paused_(pause && PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (paused_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool paused_;
};

// Rows converted at once from which the collector is paused.
constexpr std::size_t kManyRows = 1000;

// Up to `count` rows as a list of tuples.
PyResult<Ref> take_rows(DbapiResultValue& result, uint64_t count, uint64_t read_size, const char* method) {
    std::vector<Ref> rows;
    while (rows.size() < count) {
        if (auto filled = refill(result, read_size, method); !filled) return std::move(filled).error();
        if (result.position == result.buffer.size()) break;
        const std::size_t end =
            result.position + std::min<uint64_t>(count - rows.size(), result.buffer.size() - result.position);
        CollectorPaused collector(end - result.position >= kManyRows);
        for (; result.position < end; ++result.position) {
            PyResult<Ref> row = row_tuple(result, result.position);
            if (!row) return std::move(row).error();
            rows.push_back(std::move(row).value());
        }
    }
    return list_of(std::move(rows));
}

// ---- DbapiResult --------------------------------------------------------------------------

PyResult<Ref> result_fetchone(PyObject* self) {
    auto me = borrow_result(self);
    if (!me) return std::move(me).error();
    DbapiResultValue& result = **me;
    if (auto filled = refill(result, result.block_rows, "fetchone"); !filled)
        return std::move(filled).error();
    if (result.position == result.buffer.size()) return none();
    return row_tuple(result, result.position++);
}

const Signature kFetchMany{"DbapiResult.fetchmany()", {"size"}, 1};

PyResult<Ref> result_fetchmany(PyObject* self, const Args& args) {
    auto size = args.to<uint64_t>(0);
    if (!size) return std::move(size).error();
    auto me = borrow_result(self);
    if (!me) return std::move(me).error();
    return take_rows(**me, *size, std::max(*size, (*me)->block_rows), "fetchmany");
}

PyResult<Ref> result_fetchall(PyObject* self) {
    auto me = borrow_result(self);
    if (!me) return std::move(me).error();
    return take_rows(**me, BlockFetcher::kAllRows, BlockFetcher::kAllRows, "fetchall");
}

// The next result of the statement, or of a procedure call's sets read
// before; false when none follows (the rows left of this one dropped).
PyResult<Ref> result_nextset(PyObject* self) {
    auto me = borrow_result(self);
    if (!me) return std::move(me).error();
    DbapiResultValue& result = **me;
    result.buffer = CellTable();
    result.position = 0;
    result.more_rows = false;
    if (result.query && result.query->open()) {
        const CallLimit limit =
            result.timeout ? make_call_limit("nextset", result.timeout, false) : CallLimit{};
        std::optional<Result<std::vector<ColumnDesc>>> next;
        {
            ReleaseGil unlocked;
            next.emplace(result.session->next_result(*result.query, limit));
        }
        if (!*next) {
            result.columns.clear();
            return to_python_exception(std::move(*next).error());
        }
        result.columns = std::move(*next).value();
        result.more_rows = !result.columns.empty();
        result.buffer = CellTable(result.columns.size());
        return bool_to_python(result.more_rows);
    }
    if (result.next_set >= result.later_sets.size()) {
        result.columns.clear();
        return bool_to_python(false);
    }
    DbapiResultSet& set = result.later_sets[result.next_set++];
    result.columns = std::move(set.columns);
    result.buffer = std::move(set.rows);
    return bool_to_python(true);
}

PyResult<Ref> result_close(PyObject* self) {
    auto me = borrow_exclusive_anywhere<DbapiResultValue>(self, dbapi_result_class);
    if (!me) return std::move(me).error();
    if (!(*me)->origin.here()) return none();
    DbapiResultValue& result = **me;
    if (result.query && result.query->open()) {
        ReleaseGil unlocked;
        result.release_query();
    }
    result.query.reset();
    result.more_rows = false;
    result.buffer = CellTable();
    result.position = 0;
    result.later_sets.clear();
    return none();
}

// Seven items per column: name, type code (the ODBC SQL type), display
// size (not known: None), internal size, precision, scale, nullable.
PyResult<Ref> result_description(PyObject* self) {
    auto me = borrow_shared<DbapiResultValue>(self, dbapi_result_class);
    if (!me) return std::move(me).error();
    const std::vector<ColumnDesc>& columns = (*me)->columns;
    if (columns.empty()) return none();
    std::vector<Ref> entries;
    for (const ColumnDesc& column : columns) {
        PyResult<Ref> name = text_to_python(column.name);
        if (!name) return name;
        PyResult<Ref> size = unsigned_to_python(column.column_size);
        if (!size) return size;
        Ref entry = Ref::steal(Py_BuildValue(
            "(OiOOOiO)", name->get(), static_cast<int>(column.data_type), Py_None, size->get(), size->get(),
            static_cast<int>(column.decimal_digits), column.nullable ? Py_True : Py_False));
        if (!entry) return PyError::fetch();
        entries.push_back(std::move(entry));
    }
    return list_of(std::move(entries));
}

PyMethodDef kResultMethods[] = {
    method_noargs<&result_fetchone>("fetchone", "fetchone($self)\n--\n\nLa fila siguiente (tupla) o None."),
    method_kw<kFetchMany, &result_fetchmany>("fetchmany",
                                             "fetchmany($self, size)\n--\n\nHasta `size` filas (tuplas)."),
    method_noargs<&result_fetchall>("fetchall", "fetchall($self)\n--\n\nLas filas que quedan (tuplas)."),
    method_noargs<&result_nextset>(
        "nextset", "nextset($self)\n--\n\nPasa al siguiente conjunto de resultados; False si no hay."),
    method_noargs<&result_close>("close", "close($self)\n--\n\nLibera la sentencia y las filas leidas."),
    kMethodsEnd,
};

PyGetSetDef kResultAttributes[] = {
    attribute<&result_description>("description", "Las columnas del resultado (7 datos cada una), o None."),
    kAttributesEnd,
};

PyResult<Ref> build_result_type() {
    return TypeSpec::for_value<DbapiResultValue>("DbapiResult")
        .doc("El resultado de una sentencia de un cursor DB-API: filas como tuplas.")
        .methods(kResultMethods)
        .attributes(kResultAttributes)
        .build();
}

PyResult<Ref> new_result(const DbapiConnectionValue& connection, std::optional<double> timeout,
                         DbapiResultValue value) {
    value.session = connection.session;
    value.timeout = timeout;
    value.style = connection.style;
    value.block_rows = connection.block_rows;
    return new_instance(dbapi_result_class, std::move(value));
}

// ---- DbapiConnection ---------------------------------------------------------------------

// The limit's seconds when the `timeout` argument at `index` gives one.
PyResult<CallLimit> limit_argument(const Args& args, std::size_t index, const char* method) {
    return call_limit_argument(args, index, method, false);
}

const Signature kExecute{"DbapiConnection.execute()", {"sql", "params", "timeout"}, 1};

PyResult<Ref> connection_execute(PyObject* self, const Args& args) {
    auto me = borrow_connection(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    auto limit = limit_argument(args, 2, "execute");
    if (!limit) return std::move(limit).error();
    std::optional<Result<DbapiExecuted>> executed;
    {
        ReleaseGil unlocked;
        executed.emplace((*me)->session->execute(*sql, *params, (*me)->block_rows, *limit));
    }
    if (!*executed) return to_python_exception(std::move(*executed).error());
    DbapiExecuted& done = executed->value();
    DbapiResultValue value;
    value.buffer = std::move(done.rows);
    value.columns = std::move(done.columns);
    value.more_rows = done.more_rows;
    value.query = std::move(done.query);
    PyResult<Ref> result = new_result(**me, limit->seconds, std::move(value));
    if (!result) return result;
    // The count goes with the result: the cursor takes both at once, with no
    // second call into the module for it.
    PyResult<Ref> rowcount = signed_to_python(done.rowcount);
    if (!rowcount) return rowcount;
    Ref pair = Ref::steal(PyTuple_Pack(2, result->get(), rowcount->get()));
    if (!pair) return PyError::fetch();
    return pair;
}

const Signature kExecuteMany{"DbapiConnection.executemany()", {"sql", "rows", "timeout"}, 2};

PyResult<Ref> connection_executemany(PyObject* self, const Args& args) {
    auto me = borrow_connection(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto rows = convert_rows_argument(args.get(1));
    if (!rows) return std::move(rows).error();
    auto limit = limit_argument(args, 2, "executemany");
    if (!limit) return std::move(limit).error();
    std::optional<Result<int64_t>> written;
    {
        ReleaseGil unlocked;
        written.emplace(
            (*me)->session->execute_many(*sql, std::move(rows).value(), (*me)->batch_size, *limit));
    }
    if (!*written) return to_python_exception(std::move(*written).error());
    return signed_to_python(written->value());
}

// [(position, value)] of the OUT and INOUT values, converted by their
// parameter's SQL type.
PyResult<Ref> out_value_list(std::span<const ProcParam> catalog, std::span<const OutValue> values,
                             const ValueStyle& style) {
    std::vector<Ref> items;
    for (const OutValue& out : values) {
        const int16_t type = out.position < catalog.size() ? catalog[out.position].data_type : 0;
        PyResult<Ref> value = value_to_python(type, out.value, style.strip_char_padding, style.decimal_mode);
        if (!value) return value;
        Ref item =
            Ref::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(out.position), value->get()));
        if (!item) return PyError::fetch();
        items.push_back(std::move(item));
    }
    return list_of(std::move(items));
}

const Signature kCallProc{"DbapiConnection.callproc()", {"schema", "proc", "params", "timeout"}, 2};

// (result over the first set, [(position, value)] of the OUT values).
PyResult<Ref> connection_callproc(PyObject* self, const Args& args) {
    auto me = borrow_connection(self);
    if (!me) return std::move(me).error();
    auto schema = args.to<std::string>(0);
    if (!schema) return std::move(schema).error();
    auto proc = args.to<std::string>(1);
    if (!proc) return std::move(proc).error();
    auto limit = limit_argument(args, 3, "callproc");
    if (!limit) return std::move(limit).error();
    DbapiSession& session = *(*me)->session;
    std::optional<Result<std::vector<ProcParam>>> catalog;
    {
        ReleaseGil unlocked;
        catalog.emplace(session.procedure_params(*schema, *proc, *limit));
    }
    if (!*catalog) return to_python_exception(std::move(*catalog).error());
    // A procedure the catalog lists without parameters is called without
    // arguments; one that does not exist fails at the CALL with the server's error.
    const std::vector<ProcParam>& params = catalog->value();
    auto values = positional_call_args(args.get(2), params, *schema, *proc);
    if (!values) return std::move(values).error();
    const CallLimit rest = make_call_limit("callproc", limit->seconds, false);
    std::optional<Result<DbapiCallOutcome>> called;
    {
        ReleaseGil unlocked;
        called.emplace(session.call(*schema, *proc, params, *values, (*me)->block_rows, rest));
    }
    if (!*called) return to_python_exception(std::move(*called).error());
    DbapiCallOutcome& outcome = called->value();
    PyResult<Ref> outs = out_value_list(params, outcome.out_values, (*me)->style);
    if (!outs) return outs;
    DbapiResultValue value;
    value.later_sets = std::move(outcome.sets);
    if (!value.later_sets.empty()) {
        value.columns = std::move(value.later_sets.front().columns);
        value.buffer = std::move(value.later_sets.front().rows);
        value.next_set = 1;
    }
    PyResult<Ref> result = new_result(**me, limit->seconds, std::move(value));
    if (!result) return result;
    Ref pair = Ref::steal(Py_BuildValue("(OO)", result->get(), outs->get()));
    if (!pair) return PyError::fetch();
    return pair;
}

PyResult<Ref> connection_close(PyObject* self) {
    auto me = borrow_shared_anywhere<DbapiConnectionValue>(self, dbapi_connection_class);
    if (!me) return std::move(me).error();
    if (!(*me)->origin.here()) return none();
    {
        ReleaseGil unlocked;
        (*me)->session->close();
    }
    return none();
}

PyResult<Ref> connection_closed(PyObject* self) {
    auto me = borrow_connection(self);
    if (!me) return std::move(me).error();
    bool closed = false;
    {
        ReleaseGil unlocked;
        closed = (*me)->session->closed();
    }
    return bool_to_python(closed);
}

PyMethodDef kConnectionMethods[] = {
    method_kw<kExecute, &connection_execute>(
        "execute",
        "execute($self, sql, params=None, timeout=None)\n--\n\nEjecuta `sql`; devuelve (DbapiResult, filas "
        "afectadas o -1)."),
    method_kw<kExecuteMany, &connection_executemany>(
        "executemany",
        "executemany($self, sql, rows, timeout=None)\n--\n\nEjecuta `sql` por cada fila; devuelve el "
        "total "
        "de filas afectadas."),
    method_kw<kCallProc, &connection_callproc>(
        "callproc",
        "callproc($self, schema, proc, params=None, timeout=None)\n--\n\nLlama al procedimiento; devuelve "
        "(DbapiResult, [(posicion, valor)] de los OUT/INOUT)."),
    method_noargs<&connection_close>("close", "close($self)\n--\n\nCierra la conexion ODBC."),
    kMethodsEnd,
};

PyGetSetDef kConnectionAttributes[] = {
    attribute<&connection_closed>("closed", "True una vez cerrada."),
    kAttributesEnd,
};

PyResult<Ref> build_connection_type() {
    return TypeSpec::for_value<DbapiConnectionValue>("DbapiConnection")
        .doc("Una conexion ODBC propia de una conexion DB-API, de connect() a close().")
        .methods(kConnectionMethods)
        .attributes(kConnectionAttributes)
        .build();
}

const Signature kConnect{"_dbapi_connect()", {"credentials", "options"}, 1};

PyResult<Ref> dbapi_connect(PyObject*, const Args& args) {
    auto inputs = connect_inputs(args);
    if (!inputs) return std::move(inputs).error();
    const EngineOptions& options = inputs->options;
    std::optional<uint64_t> cap;
    if (options.max_statement_units != 0) cap = options.max_statement_units;
    std::optional<Result<std::shared_ptr<DbapiSession>>> opened;
    {
        ReleaseGil unlocked;
        opened.emplace(DbapiSession::open(inputs->connection_string.reveal(), options.login_timeout, cap));
    }
    if (!*opened) return to_python_exception(std::move(*opened).error());
    return new_instance(dbapi_connection_class,
                        DbapiConnectionValue{std::move(*opened).value(),
                                             ValueStyle{options.strip_char_padding, options.decimal_mode},
                                             std::max<uint64_t>(options.stream_batch_size, 1),
                                             std::max<uint64_t>(options.batch_size, 1)});
}

}  // namespace

PyMethodDef* dbapi_connect_def() {
    static PyMethodDef def = function_kw<kConnect, &dbapi_connect>(
        "_dbapi_connect",
        "_dbapi_connect(credentials, options=None)\n--\n\nAbre la conexion de kestrune.dbapi.");
    return &def;
}

}  // namespace kestrune
