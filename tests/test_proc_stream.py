"""ProcStream on the stand-in: the result sets of a CALL as (set_index, rows) pairs with
named and positional arguments, out_params only once exhausted, the errors that arrive
through the awaitable in their order, the timeout text, and cancel against close."""
from __future__ import annotations

import asyncio

import pytest

import _kestrune as k
from engine_support import open_engine, table_name, wait_until

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

NOT_YET = ("uso invalido de la interfaz: call_proc_stream: out_params solo disponible tras agotar el stream "
           "(drenar todos los result sets)")


async def define(engine, params: str, body: str) -> str:
    name = table_name("PSTREAM").upper()
    await engine.execute(f"CREATE PROCEDURE PLIB.{name} ({params}) BEGIN {body} END")
    return name


THREE_SETS = ("IN P_IN INTEGER, OUT MSG VARCHAR(10)",
              "SELECT :P_IN AS A UNION ALL SELECT 2 UNION ALL SELECT 3; SELECT 1 AS EMPTY WHERE 1 = 0; "
              "SELECT 'z' AS C; SET MSG = 'ok'")


@pytest.mark.asyncio
@pytest.mark.parametrize("method, params", [
    ("call_proc_stream", {"P_IN": 7}),
    ("call_proc_args_stream", [7, None]),
])
@pytest.mark.parametrize("batch_size, pairs", [
    (2, [(0, [{"A": 7}, {"A": 2}]), (0, [{"A": 3}]), (2, [{"C": "z"}])]),
    (0, [(0, [{"A": 7}]), (0, [{"A": 2}]), (0, [{"A": 3}]), (2, [{"C": "z"}])]),  # 0 counts as 1
    (3, [(0, [{"A": 7}, {"A": 2}, {"A": 3}]), (2, [{"C": "z"}])]),               # a set of exactly one batch
])
async def test_result_sets_arrive_as_pairs_and_out_params_after_the_end(standin, method, params, batch_size,
                                                                        pairs):
    async with open_engine(standin) as engine:
        proc = await define(engine, *THREE_SETS)
        stream = await getattr(engine, method)("PLIB", proc, params, batch_size)
        assert (stream.columns, stream.set_index) == (["A"], 0)
        got = []
        async for index, rows in stream:
            got.append((index, rows))
            assert stream.set_index == index
            assert stream.columns == list(rows[0])
            with pytest.raises(k.InterfaceError) as raised:
                stream.out_params
            assert str(raised.value) == NOT_YET
        assert got == pairs
        assert stream.out_params == {"MSG": "ok"}
        assert stream.out_params is not stream.out_params
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        await wait_until(lambda: standin.open_statements() == 0, "the CALL's statement is freed")


@pytest.mark.asyncio
async def test_a_call_without_result_sets_ends_at_once_with_its_out_values(standin):
    async with open_engine(standin) as engine:
        proc = await define(engine, "IN X INTEGER, OUT R VARCHAR(5)", "SET R = 'r'")
        stream = await engine.call_proc_stream("PLIB", proc, {"X": 1})
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert stream.out_params == {"R": "r"}


@pytest.mark.asyncio
@pytest.mark.parametrize("method, proc, params, error, text", [
    ("call_proc_stream", "NOPE", [1], k.ParameterError,
     "error de parametro: call_proc: no se encontro el procedimiento PLIB.NOPE en el catalogo (o no tiene parametros)"),
    ("call_proc_args_stream", "NOPE", {"a": 1}, k.ParameterError,
     "error de parametro: call_proc_args: no se encontro el procedimiento PLIB.NOPE en el catalogo"),
    ("call_proc_stream", None, [7, None], k.ParameterError,
     "error de parametro: call_proc: params debe ser un dict {nombre: valor} (o None)"),
    ("call_proc_args_stream", None, {"P_IN": 7}, k.ParameterError,
     "error de parametro: call_proc_args: params debe ser una secuencia posicional"),
    ("call_proc_args_stream", None, [7], k.ParameterError, "espera 2 parametro(s)"),
    ("call_proc_stream", None, {"P_IN": [1]}, TypeError, "tipo de parametro no soportado: list"),
])
async def test_errors_arrive_through_the_awaitable_and_return_the_connection(standin, method, proc, params, error,
                                                                            text):
    async with open_engine(standin, pool_size=1) as engine:
        proc = proc or await define(engine, *THREE_SETS)
        opening = getattr(engine, method)("PLIB", proc, params)  # the call itself does not raise
        with pytest.raises(error) as raised:
            await opening
        assert str(raised.value).startswith(text) or text in str(raised.value)
        assert await engine.fetch_value("SELECT 1") == 1  # the one connection is free again


@pytest.mark.asyncio
async def test_bad_arguments_of_the_call_itself_raise_at_once(standin):
    async with open_engine(standin) as engine:
        with pytest.raises(TypeError, match="call_proc_stream"):
            engine.call_proc_stream("PLIB")
        with pytest.raises(OverflowError):
            engine.call_proc_args_stream("PLIB", "P", None, -1)


@pytest.mark.asyncio
async def test_a_timeout_names_call_proc_stream_and_loses_nothing(standin):
    async with open_engine(standin, query_timeout=1) as engine:
        proc = await define(engine, *THREE_SETS)
        standin.drv.script(f"delay on=SQLFetch ms=1800 match={proc}")  # the CALL's first fetch
        stream = await engine.call_proc_stream("PLIB", proc, {"P_IN": 7}, 5)
        with pytest.raises(k.InterfaceError) as raised:
            await stream.__anext__()
        assert str(raised.value) == "uso invalido de la interfaz: call_proc_stream: timeout de 1s esperando el lote"
        assert [pair async for pair in stream] == [(0, [{"A": 7}, {"A": 2}, {"A": 3}]), (2, [{"C": "z"}])]


@pytest.mark.asyncio
@pytest.mark.parametrize("how, cancels, reused", [("cancel", 1, False), ("aclose", 0, True)])
async def test_cancel_disconnects_and_close_returns_the_connection(standin, how, cancels, reused):
    async with open_engine(standin, pool_size=1) as engine:
        proc = await define(engine, *THREE_SETS)
        slow = standin.drv.script(f"delay on=SQLFetch ms=2000 match={proc}")
        standin.drv.clear_log()
        stream = await engine.call_proc_stream("PLIB", proc, {"P_IN": 7})
        await wait_until(lambda: standin.drv.rule_fired(slow) == 1, "the fetch to start")
        await asyncio.sleep(0.05)
        if how == "cancel":
            stream.cancel()
        else:
            await stream.aclose()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        with pytest.raises(k.InterfaceError):
            stream.out_params
        await wait_until(lambda: standin.open_statements() == 0 and standin.open_connections() == int(reused),
                         "the stream's statement and connection are released")
        assert await engine.fetch_value("SELECT 1") == 1
        assert len(standin.drv.calls("SQLCancel")) == cancels
        assert len(standin.drv.calls("SQLDriverConnectW")) == (0 if reused else 1)
