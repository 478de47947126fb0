// The Db2iEngine class, assembled above the features built on the engine: its
// own methods (engine/db2i_engine_py.cpp), then those of the streams, bulk
// writing, procedure calls, procedure streams and TableSync, each supplied by
// its own floor.
#include <vector>

#include "arrow_read/arrow_reads_py.h"
#include "base/joined_text.h"
#include "bulk/bulk_methods_py.h"
#include "engine/db2i_engine_py.h"
#include "proc/call_proc_py.h"
#include "proc_stream/proc_stream_py.h"
#include "stream/batch_stream_py.h"
#include "tablesync/table_sync_py.h"

namespace kestrune {

namespace {
using namespace binding;

const Signature kStream{"Db2iEngine.stream()", {"sql", "params", "batch_size"}, 1, {{"timeout", false}}};
const Signature kStreamBatches{
    "Db2iEngine.stream_batches()", {"sql", "params", "batch_size"}, 1, {{"timeout", false}}};

// stream and stream_batches are one method under two names; stream_batches
// keeps its fixed text, and stream says what the method does.
constexpr auto kStreamBatchesDoc =
    join_text("stream_batches($self, sql, params=None, batch_size=None, *, timeout=None)\n--\n\n",
              "Devuelve un `BatchStream` que ejecuta `sql` y va trayendo lotes de\n"
              "`batch_size` filas (default `EngineOptions.stream_batch_size`) sin\n"
              "materializar el result set completo en memoria.");
constexpr auto kStreamDoc =
    join_text("stream($self, sql, params=None, batch_size=None, *, timeout=None)\n--\n\n",
              "Abre un stream de `sql` que trae lotes de `batch_size` filas (defecto\n"
              "`EngineOptions.stream_batch_size`) sin leer todo el resultado a memoria.\n"
              "Devuelve un awaitable con el `BatchStream`. Levanta `ParameterError` o\n"
              "`TypeError` por los argumentos; `QueryError` o `ConnectError` por el await.");

std::vector<PyMethodDef> assemble_methods() {
    std::span<const PyMethodDef> own = db2i_engine_own_methods();
    std::vector<PyMethodDef> methods(own.begin(), own.end());
    methods.insert(
        methods.end(),
        {
            method_kw<kStreamBatches, &db2i_engine_stream>("stream_batches", kStreamBatchesDoc.data()),
            method_kw<kStream, &db2i_engine_stream>("stream", kStreamDoc.data()),
            db2i_fetch_arrow_method_def(),
            db2i_arrow_partitions_method_def(),
            db2i_stream_arrow_method_def(),
            executebatch_method_def(),
            batch_execute_method_def(),
            parallel_execute_method_def(),
            call_proc_method_def(),
            call_proc_args_method_def(),
            method_kw<kCallProcStreamSignature, &db2i_engine_call_proc_stream>("call_proc_stream",
                                                                               kCallProcStreamDoc),
            method_kw<kCallProcArgsStreamSignature, &db2i_engine_call_proc_args_stream>(
                "call_proc_args_stream", kCallProcArgsStreamDoc),
            db2i_engine_table_sync_def(),
            kMethodsEnd,
        });
    return methods;
}

PyResult<Ref> build_type() {
    // The type object points into its method table for the life of the
    // process, so the table is never freed, not even at exit.
    static std::vector<PyMethodDef>* const methods = new std::vector<PyMethodDef>(assemble_methods());
    return TypeSpec::for_value<Db2iEngineValue>("Db2iEngine")
        .doc(
            "Engine asincrono: un pool de conexiones ODBC a Db2 for i cuyos metodos\n"
            "devuelven awaitables. Se crea con `connect` o `from_env`; `async with` o\n"
            "`close()` lo cierran.")
        .methods(methods->data())
        .build();
}

}  // namespace

ClassCell db2i_engine_class{"Db2iEngine", &build_type};

}  // namespace kestrune
