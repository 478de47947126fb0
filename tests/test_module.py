import importlib
import importlib.metadata
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _kestrune as k
import kestrune

NAMES = [
    "__version__",
    "KestruneError", "ConfigurationError", "ConnectError", "PoolTimeout", "InterfaceError",
    "QueryError", "SqlSyntaxError", "IntegrityError", "DataError", "OperationTimeout",
    "ParameterError", "ProcValidationError", "BulkFailure", "MergeFailure", "CatalogError",
    "FeatureUnavailable",
    "Credentials", "EngineOptions", "load_dotenv",
    "Db2iEngine", "BatchStream", "BlockingEngine", "BlockingBatchStream", "BlockingProcStream",
    "BulkReport", "TaskFailure", "ParallelReport", "plan_concurrency",
    "ProcResult", "ProcStream", "TableSync", "MergeReport",
    "ArrowTable", "ArrowBatch", "ArrowBatchStream", "BlockingArrowStream", "ArrowPartition",
    "PendingCall", "CallTimeout", "PoolStats", "CallRecord",
]
CLASSES = [
    "Credentials", "EngineOptions", "Db2iEngine", "BatchStream", "BlockingEngine",
    "BlockingBatchStream", "BlockingProcStream", "BulkReport", "TaskFailure", "ParallelReport",
    "ProcResult", "ProcStream", "TableSync", "MergeReport",
    "ArrowTable", "ArrowBatch", "ArrowBatchStream", "BlockingArrowStream", "ArrowPartition", "PoolStats",
    "CallRecord",
]
NOT_CONSTRUCTIBLE = [c for c in CLASSES if c not in ("Credentials", "EngineOptions", "ArrowPartition")]
FUNCTIONS = ["load_dotenv", "plan_concurrency"]
EXCEPTIONS = NAMES[1:17] + ["CallTimeout"]


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter with the same import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60, **kwargs)


def test_public_names_in_registration_order():
    assert k.__all__ == NAMES
    assert k.__version__ == "0.9.3"
    assert all(hasattr(k, name) for name in NAMES)
    assert k.__doc__ == ""


def test_package_reexports_the_module():
    assert kestrune.__all__ == NAMES
    assert kestrune.__version__ == "0.9.3"
    assert importlib.metadata.version("kestrune") == kestrune.__version__
    assert all(getattr(kestrune, name) is getattr(k, name) for name in NAMES)


@pytest.mark.parametrize("name", CLASSES + EXCEPTIONS)
def test_classes_and_exceptions_report_package_module(name):
    cls = getattr(k, name)
    assert cls.__module__ == "kestrune"
    assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_bound_to_the_module(name):
    fn = getattr(k, name)
    assert fn.__module__ == "_kestrune"
    assert fn.__self__ is k
    assert fn.__name__ == name


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_plain_types_that_refuse_subclassing(name):
    cls = getattr(k, name)
    assert type(cls) is type
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_only_credentials_options_and_partitions_are_constructible(name):
    cls = getattr(k, name)
    for args, kwargs in [((), {}), ((1, 2), {"x": 3})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {name}"


CLASS_DOCS = {
    "ArrowPartition": "Un rango de una lectura partida (`arrow_partitions`): la consulta, sus\n"
                      "parametros y los limites del rango, sin credenciales. Se serializa con\n"
                      "pickle por su descriptor (los bytes que `ArrowPartition(descriptor)` lee).",
    "ArrowTable": "Resultado completo de `fetch_arrow`: lotes de Arrow que pyarrow, polars,\n"
                  "pandas (via pyarrow) o duckdb toman sin copia por `__arrow_c_stream__`.",
    "ArrowBatch": "Un lote de `stream_arrow`: un record batch de Arrow por `__arrow_c_array__`.",
    "BlockingArrowStream": "Iterador sincrono de `ArrowBatch`: cada `__next__` espera su lote con el\n"
                           "GIL liberado; el productor lee hasta `prefetch_batches` lotes por adelantado.\n"
                           "`close()`, `cancel()`, `with`, `query_timeout` por lote y `__arrow_c_stream__`.",
    "BlockingBatchStream": "Iterador sincrono por lotes. Mismo `RowCursor` que el async, pero\n"
                           "`__next__` usa `runtime.block_on(fetch_batch)` -- RAM acotada igual.",
    "BlockingProcStream": "Iterador sincrono por lotes sobre un `CALL` multi-result-set. Itera\n"
                          "`(set_index, list[Row])`; los sets vacios se saltan. `out_params` estricto\n"
                          "tras agotar. RAM acotada a un lote (el cursor nunca materializa todo).",
    "Db2iEngine": 'Engine asincrono: un pool de conexiones ODBC a Db2 for i cuyos metodos\n'
        'devuelven awaitables. Se crea con `connect` o `from_env`; `async with` o\n'
        '`close()` lo cierran.',
    "BatchStream": 'Iterador asincrono de lotes (listas de filas) de `stream`; lee por adelantado\n'
        'hasta `prefetch_batches` lotes. `aclose()`, `cancel()` y `async with` lo terminan.',
    "BlockingEngine": 'Engine bloqueante: los metodos de `Db2iEngine` para codigo sin event loop,\n'
        'que devuelven su resultado directamente y esperan sin el GIL. Se crea con\n'
        '`connect` o `from_env`; `close()` cierra su pool.',
    "BulkReport": 'Resultado de `executebatch`: filas escritas y sentencias ejecutadas.',
    "TaskFailure": 'Un lote de `batch_execute` o una tarea de `parallel_execute` que fallo.',
    "ParallelReport": 'Resultado de `batch_execute` y `parallel_execute`: filas escritas y fallos.',
    "ProcResult": 'Resultado de `call_proc` y `call_proc_args`: sus result sets y sus OUT.',
    "ProcStream": 'Iterador asincrono de pares `(set_index, filas)` de `call_proc_stream` y\n'
        '`call_proc_args_stream`; `out_params` tiene los OUT cuando se agota.',
    "TableSync": 'Escribe en las tablas de un engine (MERGE, o INSERT sin clave) y copia desde\n'
        'otro (`transfer`). Se crea con `table_sync()` del engine.',
    "MergeReport": 'Resultado de `TableSync.merge` y `transfer` (y de sus formas `_sync`).',
    "PoolStats": "Estado y cuentas del pool de un engine, leidos en un momento (`pool_stats()`).\n"
                 "Cada valor se lee por separado: una suma puede diferir en una llamada en curso.",
    "CallRecord": "Lo que un listener de llamadas (`add_call_listener`) recibe al terminar cada\n"
                  "llamada que corre sentencias: metodo, texto SQL, tiempos, filas y resultado.",
    "ArrowBatchStream": 'Iterador asincrono de `ArrowBatch` de `stream_arrow`; lee por adelantado hasta\n'
        '`prefetch_batches` lotes y tiene `schema` desde la apertura. `aclose()`,\n'
        '`cancel()` y `async with` lo terminan.',
    "Credentials": "Credenciales de conexion a DB2 for i. El password vive en un\n"
                   "`SecretText`: no tiene getter Python y se redacta en `__repr__`.\n\n"
                   "`system`/`user`/`driver` son `Option` porque el camino\n"
                   "`from_connection_string` (DSN crudo, ver mas abajo) no garantiza poder\n"
                   "extraer esos keywords de forma confiable -- el DSN completo puede traer\n"
                   "keywords adicionales (`PORT=`, `CCSID=`, opciones propias del driver) que\n"
                   "esta capa no intenta parsear. Cuando vienen de `new`/`from_env`/`from_dsn`\n"
                   "siempre estan presentes.",
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    cls = getattr(k, name)
    if name == "EngineOptions":
        assert cls.__doc__ == ("Tunables del engine. Los cinco tunables compartidos conservan sus nombres y\n"
                               "defaults de siempre; `max_workers` vale 4 por defecto.")
    else:
        assert cls.__doc__ == CLASS_DOCS.get(name)
    signature = {"Credentials": "(*, system, user, password, driver=None)", "EngineOptions": "(**kwargs)",
                 "ArrowPartition": "(descriptor)"}
    assert cls.__text_signature__ == signature.get(name)


# (owner, member, text signature, docstring); None as the docstring: not compared (a
# dunder method has none; the functions' texts are checked below).
MEMBER_DOCS = [
    ("Credentials", "from_env", "(client_code, environment=None)",
     "Resuelve credenciales por la convencion `DB_SYSTEM_<CLIENTE>_<ENTORNO>`\n"
     "/ `DB_USER_...` / `DB_PASSWORD_...`. `<ENTORNO>` sale de `environment`,\n"
     'si no de `APP_ENV`, si no `"dev"` -- ambas partes en mayusculas.'),
    ("Credentials", "from_dsn", "(dsn)",
     "Escape hatch: DSN ODBC de 4 keywords conocidos\n"
     "(`DRIVER=;SYSTEM=;UID=;PWD=;`), para quien no quiera la convencion de\n"
     "entorno pero si quiere los campos individuales disponibles despues\n"
     "(`.system`, `.user`, `.driver`). Cualquier otro keyword en el DSN se\n"
     "descarta -- si necesitas preservarlos todos, usa\n"
     "`from_connection_string`."),
    ("Credentials", "from_connection_string", "(dsn)",
     "Escape hatch total: guarda `dsn` tal cual, sin parsear ni reconstruir.\n"
     "`build_dsn()` lo devuelve verbatim. Usar esto cuando el DSN trae\n"
     "keywords que esta libreria no modela explicitamente (`PORT=`,\n"
     "`CCSID=`, opciones propias del *IBM i Access ODBC Driver*, etc.) y no\n"
     "se puede perder ninguno en el camino. `.system`/`.user`/`.driver`\n"
     "quedan en `None` en este camino -- no se intenta adivinarlos."),
    ("EngineOptions", "from_env", "()",
     "Lee los cinco tunables compartidos + los especificos de kestrune desde\n"
     "el entorno. Valores no numericos son `ConfigurationError`, nombrando la\n"
     "variable y el valor invalido."),
    ("Db2iEngine", "connect", "(credentials, options=None)",
     'Crea un engine para `credentials` con `options` (None: las de defecto).\n'
     'No abre conexiones: su pool las abre al usarlas.\n'
     'Devuelve un awaitable con el engine.\n'
     'Levanta `TypeError` si un argumento no es de su clase; los errores de\n'
     'conexion (`ConnectError`) llegan con la primera sentencia.'),
    ("Db2iEngine", "from_env", "(client_code, environment=None, options=None)",
     'Lee las credenciales de `DB_SYSTEM_<CLIENTE>_<ENTORNO>` y sus pares (como\n'
     '`Credentials.from_env`) y crea el engine como `connect`.\n'
     'Devuelve un awaitable con el engine.\n'
     'Levanta `ConfigurationError` si falta alguna variable.'),
    ("Db2iEngine", "close", "($self)", "Cierra el pool. Idempotente -- llamar dos veces no rompe nada."),
    ("Db2iEngine", "__aenter__", "($self)", None),
    ("Db2iEngine", "__aexit__", "($self, _exc_type=None, _exc_value=None, _traceback=None)", None),
    ("Db2iEngine", "execute", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` (los valores de sus `?`, en orden).\n'
     'Devuelve un awaitable con las filas afectadas segun el driver (-1 si no da la cuenta).\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("Db2iEngine", "fetch_all", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la lista de filas, cada una un dict de columna a valor.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("Db2iEngine", "fetch_one", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la primera fila (un dict), o None si no hay filas.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("Db2iEngine", "fetch_value", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con el valor de la primera columna de la primera fila, o None.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("Db2iEngine", "fetch_column", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la lista de los valores de la primera columna.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("Db2iEngine", "table_sync", "($self, source=None)",
     'Devuelve un `TableSync` que hace MERGE/upsert contra este engine\n'
     '(`dest`), opcionalmente leyendo de `source` (por ahora `source` no se\n'
     'usa en `merge()` -- queda para un `transfer()` futuro que lea de un\n'
     'engine y escriba en otro en un solo paso). Composicion, nunca\n'
     'herencia (ver `tablesync/mod`).'),
    (None, "plan_concurrency", "(total_rows, min_rows_per_worker, max_workers)", None),
    (None, "load_dotenv", "(path=None)", None),
]


@pytest.mark.parametrize("owner, member, signature, doc", MEMBER_DOCS)
def test_member_text_signatures_and_docstrings(owner, member, signature, doc):
    obj = getattr(getattr(k, owner) if owner else k, member)
    assert obj.__text_signature__ == signature
    if doc is not None:
        assert obj.__doc__ == doc


# Texts the module gives word for word, beyond those above (the reference's English
# is the type stubs'; these stay as they are): (owner, member, docstring).
# The sentence on `progress=` that ends the texts of the methods that take it.
PROGRESS_DOC = ("Con `progress`, llama a `progress(hechas, total)` con las filas hechas y el total (None si\n"
                "no se sabe) en el hilo que llama (el del loop en Db2iEngine), como mucho cada 0,2 s y al\n"
                "final con el total; una excepcion suya para la llamada como su tiempo limite y se levanta.")
FIXED_MEMBER_DOCS = [
    ("Db2iEngine", "stream_batches",
     "Devuelve un `BatchStream` que ejecuta `sql` y va trayendo lotes de\n"
     "`batch_size` filas (default `EngineOptions.stream_batch_size`) sin\n"
     "materializar el result set completo en memoria."),
    ("Db2iEngine", "call_proc_stream",
     "Streaming de un `CALL` con params por NOMBRE (`dict`): devuelve un\n"
     "`ProcStream` que itera `(set_index, list[Row])` por lotes sin\n"
     "materializar todos los result sets. Los OUT/INOUT quedan en\n"
     "`stream.out_params` tras agotar. La metadata y el dict se validan\n"
     "eager (en el call, no iterando)."),
    ("Db2iEngine", "call_proc_args_stream",
     "Streaming de un `CALL` POSICIONAL (`list`/`tuple` en orden ordinal):\n"
     "devuelve un `ProcStream` de `(set_index, list[Row])`. Valida eager\n"
     "contra el catalogo (`ProcValidationError` en el call); los OUT/INOUT\n"
     "quedan en `stream.out_params` tras agotar."),
    ("Db2iEngine", "call_proc",
     "`CALL schema.proc({nombre: valor})` -- ver `proc` para el detalle\n"
     "(dict por nombre + OUT/INOUT devueltos en `ProcResult.out_params`)."),
    ("Db2iEngine", "call_proc_args",
     "`CALL schema.proc(val1, val2, ...)` -- variante POSICIONAL del\n"
     "`call_proc`, sin nombres. `params` es una secuencia (`list`/`tuple`) en\n"
     "el mismo orden ordinal que el catalogo (`SQLProcedureColumns`); los OUT\n"
     "van como `None`. Valida cada valor contra el tipo/largo declarado del\n"
     "parametro (largo en tipos de caracter, parseabilidad numerica, bit,\n"
     "fecha) y, si hay fallos, levanta `ProcValidationError` con el mensaje\n"
     "agregado. Los errores internos del procedimiento salen como\n"
     "`QueryError`. Ver `proc`."),
    ("Db2iEngine", "executebatch",
     "Reescribe `INSERT ... VALUES (?,...)` a un `VALUES` multi-fila e\n"
     "inserta `rows` en sub-lotes de `EngineOptions.batch_size` filas por\n"
     "statement. Ver `bulk::executebatch_core` para el detalle y las\n"
     "simplificaciones deliberadas de esta primera pasada.\n" + PROGRESS_DOC),
    ("Db2iEngine", "batch_execute",
     "Ejecuta `INSERT ... VALUES (?,...)` contra `rows` en paralelo\n"
     "(`workers` conexiones del pool). Reglas: sin exito parcial silencioso\n"
     "(se juntan todos los errores), `fail_fast=True` cancela el resto al\n"
     "primer error.\n" + PROGRESS_DOC),
    ("Db2iEngine", "parallel_execute",
     "Ejecuta `tasks` (lista de `(sql, rows)`) en paralelo, cada una con su\n"
     "propio lease. Mismo drenado sin exito parcial silencioso."),
    ("BlockingEngine", "close",
     "Cierra el pool. Idempotente."),
    ("BlockingEngine", "stream",
     "Streaming sincrono por lotes. Devuelve\n"
     "un `BlockingBatchStream` iterable con `for batch in ...`."),
    ("BlockingEngine", "call_proc_args",
     "Variante POSICIONAL de `call_proc` (secuencia en orden ordinal, sin\n"
     "nombres). Valida cada valor contra el tipo/largo declarado del parametro\n"
     "y levanta `ProcValidationError` si hay fallos. Ver `Db2iEngine`."),
    ("BlockingEngine", "call_proc_stream",
     "Streaming sync de un `CALL` con params por NOMBRE: devuelve un\n"
     "`BlockingProcStream` iterable de `(set_index, list[Row])` por lotes.\n"
     "Los OUT/INOUT quedan en `stream.out_params` tras agotar."),
    ("BlockingEngine", "call_proc_args_stream",
     "Streaming sync de un `CALL` POSICIONAL: devuelve un\n"
     "`BlockingProcStream` de `(set_index, list[Row])`. Valida eager\n"
     "(`ProcValidationError` en el call); OUT en `out_params` tras agotar."),
    ("BatchStream", "cancel",
     "Cancela el stream: pide a la tarea de prefetch un `SQLCancel` REAL\n"
     "sobre el statement y CONSUMIR la conexion (nunca vuelve al pool).\n"
     "Seguro de llamar mientras un `__anext__` esta en curso; el proximo\n"
     "`__anext__` sale con StopAsyncIteration.\n"
     "\n"
     "NO se dropea el receiver aca: si se dropeara, el `send` pendiente de la\n"
     "tarea fallaria y la tarea saldria por ese camino SIN ejecutar el\n"
     "`SQLCancel`. La senal (`cancel_tx`) es la unica via."),
    ("BatchStream", "aclose",
     "Corta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n"
     "-- para eso esta `cancel()`) y cierra el canal si no esta en uso."),
    ("ProcStream", "columns",
     "Columnas del result set actual."),
    ("ProcStream", "set_index",
     "Indice (0-based) del result set actual entre los entregados."),
    ("ProcStream", "cancel",
     "Cancela el stream: pide a la tarea un `SQLCancel` REAL sobre el\n"
     "statement y CONSUMIR la conexion (nunca vuelve al pool).\n"
     "\n"
     "NO se dropea el receiver aca: si se dropeara, el `send` pendiente de la\n"
     "tarea fallaria y la tarea saldria por ese camino SIN ejecutar el\n"
     "`SQLCancel`. La senal (`cancel_tx`) es la unica via."),
    ("ProcStream", "aclose",
     "Corta el stream ya: aborta la tarea (no busca un `SQLCancel` ordenado\n"
     "-- para eso esta `cancel()`) y cierra el canal si no esta en uso."),
    ("BlockingProcStream", "columns",
     "Columnas del result set actual."),
    ("BlockingProcStream", "set_index",
     "Indice (0-based) del result set actual entre los entregados."),
    ("BlockingProcStream", "out_params",
     "OUT/INOUT del procedimiento. Solo tras agotar; si no, `InterfaceError`."),
    ("BlockingProcStream", "close",
     "Cierra el stream sin agotar: libera el statement y devuelve la\n"
     "conexion al pool. `out_params` queda no disponible (estricto)."),
    ("TableSync", "merge_sync",
     "Variante sincrona del MERGE (fachada `BlockingEngine`). Requiere que\n"
     "el `TableSync` se haya creado con un runtime (via\n"
     "`BlockingEngine.table_sync()`); si no, `InterfaceError`."),
    ("TableSync", "transfer",
     "Copia `source_schema.source_table` desde el engine `source` al engine\n"
     "`dest` como `dest_schema.dest_table` (4a: esquemas/tablas pueden ser\n"
     "distintos). `select_sql` por defecto:\n"
     "`SELECT * FROM source_schema.source_table` (permite un SELECT con\n"
     "filtro; debe devolver las mismas columnas que la tabla destino). Lee\n"
     "en streaming (RAM acotada por lote) y escribe con MERGE (o INSERT si\n"
     "no hay PK).\n" + PROGRESS_DOC),
    ("TableSync", "transfer_sync",
     "Variante sincrona de `transfer` (fachada `BlockingEngine`)."),
]


@pytest.mark.parametrize("owner, member, doc", FIXED_MEMBER_DOCS,
                         ids=[f"{o}.{m}" for o, m, _ in FIXED_MEMBER_DOCS])
def test_fixed_member_docstrings(owner, member, doc):
    cls = getattr(k, owner)
    raw = vars(cls)[member]
    # An attribute's text is its descriptor's; a method's comes after its text signature.
    assert (raw.__doc__ if type(raw).__name__ == "getset_descriptor" else getattr(cls, member).__doc__) == doc


@pytest.mark.parametrize(
    "function, pieces",
    [
        ("plan_concurrency", ["`max(1, min(ceil(total_rows/min_rows_per_worker), max_workers))` --\n"
                              "deliberadamente NO cpu-aware", "no una heuristica de paralelismo de CPU"]),
        ("load_dotenv", ["Carga un archivo `.env` -- SOLO si se llama explicitamente."]),
    ],
)
def test_function_docstrings(function, pieces):
    doc = getattr(k, function).__doc__
    assert doc.startswith(pieces[0])
    assert all(piece in doc for piece in pieces)


def test_attribute_docstrings():
    assert k.EngineOptions.max_statement_units.__doc__ == (
        "Presupuesto de largo del statement multi-row generado, en unidades\n"
        "UTF-16. Punto de partida del halve-and-retry: evita\n"
        "mandar un lote que el Driver Manager va a rechazar con HY090. `0` =\n"
        "sin cap (descubrir el limite solo por halve-and-retry).")
    # Every attribute of every class has its text.
    undocumented = [(c, n) for c in CLASSES for n, v in vars(getattr(k, c)).items()
                    if type(v).__name__ == "getset_descriptor" and not v.__doc__]
    assert undocumented == []
    assert k.ProcStream.out_params.__doc__ == ("OUT/INOUT del procedimiento. Solo disponible tras agotar el stream;\n"
                                               "si no, levanta `InterfaceError` (nunca parcial).")


@pytest.mark.parametrize(
    "make", [lambda: k.EngineOptions(), lambda: k.Credentials(system="s", user="u", password="p")],
    ids=["EngineOptions", "Credentials"],
)
def test_instances_have_no_attribute_dict_and_no_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


# Only these classes have a text form of their own; the others keep the interpreter's.
OWN_REPR = {"Credentials", "BulkReport", "TaskFailure", "ParallelReport", "MergeReport", "ProcResult", "ArrowTable",
            "ArrowPartition", "PoolStats", "CallRecord"}


@pytest.mark.parametrize("name", CLASSES)
def test_only_credentials_records_and_tables_have_a_text_form(name):
    cls = getattr(k, name)
    assert ("__repr__" in vars(cls)) == (name in OWN_REPR)
    assert ("__len__" in vars(cls)) == (name == "ArrowTable")
    assert not {"__call__", "__eq__", "__lt__", "__hash__", "__await__"} & set(vars(cls))


def test_reimport_returns_the_same_module():
    original = sys.modules.pop("_kestrune")
    try:
        again = importlib.import_module("_kestrune")
        assert again is original
        assert importlib.reload(again) is original
    finally:
        sys.modules["_kestrune"] = original


def test_import_starts_no_thread_and_reads_no_dotenv(tmp_path):
    (tmp_path / ".env").write_text("KESTRUNE_IMPORT_PROBE=leaked\n")
    result = run_python(
        """
        import os, threading
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = (threading.active_count(), tasks())
        import _kestrune, kestrune
        after = (threading.active_count(), tasks())
        print(before == after, before, after, os.environ.get("KESTRUNE_IMPORT_PROBE"))
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "True", result.stdout
    assert result.stdout.split()[-1] == "None"


def test_import_fails_without_logging_and_succeeds_once_it_is_back():
    result = run_python(
        """
        import sys
        sys.modules["logging"] = None  # makes `import logging` fail
        try:
            import _kestrune
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), str(e).startswith("Failed to initialize python logging"))
        del sys.modules["logging"]
        import _kestrune
        print(len(_kestrune.__all__))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["PanicException", "False", "True", "42"]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0, 500, 4), {}, 1),
        ((200, 500, 4), {}, 1),
        ((1001, 500, 4), {}, 3),
        ((10000, 500, 4), {}, 4),
        ((10, 0, 0), {}, 1),
        ((1000, 500, 4), {}, 2),  # an exact multiple takes no extra worker
        ((2**64 - 1, 1, 2**64 - 1), {}, 2**64 - 1),  # top of the range: no overflow in the rounding
        ((), {"total_rows": 1001, "min_rows_per_worker": 500, "max_workers": 4}, 3),
        ((True, 1, 1), {}, 1),
    ],
)
def test_plan_concurrency(args, kwargs, expected):
    assert k.plan_concurrency(*args, **kwargs) == expected


# The binding layer's argument errors, shown through the module functions and Credentials.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.plan_concurrency(1, 2, 3, 4), "plan_concurrency() takes 3 positional arguments but 4 were given"),
        (lambda: k.load_dotenv(1, 2), "load_dotenv() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: k.plan_concurrency(1, 2), "plan_concurrency() missing 1 required positional argument: 'max_workers'"),
        (lambda: k.plan_concurrency(1),
         "plan_concurrency() missing 2 required positional arguments: 'min_rows_per_worker' and 'max_workers'"),
        (lambda: k.plan_concurrency(),
         "plan_concurrency() missing 3 required positional arguments: "
         "'total_rows', 'min_rows_per_worker', and 'max_workers'"),
        (lambda: k.plan_concurrency(1, 2, 3, foo=1), "plan_concurrency() got an unexpected keyword argument 'foo'"),
        (lambda: k.plan_concurrency(1, 2, 3, total_rows=1),
         "plan_concurrency() got multiple values for argument 'total_rows'"),
        (lambda: k.Credentials(),
         "Credentials.__new__() missing 3 required keyword arguments: 'system', 'user', and 'password'"),
        (lambda: k.Credentials("a", "b", "c"), "Credentials.__new__() takes 0 positional arguments but 3 were given"),
        (lambda: k.EngineOptions(1), "EngineOptions.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: k.plan_concurrency(1.5, 2, 3),
         "argument 'total_rows': 'float' object cannot be interpreted as an integer"),
        (lambda: k.plan_concurrency(1, "2", 3),
         "argument 'min_rows_per_worker': 'str' object cannot be interpreted as an integer"),
        (lambda: k.load_dotenv(5), "argument 'path': 'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(-1, 500, 4), (1, 2**64, 4), (1, 2, -3)])
def test_out_of_range_integers_pass_overflow_error_unchanged(args):
    with pytest.raises(OverflowError) as info:
        k.plan_concurrency(*args)
    assert "argument" not in str(info.value)


def test_conversion_type_error_keeps_its_cause():
    class BadIndex:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("bad index") from e

    with pytest.raises(TypeError) as info:
        k.plan_concurrency(BadIndex(), 1, 1)
    assert str(info.value) == "argument 'total_rows': bad index"
    assert isinstance(info.value.__cause__, KeyError)


def test_errors_raised_while_converting_pass_unchanged():
    class Exploding:
        def __index__(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        k.plan_concurrency(Exploding(), 1, 1)


def _python_313():
    """A runnable CPython 3.13, if the machine has one (pyenv's shims answer even when
    they cannot run, so each candidate is asked to run)."""
    import glob
    import shutil

    candidates = [os.environ.get("KESTRUNE_PYTHON313", ""), shutil.which("python3.13") or ""]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.13*/bin/python3.13")))
    for candidate in filter(None, candidates):
        probe = subprocess.run([candidate, "-c", "import sys; assert sys.version_info[:2] == (3, 13)"],
                               capture_output=True)
        if probe.returncode == 0:
            return candidate
    return None


def test_the_same_build_loads_under_python_313(tmp_path):
    # One abi3 build serves every CPython from 3.12 on: load the very file this
    # interpreter imported into a 3.13 interpreter.
    python = _python_313()
    if python is None:
        pytest.skip("no CPython 3.13 on this machine")
    import shutil

    shutil.copy(k.__file__, tmp_path)
    shutil.copytree(os.path.dirname(kestrune.__file__), tmp_path / "kestrune")
    result = subprocess.run(
        [python, "-c", "import sys, kestrune; print(sys.version_info[:2], kestrune.__version__, "
                       "len(kestrune.__all__), kestrune.Credentials(system='s', user='u', password='p'))"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "(3, 13) 0.9.3 42 Credentials(system=Some(\"s\"), user=Some(\"u\"), driver=None, password=<redacted>)")
