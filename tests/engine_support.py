"""Helpers shared by the Db2iEngine tests: the two back ends behind one interface, unique
table names and polling for conditions that other threads bring about."""
from __future__ import annotations

import asyncio
import itertools
import time
import uuid
from dataclasses import dataclass
from typing import Awaitable, Callable

import _kestrune as k

from rig.testdrv import DEFAULT_PASSWORD, DEFAULT_SYSTEM, DEFAULT_USER

_names = itertools.count(1)


def fresh_table(prefix: str = "ENG") -> str:
    return f"{prefix}_{uuid.uuid4().hex[:8]}_{next(_names)}".upper()


def standin_credentials(**overrides) -> k.Credentials:
    kwargs = dict(system=DEFAULT_SYSTEM, user=DEFAULT_USER, password=DEFAULT_PASSWORD)
    kwargs.update(overrides)
    return k.Credentials(**kwargs)


async def until(predicate: Callable[[], bool], timeout: float = 15.0, what: str = "condition") -> None:
    """Polls `predicate` without blocking the event loop."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


def until_sync(predicate: Callable[[], bool], timeout: float = 15.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


@dataclass
class Backend:
    """One database behind the engine: how to connect, how names fold, how to make a
    statement that takes a while."""
    name: str
    credentials: Callable[[], k.Credentials]
    fold: Callable[[str], str]
    # slow_sql(seconds) -> a statement that takes about that long
    slow_sql: Callable[[float], str]
    # slow_insert(table, value, seconds) -> an INSERT of one text value that takes about that long
    slow_insert: Callable[[str, str, float], str]
    drv: object | None = None

    async def connect(self, **options) -> k.Db2iEngine:
        opts = k.EngineOptions(**options) if options else None
        return await k.Db2iEngine.connect(self.credentials(), opts)


def standin_backend(drv) -> Backend:
    def slow_sql(seconds: float) -> str:
        marker = f"NAP_{uuid.uuid4().hex[:8].upper()}"
        drv.script(f"delay ms={int(seconds * 1000)} match={marker} times=always")
        return f"SELECT 1 AS {marker}"

    def slow_insert(table: str, value: str, seconds: float) -> str:
        drv.script(f"delay ms={int(seconds * 1000)} match={value} times=always")
        return f"INSERT INTO {table} VALUES ('{value}')"

    return Backend("standin", standin_credentials, str.upper, slow_sql, slow_insert, drv)


def pg_backend(pg) -> Backend:
    return Backend("postgres", lambda: k.Credentials.from_connection_string(pg.connection_string()),
                   str.lower, lambda seconds: f"SELECT 1 AS nap FROM pg_sleep({seconds})",
                   lambda table, value, seconds: f"INSERT INTO {table} SELECT '{value}' FROM pg_sleep({seconds})")


ConnectFn = Callable[[], Awaitable[k.Db2iEngine]]
