"""What a service can see of its calls: the statement a failed call names (`sql` on QueryError
and CallTimeout), on both engines, on the stand-in and PostgreSQL."""
from __future__ import annotations

import pytest

import _kestrune as k
from engine_support import call, engine_of

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("standin_handles_after_module")]

SLOW = 30.0
LIMIT = 0.3
SECRET = "hunter2"  # a password written in the statement's text
VALUE = "topsecret"  # a parameter value


# ---- The statement of a failed call ---------------------------------------------------------------

SYNTAX = f"SELEC ? WHERE 'PWD={SECRET};' = 'x'"


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["Db2iEngine", "BlockingEngine"])
@pytest.mark.parametrize("method", ["execute", "fetch_all", "fetch_value"])
async def test_a_failed_statement_names_itself_without_values_or_passwords(method, kind, backend):
    async with engine_of(kind, backend) as engine:
        with pytest.raises(k.SqlSyntaxError) as raised:
            await call(engine, lambda e: getattr(e, method)(SYNTAX, [VALUE]))
        assert raised.value.sql == SYNTAX.replace(SECRET, "***")
        assert str(raised.value).startswith("error de consulta [42601]: ")  # the message is as before
        assert SECRET not in str(raised.value) and VALUE not in raised.value.sql


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["Db2iEngine", "BlockingEngine"])
@pytest.mark.parametrize("limit", [{"timeout": LIMIT}, {"call_timeout": LIMIT}], ids=["own", "engine's"])
async def test_a_call_timeout_names_its_statement(limit, kind, backend):
    own = limit.get("timeout")
    async with engine_of(kind, backend, **{n: v for n, v in limit.items() if n != "timeout"}) as engine:
        sql = backend.slow_sql(SLOW)
        with pytest.raises(k.CallTimeout) as raised:
            await call(engine, lambda e: e.fetch_value(sql, timeout=own))
        assert raised.value.sql == sql
        assert str(raised.value).startswith(f"fetch_value: tiempo limite de {LIMIT:g} s agotado")


def test_an_error_no_call_raised_names_no_statement():
    assert k.QueryError("x").sql is None and k.CallTimeout("x").sql is None
    assert not hasattr(k.ConnectError("x"), "sql")
