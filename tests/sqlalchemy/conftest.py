"""SQLAlchemy's dialect compliance suite on the stand-in, run as third-party dialects run it:
its own pytest session rooted here (setup.cfg), SQLAlchemy's pytest plugin, and the dialect's
requirements (kestrune.sqlalchemy.requirements). The stand-in gets a private ODBC
configuration and data directory before the plugin opens its first connection, and the two
libraries the suite's schema tests use."""
from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from rig import odbcinst  # noqa: E402
from rig.testdrv import TestDriver  # noqa: E402

_scratch = Path(tempfile.mkdtemp(prefix="kestrune-sa-suite-"))
odbcinst.write_config(_scratch / "odbc")
odbcinst.activate(_scratch / "odbc")
os.environ["KDRV_DATA_DIR"] = str(_scratch / "data")
TestDriver().reset()


def _make_schemas() -> None:
    """The libraries the suite's schema tests name."""
    from kestrune import dbapi
    from rig.testdrv import connection_string

    with dbapi.connect(connection_string()) as conn:
        for schema in ("TEST_SCHEMA", "TEST_SCHEMA_2"):
            conn.cursor().execute(f"CREATE SCHEMA {schema}")


_make_schemas()

from sqlalchemy.dialects import registry  # noqa: E402

registry.register("db2i", "kestrune.sqlalchemy.blocking", "Db2iDialect_kestrune")
registry.register("db2i.kestrune", "kestrune.sqlalchemy.blocking", "Db2iDialect_kestrune")
registry.register("db2i.kestrune_async", "kestrune.sqlalchemy.asyncio", "Db2iDialect_kestrune_async")

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: E402,F401,F403
