"""Shared fixtures: a private ODBC configuration for the whole session, the stand-in Db2
for i driver (reset around every test that uses it), a throwaway PostgreSQL cluster, and
the two as back ends of the engine tests."""
from __future__ import annotations

import os

import pytest

from engine_support import Postgres, StandIn, wait_until_sync
from rig import odbcinst
from rig.pg import PgCluster, find_bin_dir
from rig.testdrv import TestDriver

# SQLAlchemy's dialect suite runs in a pytest session of its own, rooted in its folder
# (scripts/test.sh): its plugin takes over collection.
collect_ignore = ["sqlalchemy"]


class OdbcConfig:
    """The session's private ODBCSYSINI directory and the driver names registered in it."""

    def __init__(self, directory):
        self.directory = directory
        self.names = odbcinst.ALL_DRIVER_NAMES

    def register(self, *names: str) -> None:
        """Registers exactly these driver names (none: an empty odbcinst.ini)."""
        odbcinst.write_config(self.directory, names)
        self.names = tuple(names)

    def register_all(self) -> None:
        self.register(*odbcinst.ALL_DRIVER_NAMES)


@pytest.fixture(scope="session", autouse=True)
def odbc_config(tmp_path_factory):
    """Private odbcinst.ini/odbc.ini with all four driver names, in os.environ from the
    start of the session so that nothing ever reads the machine's own ODBC files."""
    directory = tmp_path_factory.mktemp("odbc")
    config = OdbcConfig(directory)
    config.register_all()
    previous = odbcinst.activate(directory)
    yield config
    odbcinst.restore(previous)


@pytest.fixture
def odbc_drivers(odbc_config):
    """Lets a test choose which driver names are registered; all four again afterwards.

    The driver manager lists exactly the registered names (SQLDriversW reads the file each
    time), but a name it has already loaded a driver for stays connectable in the process;
    a test that needs a connect to fail for a missing driver uses a name never loaded."""
    yield odbc_config.register
    odbc_config.register_all()


@pytest.fixture(scope="session")
def testdrv(tmp_path_factory):
    """The control object of the stand-in driver, with its databases in a session directory."""
    os.environ["KDRV_DATA_DIR"] = str(tmp_path_factory.mktemp("kdrv-data"))
    try:
        driver = TestDriver()
    except FileNotFoundError as e:
        pytest.fail(str(e), pytrace=False)
    driver.reset()
    return driver


@pytest.fixture
def drv(testdrv):
    """The stand-in driver with no rules, dead marks or log lines left by other tests and
    its configuration as the environment gives it (system TESTSYS, user TESTUSER/TESTPWD)."""
    testdrv.reset()
    yield testdrv
    testdrv.reset()


@pytest.fixture(scope="session")
def pg():
    """A PostgreSQL cluster on a free loopback port for the whole session."""
    if find_bin_dir() is None:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl under /usr/lib/postgresql/*/bin) are not installed")
    cluster = PgCluster()
    cluster.start()
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture
def pg_env(pg, monkeypatch):
    """PGHOST/PGPORT/PGDATABASE set so that the system's connection-string form reaches `pg`."""
    for key, value in pg.env().items():
        monkeypatch.setenv(key, value)
    return pg


@pytest.fixture(params=["standin", "postgres"])
def backend(request):
    """Each back end in turn: the stand-in, then PostgreSQL."""
    if request.param == "standin":
        return StandIn(request.getfixturevalue("drv"))
    return Postgres(request.getfixturevalue("pg"))


@pytest.fixture
def standin(drv):
    return StandIn(drv)


@pytest.fixture
def postgres(pg):
    return Postgres(pg)


@pytest.fixture(scope="module")
def standin_handles_after_module(testdrv):
    """After the module: no statement handle open in the stand-in and no connection beyond
    those open before it (every engine of the module is closed by then). A module turns it
    on with `pytestmark = pytest.mark.usefixtures("standin_handles_after_module")`.

    A connection in use when its engine closed is disconnected as its job lets it go, which
    can be just after the call's result reached the caller: the count is waited for."""
    connections = testdrv.open_handles("connected")
    yield
    try:
        wait_until_sync(lambda: testdrv.open_handles("stmt") == 0
                        and testdrv.open_handles("connected") == connections,
                        "the module's statements and connections to end", timeout=5.0)
    except AssertionError:
        pass  # reported exactly below
    assert testdrv.open_handles("stmt") == 0
    assert testdrv.open_handles("connected") == connections
