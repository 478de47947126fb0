"""A short demonstration of kestrune against the stand-in Db2 for i driver: no server,
no system ODBC configuration. Run it with `bash scripts/demo.sh`, which builds the package
and the stand-in driver and sets KESTRUNE_TESTDRV_LIB to the stand-in driver library."""
from __future__ import annotations

import asyncio
import datetime as dt
import os
import sys
import tempfile
from decimal import Decimal
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def prepare_odbc(workdir: Path) -> None:
    """A private odbcinst.ini naming the stand-in as the IBM i Access ODBC Driver, and the
    stand-in's own settings: where its databases live, the one system and its user (the
    login the guide's examples use)."""
    sys.path.insert(0, str(REPO / "tests"))
    from rig import odbcinst  # the test rig writes the same file the tests use

    odbcinst.write_config(workdir / "odbc", ["IBM i Access ODBC Driver"])
    odbcinst.activate(workdir / "odbc")
    os.environ["KDRV_DATA_DIR"] = str(workdir / "data")
    os.environ["KDRV_SYSTEMS"] = "ibmi.example.com"
    os.environ["KDRV_USERS"] = "APPUSER:secret"


async def main() -> None:
    import kestrune

    creds = kestrune.Credentials(system="ibmi.example.com", user="APPUSER", password="secret")
    print(creds)
    async with await kestrune.Db2iEngine.connect(creds, kestrune.EngineOptions(pool_size=2)) as engine:
        await engine.execute("CREATE TABLE MYLIB.ORDERS (ID INTEGER NOT NULL PRIMARY KEY, "
                             "CUSTOMER VARCHAR(30) NOT NULL, AMOUNT DECIMAL(9, 2), PLACED DATE, STATUS CHAR(8))")
        orders = [
            (101, "Acme", Decimal("120.50"), dt.date(2024, 3, 1), "OPEN"),
            (102, "Globex", Decimal("75.00"), dt.date(2024, 3, 2), "OPEN"),
            (103, "Acme", Decimal("9.99"), dt.date(2024, 3, 5), "SHIPPED"),
        ]
        inserted = await asyncio.gather(
            *[engine.execute("INSERT INTO MYLIB.ORDERS VALUES (?, ?, ?, ?, ?)", o) for o in orders])
        print(f"inserted {sum(inserted)} rows")
        for row in await engine.fetch_all("SELECT * FROM MYLIB.ORDERS WHERE CUSTOMER = ? ORDER BY ID", ["Acme"]):
            print(row)
        print("orders:", await engine.fetch_value("SELECT COUNT(*) FROM MYLIB.ORDERS"))
        print("customers:", await engine.fetch_column("SELECT DISTINCT CUSTOMER FROM MYLIB.ORDERS ORDER BY CUSTOMER"))
        print("largest:", await engine.fetch_one("SELECT ID, AMOUNT FROM MYLIB.ORDERS ORDER BY AMOUNT DESC"))
        try:
            await engine.fetch_all("SELEC oops")
        except kestrune.SqlSyntaxError as e:
            print("as expected:", type(e).__name__, e)

if __name__ == "__main__":
    if not os.environ.get("KESTRUNE_TESTDRV_LIB"):
        sys.exit("set KESTRUNE_TESTDRV_LIB to the stand-in driver (bash scripts/demo.sh does)")
    with tempfile.TemporaryDirectory(prefix="kestrune-demo-") as tmp:
        prepare_odbc(Path(tmp))
        asyncio.run(main())
