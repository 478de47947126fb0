#include "engine/operations.h"

#include <algorithm>
#include <span>

#include "core/statement.h"
#include "engine/bridge.h"
#include "rows/values_py.h"

namespace kestrune {

using namespace binding;

namespace {

struct BuildPoolJob {
    std::optional<uint64_t> cap;
    SecretText connection_string;
    uint64_t pool_size;
    uint32_t login_timeout;

    Result<CoreHandle> operator()() {
        return build_pool_task(cap, std::move(connection_string), pool_size, login_timeout);
    }
};

// execute_task: the statement's inputs, owned by the job.
struct ExecuteWork {
    std::string sql;
    std::vector<ParamValue> params;

    Result<int64_t> operator()(PooledConnection& connection) {
        return execute_statement(connection.handle(), sql, params);
    }
};

// query_rows_task: every row is fetched, whichever method asked.
struct QueryRowsWork {
    std::string sql;
    std::vector<ParamValue> params;

    Result<QueryResult> operator()(PooledConnection& connection) {
        return query_all_rows(connection.handle(), sql, params);
    }
};

asio::awaitable<PyResult<QueryResult>> query_rows(CoreHandle core, std::string sql, std::vector<ParamValue> params) {
    auto job = run_pooled_job(std::move(core), QueryRowsWork{std::move(sql), std::move(params)});
    co_return co_await std::move(job);
}

const CellValue& first_cell(const CellRow& row) {
    static const CellValue null_cell;
    return row.empty() ? null_cell : row.front();
}

// The Python steps, lock held.

PyResult<Ref> build_all(const QueryResult& fetched, const EngineOptions& options) {
    return rows_to_python(fetched.columns, fetched.rows, options.strip_char_padding, options.decimal_mode);
}

PyResult<Ref> build_one(const QueryResult& fetched, const EngineOptions& options) {
    if (fetched.rows.empty()) return none();
    PyResult<Ref> list = rows_to_python(fetched.columns, std::span<const CellRow>(fetched.rows.data(), 1),
                                        options.strip_char_padding, options.decimal_mode);
    if (!list) return std::move(list).error();
    return checked(PySequence_GetItem(list.value().get(), 0));
}

PyResult<Ref> build_value(const QueryResult& fetched, const EngineOptions& options) {
    if (fetched.rows.empty() || fetched.columns.empty()) return none();
    return value_to_python(fetched.columns.front().data_type, first_cell(fetched.rows.front()),
                           options.strip_char_padding, options.decimal_mode);
}

PyResult<Ref> build_column(const QueryResult& fetched, const EngineOptions& options) {
    PyResult<Ref> list = checked(PyList_New(0));
    if (!list || fetched.columns.empty()) return list;
    const int16_t type = fetched.columns.front().data_type;
    for (const CellRow& row : fetched.rows) {
        PyResult<Ref> value = value_to_python(type, first_cell(row), options.strip_char_padding, options.decimal_mode);
        if (!value) return std::move(value).error();
        if (PyList_Append(list.value().get(), value.value().get()) < 0) return PyError::fetch();
    }
    return list;
}

using Builder = PyResult<Ref> (*)(const QueryResult&, const EngineOptions&);

asio::awaitable<PyResult<Ref>> fetch_with(Builder build, CoreHandle core, EngineOptions options, std::string sql,
                                          std::vector<ParamValue> params) {
    auto job = query_rows(std::move(core), std::move(sql), std::move(params));
    PyResult<QueryResult> fetched = co_await std::move(job);
    if (!fetched) co_return std::move(fetched).error();
    std::optional<PyResult<Ref>> built;
    {
        // The lock only for building the objects: the fetched cells are
        // dropped after it is released.
        PythonSection python;
        if (!python) co_return PyError::runtime_error("el interprete se esta cerrando");
        built.emplace(build(fetched.value(), options));
    }
    co_return std::move(*built);
}

}  // namespace

asio::awaitable<PyResult<CoreHandle>> engine_connect(SecretText connection_string, EngineOptions options) {
    Runtime* rt = co_await current_runtime();
    if (rt == nullptr) throw std::logic_error("engine_connect: awaited outside any runtime");
    std::optional<uint64_t> cap;
    if (options.max_statement_units != 0) cap = options.max_statement_units;
    auto handle = spawn_blocking(
        *rt, BuildPoolJob{cap, std::move(connection_string), options.pool_size, options.login_timeout});
    auto join = std::move(handle).join();
    auto outcome = co_await std::move(join);
    if (!outcome.ok()) {
        co_return to_python_exception(EngineError::connect("panic: " + outcome.failure().description()));
    }
    co_return to_py_result(std::move(outcome).value());
}

asio::awaitable<PyResult<int64_t>> engine_execute(CoreHandle core, std::string sql, std::vector<ParamValue> params) {
    auto job = run_pooled_job(std::move(core), ExecuteWork{std::move(sql), std::move(params)});
    co_return co_await std::move(job);
}

asio::awaitable<PyResult<Ref>> engine_fetch_all(CoreHandle core, EngineOptions options, std::string sql,
                                                std::vector<ParamValue> params) {
    return fetch_with(&build_all, std::move(core), std::move(options), std::move(sql), std::move(params));
}

asio::awaitable<PyResult<Ref>> engine_fetch_one(CoreHandle core, EngineOptions options, std::string sql,
                                                std::vector<ParamValue> params) {
    return fetch_with(&build_one, std::move(core), std::move(options), std::move(sql), std::move(params));
}

asio::awaitable<PyResult<Ref>> engine_fetch_value(CoreHandle core, EngineOptions options, std::string sql,
                                                  std::vector<ParamValue> params) {
    return fetch_with(&build_value, std::move(core), std::move(options), std::move(sql), std::move(params));
}

asio::awaitable<PyResult<Ref>> engine_fetch_column(CoreHandle core, EngineOptions options, std::string sql,
                                                   std::vector<ParamValue> params) {
    return fetch_with(&build_column, std::move(core), std::move(options), std::move(sql), std::move(params));
}

}  // namespace kestrune
