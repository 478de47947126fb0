# The documentation site: Sphinx with MyST (the pages are Markdown that a forge shows as
# they are) and the Furo theme.
#
# Why Sphinx: of the tools that read these pages, it is the one under active
# maintenance with a stable release line. MkDocs 1.6's own releases have stalled and
# Material for MkDocs is in maintenance while its team builds Zensical, which is still
# at 0.1.x. Sphinx also checks what this site needs checked: with -W -n (what
# scripts/docs.sh build passes) a broken link or anchor, a page left out of the
# navigation, or a reference to a kestrune name that does not exist fails the build.
# Furo fetches no web fonts or scripts, and Sphinx's search runs from the site's own
# files, so the site works offline when served over local HTTP.
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import docs_reference  # noqa: E402

project = "kestrune"
# The package's own version, read where the package build reads it (pyproject.toml's
# version regex over CMakeLists.txt), so the site cannot show another; and the
# copyright line of the licence, which the footer shows.
release = version = re.search(r"project\(kestrune VERSION ([0-9.]+)",
                              (REPO / "CMakeLists.txt").read_text(encoding="utf-8")).group(1)
copyright = re.search(r"Copyright \(c\) (.+)", (REPO / "LICENSE").read_text(encoding="utf-8")).group(1)
# sphinx-copybutton: a copy button on every code block, from the extension's own
# script and stylesheet (nothing loaded from another host).
extensions = ["myst_parser", "sphinx_copybutton"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Links to headings of other pages (`statements.md#parameters`) as a forge writes them.
myst_heading_anchors = 3
# Nested directives (the reference) with ::: fences besides ``` ones.
myst_enable_extensions = ["colon_fence"]

# Quotes and dashes as written: the messages the guide quotes are compared as text.
smartquotes = False

# Every reference must resolve. Annotations name Python's own types and typing's, which
# this offline build has no inventory for; those are let pass, kestrune's are not.
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(?!kestrune\.)[\w.]+")]

html_theme = "furo"
html_title = f"kestrune {release}"
# One stylesheet of the site's own: the output of an example wraps instead of scrolling.
html_static_path = ["_static"]
html_css_files = ["kestrune.css"]
# The search ranks the Project group's pages (changelog, benchmarks, developers) below
# the guide's: see the file.
html_search_scorer = str(REPO / "docs" / "search_scorer.js")
html_show_sourcelink = False
html_copy_source = False


def _reference(app, docname, source):
    """Puts the generated reference where docs/reference.md has its marker."""
    if docname == "reference":
        source[0] = source[0].replace(docs_reference.MARKER, docs_reference.render())


def setup(app):
    app.connect("source-read", _reference)
