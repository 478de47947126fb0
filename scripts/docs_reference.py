"""The API reference of the documentation site, made from what the package already says.

Signatures and text come from the type stubs (python/kestrune/__init__.pyi) and from
the pure-Python module kestrune.adbc, read with `ast` so that they are shown as
written there. The text is the stubs' English docstrings, the ones editors show; the
built module's own docstrings are Spanish, as its messages are, and are not used here.
The stubs are checked against the built module (stubtest), so the reference cannot tell
another story than the code: the docs build calls `render()` and puts its Markdown into
docs/reference.md in place of the marker line.

    .venv/bin/python scripts/docs_reference.py     prints the generated Markdown
"""
from __future__ import annotations

import ast
import inspect
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STUB = REPO / "python" / "kestrune" / "__init__.pyi"
ADBC = REPO / "python" / "kestrune" / "adbc.py"

# The line of docs/reference.md that the generated text replaces.
MARKER = "<!-- the generated reference -->"

# Where the guide tells each class's story; the reference links there.
GUIDE = {
    "Credentials": "credentials.md",
    "EngineOptions": "options.md",
    "Db2iEngine": "statements.md",
    "BatchStream": "streams.md",
    "BlockingEngine": "blocking.md",
    "BlockingBatchStream": "blocking.md",
    "BlockingProcStream": "blocking.md",
    "BulkReport": "bulk.md",
    "TaskFailure": "bulk.md",
    "ParallelReport": "bulk.md",
    "ProcResult": "procedures.md",
    "ProcStream": "streams.md",
    "TableSync": "tablesync.md",
    "MergeReport": "tablesync.md",
    "ArrowTable": "arrow.md",
    "ArrowBatch": "arrow.md",
    "ArrowBatchStream": "arrow.md",
    "BlockingArrowStream": "arrow.md",
    "ArrowPartition": "partitions.md",
}

# Where the guide tells the story of the engines' methods, which span many pages.
METHOD_GUIDE = {
    **dict.fromkeys(["connect", "from_env"], ("Credentials", "credentials.md")),
    **dict.fromkeys(["execute", "fetch_all", "fetch_one", "fetch_value", "fetch_column"],
                    ("Running statements", "statements.md")),
    "close": ("Connections, time limits and cancellation", "time-limits.md"),
    **dict.fromkeys(["stream", "stream_batches", "call_proc_stream", "call_proc_args_stream"],
                    ("Streaming large results", "streams.md")),
    **dict.fromkeys(["fetch_arrow", "stream_arrow"], ("Results as Apache Arrow", "arrow.md")),
    "arrow_partitions": ("Partitioned reads", "partitions.md"),
    **dict.fromkeys(["executebatch", "batch_execute", "parallel_execute"], ("Bulk writing", "bulk.md")),
    **dict.fromkeys(["call_proc", "call_proc_args"], ("Stored procedures", "procedures.md")),
    "table_sync": ("Table synchronisation", "tablesync.md"),
}
ENGINES = ("Db2iEngine", "BlockingEngine")

# Sections of the page, in order, by the stub's own "# ---- Name ----" comments; the
# exceptions get one of their own.
EXCEPTIONS = "Exceptions"


@dataclass
class Member:
    name: str
    kind: str  # method, staticmethod, property, attribute
    signatures: list[str] = field(default_factory=list)  # one per overload
    type: str | None = None
    default: str | None = None
    comment: str | None = None  # the stub's comment right above it
    doc: str | None = None  # the stub's docstring


@dataclass
class Entry:
    name: str
    kind: str  # class, exception, function, data
    section: str
    signature: str = ""
    bases: list[str] = field(default_factory=list)
    members: list[Member] = field(default_factory=list)
    comment: str | None = None
    doc: str | None = None  # the stub's docstring


def _comment_above(lines: list[str], lineno: int) -> str | None:
    """The run of `#` lines right above line `lineno` (1-based), as one text."""
    above = []
    i = lineno - 2
    while i >= 0 and lines[i].strip().startswith("#") and not lines[i].strip().startswith("# ----"):
        above.insert(0, lines[i].strip().lstrip("#").strip())
        i -= 1
    return " ".join(above) or None


def _arguments(args: ast.arguments, drop_first: bool) -> str:
    """An argument list as written, with its annotations and defaults."""
    def one(arg: ast.arg, default: ast.expr | None) -> str:
        text = arg.arg
        if arg.annotation is not None:
            text += ": " + ast.unparse(arg.annotation)
        if default is not None:
            text += (" = " if arg.annotation is not None else "=") + ast.unparse(default)
        return text

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = [one(a, d) for a, d in zip(positional, defaults)]
    if args.posonlyargs:
        parts.insert(len(args.posonlyargs), "/")
    if args.vararg:
        parts.append("*" + one(args.vararg, None))
    elif args.kwonlyargs:
        parts.append("*")
    parts += [one(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parts.append("**" + one(args.kwarg, None))
    if drop_first and parts and parts[0].split(":")[0] in ("self", "cls"):
        parts = parts[1:]
    return ", ".join(parts)


def _signature(node: ast.FunctionDef, name: str, drop_first: bool) -> str:
    returns = f" -> {ast.unparse(node.returns)}" if node.returns is not None else ""
    return f"{name}({_arguments(node.args, drop_first)}){returns}"


def _decorators(node: ast.FunctionDef) -> set[str]:
    return {ast.unparse(d) for d in node.decorator_list}


def _docstrings(body: list[ast.stmt]) -> dict[int, str]:
    """The docstring of each attribute of a body, by the attribute's index: the string
    right after an annotated name, as editors read it."""
    found = {}
    for i, (node, following) in enumerate(zip(body, body[1:])):
        if isinstance(node, ast.AnnAssign) and isinstance(following, ast.Expr) and \
                isinstance(following.value, ast.Constant) and isinstance(following.value.value, str):
            found[i] = inspect.cleandoc(following.value.value)
    return found


def _public(name: str) -> bool:
    return not name.startswith("_") or name == "__new__"


def read_stub(path: Path = STUB) -> tuple[list[Entry], list[tuple[str, str, str | None]]]:
    """The stub's public names in its order, and its type aliases (name, value, comment)."""
    text = path.read_text(encoding="utf-8")
    lines = text.splitlines()
    tree = ast.parse(text)
    entries: list[Entry] = []
    aliases: list[tuple[str, str, str | None]] = []
    section_at = {0: "Module"}
    section_at.update({i + 1: l.strip().strip("#- ").strip() for i, l in enumerate(lines) if l.startswith("# ----")})

    def section_of(lineno: int) -> str:
        return section_at[max(n for n in section_at if n < lineno)]

    module_docs = _docstrings(tree.body)
    for index, node in enumerate(tree.body):
        section = section_of(node.lineno)
        if isinstance(node, ast.ClassDef) and _public(node.name):
            bases = [ast.unparse(b) for b in node.bases]
            is_exception = any(b in ("Exception",) or b.endswith("Error") for b in bases) or \
                any(e.name in bases and e.kind == "exception" for e in entries)
            if is_exception:
                entry = Entry(node.name, "exception", EXCEPTIONS, bases=bases, doc=ast.get_docstring(node))
                # An exception's own attributes (QueryError.sql).
                attribute_docs = _docstrings(node.body)
                entry.members = [Member(item.target.id, "attribute", type=ast.unparse(item.annotation),
                                        doc=attribute_docs.get(i))
                                 for i, item in enumerate(node.body)
                                 if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                                 and _public(item.target.id)]
                entries.append(entry)
                continue
            entry = Entry(node.name, "class", section, comment=_comment_above(lines, node.lineno),
                          doc=ast.get_docstring(node))
            attribute_docs = _docstrings(node.body)
            for index_in_class, item in enumerate(node.body):
                if isinstance(item, ast.FunctionDef) and _public(item.name):
                    decorators = _decorators(item)
                    if "property" in decorators:
                        entry.members.append(Member(item.name, "property",
                                                    type=ast.unparse(item.returns) if item.returns else None,
                                                    comment=_comment_above(lines, item.lineno),
                                                    doc=ast.get_docstring(item)))
                        continue
                    if item.name == "__new__":
                        entry.signature = _arguments(item.args, drop_first=True)
                        continue
                    kind = "staticmethod" if "staticmethod" in decorators else "method"
                    sig = _signature(item, item.name, drop_first=kind == "method")
                    known = next((m for m in entry.members if m.name == item.name), None)
                    if known is not None and "overload" in decorators:
                        known.signatures.append(sig)
                        # An overloaded method's text is under its last signature.
                        known.doc = ast.get_docstring(item) or known.doc
                        continue
                    entry.members.append(Member(item.name, kind, [sig], comment=_comment_above(lines, item.lineno),
                                                doc=ast.get_docstring(item)))
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) and _public(item.target.id):
                    entry.members.append(Member(item.target.id, "attribute", type=ast.unparse(item.annotation),
                                                doc=attribute_docs.get(index_in_class)))
            # An attribute's default is the one its constructor takes (EngineOptions' fields).
            new = next((i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == "__new__"), None)
            if new is not None:
                defaults = {a.arg: ast.unparse(d) for a, d in zip(new.args.kwonlyargs, new.args.kw_defaults) if d}
                for member in entry.members:
                    if member.kind == "attribute":
                        member.default = defaults.get(member.name)
            entries.append(entry)
        elif isinstance(node, ast.FunctionDef) and _public(node.name):
            entries.append(Entry(node.name, "function", section, signature=_signature(node, node.name, False),
                                 doc=ast.get_docstring(node)))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
            if name.startswith("_") and not name.startswith("__"):
                value = ast.unparse(node.value) if node.value is not None else ast.unparse(node.annotation)
                aliases.append((name, value, _comment_above(lines, node.lineno)))
            elif name == "__version__":
                entries.append(Entry(name, "data", "Module", signature="str",
                                     comment=_comment_above(lines, node.lineno), doc=module_docs.get(index)))
    return entries, aliases


def read_adbc(path: Path = ADBC) -> tuple[str | None, list[Entry]]:
    """kestrune.adbc's docstring, and its public functions with their signatures and
    docstrings as written."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    public = next(ast.literal_eval(n.value) for n in tree.body
                  if isinstance(n, ast.Assign) and any(getattr(t, "id", "") == "__all__" for t in n.targets))
    # The module names the compiled classes by the module that holds them; they are
    # documented under kestrune, whose names they are.
    return ast.get_docstring(tree), [
        Entry(n.name, "function", "kestrune.adbc",
              signature=_signature(n, n.name, False).replace("_kestrune.", "kestrune."), doc=ast.get_docstring(n))
        for n in tree.body if isinstance(n, ast.FunctionDef) and n.name in public]


def _body(doc: str | None, comment: str | None) -> list[str]:
    out = []
    if doc:
        out += [*doc.splitlines(), ""]
    if comment:
        out += [comment, ""]
    return out


# The protocol the stubs name for "anything with __arrow_c_stream__": private there,
# so the reference shows it under a public-looking name and says what it stands for.
ARROW_PROTOCOL = ("_ArrowStreamExportable", "ArrowStreamExportable")


def _expander(aliases: list[tuple[str, str, str | None]]):
    """A function that writes a type as the reader needs it: the stubs' private aliases
    (`_Params`, `_Bound`, ...) replaced by what they stand for, so that the reference
    names nothing private."""
    values = {name: value for name, value, _ in aliases}
    pattern = re.compile(r"\b(" + "|".join(map(re.escape, values)) + r")\b") if values else None

    def expand(text: str) -> str:
        while pattern is not None and pattern.search(text):
            text = pattern.sub(lambda m: values[m.group(1)], text)
        return re.sub(rf"\b{ARROW_PROTOCOL[0]}\b", ARROW_PROTOCOL[1], text)

    return expand


def _expand_entries(entries: list[Entry], expand) -> None:
    for entry in entries:
        entry.signature = expand(entry.signature)
        for member in entry.members:
            member.signatures = [expand(s) for s in member.signatures]
            if member.type is not None:
                member.type = expand(member.type)


def render() -> str:
    """The reference as MyST Markdown: one py: directive per public name."""
    entries, aliases = read_stub()
    expand = _expander(aliases)
    _expand_entries(entries, expand)
    # A base that is kestrune's links to its entry; Python's own (Exception,
    # TimeoutError) are named as code, having no entry on this site.
    own = {e.name for e in entries if e.kind == "exception"}
    out: list[str] = ["```{py:module} kestrune", "```", ""]
    order: list[str] = []
    for entry in entries:
        if entry.section not in order:
            order.append(entry.section)
    for section in order:
        out += [f"## {section}", ""]
        if section == EXCEPTIONS:
            out += ["Every exception of kestrune derives from `KestruneError`; the guide's "
                    "[Errors](errors.md) page says which failure raises which.", ""]
        for entry in (e for e in entries if e.section == section):
            if entry.kind == "data":
                out += [f"```{{py:data}} {entry.name}", f":type: {entry.signature}", "",
                        *_body(entry.doc, None), "```", ""]
                continue
            if entry.kind == "exception":
                out += [f"````{{py:exception}} {entry.name}", "",
                        "Derives from " + ", ".join(f"[{b}](#kestrune.{b})" if b in own else f"`{b}`"
                                                 for b in entry.bases) + ".", "", *_body(entry.doc, None)]
                for member in entry.members:
                    out += [f"```{{py:attribute}} {member.name}", f":type: {member.type}", "",
                            *_body(member.doc, None), "```", ""]
                out += ["````", ""]
                continue
            if entry.kind == "function":
                out += [f"```{{py:function}} {entry.signature}", *_body(entry.doc, None), "```", ""]
                continue
            signature = f"({entry.signature})" if entry.signature else ""
            out += [f"`````{{py:class}} {entry.name}{signature}", ":final:", ""]
            out += _body(entry.doc, entry.comment)
            if entry.name in GUIDE:
                out += [f"In the guide: [{entry.name}]({GUIDE[entry.name]}).", ""]
            for member in entry.members:
                doc = member.doc
                if member.kind == "property":
                    out += [f"````{{py:property}} {member.name}"]
                    if member.type:
                        out.append(f":type: {member.type}")
                    out += ["", *_body(doc, member.comment), "````", ""]
                elif member.kind == "attribute":
                    out += [f"````{{py:attribute}} {member.name}"]
                    if member.type:
                        out.append(f":type: {member.type}")
                    if member.default is not None:
                        out.append(f":value: {member.default}")
                    out += ["", *_body(doc, None), "````", ""]
                else:
                    for n, signature in enumerate(member.signatures):
                        out += [f"````{{py:method}} {signature}"]
                        if member.kind == "staticmethod":
                            out.append(":staticmethod:")
                        if n:
                            out.append(":no-index:")
                        # The text goes under the last overload, once.
                        body = _body(doc, member.comment) if n == len(member.signatures) - 1 else []
                        if n == len(member.signatures) - 1 and \
                                entry.name in ENGINES and member.name in METHOD_GUIDE:
                            title, page = METHOD_GUIDE[member.name]
                            body += [f"In the guide: [{title}]({page}).", ""]
                        out += ["", *body, "````", ""]
            out += ["`````", ""]
    out += ["## kestrune.adbc", "", "```{py:module} kestrune.adbc", "```", ""]
    adbc_doc, adbc_entries = read_adbc()
    out += _body(adbc_doc, None)
    for entry in adbc_entries:
        out += [f"```{{py:function}} {expand(entry.signature)}", *_body(entry.doc, None), "```", ""]
    out += ["## Types in the signatures", "",
            f"`{ARROW_PROTOCOL[1]}`, in the signatures of the writing methods, stands for any "
            "object that speaks the Arrow PyCapsule stream interface (`__arrow_c_stream__`): a "
            "pyarrow Table or RecordBatchReader, a pandas or polars DataFrame, a DuckDB "
            "relation, kestrune's `ArrowTable` and `BlockingArrowStream` "
            "([Writing from Arrow columns](bulk.md#writing-from-arrow-columns)). It is a "
            "protocol of the type stubs, not a name the package exports.", ""]
    return "\n".join(out)


def public_names() -> set[str]:
    """Every public name the stubs and kestrune.adbc give, as `kestrune.Class.member`."""
    entries, _ = read_stub()
    names = set()
    for entry in entries:
        names.add(f"kestrune.{entry.name}")
        names.update(f"kestrune.{entry.name}.{m.name}" for m in entry.members)
    names.update(f"kestrune.adbc.{e.name}" for e in read_adbc()[1])
    return names


if __name__ == "__main__":
    sys.stdout.write(render())
