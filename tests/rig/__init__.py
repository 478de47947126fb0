"""Test rig: the stand-in Db2 for i ODBC driver, private ODBC configuration, a throwaway
PostgreSQL cluster, and a minimal ODBC client for smoke tests."""
