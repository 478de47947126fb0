"""SQLAlchemy dialects for Db2 for i on kestrune: `db2i+kestrune` (blocking, on
`kestrune.dbapi`) and `db2i+kestrune_async` (asyncio, on `Db2iEngine`)."""
from __future__ import annotations

from .base import DBCLOB, DECFLOAT, DOUBLE, GRAPHIC, VARGRAPHIC, Db2iDialect
from .blocking import Db2iDialect_kestrune

__all__ = ["DBCLOB", "DECFLOAT", "DOUBLE", "GRAPHIC", "VARGRAPHIC", "Db2iDialect", "Db2iDialect_kestrune"]
