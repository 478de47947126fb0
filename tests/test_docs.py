"""The documentation site covers the package and every page of docs/.

The site is built here (not strictly: scripts/docs.sh build does that) into a folder of
the test's own, with the tools the test command installs (pyproject.toml's docs
extras), and read back through what Sphinx writes for other sites to link into it,
objects.inv: every name documented there, with where it is.
"""
from __future__ import annotations

import ast
import json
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


def docstring_body(cls: type, name: str) -> str:
    """The text of a member's docstring after its text signature. A static method is read
    through the class (the raw staticmethod object in vars() answers with staticmethod's
    own docstring when the function has none), an attribute through its descriptor."""
    raw = vars(cls)[name]
    doc = raw.__doc__ if type(raw).__name__ == "getset_descriptor" else getattr(cls, name).__doc__
    return (doc or "").strip()


def test_every_public_class_member_and_function_of_the_module_has_a_docstring():
    # Dunder methods are left out as the reference leaves them out; every public name has
    # a text, so there is no table of exceptions.
    import _kestrune

    missing = []
    for name in dir(_kestrune):
        obj = getattr(_kestrune, name)
        if name.startswith("_"):
            continue
        if isinstance(obj, type):
            # An exception class without a text of its own answers with Exception's.
            if not (obj.__doc__ or "").strip() or obj.__doc__ == Exception.__doc__:
                missing.append(name)
            missing += [f"{name}.{member}" for member in vars(obj)
                        if not member.startswith("_") and not docstring_body(obj, member)]
        elif callable(obj) and not (obj.__doc__ or "").strip():
            missing.append(name)
    assert not missing, f"public names of _kestrune without a docstring: {missing}"


def test_the_generated_reference_has_text_under_every_entry():
    sys.path.insert(0, str(REPO / "scripts"))
    try:
        import docs_reference
    finally:
        sys.path.remove(str(REPO / "scripts"))
    markdown = docs_reference.render()
    # Each entry is a fenced py: directive: its first line, its :option: lines, then its
    # text; a class's members are directives nested in it, with shorter fences. The lines
    # the generator writes itself (the guide's link, an exception's base) are not text.
    own_lines = re.compile(r"(:[\w-]+:|In the guide: |Derives from )")
    empty = []
    for opening in re.finditer(r"^(`{3,})\{py:(\w+)\} ([^\n]*)\n", markdown, re.M):
        fence, role, target = opening.groups()
        if role in ("module", "currentmodule"):
            continue
        closing = re.compile(f"^{fence}$", re.M).search(markdown, opening.end())
        body = markdown[opening.end():closing.start()]
        body = re.split(r"^`{3,}", body, maxsplit=1, flags=re.M)[0]
        if not [line for line in body.splitlines() if line.strip() and not own_lines.match(line)]:
            # An overload's signatures stand one under the other and the text comes once,
            # under the last (marked :no-index:, as it is the same entry).
            name = target.split("(")[0]
            following = markdown[closing.end():].lstrip("\n")
            if following.startswith(f"{fence}{{py:{role}}} {name}(") and \
                    following.split("\n", 2)[1] == ":no-index:":
                continue
            empty.append(f"{role} {target}")
    assert len(re.findall(r"^`{3,}\{py:", markdown, re.M)) > 150  # every entry was looked at
    assert not empty, f"entries of the reference without text: {empty}"


# Db2iEngine's bulk and procedure methods keep fixed texts of their own (tests/test_module.py).
SHARED_BODIES = ["connect", "from_env", "execute", "fetch_all", "fetch_one", "fetch_value", "fetch_column"]


@pytest.mark.parametrize("name", SHARED_BODIES)
def test_the_engines_texts_of_a_shared_method_differ_only_in_what_a_call_returns(name):
    import _kestrune

    asynchronous = getattr(_kestrune.Db2iEngine, name).__doc__
    blocking = getattr(_kestrune.BlockingEngine, name).__doc__
    assert "Devuelve un awaitable con " in asynchronous and "awaitable" not in blocking
    # The asynchronous errors arrive through the await; the blocking call refuses to run
    # under a running event loop.
    expected = asynchronous.replace("Devuelve un awaitable con ", "Devuelve ").replace(
        " (por el await).", ";\n`InterfaceError` si corre un event loop de asyncio en este hilo.")
    assert blocking == expected


# Words of Spanish that English prose does not use: a text holding one was not
# written in English (the stubs' texts are the reference's and the editors').
SPANISH = re.compile(r"\b(de|del|el|los|las|que|por|con|una|sin|segun|Devuelve|Levanta|lotes|filas)\b")


def stub_docstrings() -> dict[str, str | None]:
    """Every public name of the stubs and of kestrune.adbc, with its docstring as
    written there (an attribute's is the string right after it)."""
    found: dict[str, str | None] = {}

    def walk(body: list[ast.stmt], prefix: str) -> None:
        for node, following in zip(body, [*body[1:], None]):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_"):
                found[prefix + node.name] = ast.get_docstring(node)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and \
                    (not node.target.id.startswith("_") or node.target.id == "__version__"):
                text = following.value.value if isinstance(following, ast.Expr) and \
                    isinstance(following.value, ast.Constant) else None
                found[prefix + node.target.id] = text if isinstance(text, str) else None

    walk(ast.parse(STUB.read_text(encoding="utf-8")).body, "kestrune.")
    adbc = ast.parse((REPO / "python" / "kestrune" / "adbc.py").read_text(encoding="utf-8"))
    found["kestrune.adbc"] = ast.get_docstring(adbc)
    walk([n for n in adbc.body if isinstance(n, ast.FunctionDef)], "kestrune.adbc.")
    return found


def test_every_public_name_of_the_stubs_has_a_short_english_docstring():
    texts = stub_docstrings()
    # Overloads share one text, under the last; the class's own names are all there.
    assert stub_names() <= set(texts)
    missing = sorted(name for name, text in texts.items() if not text)
    assert not missing, f"public names of the stubs without a docstring: {missing}"
    spanish = {name: SPANISH.findall(text) for name, text in texts.items() if SPANISH.search(text)}
    assert not spanish, f"docstrings not in English: {spanish}"
    # One to four short sentences: what a user needs, not an essay.
    long = sorted(name for name, text in texts.items() if name != "kestrune.adbc" and
                  len(re.findall(r"[.!?](\s|$)", text.replace("...", "…").replace("e.g.", "eg"))) > 4)
    assert not long, f"docstrings of more than four sentences: {long}"


def test_the_reference_shows_the_stubs_english_text(site):
    page = (site / "reference.html").read_text(encoding="utf-8")
    for text in (stub_docstrings()["kestrune.Credentials.from_dsn"], stub_docstrings()["kestrune.adbc.connect"]):
        first_words = " ".join(text.split()[:6])
        assert first_words in re.sub(r"<[^>]+>", "", page).replace("\n", " "), first_words
    assert "Devuelve" not in page


# The "How do I..." page's questions, by the words a reader would search them with.
HOWTO_WORDS = [
    ["write", "dataframe", "fast", "bulk", "insert"],
    ["read", "polars", "dataframe"],
    ["export", "large", "table", "parquet", "stream"],
    ["upsert", "dataframe", "merge"],
    ["pandas", "read_sql", "to_sql", "sqlalchemy"],
    ["partitions", "dask"],
    ["connect", "dsn", "odbc", "data", "source"],
    ["install", "server", "deploy", "wheel"],
    ["pandas", "chunksize", "batch", "big", "table"],
    ["load", "parquet", "file", "new", "table"],
    ["procedure", "multiple", "result", "sets", "values"],
]


def search_index(site: Path) -> tuple[list[str], dict[str, set[int]]]:
    """The built site's searchindex.js: its page names, and each stemmed word's pages
    (in the text or in a title), as the site's search looks them up."""
    text = (site / "searchindex.js").read_text(encoding="utf-8")
    data = json.loads(text[text.index("(") + 1:text.rindex(")")])
    words: dict[str, set[int]] = {}
    for table in (data["terms"], data["titleterms"]):
        for word, pages in table.items():
            words.setdefault(word, set()).update([pages] if isinstance(pages, int) else pages)
    return data["docnames"], words


@pytest.mark.parametrize("words", HOWTO_WORDS, ids=[" ".join(w) for w in HOWTO_WORDS])
def test_search_finds_the_howto_page_by_everyday_words(site, words):
    # The site's search stems English words with the same stemmer before it looks them up.
    import snowballstemmer

    stem = snowballstemmer.stemmer("english").stemWord
    pages, index = search_index(site)
    missing = [w for w in words if "howto" not in {pages[i] for i in index.get(stem(w.lower()), ())}]
    assert not missing, f"searching these words does not find the How do I page: {missing}"


def test_search_finds_the_changelog(site):
    pages, index = search_index(site)
    assert "changelog" in {pages[i] for i in index["changelog"]}


# Code is wrapped to fit the page: at most 88 columns, the width the site shows without
# scrolling sideways at 1,600 pixels. What an example prints (```text) may be longer:
# the site wraps it (docs/_static/kestrune.css), and it must be what the example prints.
CODE_WIDTH = 88


def code_lines() -> list[tuple[str, int, str, str]]:
    """Every line inside a fenced block of the guide: page, line number, language, text.
    Blocks nest (a ```` fence around ``` ones), so a fence closes the block it opened."""
    found = []
    for path in [REPO / "README.md", *sorted(DOCS.glob("*.md"))]:
        fence = None
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            opening = re.match(r"^(`{3,}|:{3,})(\S*)", line)
            if fence is None and opening:
                fence, language = opening.group(1), opening.group(2)
            elif fence is not None and line.strip() == fence:
                fence = None
            elif fence is not None:
                found.append((path.name, number, language, line))
    return found


def test_every_line_of_code_in_the_guide_fits_in_88_columns():
    lines = code_lines()
    assert len({(page, language) for page, _, language, _ in lines}) > 20  # the blocks were found
    wide = [f"{page} line {number} ({len(text)} columns)" for page, number, language, text in lines
            if language != "text" and len(text) > CODE_WIDTH]
    assert not wide, f"lines of code wider than {CODE_WIDTH} columns: {wide}"


def test_search_ranks_the_project_pages_last(site):
    """The scorer the site's search uses lowers exactly the Project group's pages."""
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    project = re.search(r"```\{toctree\}\n:caption: Project\n(.*?)```", index, re.S).group(1)
    pages = [line.strip() for line in project.splitlines() if line.strip() and not line.startswith(":")]
    scorer = (site / "_static" / "language_data.js").read_text(encoding="utf-8")
    listed = re.search(r"projectPages: \[(.*?)\]", scorer).group(1)
    assert json.loads(f"[{listed}]") == pages
