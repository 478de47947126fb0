"""Alembic's operations for Db2 for i: found by dialect name once this module is imported
(kestrune.sqlalchemy imports it when Alembic is installed)."""
from __future__ import annotations

from typing import Any

from alembic.ddl.impl import DefaultImpl


class Db2iImpl(DefaultImpl):
    __dialect__ = "db2i"
    # Every statement commits as it ends: a migration's DDL cannot be rolled back.
    transactional_ddl = False

    def _compare_identity_default(self, metadata_identity: Any, inspector_identity: Any) -> Any:
        # An integer key that SQLAlchemy makes an identity column on its own (autoincrement)
        # has no Identity in the metadata: the reflected identity is what it made, no change.
        if metadata_identity is None:
            return set(), set(), False
        return super()._compare_identity_default(metadata_identity, inspector_identity)
