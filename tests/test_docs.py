"""The documentation site covers the package and every page of docs/.

The site is built here (not strictly: scripts/docs.sh build does that) into a folder of
the test's own, with the tools the test command installs (pyproject.toml's docs
extras), and read back through what Sphinx writes for other sites to link into it,
objects.inv: every name documented there, with where it is.
"""
from __future__ import annotations

import ast
import re
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import kestrune
import kestrune.adbc

REPO = Path(__file__).resolve().parents[1]
DOCS = REPO / "docs"
STUB = REPO / "python" / "kestrune" / "__init__.pyi"

def stub_names() -> set[str]:
    """The stub's public names, read apart from the reference's generator: its classes and
    functions, and their public methods, properties and attributes."""
    names = set()
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_"):
            names.add(f"kestrune.{node.name}")
            for item in getattr(node, "body", []) if isinstance(node, ast.ClassDef) else []:
                name = item.name if isinstance(item, ast.FunctionDef) else \
                    item.target.id if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) else None
                if name and not name.startswith("_"):
                    names.add(f"kestrune.{node.name}.{name}")
    return names


def module_names() -> set[str]:
    """What the built module offers under public names, and kestrune.adbc's."""
    names = {f"kestrune.adbc.{n}" for n in kestrune.adbc.__all__}
    for name in kestrune.__all__:
        names.add(f"kestrune.{name}")
        cls = getattr(kestrune, name)
        if isinstance(cls, type) and not issubclass(cls, BaseException):
            names.update(f"kestrune.{name}.{m}" for m in vars(cls) if not m.startswith("_"))
    return names


def documented(site: Path) -> dict[str, str]:
    """objects.inv's entries: full name to role (py:method, ...). The format: four header
    lines, then zlib-compressed lines of `name domain:role priority uri display-name`."""
    raw = (site / "objects.inv").read_bytes()
    body = raw.split(b"\n", 4)[4]
    entries = {}
    for line in zlib.decompress(body).decode("utf-8").splitlines():
        match = re.match(r"(\S+)\s+(\S+)\s+-?\d+\s+\S+\s+.*", line)
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def navigation() -> list[str]:
    """The pages of docs/index.md's toctrees, in order."""
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    return [line.strip() for tree in re.findall(r"```\{toctree\}\n(.*?)```", index, re.S)
            for line in tree.splitlines() if line.strip() and not line.lstrip().startswith(":")]


@pytest.fixture(scope="module")
def site(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("site")
    done = subprocess.run([sys.executable, "-m", "sphinx", "-q", "-E", "-b", "html", str(DOCS), str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def test_every_public_name_has_its_entry_in_the_reference(site):
    entries = documented(site)
    for source, names in (("the stubs", stub_names()), ("the module", module_names())):
        missing = sorted(n for n in names if n not in entries)
        assert not missing, f"names of {source} that the reference lacks: {missing}"
    # An engine option is an attribute with its default; a stream's method is a method.
    assert entries["kestrune.EngineOptions.decimal_mode"] == "py:attribute"
    assert entries["kestrune.Db2iEngine.fetch_arrow"] == "py:method"
    assert entries["kestrune.PoolTimeout"] == "py:exception"


def test_every_page_is_in_the_navigation_once_and_built(site):
    pages = navigation()
    assert len(pages) == len(set(pages)), "a page is listed twice"
    on_disk = {p.stem for p in DOCS.glob("*.md")} - {"index"}
    assert set(pages) == on_disk
    for page in ["index", *pages]:
        assert (site / f"{page}.html").is_file(), page
