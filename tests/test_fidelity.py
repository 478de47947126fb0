"""Edge values through every write and read path: each value of the table below written by
executebatch (a pyarrow table), by ADBC ingest through pandas (to_sql) and through polars
(write_database with engine="adbc"), and read back by fetch_all, fetch_arrow, the ADBC
cursor, pandas.read_sql and polars.read_database, on the stand-in and on PostgreSQL. Each
value comes back exact or as the guide's type tables say it changes, and every path gives
the same."""
from __future__ import annotations

import datetime as dt
import decimal
import math
import zoneinfo
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import kestrune
import kestrune.adbc
from engine_support import table_name

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

pytestmark = pytest.mark.usefixtures("standin_handles_after_module")

D = decimal.Decimal
NAME = "Valor Mixto"  # a space and mixed case: every case writes and reads it quoted
MADRID = zoneinfo.ZoneInfo("Europe/Madrid")
UTC = dt.timezone.utc


@dataclass
class Case:
    """An Arrow column, the column executebatch writes it into (by back end), and what every
    read gives back (the written values unless `expected` says otherwise)."""

    array: Any
    columns: dict[str, str]
    expected: Callable[[str], list] | None = None
    # write paths that cannot carry the column, with the reason
    not_by: dict[str, str] = field(default_factory=dict)
    # back ends where the Arrow reads give the values' text
    text_by_arrow_on: tuple[str, ...] = ()

    def values(self, backend: str) -> list:
        return self.array.to_pylist() if self.expected is None else self.expected(backend)


def both(ddl: str) -> dict[str, str]:
    return {"standin": ddl, "postgres": ddl}


def whole_seconds(values: list) -> list:
    return [None if v is None else v.replace(microsecond=0) for v in values]


TIMES = [dt.time(0, 0), dt.time(23, 59, 59, 999999), dt.time(12, 30, 1, 500), None]
ZONED = [dt.datetime(2024, 7, 1, 12, 0, tzinfo=MADRID), dt.datetime(1960, 1, 1, 0, 30, 0, 250, tzinfo=MADRID), None]
NANOS = [pd.Timestamp("2024-03-07 09:05:00.123456789"), pd.Timestamp("1970-01-01 00:00:00.000000001"),
         pd.Timestamp("2262-04-11 23:47:16.854775807"), None]
DECIMALS = [D("9" * 58 + ".99999"), D("-" + "1234567890" * 5 + "12345678.00001"), D("0.00000"), None]
LONG_TEXT = "".join(chr(0x41 + i % 26) for i in range(32_000))


def nanos_as_stored(backend: str) -> list:
    """Six fraction digits: the stand-in cuts, PostgreSQL rounds."""
    cut = backend == "standin"
    out = []
    for v in NANOS:
        if v is None:
            out.append(None)
            continue
        micros = v.value // 1000 if cut else round(v.value / 1000)
        out.append(dt.datetime(1970, 1, 1) + dt.timedelta(microseconds=micros))
    return out


CASES = {
    "doubles-special": Case(
        pa.array([math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1.7976931348623157e308, None], pa.float64()),
        both("DOUBLE PRECISION")),
    "int64-limits": Case(pa.array([-2**63, 2**63 - 1, 0], pa.int64()), both("BIGINT")),
    "uint64-in-range": Case(pa.array([0, 2**63 - 1], pa.uint64()), both("BIGINT")),
    "int8-limits": Case(pa.array([-128, 127, None], pa.int8()), both("SMALLINT")),
    "timestamp-zoned": Case(
        pa.array(ZONED, pa.timestamp("us", tz="Europe/Madrid")), both("TIMESTAMP"),
        lambda b: [None if v is None else v.astimezone(UTC).replace(tzinfo=None) for v in ZONED]),
    "timestamp-nanoseconds": Case(pa.array(NANOS, pa.timestamp("ns")), both("TIMESTAMP"), nanos_as_stored),
    "dates-0001-9999": Case(pa.array([dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(2024, 2, 29), None]),
                            both("DATE")),
    # TIME keeps no fraction on Db2 for i, nor in the sandbox; PostgreSQL's keeps microseconds
    "time-with-fraction": Case(pa.array(TIMES, pa.time64("us")), both("TIME"),
                               lambda b: whole_seconds(TIMES) if b == "standin" else TIMES),
    "decimal-63-digits": Case(
        pa.array(DECIMALS, pa.decimal256(63, 5)), both("DECIMAL(63, 5)"),
        not_by={"polars": "polars holds no decimal of more than 38 digits",
                "executebatch-polars": "polars holds no decimal of more than 38 digits"},
        # psqlODBC describes a NUMERIC of 28 digits or more without its precision (the Arrow page)
        text_by_arrow_on=("postgres",)),
    "categorical": Case(pa.array(["rojo", "verde", None, "rojo"]).dictionary_encode(), both("VARCHAR(64)"),
                        lambda b: ["rojo", "verde", None, "rojo"]),
    "utf8-4-byte": Case(pa.array(["😀𝄞🀄", "añ", ""]), both("VARCHAR(64)")),
    "text-32000": Case(pa.array([LONG_TEXT, "corto"]), both("VARCHAR(32740)")),
    "bytes": Case(pa.array([b"\x00\xff\x10", b"", None], pa.binary()),
                  {"standin": "VARBINARY(64)", "postgres": "BYTEA"},
                  not_by={"pandas-postgres": "ingest creates Db2 for i's VARBINARY, which PostgreSQL lacks",
                          "polars-postgres": "ingest creates Db2 for i's VARBINARY, which PostgreSQL lacks"}),
    "all-null": Case(pa.nulls(3), both("VARCHAR(64)")),
    "empty": Case(pa.array([], pa.string()), both("VARCHAR(64)")),
}


def same(got: list, expected: list) -> bool:
    """Equal value for value; NaN is NaN and -0.0 keeps its sign."""
    if len(got) != len(expected):
        return False
    for g, e in zip(got, expected):
        if isinstance(e, float) and isinstance(g, float):
            if math.isnan(e) or math.isnan(g):
                if not (math.isnan(e) and math.isnan(g)):
                    return False
            elif g != e or math.copysign(1, g) != math.copysign(1, e):
                return False
        elif g != e:
            return False
    return True


# ---- The write paths ----------------------------------------------------------------------------


def source_table(case: Case):
    return pa.table({"ID": pa.array(range(len(case.array)), pa.int64()), NAME: case.array})


def executebatch_of(frame: Callable[[Case], Any]):
    def write(engine, conn, backend, table: str, case: Case) -> None:
        engine.execute(f'CREATE TABLE "{table}" ("ID" BIGINT, "{NAME}" {case.columns[backend.name]})')
        engine.executebatch(f'INSERT INTO "{table}" ("ID", "{NAME}") VALUES (?, ?)', frame(case))
    return write


def pandas_frame(case: Case):
    """The frame as pandas holds it: numpy columns where pandas makes them (a NaN there is
    pandas' missing value), objects for dates, times, decimals and bytes, a Categorical for a
    dictionary."""
    return source_table(case).to_pandas()


def write_pandas(engine, conn, backend, table: str, case: Case) -> None:
    assert pandas_frame(case).to_sql(table, conn, index=False) in (len(case.array), -1)


def polars_frame(case: Case):
    return pl.from_arrow(source_table(case))


def write_polars(engine, conn, backend, table: str, case: Case) -> None:
    polars_frame(case).write_database(table, conn, engine="adbc")


# executebatch takes the same frames as ingest: both paths must agree on each
WRITERS = {"executebatch": executebatch_of(source_table), "pandas": write_pandas, "polars": write_polars,
           "executebatch-pandas": executebatch_of(pandas_frame), "executebatch-polars": executebatch_of(polars_frame)}


def pandas_expected(case: Case, values: list) -> list:
    """pandas gives pyarrow a float column's NaN as its missing value: NULL."""
    if pa.types.is_floating(case.array.type):
        return [None if isinstance(v, float) and math.isnan(v) else v for v in values]
    return values


# ---- The read paths -----------------------------------------------------------------------------


def read_all(engine, conn, polars_conn, query: str) -> dict[str, tuple[list, str]]:
    """Each read's values of the second column and the name it gives that column."""
    reads = {}
    rows = engine.fetch_all(query)
    reads["fetch_all"] = ([tuple(r.values())[1] for r in rows], list(rows[0].keys())[1] if rows else None)
    arrow = pa.table(engine.fetch_arrow(query))
    reads["fetch_arrow"] = (arrow.column(1).to_pylist(), arrow.schema.names[1])
    with conn.cursor() as cur:
        cur.execute(query)
        adbc = cur.fetch_arrow_table()
    reads["adbc"] = (adbc.column(1).to_pylist(), adbc.schema.names[1])
    frame = pd.read_sql(query, conn, dtype_backend="pyarrow")
    reads["pandas.read_sql"] = (pa.array(frame.iloc[:, 1]).to_pylist(), frame.columns[1])
    polars = pl.read_database(query, polars_conn)
    reads["polars.read_database"] = (polars.to_series(1).to_list(), polars.columns[1])
    return reads


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("case", CASES)
def test_every_edge_value_comes_back_by_every_read(backend, case, writer):
    c = CASES[case]
    reason = c.not_by.get(writer) or c.not_by.get(f"{writer}-{backend.name}")
    if reason:
        pytest.skip(reason)
    table = table_name(f"Fid{writer[:2]}{writer[-2:]}")
    engine = kestrune.BlockingEngine.connect(backend.credentials())
    conn = kestrune.adbc.connect(backend.credentials())
    # polars reads a decimal of more than 38 digits only as text (the ADBC page's advice)
    polars_conn = kestrune.adbc.connect(backend.credentials(), driver_options={"kestrune.decimals": "fit"})
    try:
        WRITERS[writer](engine, conn, backend, table, c)
        reads = read_all(engine, conn, polars_conn, f'SELECT "ID", "{NAME}" FROM "{table}" ORDER BY "ID"')
    finally:
        engine.close()
        conn.close()
        polars_conn.close()
    expected = c.values(backend.name)
    if "pandas" in writer:
        expected = pandas_expected(c, expected)
    wide_as_text = [None if v is None else str(v) for v in expected]
    # the sandbox gives every result column's name in upper case, a delimited one too
    name_read = NAME.upper() if backend.name == "standin" else NAME
    wrong = {}
    for read, (got, name) in reads.items():
        as_text = read != "fetch_all" and backend.name in c.text_by_arrow_on
        # polars reads a decimal of more than 38 digits as its text (kestrune.decimals "fit")
        as_text = as_text or read == "polars.read_database" and case == "decimal-63-digits"
        if not same(got, wide_as_text if as_text else expected):
            wrong[read] = got
        if name not in (name_read, None):
            wrong[f"{read} name"] = name
    assert not wrong, f"expected {expected!r}, got {wrong!r}"


@pytest.mark.parametrize("writer", WRITERS)
def test_an_unsigned_value_beyond_the_signed_range_is_refused_by_every_write(backend, writer):
    table = table_name(f"FidU{writer[:2]}{writer[-2:]}")
    case = Case(pa.array([1, 2**64 - 1], pa.uint64()), both("BIGINT"))
    engine = kestrune.BlockingEngine.connect(backend.credentials())
    conn = kestrune.adbc.connect(backend.credentials())
    try:
        with pytest.raises(Exception) as raised:
            WRITERS[writer](engine, conn, backend, table, case)
        chain = [raised.value, raised.value.__cause__]
        assert any("18446744073709551615 no cabe en un entero de 64 bits" in str(e) for e in chain), chain
    finally:
        engine.close()
        conn.close()
