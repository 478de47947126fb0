"""The examples of the guide run as written, against the stand-in driver.

The guide is README.md and every page of docs/, read as they are (no copy): the
README first, then the pages in the order of the site's navigation (the toctrees of
docs/index.md). How a page is read:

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
  ```sql block that defines a stored procedure the examples call. An `env` or `file:` block
  holds for the examples of its own page only, as a reader who opens that page and
  nothing else sees it: an example that needs another page's variables says so with an
  `env` block of its own page.

The examples run in the sandbox, as a user runs them there: `bash scripts/sandbox.sh` (once,
into a folder of the test's own) builds what is missing, registers the stand-in driver and
makes the sample data; each example then runs in a shell that has sourced the sandbox's
sandbox.env and run sandbox-reset, so no example sees the changes of another. Then all of
the examples of each page run once more, one after another in the page's order after one
reset and without one in between, as a reader trying a page's examples in turn would: each
must still print what the page shows, so an example that changes the data puts it back.
The sandbox starts from
examples/sandbox.sql, which must hold the setup block and the procedure blocks as they are
written, wherever they stand (the setup first, then the procedures in page order).
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
README = REPO / "README.md"
DOCS = REPO / "docs"
SEED = REPO / "examples" / "sandbox.sql"

sys.path.insert(0, str(REPO / "scripts"))
import sandbox as sandbox_seed  # noqa: E402  the sandbox's own reading of its seed file

# Variables the examples read; a developer's own settings must not leak into them.
READ_BY_EXAMPLES = re.compile(r"DB_.*|APP_ENV|BATCH_SIZE|MAX_WORKERS|MIN_ROWS_PER_WORKER|MERGE_CHUNK_SIZE"
                              r"|MERGE_MAX_WORKERS|KESTRUNE_MAX_STATEMENT_UNITS|KESTRUNE_POOL_SIZE")

MARKER = re.compile(r"<!-- (setup|env|no-run|procedure|file: \S+) -->")
TOCTREE = re.compile(r"```\{toctree\}\n(.*?)```", re.S)
FENCE = re.compile(r"```(\w*)$")
EXPORT = re.compile(r"export ([A-Za-z_][A-Za-z0-9_]*)=(.*)")


@dataclass
class Block:
    page: str  # the file, as the repository names it
    line: int  # of the opening fence, 1-based
    lang: str
    text: str
    marker: str | None
    output: str | None = None  # python blocks: the text block that shows what they print


    @property
    def where(self) -> str:
        return f"{self.page} line {self.line}"


class ReadmeError(ValueError):
    pass


def guide_pages() -> list[Path]:
    """README.md, then docs/'s pages in the navigation's order."""
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    names = [line.strip() for tree in TOCTREE.findall(index) for line in tree.splitlines()
             if line.strip() and not line.lstrip().startswith(":")]
    return [README] + [DOCS / f"{name}.md" for name in names]


def parse_readme(text: str, page: str = "README.md") -> list[Block]:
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
            raise ReadmeError(f"{page} line {i + 1}: the block is never closed")
        before = lines[i - 1] if i > 0 else ""
        marker = MARKER.fullmatch(before)
        if before.startswith("<!--") and not marker:
            raise ReadmeError(f"{page} line {i}: unknown marker {before!r}")
        blocks.append(Block(page, i + 1, opening.group(1), "\n".join(lines[i + 1:close]) + "\n",
                            marker.group(1) if marker else None))
        ends.append(close)
        i = close + 1
    for n, (block, following) in enumerate(zip(blocks, blocks[1:])):
        between = lines[ends[n] + 1:following.line - 1]
        if block.lang == "python" and following.lang == "text" and not any(s.strip() for s in between):
            block.output = following.text
    return blocks


PAGES = guide_pages()
BLOCKS = [block for path in PAGES
          for block in parse_readme(path.read_text(encoding="utf-8"), str(path.relative_to(REPO)))]
EXAMPLES = [b for b in BLOCKS if b.lang == "python" and b.marker != "no-run"]
PAGES_WITH_EXAMPLES = list(dict.fromkeys(b.page for b in EXAMPLES))


def only(marker: str) -> list[Block]:
    return [b for b in BLOCKS if b.marker == marker]


def exported(block: Block) -> dict[str, str]:
    env = {}
    for line in block.text.splitlines():
        match = EXPORT.fullmatch(line)
        if not match:
            raise ReadmeError(f"{block.where}: not an `export NAME=value` line: {line!r}")
        env[match.group(1)] = match.group(2)
    return env


def example_environment(sandbox: Path, page: str | None = None) -> dict[str, str]:
    """The environment of an example of `page` (None: of none, for the sandbox's own
    commands): the `env` blocks of that page only."""
    env = {k: v for k, v in os.environ.items() if not READ_BY_EXAMPLES.fullmatch(k)}
    for block in only("env"):
        if block.page == page:
            env.update(exported(block))
    env["KESTRUNE_SANDBOX"] = str(sandbox)
    return env


@pytest.fixture(scope="module")
def sandbox(tmp_path_factory) -> Path:
    """A sandbox of the test's own (the user's build/sandbox stays as it is), made by the
    sandbox command; its sandbox.env."""
    directory = tmp_path_factory.mktemp("readme") / "sandbox"
    done = subprocess.run(["bash", str(REPO / "scripts" / "sandbox.sh"), "true"],
                          env=example_environment(directory), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return directory / "sandbox.env"


def test_the_sandbox_starts_with_the_guides_table_and_procedure():
    [setup] = only("setup")
    written = [s.strip() for s in setup.text.split(";") if s.strip()]
    written += [b.text.strip() for b in only("procedure")]
    seeded = [s.strip() for s in sandbox_seed.statements(SEED.read_text(encoding="utf-8"), SEED.name)]
    assert seeded == written


def run_example(example: Block, sandbox: Path, folder: Path, reset: bool) -> subprocess.CompletedProcess:
    """Runs one example as a user would, in `folder`, with the files the guide gives."""
    folder.mkdir(parents=True, exist_ok=True)
    for block in BLOCKS:
        if block.page == example.page and block.marker and block.marker.startswith("file: "):
            (folder / block.marker.removeprefix("file: ")).write_text(block.text, encoding="utf-8")
    (folder / "example.py").write_text(example.text, encoding="utf-8")
    script = '. "$0" && ' + ("sandbox-reset >/dev/null && " if reset else "") + "exec python example.py"
    return subprocess.run(["bash", "-c", script, sandbox], cwd=folder,
                          env=example_environment(sandbox.parent, example.page), capture_output=True, text=True)


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"{b.page}:line{b.line}" for b in EXAMPLES])
def test_example_runs_and_prints_what_the_guide_shows(example, sandbox, tmp_path):
    done = run_example(example, sandbox, tmp_path, reset=True)
    assert (done.returncode, done.stderr) == (0, ""), f"{example.where} failed"
    assert done.stdout == (example.output or "")


@pytest.mark.parametrize("page", PAGES_WITH_EXAMPLES)
def test_a_pages_examples_one_after_another_print_what_it_shows(page, sandbox, tmp_path):
    subprocess.run(["bash", "-c", '. "$0" && sandbox-reset >/dev/null', sandbox], check=True,
                   env=example_environment(sandbox.parent))
    wrong = []
    for example in (b for b in EXAMPLES if b.page == page):
        done = run_example(example, sandbox, tmp_path / f"line{example.line}", reset=False)
        if (done.returncode, done.stderr, done.stdout) != (0, "", example.output or ""):
            wrong.append(f"{example.where} (exit {done.returncode}):\n{done.stdout}{done.stderr}")
    assert not wrong, "\n".join(wrong)


def test_every_python_block_compiles_and_the_markers_are_where_they_belong():
    for block in BLOCKS:
        if block.lang == "python":
            compile(block.text, block.where, "exec")
    assert [b.lang for b in only("setup")] == ["sql"]
    assert all(b.lang == "sql" for b in only("procedure"))
    assert all(b.lang == "python" for b in only("no-run"))
    for block in only("env"):
        assert exported(block)
    assert EXAMPLES, "the guide has no example that runs"
    assert README.name in PAGES_WITH_EXAMPLES, "the README's examples must run too"

