"""How an asynchronous call of Db2iEngine meets the caller's event loop: the future comes
from the loop's own create_future (a proxy loop's calls belong to the loop it stands for), failures of the loop's future machinery raise from the
call, completion runs in a copy of the caller's context taken during the call, a failing
future.cancelled() is reported and delivery goes on, both on a loop that watches the
completions' descriptor and on one without add_reader (completion through
call_soon_threadsafe); and the methods' text signatures and docstrings."""
from __future__ import annotations

import asyncio
import contextvars
import threading

import pytest

import _kestrune as k
from engine_support import standin_credentials

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("standin_handles_after_module")]

where = contextvars.ContextVar("where", default="unset")


class ProbeFuture(asyncio.Future):
    """A future whose loop can make add_done_callback fail, and that records the context
    its result is set in and can fail its next cancelled()."""

    def add_done_callback(self, fn, *, context=None):
        if self.get_loop().fail_add_done_callback:
            raise LookupError("add_done_callback refused")
        return super().add_done_callback(fn, context=context)

    def cancelled(self):
        loop = self.get_loop()
        if loop.fail_next_cancelled:
            loop.fail_next_cancelled = False
            on_loop = threading.get_ident() == loop.thread_id
            raise ValueError(f"cancelled() refused {'on' if on_loop else 'off'} the loop")
        return super().cancelled()

    def set_result(self, result):
        self.get_loop().result_context.append(where.get())
        return super().set_result(result)


class ProbeLoop(asyncio.SelectorEventLoop):
    def __init__(self):
        super().__init__()
        self.thread_id = threading.get_ident()
        self.fail_create_future = False
        self.fail_add_done_callback = False
        self.fail_next_cancelled = False
        self.futures = []
        self.result_context = []

    def create_future(self):
        if self.fail_create_future:
            raise OSError("create_future refused")
        future = ProbeFuture(loop=self)
        self.futures.append(future)
        return future


class ProbeLoopWithoutReader(ProbeLoop):
    """A loop that cannot watch a descriptor, like loops without add_reader."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


LOOPS = {"watching": ProbeLoop, "without add_reader": ProbeLoopWithoutReader}


def run_on_probe_loop(body, factory=ProbeLoop):
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(body(runner.get_loop()))


@pytest.mark.parametrize("failure,cls,text", [
    ("fail_create_future", OSError, "create_future refused"),
    ("fail_add_done_callback", LookupError, "add_done_callback refused"),
])
def test_a_failing_future_machinery_raises_from_the_call(drv, failure, cls, text):
    async def body(loop):
        engine = await k.Db2iEngine.connect(standin_credentials(), k.EngineOptions(pool_size=1))
        drv.clear_log()
        setattr(loop, failure, True)
        with pytest.raises(cls, match=text):
            engine.execute("SELECT 1 AS N")
        setattr(loop, failure, False)
        # nothing was started: the next call is the first statement the driver sees
        assert await engine.fetch_value("SELECT 2 AS N") == 2
        assert [e.args["sql"] for e in drv.calls("SQLExecDirectW")] == ["SELECT 2 AS N"]
        engine.close()

    run_on_probe_loop(body)


@pytest.mark.parametrize("factory", LOOPS.values(), ids=LOOPS.keys())
def test_the_future_is_the_callers_loops_and_completes_in_the_callers_context(drv, factory):
    async def body(loop):
        engine = await k.Db2iEngine.connect(standin_credentials())
        where.set("at the call")
        pending = engine.fetch_value("SELECT 3 AS N")
        where.set("after the call")
        assert pending is loop.futures[-1]
        assert await pending == 3
        assert loop.result_context[-1] == "at the call"
        engine.close()

    run_on_probe_loop(body, factory)


@pytest.mark.parametrize("factory,where", [(ProbeLoop, "on"), (ProbeLoopWithoutReader, "off")],
                         ids=LOOPS.keys())
def test_a_failing_cancelled_check_is_reported_and_delivery_goes_on(drv, capsys, factory, where):
    async def body(loop):
        engine = await k.Db2iEngine.connect(standin_credentials())
        loop.fail_next_cancelled = True
        assert await engine.fetch_value("SELECT 4 AS N") == 4
        engine.close()

    run_on_probe_loop(body, factory)
    err = capsys.readouterr().err
    # a loop that watches delivers on its own thread; without add_reader, the
    # database thread asks
    assert f"ValueError: cancelled() refused {where} the loop" in err


class ProxyLoop:
    """A loop that stands for another one, as some frameworks run theirs: it passes every
    request on, so its create_future makes futures of the loop it stands for."""

    def __init__(self, loop):
        self.loop = loop

    def __getattr__(self, name):
        return getattr(self.loop, name)


def test_a_proxy_loops_calls_belong_to_the_loop_it_stands_for(drv):
    async def body():
        loop = asyncio.get_running_loop()
        engine = await k.Db2iEngine.connect(standin_credentials())
        asyncio.events._set_running_loop(ProxyLoop(loop))  # the proxy is the running loop
        try:
            calls = [engine.fetch_value(f"SELECT {n} AS N") for n in range(3)]
            assert all(type(c) is k.PendingCall and c.get_loop() is loop for c in calls)
            assert await asyncio.gather(*calls) == [0, 1, 2]
            assert await asyncio.create_task(engine.fetch_value("SELECT 3 AS N")) == 3
            assert await engine.fetch_value("SELECT 4 AS N") == 4
        finally:
            asyncio.events._set_running_loop(loop)
        engine.close()

    asyncio.run(body())


SIGNATURES = [
    ("connect", "(credentials, options=None)",
     'Crea un engine para `credentials` con `options` (None: las de defecto).\n'
     'No abre conexiones: su pool las abre al usarlas.\n'
     'Devuelve un awaitable con el engine.\n'
     'Levanta `TypeError` si un argumento no es de su clase; los errores de\n'
     'conexion (`ConnectError`) llegan con la primera sentencia.'),
    ("from_env", "(client_code, environment=None, options=None)",
     'Lee las credenciales de `DB_SYSTEM_<CLIENTE>_<ENTORNO>` y sus pares (como\n'
     '`Credentials.from_env`) y crea el engine como `connect`.\n'
     'Devuelve un awaitable con el engine.\n'
     'Levanta `ConfigurationError` si falta alguna variable.'),
    ("close", "($self)",
     'Cierra el pool. Idempotente -- llamar dos veces no rompe nada.'),
    ("__aenter__", "($self)",
     None),
    ("__aexit__", "($self, _exc_type=None, _exc_value=None, _traceback=None)",
     None),
    ("execute", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` (los valores de sus `?`, en orden).\n'
     'Devuelve un awaitable con las filas afectadas segun el driver (-1 si no da la cuenta).\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("fetch_all", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la lista de filas, cada una un dict de columna a valor.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("fetch_one", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la primera fila (un dict), o None si no hay filas.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("fetch_value", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con el valor de la primera columna de la primera fila, o None.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("fetch_column", "($self, sql, params=None, *, timeout=None)",
     'Ejecuta `sql` con `params` como `execute` y lee todo el resultado.\n'
     'Devuelve un awaitable con la lista de los valores de la primera columna.\n'
     'Levanta `ParameterError` o `TypeError` por `params`, `QueryError` (o la\n'
     'subclase de su SQLSTATE) o `ConnectError` si falla (por el await).'),
    ("table_sync", "($self, source=None)",
     'Devuelve un `TableSync` que hace MERGE/upsert contra este engine\n'
     '(`dest`), opcionalmente leyendo de `source` (por ahora `source` no se\n'
     'usa en `merge()` -- queda para un `transfer()` futuro que lea de un\n'
     'engine y escriba en otro en un solo paso). Composicion, nunca\n'
     'herencia (ver `tablesync/mod`).'),
]


@pytest.mark.parametrize("name,signature,doc", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_method_signatures_and_docstrings(name, signature, doc):
    member = getattr(k.Db2iEngine, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc
