"""kestrune: asyncio and blocking access to Db2 for i over ODBC."""

from _kestrune import *  # noqa: F401,F403
from _kestrune import __all__, __version__  # noqa: F401
