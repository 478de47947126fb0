"""The examples of README.md run as written, against the stand-in driver.

How the README is read:

- Every ```python block is one example, run as a script of its own: a new interpreter in
  a new working directory, exactly as a user would run it.
- A ```text block that follows a python block with only blank lines between them is what
  that example prints; the printed output must equal it. An example without one must
  print nothing, and no example may write to stderr (a warning or a traceback at exit
  counts as a failure).
- An HTML comment on the line right before a block says what else the block is:
  `<!-- setup -->` on the ```sql block that makes the example table (statements ended by
  ";"); `<!-- env -->` on a ```sh block of `export NAME=value` lines, set in the
  environment of every example; `<!-- file: NAME -->` on a block written as the file NAME
  into the working directory of every example (the `.env` example); `<!-- no-run -->` on
  a python block that needs a real server: it is only compiled; `<!-- procedure -->` on a
  ```sql block that defines a stored procedure the examples call.

The stand-in plays the IBM i the examples name. The session's odbcinst.ini registers it
under the three IBM i driver names, so driver detection finds it; KDRV_SYSTEMS and
KDRV_USERS make it know the examples' two systems and their user. The setup block runs
once into a template data directory, on each system, and every example gets a fresh copy
of it, so no example sees the changes of another and each can be run alone.

The stand-in runs procedure bodies of its own form (a SELECT is a result set, `SET P =
expression` assigns an OUT parameter, parameters are read as `:P`), not SQL PL: a README
procedure is made on the stand-in from the README's own name and parameter list with the
body given for it in STANDIN_BODIES, so that the guide shows the definition a real server
takes and the examples still call what it describes.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"

# The logins the examples use: one user on two systems. Procedures live on the first.
SYSTEMS = ("ibmi.example.com", "ibmi-test.example.com")
SYSTEM = SYSTEMS[0]
USER = "APPUSER"
PASSWORD = "secret"

# Variables the examples read; a developer's own settings must not leak into them.
READ_BY_EXAMPLES = re.compile(r"DB_.*|APP_ENV|BATCH_SIZE|MAX_WORKERS|MIN_ROWS_PER_WORKER|MERGE_CHUNK_SIZE"
                              r"|MERGE_MAX_WORKERS|KESTRUNE_MAX_STATEMENT_UNITS|KESTRUNE_POOL_SIZE")

MARKER = re.compile(r"<!-- (setup|env|no-run|procedure|file: \S+) -->")
FENCE = re.compile(r"```(\w*)$")
EXPORT = re.compile(r"export ([A-Za-z_][A-Za-z0-9_]*)=(.*)")


@dataclass
class Block:
    line: int  # of the opening fence, 1-based
    lang: str
    text: str
    marker: str | None
    output: str | None = None  # python blocks: the text block that shows what they print


class ReadmeError(ValueError):
    pass


def parse_readme(text: str) -> list[Block]:
    """The fenced blocks, with their markers and each python block's output."""
    lines = text.splitlines()
    blocks: list[Block] = []
    ends: list[int] = []  # index of each block's closing fence
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        close = next((j for j in range(i + 1, len(lines)) if lines[j] == "```"), None)
        if close is None:
            raise ReadmeError(f"README line {i + 1}: the block is never closed")
        before = lines[i - 1] if i > 0 else ""
        marker = MARKER.fullmatch(before)
        if before.startswith("<!--") and not marker:
            raise ReadmeError(f"README line {i}: unknown marker {before!r}")
        blocks.append(Block(i + 1, opening.group(1), "\n".join(lines[i + 1:close]) + "\n",
                            marker.group(1) if marker else None))
        ends.append(close)
        i = close + 1
    for n, (block, following) in enumerate(zip(blocks, blocks[1:])):
        between = lines[ends[n] + 1:following.line - 1]
        if block.lang == "python" and following.lang == "text" and not any(s.strip() for s in between):
            block.output = following.text
    return blocks


BLOCKS = parse_readme(README.read_text(encoding="utf-8"))
EXAMPLES = [b for b in BLOCKS if b.lang == "python" and b.marker != "no-run"]


def only(marker: str) -> list[Block]:
    return [b for b in BLOCKS if b.marker == marker]


def exported(block: Block) -> dict[str, str]:
    env = {}
    for line in block.text.splitlines():
        match = EXPORT.fullmatch(line)
        if not match:
            raise ReadmeError(f"README line {block.line}: not an `export NAME=value` line: {line!r}")
        env[match.group(1)] = match.group(2)
    return env


def example_environment(data_dir: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not READ_BY_EXAMPLES.fullmatch(k)}
    for block in only("env"):
        env.update(exported(block))
    env.update(KDRV_DATA_DIR=str(data_dir), KDRV_SYSTEMS=",".join(SYSTEMS), KDRV_USERS=f"{USER}:{PASSWORD}")
    return env


def run_script(source: str, workdir: Path, data_dir: Path, stdin: str = "") -> subprocess.CompletedProcess:
    (workdir / "example.py").write_text(source, encoding="utf-8")
    return subprocess.run([sys.executable, "example.py"], cwd=workdir, env=example_environment(data_dir),
                          input=stdin, capture_output=True, text=True)


# The stand-in's body for each procedure the README defines, by its qualified name.
STANDIN_BODIES = {
    "MYLIB.CUSTOMER_ORDERS": (
        "SELECT ID, AMOUNT FROM MYLIB.ORDERS WHERE CUSTOMER = :P_CUSTOMER ORDER BY ID; "
        "SET P_COUNT = (SELECT COUNT(*) FROM MYLIB.ORDERS WHERE CUSTOMER = :P_CUSTOMER); "
        "SET P_TOTAL = (SELECT SUM(AMOUNT) FROM MYLIB.ORDERS WHERE CUSTOMER = :P_CUSTOMER)"),
}

PROCEDURE_HEAD = re.compile(r"CREATE PROCEDURE (\w+\.\w+) \(")


def standin_procedure(block: Block) -> str:
    """The stand-in's CREATE PROCEDURE for a README one: the same name and parameters."""
    head = PROCEDURE_HEAD.match(block.text)
    if not head:
        raise ReadmeError(f"README line {block.line}: no `CREATE PROCEDURE LIB.NAME (` at the start")
    depth, end = 1, head.end()
    while depth:
        if end == len(block.text):
            raise ReadmeError(f"README line {block.line}: the parameter list is never closed")
        depth += {"(": 1, ")": -1}.get(block.text[end], 0)
        end += 1
    name = head.group(1)
    if name not in STANDIN_BODIES:
        raise ReadmeError(f"README line {block.line}: no stand-in body for {name}")
    return f"{block.text[:end]} BEGIN {STANDIN_BODIES[name]} END"


# Runs the statements on stdin (separated by a NUL) through the package itself.
SETUP_SCRIPT = """\
import asyncio, sys
import kestrune

async def main():
    creds = kestrune.Credentials(system={system!r}, user={user!r}, password={password!r})
    async with await kestrune.Db2iEngine.connect(creds) as engine:
        for statement in sys.stdin.read().split("\\0"):
            if statement.strip():
                await engine.execute(statement)

asyncio.run(main())
"""


@pytest.fixture(scope="module")
def template(tmp_path_factory, testdrv) -> Path:
    """A stand-in data directory holding the README's example table on each system, and
    its procedures on the first."""
    [setup] = only("setup")
    data_dir = tmp_path_factory.mktemp("readme-data")
    for system in SYSTEMS:
        statements = setup.text.split(";")
        if system == SYSTEM:
            statements += [standin_procedure(block) for block in only("procedure")]
        script = SETUP_SCRIPT.format(system=system, user=USER, password=PASSWORD)
        done = run_script(script, tmp_path_factory.mktemp("readme-setup"), data_dir, stdin="\0".join(statements))
        assert done.returncode == 0, done.stderr
    return data_dir


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line{b.line}" for b in EXAMPLES])
def test_example_runs_and_prints_what_the_readme_shows(example, template, tmp_path):
    data_dir = tmp_path / "data"
    shutil.copytree(template, data_dir)
    workdir = tmp_path / "work"
    workdir.mkdir()
    for block in BLOCKS:
        if block.marker and block.marker.startswith("file: "):
            (workdir / block.marker.removeprefix("file: ")).write_text(block.text, encoding="utf-8")
    done = run_script(example.text, workdir, data_dir)
    assert (done.returncode, done.stderr) == (0, ""), f"README line {example.line} failed"
    assert done.stdout == (example.output or "")


def test_every_python_block_compiles_and_the_markers_are_where_they_belong():
    for block in BLOCKS:
        if block.lang == "python":
            compile(block.text, f"README line {block.line}", "exec")
    assert [b.lang for b in only("setup")] == ["sql"]
    assert all(b.lang == "sql" for b in only("procedure"))
    assert all(b.lang == "python" for b in only("no-run"))
    for block in only("env"):
        assert exported(block)
    assert EXAMPLES, "the README has no example that runs"

