// Db2iEngine: the asynchronous engine's own methods. Each asynchronous method
// converts its arguments on the caller's thread (so argument errors raise from
// the call), builds its operation and returns an asyncio future through the
// bridge.
#include "engine/db2i_engine_py.h"

#include <iterator>

#include "bridge/bridge_py.h"
#include "engine/call_limit_py.h"
#include "engine/connect_inputs_py.h"
#include "engine/engine_face_py.h"
#include "engine/operations_py.h"
#include "engine/pool_close_py.h"
#include "engine/pool_stats_py.h"
#include "engine/statement_docs_py.h"
#include "exceptions/exceptions_py.h"
#include "rows/params_py.h"

namespace kestrune {

namespace {
using namespace binding;

// ---- Construction ---------------------------------------------------------------

// The future of connect and from_env: the pool is built in a job, then the engine object,
// under the lock, on the worker that finished the body.
PyResult<Ref> connect_future(SecretText connection_string, EngineOptions options) {
    // `options` is read here by lvalue before the capture below moves it into the converter;
    // swapping the two would hand engine_connect a moved-from value.
    auto build = engine_connect(std::move(connection_string), options);
    // The converter receives the CoreHandle the body produced and wraps it, with the captured
    // options, in a new Db2iEngine object; `mutable` lets the lambda move both out.
    return start_operation(std::move(build), [options = std::move(options)](CoreHandle& core) mutable {
        return new_instance(db2i_engine_class, Db2iEngineValue{std::move(options), std::move(core)});
    });
}

// Only `credentials` is required, matching connect(credentials, options=None).
const Signature kConnect{"Db2iEngine.connect()", {"credentials", "options"}, 1};

PyResult<Ref> db2i_engine_connect(const Args& args) {
    auto inputs = connect_inputs(args);
    if (!inputs) return std::move(inputs).error();
    return connect_future(std::move(inputs->connection_string), std::move(inputs->options));
}

// Only `client_code` is required; `environment` and `options` may be omitted.
const Signature kFromEnv{"Db2iEngine.from_env()", {"client_code", "environment", "options"}, 1};

PyResult<Ref> db2i_engine_from_env(const Args& args) {
    // The check is AsyncFace::before_data, which always succeeds, so from_env here fails only on
    // an argument, an environment variable or the connection string's resolution.
    auto inputs = from_env_inputs(args, &AsyncFace::before_data);
    if (!inputs) return std::move(inputs).error();
    return connect_future(std::move(inputs->connection_string), std::move(inputs->options));
}

// ---- Lifecycle ----------------------------------------------------------------------

// An engine inherited through fork() is closed in name only: its idle
// connections are the parent's sessions, which a disconnect here would end.
PyResult<Ref> db2i_engine_close(PyObject* self) {
    if (auto closed = close_engine_pool<Db2iEngineValue>(self, db2i_engine_class); !closed)
        return std::move(closed).error();
    return none();
}

// Resolves to the engine itself, so `async with engine as e` binds `e` to the same object.
asio::awaitable<PyResult<Ref>> aenter_future(Ref engine) { co_return std::move(engine); }

PyResult<Ref> db2i_engine_aenter(PyObject* self) {
    Ref engine;
    {
        // The borrow only checks that `self` is a Db2iEngine (TypeError otherwise); the scope ends
        // it before the operation starts, while the new reference keeps the object alive until the
        // coroutine hands it back.
        auto me = borrow_db2i_engine(self);
        if (!me) return std::move(me).error();
        engine = Ref::borrow(self);
    }
    return start_operation(aenter_future(std::move(engine)));
}

// Resolves to False, so an exception raised inside the `async with` block is not suppressed.
asio::awaitable<PyResult<bool>> aexit_future() { co_return false; }

// All three arguments are optional and ignored.
const Signature kAexit{"Db2iEngine.__aexit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

PyResult<Ref> db2i_engine_aexit(PyObject* self, const Args&) {
    // Closed during the call itself, also when no loop runs and the call
    // raises; in name only after a fork, as close().
    if (auto closed = close_engine_pool<Db2iEngineValue>(self, db2i_engine_class); !closed)
        return std::move(closed).error();
    // The pool is already closed at this point; the future only delivers False.
    return start_operation(aexit_future());
}

// ---- Statements ------------------------------------------------------------------------

struct StatementCall {
    // The limit's core_for choice: the engine's own core or a per-call copy carrying a watch or
    // trace.
    CoreHandle core;
    // Default-constructed unless prepare_statement is asked to copy the engine's options.
    EngineOptions options;
    std::string sql;
    std::vector<ParamValue> params;
    CallLimit limit;
};

// Borrow, then `sql`, `params` and `timeout`, in that order; the options are
// copied for the fetch methods only (they read decimal_mode and
// strip_char_padding).
PyResult<StatementCall> prepare_statement(PyObject* self, const Args& args, const Signature& signature,
                                          bool copy_options) {
    auto me = borrow_db2i_engine(self);
    if (!me) return std::move(me).error();
    auto sql = args.to<std::string>(0);
    if (!sql) return std::move(sql).error();
    auto params = check_params_argument(args.get(1));
    if (!params) return std::move(params).error();
    // `timeout` sits at index 2, after `sql` and `params`; the signature names the method in the
    // limit's errors.
    auto limit = AsyncFace::limit_argument(**me, args, 2, signature);
    if (!limit) return std::move(limit).error();
    // The SQL is given to the limit before `sql` is moved into the call below.
    limit->note_statement(sql.value());
    StatementCall call{limit->core_for((*me)->core),
                       {},
                       std::move(sql).value(),
                       std::move(params).value(),
                       std::move(limit).value()};
    // execute passes false here, so it skips the copy.
    if (copy_options) call.options = (*me)->options;
    return call;
}

// Only `sql` is required; `params` may be omitted, and `timeout` is read at index 2.
const Signature kExecute{"Db2iEngine.execute()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchAll{"Db2iEngine.fetch_all()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchOne{"Db2iEngine.fetch_one()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchValue{"Db2iEngine.fetch_value()", {"sql", "params"}, 1, {{"timeout", false}}};
const Signature kFetchColumn{"Db2iEngine.fetch_column()", {"sql", "params"}, 1, {{"timeout", false}}};

// Unlike the fetch methods, execute passes no converter and copies no options.
PyResult<Ref> db2i_engine_execute(PyObject* self, const Args& args) {
    auto call = prepare_statement(self, args, kExecute, false);
    if (!call) return std::move(call).error();
    StatementCall& c = call.value();
    // `bounded` applies the call's limit to the body before the bridge starts it.
    return start_operation(bounded(engine_execute(std::move(c.core), std::move(c.sql), std::move(c.params)),
                                   std::move(c.limit)));
}

// Each of the four engine_fetch_* bodies must have exactly this signature to be used as a template
// argument below.
template <class T>
using FetchBody = asio::awaitable<Result<T>> (*)(CoreHandle, std::string, std::vector<ParamValue>);

// Every combination of body, builder and signature is its own instantiation, so each entry below
// is a plain function that method_kw can take by address.
template <class T, FetchBody<T> Body, typename FetchConverter<T>::Build Build, const Signature& Sig>
PyResult<Ref> db2i_engine_fetch(PyObject* self, const Args& args) {
    auto call = prepare_statement(self, args, Sig, true);
    if (!call) return std::move(call).error();
    StatementCall& c = call.value();
    return start_operation(
        bounded(Body(std::move(c.core), std::move(c.sql), std::move(c.params)), std::move(c.limit)),
        FetchConverter<T>{Build, std::move(c.options)});
}

// fetch_all and fetch_one share the QueryResult type and differ only in their body and builder.
constexpr auto fetch_all_entry =
    &db2i_engine_fetch<QueryResult, &engine_fetch_all, &fetch_all_to_python, kFetchAll>;
constexpr auto fetch_one_entry =
    &db2i_engine_fetch<QueryResult, &engine_fetch_one, &fetch_one_to_python, kFetchOne>;
constexpr auto fetch_value_entry =
    &db2i_engine_fetch<std::optional<TypedCell>, &engine_fetch_value, &fetch_value_to_python, kFetchValue>;
constexpr auto fetch_column_entry =
    &db2i_engine_fetch<FirstColumn, &engine_fetch_column, &fetch_column_to_python, kFetchColumn>;

// The span returned below carries the length, which is why the table has no end marker.
const PyMethodDef kOwnMethods[] = {
    static_kw<kConnect, &db2i_engine_connect>("connect", statement_docs::kConnect<AsyncFace>.data()),
    static_kw<kFromEnv, &db2i_engine_from_env>("from_env", statement_docs::kFromEnv<AsyncFace>.data()),
    method_noargs<&db2i_engine_close>(
        "close", "close($self)\n--\n\nCierra el pool. Idempotente -- llamar dos veces no rompe nada."),
    method_noargs<&db2i_engine_aenter>("__aenter__", "__aenter__($self)\n--\n\n"),
    method_kw<kAexit, &db2i_engine_aexit>(
        "__aexit__", "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    method_kw<kExecute, &db2i_engine_execute>("execute", statement_docs::kExecute<AsyncFace>.data()),
    method_kw<kFetchAll, fetch_all_entry>("fetch_all", statement_docs::kFetchAll<AsyncFace>.data()),
    method_kw<kFetchOne, fetch_one_entry>("fetch_one", statement_docs::kFetchOne<AsyncFace>.data()),
    method_kw<kFetchValue, fetch_value_entry>("fetch_value", statement_docs::kFetchValue<AsyncFace>.data()),
    method_kw<kFetchColumn, fetch_column_entry>("fetch_column",
                                                statement_docs::kFetchColumn<AsyncFace>.data()),
    pool_methods::pool_stats_def<AsyncFace>(),
    pool_methods::expire_connections_def<AsyncFace>(),
    pool_methods::server_address_def<AsyncFace>(),
    listener_methods::add_def<AsyncFace>(),
    listener_methods::remove_def<AsyncFace>(),
};

}  // namespace

std::span<const PyMethodDef> db2i_engine_own_methods() noexcept {
    // kOwnMethods is a namespace-scope constant, so the span stays valid for the whole program.
    return {std::begin(kOwnMethods), std::end(kOwnMethods)};
}

}  // namespace kestrune
