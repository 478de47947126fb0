"""`kestrune copy`: the three directions, run on `Db2iEngine` under asyncio so that Ctrl-C
(SIGINT) and SIGTERM cancel the task, and with it the running statements
(`cancel_statements=True` sends them SQLCancel)."""
from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import ctypes
import os
import re
import signal
import sys
import threading

import pyarrow  # type: ignore[import-untyped]

import kestrune

from . import credentials, tables
from .errors import EXIT_DONE, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_USAGE, CommandError, CopyFailure, UsageError
from .files import FileSink, FileSource, Stopped, open_source
from .parser import DATABASE_BATCH_ROWS, FILE_BATCH_ROWS
from .progress import Progress
from .sides import File, Query, Side, Table, as_file, parse_side

TICK_SECONDS = 0.1
SETTLE_SECONDS = 1.5


class Interrupted(CommandError):
    status = EXIT_INTERRUPTED


# glibc's mallopt option of the size from which a block is mapped on its own.
_M_MMAP_THRESHOLD = -3


def _map_large_blocks() -> None:
    """Has the C library map every block of 128 KiB or more on its own, so that it goes back
    to the system when freed. By default glibc raises that size to the largest block freed
    so far, and then keeps up to twice as much freed memory in its heaps: the batches and
    row groups of a read into a file are such blocks, 10 to 20 MiB more at its peak, and
    mapping them costs that read no time. Writing into a table it would cost 8%: the
    writers' statement buffers would be mapped and unmapped for every statement. Nothing is
    changed where the environment sets the threshold, or where the C library has no
    mallopt."""
    if "MALLOC_MMAP_THRESHOLD_" in os.environ or "glibc.malloc" in os.environ.get("GLIBC_TUNABLES", ""):
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt(_M_MMAP_THRESHOLD, 128 * 1024)


# ---- the plan: what the arguments ask for, checked before anything is opened ----------------------


class Plan:
    def __init__(self, args) -> None:
        self.args = args
        self.source: Side = parse_side(args.source, args.format, as_source=True)
        self.dest: Side = parse_side(args.dest, args.format, as_source=False)
        if args.format and not isinstance(self.source, File) and not isinstance(self.dest, File):
            # --format makes a file of a name that reads as a table: the source when it
            # exists as a path, else the destination.
            if os.path.exists(args.source) or isinstance(self.dest, Query):
                self.source = as_file(args.source, args.format)
            else:
                self.dest = as_file(args.dest, args.format)
        self.keys = [k.strip() for k in args.key.split(",") if k.strip()] if args.key else []
        self.direction = self._direction()
        if args.batch_rows is None:
            args.batch_rows = FILE_BATCH_ROWS if self.direction == "file-table" else DATABASE_BATCH_ROWS
        self.mode = args.mode or ("create" if self.direction == "file-table" else "merge")
        self._check_options()

    def _direction(self) -> str:
        source_file, dest_file = isinstance(self.source, File), isinstance(self.dest, File)
        if source_file and dest_file:
            raise UsageError("de archivo a archivo no se copia: uno de los dos lados debe ser una tabla o una consulta")
        if dest_file:
            return "db-file"
        return "file-table" if source_file else "db-table"

    def _check_options(self) -> None:
        args = self.args
        if self.direction == "db-file" and (args.mode or args.key or args.column_type):
            raise UsageError("--mode, --key y --column-type son de la escritura en una tabla; DEST es un archivo")
        if self.direction == "db-table" and self.mode == "create":
            raise UsageError("entre dos sistemas la tabla de destino debe existir: creela primero, o copie a un "
                             "archivo Parquet y de ahi con --mode create")
        if args.key and self.mode != "merge":
            raise UsageError("--key es la clave de --mode merge")
        if args.column_type and self.mode != "create":
            raise UsageError("--column-type da los tipos de una tabla nueva (--mode create)")
        if args.partitions and not args.partition_on:
            raise UsageError("--partitions necesita --partition-on COLUMNA")
        if args.partition_on and self.direction != "db-file":
            raise UsageError("--partition-on se usa al copiar una consulta o tabla a un archivo")

    @property
    def source_sql(self) -> str:
        if isinstance(self.source, Query):
            return self.source.sql
        assert isinstance(self.source, Table)
        return f"SELECT * FROM {self.source.sql}"


# ---- running under asyncio with the signals wired to cancellation -----------------------------------


class Run:
    """One run of the command: its engines, the event that stops file reading on threads,
    and the signals that cancel it."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.args = plan.args
        self.stop = threading.Event()
        self.progress: Progress | None = None
        # Each engine opened, with its pool size.
        self.engines: list[tuple[kestrune.Db2iEngine, int]] = []
        self._handed = [0, 0]  # rows and bytes handed to the library's writer so far
        self._written = 0  # rows the library reports written so far (its progress callback)

    def _on_signal(self, task: asyncio.Task) -> None:
        if self.stop.is_set():
            os._exit(EXIT_INTERRUPTED)  # a second Ctrl-C: leave at once
        self.stop.set()
        task.cancel()

    async def main(self, credential_sets) -> None:
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        assert task is not None
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, self._on_signal, task)
        try:
            await self._copy(credential_sets)
        except asyncio.CancelledError:
            raise Interrupted("interrumpido antes de escribir nada") from None
        finally:
            if self.progress is not None:
                self.progress.close()
            if self.stop.is_set():
                await self._settle()
            for engine, _ in self.engines:
                engine.close()

    async def _settle(self) -> None:
        """Waits (a second and a half at most) until every pooled connection answers: the
        cancels of the stopped statements are calls into the driver too, and a process that
        left before they were made would wait for the statements to end."""
        probes = [engine.fetch_value("VALUES (1)") for engine, pool in self.engines for _ in range(pool)]
        try:
            await asyncio.wait_for(asyncio.gather(*probes, return_exceptions=True), SETTLE_SECONDS)
        except TimeoutError:
            pass

    async def connect(self, creds: kestrune.Credentials, pool_size: int) -> kestrune.Db2iEngine:
        workers = self.args.workers
        options = kestrune.EngineOptions(pool_size=pool_size, cancel_statements=True, max_workers=workers,
                                         merge_max_workers=workers)
        engine = await kestrune.Db2iEngine.connect(creds, options)
        self.engines.append((engine, pool_size))
        return engine

    async def _copy(self, credential_sets) -> None:
        plan, args = self.plan, self.args
        source_creds, dest_creds = credential_sets
        if plan.direction == "db-file":
            pool = max(1, args.workers if args.partition_on else 1)
            engine = await self.connect(source_creds, pool)
            await self.db_to_file(engine)
        elif plan.direction == "file-table":
            engine = await self.connect(dest_creds or source_creds, args.workers)
            await self.file_to_table(engine)
        else:
            if dest_creds is None:
                engine = await self.connect(source_creds, args.workers + 1)
                source = dest = engine
            else:
                source = await self.connect(source_creds, 1)
                dest = await self.connect(dest_creds, args.workers)
            await self.db_to_table(source, dest)

    def _start_progress(self, total: int | None) -> Progress:
        self.progress = Progress(quiet=self.args.quiet, total=total)
        return self.progress

    def _finish(self, destination: str, rows: int | None = None) -> None:
        assert self.progress is not None
        self.progress.finish(destination, as_json=self.args.json, rows=rows)
        self.progress = None

    async def _count_query(self, engine, sql: str) -> int | None:
        if not self.args.count:
            return None
        return await engine.fetch_value(f"SELECT COUNT(*) FROM ({sql}) AS KESTRUNE_COUNT")

    # ---- query or table -> file ----------------------------------------------------------------

    async def db_to_file(self, engine) -> None:
        plan, args = self.plan, self.args
        dest = plan.dest
        assert isinstance(dest, File)
        sql = plan.source_sql
        if args.dry_run:
            print(f"-- lee: {sql}")
            if args.partition_on:
                print(f"--   en {args.partitions or args.workers} rangos de {args.partition_on}, {args.workers} a la vez")
            print(f"-- escribe: {dest.path} ({dest.format}) por un nombre temporal, renombrado al terminar")
            return
        _map_large_blocks()
        total = await self._count_query(engine, sql)
        progress = self._start_progress(total)
        loop = asyncio.get_running_loop()
        writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="kestrune-write")
        sink: FileSink | None = None

        async def write(batch: pyarrow.RecordBatch) -> None:
            assert sink is not None
            await loop.run_in_executor(writer, sink.write, batch)
            progress.add(batch.num_rows, batch.nbytes)

        try:
            if args.partition_on:
                async for table in self._partitions(engine, sql):
                    if sink is None:
                        sink = FileSink(dest, table.schema, args)
                    for batch in table.to_batches(max_chunksize=args.batch_rows):
                        await write(batch)
                if sink is None:
                    raise CopyFailure(f"{args.partition_on}: la lectura por rangos no dio ninguno")
            else:
                async with await engine.stream_arrow(sql, batch_rows=args.batch_rows,
                                                     decimals=args.decimals) as stream:
                    sink = FileSink(dest, stream.schema, args)
                    async for batch in stream:
                        await write(pyarrow.record_batch(batch))
            await loop.run_in_executor(writer, sink.commit)
        except BaseException as error:
            writer.shutdown(wait=True)  # the write in hand ends before its file is removed
            if sink is not None:
                sink.discard()
            if isinstance(error, asyncio.CancelledError):
                raise Interrupted(f"interrumpido tras {progress.rows} filas leidas: {dest.path} no se escribio "
                                  "(no queda ningun archivo a medias)") from None
            raise
        writer.shutdown(wait=True)
        self._finish(dest.path)

    async def _partitions(self, engine, sql: str):
        """The ranges' tables in order, at most `--workers` read at once."""
        args = self.args
        parts = await engine.arrow_partitions(sql, partition_on=args.partition_on,
                                              partitions=args.partitions or args.workers, decimals=args.decimals)
        reading: collections.deque = collections.deque()
        try:
            for part in parts:
                reading.append(asyncio.ensure_future(part.read(engine)))
                if len(reading) >= args.workers:
                    yield pyarrow.table(await reading.popleft())
            while reading:
                yield pyarrow.table(await reading.popleft())
        finally:
            for call in reading:
                call.cancel()

    # ---- file -> table ---------------------------------------------------------------------------

    async def _table_schema(self, engine, table: Table) -> pyarrow.Schema | None:
        """The table's columns as Arrow reads them, or None when it does not exist."""
        try:
            async with await engine.stream_arrow(f"SELECT * FROM {table.sql} WHERE 1 = 0") as stream:
                return stream.schema
        except kestrune.SqlSyntaxError as error:
            if re.search(r"\[42(S02|704|P01)\]", str(error)):
                return None
            raise

    async def file_to_table(self, engine) -> None:
        plan, args = self.plan, self.args
        file, table, mode = plan.source, plan.dest, plan.mode
        assert isinstance(file, File) and isinstance(table, Table)
        source = await asyncio.to_thread(open_source, file, args)
        self._check_keys(source.schema.names)
        columns = await self._table_schema(engine, table)
        if mode == "create" and columns is not None:
            raise CopyFailure(f"la tabla {table} existe ya: use --mode append, replace o merge; nada se ha escrito")
        if mode != "create" and columns is None:
            raise CopyFailure(f"la tabla {table} no existe: use --mode create")
        names = source.schema.names if columns is None else tables.match_columns(source.schema.names, columns.names,
                                                                                 str(table))
        found = tables.Pass(self._bounds(source.schema, names, columns))
        await self._thread(found.read, source, self.stop, sizes=mode == "create")
        if source.num_rows is None:
            source.num_rows = found.rows
        statements = []
        if mode == "create":
            statements.append(tables.create_statement(table.sql, source.schema, found, args.column_type))
        if mode == "replace":
            statements.append(f"DELETE FROM {table.sql}")
        insert = tables.insert_statement(table.sql, names)
        if args.dry_run:
            self._show_file_plan(table, statements, insert, source.num_rows)
            return
        before = 0 if mode in ("create", "replace") else await self._count(engine, table)
        for statement in statements:
            await engine.execute(statement)
        progress = self._start_progress(source.num_rows)
        reader = self._counted_reader(source)
        if mode == "merge":
            call = engine.table_sync().merge(table.schema, table.name, reader, plan.keys or None,
                                             max_workers=args.workers, progress=self._written_so_far)
        else:
            call = engine.executebatch(insert, reader, max_workers=args.workers, progress=self._written_so_far)
        report = await self._written_to(engine, table, before, call)
        if mode == "merge":
            self._merge_warning(report)
        self._finish(str(table), rows=report.rows_affected if report.rows_affected >= 0 else progress.rows)

    def _bounds(self, schema: pyarrow.Schema, names: list[str], columns: pyarrow.Schema | None) -> dict:
        """What each column of the destination refuses of the file's values: those of the
        table's own columns, or for a new table the BIGINT a uint64 gets (unless
        --column-type names its type)."""
        typed = dict(self.args.column_type)
        bounds = {}
        for field, name in zip(schema, names):
            if columns is None and field.name in typed:
                continue
            bound = tables.bound_for(field.type, None if columns is None else columns.field(name).type)
            if bound is not None:
                bounds[field.name] = bound
        return bounds

    def _show_file_plan(self, table: Table, statements: list[str], insert: str, rows: int) -> None:
        """What --dry-run prints for a file into a table."""
        plan, args = self.plan, self.args
        for statement in statements:
            print(statement + ";")
        if plan.mode == "merge":
            key = ", ".join(plan.keys) if plan.keys else "la clave primaria de la tabla"
            print(f"-- MERGE INTO {table.sql} por {key}: {rows} filas de {plan.source}, "
                  f"{args.workers} conexion(es)")
        else:
            print(f"{insert};")
            print(f"-- {rows} filas de {plan.source}, {args.workers} conexion(es)")

    async def _written_to(self, engine, table: Table, before: int, call):
        """Awaits the write `call`, drawing its progress; when it is interrupted or fails,
        says how many rows reached the table and which mode finishes the job."""
        try:
            return await self._ticking(call)
        except asyncio.CancelledError:
            written = await self._settled_count(engine, table, before)
            raise Interrupted(f"interrumpido: {self._stays(table, written)}") from None
        except kestrune.KestruneError as error:
            written = await self._settled_count(engine, table, before)
            raise CopyFailure(f"{error}\n{self._stays(table, written)}") from None

    def _check_keys(self, file_names: list[str]) -> None:
        folded = {n.casefold() for n in file_names}
        missing = [k for k in self.plan.keys if k.casefold() not in folded]
        if missing:
            raise UsageError(f"--key {', '.join(missing)}: el archivo no tiene esa columna "
                             f"(tiene {', '.join(file_names)}); nada se ha escrito")

    def _written_so_far(self, rows: int, total: int | None) -> None:
        """The library's `progress` callback of a write (on the loop's thread): the rows that
        reached the table so far, which the bar shows instead of the rows handed to it."""
        self._written = rows

    def _counted_reader(self, source: FileSource) -> pyarrow.RecordBatchReader:
        """The file as an Arrow stream for the library's writers. Its batches are read on the
        library's thread; their bytes are counted here and drawn by `_ticking` on the loop's
        thread, beside the rows written that the library reports."""
        self._written = 0
        counted = self._handed = [0, 0]  # a new list: the writer's thread adds to it

        def batches():
            for batch in source.batches(self.stop):
                counted[0] += batch.num_rows
                counted[1] += batch.nbytes
                yield batch

        return pyarrow.RecordBatchReader.from_batches(source.schema, batches())

    async def _ticking(self, call):
        """Awaits `call`, drawing the rows it has written so far (as the library reports them)
        and the bytes handed to it every tenth of a second."""
        progress = self.progress
        assert progress is not None
        shown = 0

        def draw() -> None:
            nonlocal shown
            nbytes = self._handed[1]
            progress.update(self._written, None, nbytes - shown)
            shown = nbytes

        call = asyncio.create_task(call)
        try:
            while True:
                done, _ = await asyncio.wait([call], timeout=TICK_SECONDS)
                draw()
                if done:
                    return call.result()
        finally:
            if not call.done():
                call.cancel()

    async def _thread(self, function, *args, **kwargs):
        try:
            return await asyncio.to_thread(function, *args, **kwargs)
        except Stopped:
            raise asyncio.CancelledError() from None

    def _merge_warning(self, report) -> None:
        if report.warning:
            print(f"kestrune: aviso: {report.warning}", file=sys.stderr)

    async def _count(self, engine, table: Table) -> int:
        return int(await engine.fetch_value(f"SELECT COUNT(*) FROM {table.sql}"))

    async def _settled_count(self, engine, table: Table, before: int) -> int | None:
        """The rows the stopped write added to the table, counted once every statement of it
        has ended (a count on each of the pool's connections at once runs only when all of
        them are free); None when the table cannot be counted."""
        pool = max(1, self.args.workers)
        try:
            await asyncio.gather(*(self._count(engine, table) for _ in range(pool)))
            return await self._count(engine, table) - before
        except kestrune.KestruneError:
            return None

    def _stays(self, table: Table, written: int | None) -> str:
        mode = self.plan.mode
        if written is None:
            reached = f"no se pudo contar cuantas filas llegaron a {table}; las que llegaron se quedan (autocommit)"
        elif mode == "merge":
            reached = f"la tabla {table} tiene {written} filas mas que antes; lo ya escrito se queda (autocommit)"
        else:
            reached = f"{written} filas llegaron a {table} y se quedan (autocommit)"
        if mode == "merge":
            return f"{reached}. Para terminar: la misma copia con --mode merge"
        if mode == "append":
            return (f"{reached}. Para terminar sin duplicarlas: --mode merge con la clave de la tabla (o borrelas "
                    "y use --mode append)")
        return f"{reached}. Para terminar: la misma copia con --mode replace"

    # ---- table or query -> table ------------------------------------------------------------------

    async def db_to_table(self, source, dest) -> None:
        plan, args = self.plan, self.args
        table = plan.dest
        assert isinstance(table, Table)
        sql = plan.source_sql
        if await self._table_schema(dest, table) is None:
            raise CopyFailure(f"la tabla {table} no existe en el destino: creela primero")
        # After the DELETE of replace, plain inserts do: no key is looked up.
        key = plan.keys or ([] if plan.mode in ("append", "replace") else None)
        if args.dry_run:
            if plan.mode == "replace":
                print(f"DELETE FROM {table.sql};")
            how = "INSERT" if key == [] else "MERGE por " + (", ".join(key) if key else "la clave de la tabla")
            print(f"-- lee en el origen: {sql}")
            print(f"-- escribe en {table.sql} con {how}, {args.workers} conexion(es)")
            return
        total = await self._count_query(source, sql)
        before = 0 if plan.mode == "replace" else await self._count(dest, table)
        if plan.mode == "replace":
            await dest.execute(f"DELETE FROM {table.sql}")
        self._start_progress(total)
        self._handed = [0, 0]
        self._written = 0
        sync = dest.table_sync(source)
        report = await self._written_to(dest, table, before,
                                        sync.transfer("QUERY", "QUERY", table.schema, table.name, select_sql=sql,
                                                      primary_key=key, progress=self._written_so_far))
        if key != []:  # plain inserts asked for need no word
            self._merge_warning(report)
        self._finish(str(table), rows=max(report.rows_affected, 0))


# ---- the command -------------------------------------------------------------------------------------


def _scrub(text: str, secrets: list[str]) -> str:
    for secret in sorted(secrets, key=len, reverse=True):
        if len(secret) >= 4:
            text = text.replace(secret, "***")
    return re.sub(r"(?i)(PWD|PASSWORD)\s*=\s*(\{(?:[^}]|\}\})*\}|[^;]*)", r"\1=***", text)


def run(args) -> int:
    secrets: list[str] = []
    try:
        plan = Plan(args)
        if args.dotenv is not None and not kestrune.load_dotenv(args.dotenv or None):
            raise UsageError(f"--dotenv: no se encontro o no se pudo leer {args.dotenv or '.env'}")
        passwords = credentials.PasswordSource()
        needs_source = plan.direction != "file-table"
        source_creds = dest_creds = None
        if needs_source or not credentials.given(args, "to_"):
            source_creds, found = credentials.resolve(args, "", passwords)
            secrets += found
        if plan.direction != "db-file" and credentials.given(args, "to_"):
            dest_creds, found = credentials.resolve(args, "to_", passwords)
            secrets += found
        asyncio.run(Run(plan).main((source_creds, dest_creds)))
        return EXIT_DONE
    except CommandError as error:
        print(f"kestrune: {_scrub(str(error), secrets)}", file=sys.stderr)
        return error.status
    except kestrune.KestruneError as error:
        print(f"kestrune: {type(error).__name__}: {_scrub(str(error), secrets)}", file=sys.stderr)
        # missing or bad settings (credential variables, say) are the caller's to fix
        return EXIT_USAGE if isinstance(error, kestrune.ConfigurationError) else EXIT_FAILED
    except (pyarrow.ArrowException, OSError) as error:
        print(f"kestrune: {_scrub(str(error), secrets)}", file=sys.stderr)
        return EXIT_FAILED
