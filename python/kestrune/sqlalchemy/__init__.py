"""SQLAlchemy dialects for Db2 for i on kestrune: `db2i+kestrune` (blocking, on
`kestrune.dbapi`) and `db2i+kestrune_async` (asyncio, on `Db2iEngine`)."""
from __future__ import annotations

from .base import DBCLOB, DECFLOAT, DOUBLE, GRAPHIC, VARGRAPHIC, Db2iDialect
from .blocking import Db2iDialect_kestrune

try:  # Alembic finds its operations for Db2 for i by dialect name once they are defined
    from . import alembic_impl  # noqa: F401
except ImportError:  # pragma: no cover - Alembic is optional
    pass

__all__ = ["DBCLOB", "DECFLOAT", "DOUBLE", "GRAPHIC", "VARGRAPHIC", "Db2iDialect", "Db2iDialect_kestrune"]
