"""A partitioned fetch_arrow against the plain one, over psqlODBC on a throwaway PostgreSQL
cluster: the 8-column table of bench/bench_fetch_all.py at 2,000,000 rows (its BIGINT key
`id`), read whole by fetch_arrow on one connection and by fetch_arrow with
partition_on="id" and 8 partitions over a pool of 8 connections, on the same
BlockingEngine. Interleaved rounds; min and median of the rate and of the processor time
per read (all threads), and the ratio. The two tables are checked equal once, row for row.
The machine's load is printed with the figures: other work on it moves every one of them.

    .venv/bin/python bench/bench_partitioned.py [--rows N] [--rounds R] [--partitions P] [--pool S]
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_support import interleaved, load_average, pg_connection_string, report  # noqa: E402

# bench_fetch_all reads its own command line when imported: it is shown none.
_argv, sys.argv = sys.argv, sys.argv[:1]
import bench_fetch_all  # noqa: E402

sys.argv = _argv

# The plain query of bench_fetch_all without its ORDER BY, which a partitioned read refuses:
# both contenders read the same statement.
QUERY = bench_fetch_all.QUERY.replace(" ORDER BY id", "")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--pool", type=int, default=8)
    args = parser.parse_args()

    import pyarrow as pa

    import _kestrune as k

    setup = bench_fetch_all.SETUP.replace(str(bench_fetch_all.ROWS), str(args.rows))
    with pg_connection_string(setup) as (conn_str, _pg):
        engine = k.BlockingEngine.connect(k.Credentials.from_connection_string(conn_str),
                                          k.EngineOptions(pool_size=args.pool))
        plain_name = "fetch_arrow, one connection"
        parted_name = f"fetch_arrow, {args.partitions} partitions over a pool of {args.pool}"
        contenders = {
            plain_name: lambda: engine.fetch_arrow(QUERY),
            parted_name: lambda: engine.fetch_arrow(QUERY, partition_on="id", partitions=args.partitions),
        }
        # Warm (every connection of the pool open) and check once: the same rows and values.
        plain = pa.table(contenders[plain_name]())
        parted = pa.table(contenders[parted_name]())
        if plain.num_rows != args.rows or not plain.sort_by("id").equals(parted.sort_by("id")):
            raise SystemExit("the partitioned read differs from the plain one")
        print(f"checked: {args.rows:,} rows equal; the partitioned table in "
              f"{parted.column(0).num_chunks} chunks")
        del plain, parted

        usage: dict[str, list[tuple[float, int]]] = {}
        times = interleaved(contenders, args.rounds, usage=usage)
        print(f"{args.rows:,} rows x 8 columns, {args.rounds} interleaved rounds")
        pairs = [(parted_name, plain_name)]
        report("rate", {n: [args.rows / t for t in ts] for n, ts in times.items()}, "rows/s", pairs=pairs,
               higher_is_better=True)
        report("processor time per read (all threads)", {n: [u[0] for u in us] for n, us in usage.items()}, "s",
               pairs=pairs)
        engine.close()
        print(load_average())


if __name__ == "__main__":
    main()
