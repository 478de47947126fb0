"""The sandbox's files and data; run by scripts/sandbox.sh (prepare) and by the
sandbox-reset command it writes (reset).

In the sandbox's folder (build/sandbox):

    odbcinst.ini, odbc.ini   the stand-in driver registered as "IBM i Access ODBC Driver"
    sandbox.env              the variables that make a shell the sandbox (sh syntax)
    bashrc                   what the sandbox's interactive shell reads
    bin/sandbox-reset        puts the data back as the seed file makes it
    template/                the data as the seed file makes it, made again when the seed
                             file or the driver changes
    data/                    the data the examples work on: a copy of template/

The seed file (examples/sandbox.sql) runs through kestrune itself, on each system.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SEED = REPO / "examples" / "sandbox.sql"
DRIVER_NAME = "IBM i Access ODBC Driver"
SYSTEMS = ("ibmi.example.com", "ibmi-test.example.com")
USER, PASSWORD = "APPUSER", "secret"

PROCEDURE = re.compile(r"\s*CREATE\s+(OR\s+REPLACE\s+)?PROCEDURE\s", re.IGNORECASE)
PROCEDURE_END = re.compile(r"END;?", re.IGNORECASE)


class SeedError(ValueError):
    pass


def statements(text: str, origin: str) -> list[str]:
    """The seed file's statements: each ends with ";" at the end of a line, a CREATE
    PROCEDURE at the END line that closes its body; lines that are only a comment go."""
    found, current, start = [], [], 0
    for number, line in enumerate(text.splitlines(), 1):
        if not current and (not line.strip() or line.lstrip().startswith("--")):
            continue
        if not current:
            start = number
        current.append(line)
        statement = "\n".join(current)
        if PROCEDURE.match(statement):
            done = PROCEDURE_END.fullmatch(line.strip()) is not None
        else:
            done = line.rstrip().endswith(";")
        if done:
            found.append(statement.rstrip().removesuffix(";") if not PROCEDURE.match(statement) else statement)
            current = []
    if current:
        raise SeedError(f"{origin} line {start}: the statement is never ended (';' at the end of a line, "
                        f"or END for a procedure)")
    return found


def shown(path: Path) -> str:
    """A path as the user knows it: from the repository's top folder when it is inside."""
    return str(path.relative_to(REPO)) if path.is_relative_to(REPO) else str(path)


def digest(*paths: Path) -> str:
    h = hashlib.sha256()
    for path in paths:
        h.update(str(path).encode() + b"\0" + path.read_bytes())
    return h.hexdigest()


def environment(sandbox: Path) -> dict[str, str]:
    venv = REPO / ".venv"
    return {
        "KESTRUNE_SANDBOX": str(sandbox),
        "ODBCSYSINI": str(sandbox),
        "ODBCINI": str(sandbox / "odbc.ini"),
        "KDRV_DATA_DIR": str(sandbox / "data"),
        "KDRV_SYSTEMS": ",".join(SYSTEMS),
        "KDRV_USERS": f"{USER}:{PASSWORD}",
        "VIRTUAL_ENV": str(venv),
    }


def write_files(sandbox: Path, driver: Path) -> None:
    (sandbox / "bin").mkdir(parents=True, exist_ok=True)
    (sandbox / "odbcinst.ini").write_text(
        f"[{DRIVER_NAME}]\nDescription=The kestrune sandbox's stand-in Db2 for i driver\n"
        f"Driver={driver}\nThreading=0\n")
    (sandbox / "odbc.ini").write_text("")
    env = environment(sandbox)
    lines = ["# The kestrune sandbox: source this file (. build/sandbox/sandbox.env) in a shell to",
             "# run kestrune against the stand-in driver, as bash scripts/sandbox.sh does.",
             *(f"export {name}={shlex.quote(value)}" for name, value in env.items()),
             f'export PATH={shlex.quote(str(sandbox / "bin"))}:{shlex.quote(str(REPO / ".venv" / "bin"))}:"$PATH"']
    (sandbox / "sandbox.env").write_text("\n".join(lines) + "\n")
    (sandbox / "bashrc").write_text(
        '[ -f ~/.bashrc ] && . ~/.bashrc\n'
        f'. {shlex.quote(str(sandbox / "sandbox.env"))}\n'
        'PS1="(kestrune sandbox) ${PS1-\\$ }"\n')
    reset = sandbox / "bin" / "sandbox-reset"
    reset.write_text("#!/bin/sh\n# Puts the sandbox's data back as the seed file makes it.\n"
                     f"exec {shlex.quote(sys.executable)} {shlex.quote(str(Path(__file__).resolve()))} "
                     f"reset --dir {shlex.quote(str(sandbox))} --driver {shlex.quote(str(driver))}\n")
    reset.chmod(0o755)


def seed(target: Path) -> None:
    """Runs the seed file on each system, into `target` (in a process of its own, so that
    every database is closed when it ends)."""
    import kestrune  # after the environment names the sandbox's driver and data

    todo = statements(SEED.read_text(encoding="utf-8"), shown(SEED))
    for system in SYSTEMS:
        engine = kestrune.BlockingEngine.connect(
            kestrune.Credentials(system=system, user=USER, password=PASSWORD), kestrune.EngineOptions(pool_size=1))
        try:
            for statement in todo:
                try:
                    engine.execute(statement)
                except kestrune.KestruneError as e:
                    first = statement.strip().splitlines()[0]
                    raise SeedError(f"{shown(SEED)}: {first} ... failed on {system}: {e}") from None
        finally:
            engine.close()


def make_template(sandbox: Path, driver: Path) -> bool:
    """Makes template/ again when the seed file or the driver has changed; True when it did."""
    stamp = sandbox / "template.stamp"
    wanted = digest(SEED, driver)
    template = sandbox / "template"
    if template.is_dir() and stamp.exists() and stamp.read_text() == wanted:
        return False
    print(f"== sandbox: making the sample data of {shown(SEED)} on {', '.join(SYSTEMS)}", flush=True)
    staging = sandbox / "template.new"
    shutil.rmtree(staging, ignore_errors=True)
    env = {**os.environ, **environment(sandbox), "KDRV_DATA_DIR": str(staging)}
    done = subprocess.run([sys.executable, __file__, "seed", str(staging)], env=env)
    if done.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        sys.exit(done.returncode)
    shutil.rmtree(template, ignore_errors=True)
    staging.rename(template)
    stamp.write_text(wanted)
    return True


def reset(sandbox: Path) -> None:
    data = sandbox / "data"
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(sandbox / "template", data)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("prepare", "reset", "seed"))
    parser.add_argument("target", nargs="?", help="seed: the data folder to fill")
    parser.add_argument("--dir", type=Path, help="the sandbox's folder")
    parser.add_argument("--driver", type=Path, help="the stand-in driver's library")
    parser.add_argument("--reset", action="store_true", help="prepare: put the data back too")
    args = parser.parse_args()
    try:
        if args.action == "seed":
            seed(Path(args.target))
            return
        if args.dir is None or args.driver is None:
            parser.error("--dir and --driver are needed")
        sandbox, driver = args.dir.resolve(), args.driver.resolve()
        if not driver.exists():
            sys.exit(f"error: the stand-in driver is not built: {driver} (bash scripts/sandbox.sh builds it)")
        sandbox.mkdir(parents=True, exist_ok=True)
        if args.action == "prepare":
            write_files(sandbox, driver)
        remade = make_template(sandbox, driver)
        if args.action == "reset" or args.reset or not (sandbox / "data").is_dir():
            reset(sandbox)
            print(f"== sandbox: the data is as {shown(SEED)} makes it")
        elif remade:
            print("== sandbox: your data is kept; sandbox-reset replaces it by the new sample data")
    except SeedError as e:
        sys.exit(f"error: {e}")


if __name__ == "__main__":
    main()
