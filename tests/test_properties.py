"""Properties of the hand-written text handling, checked on generated input: password
masking, the connection string the credentials build, and the .env reader.

Each property runs a bounded number of examples so the suite stays quick; a failing
example found here is kept as a plain case in the table of the code it concerns."""
from __future__ import annotations

import os
import re

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import _kestrune as k
from engine_support import standin_credentials
from rig.testdrv import DB2_DRIVER_NAME, DEFAULT_SYSTEM

# The fixtures hold an engine or the driver for the whole test; every example resets
# what it changes itself. No example database: nothing is written into the work tree.
PROPERTY = settings(max_examples=150, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])

# Any Unicode text without NUL (which no C string carries), with the characters that
# matter to connection strings and .env files drawn often.
SPECIAL = ";{}= \t"
any_char = st.one_of(st.sampled_from(SPECIAL),
                     st.characters(exclude_characters="\0", exclude_categories=("Cs",)))
any_text = st.text(any_char, max_size=24)
blanks = st.text(st.sampled_from(" \t"), max_size=3)


def braced(value: str) -> str:
    return "{" + value.replace("}", "}}") + "}"


# --- 1. masking hides every password ----------------------------------------------

PASSWORD_KEYWORD = re.compile(r"(?i)(pwd|password)[ \t]*=")


@st.composite
def keyword(draw) -> str:
    """PWD or PASSWORD in any letter case, blanks before and after the "="."""
    name = draw(st.sampled_from(["pwd", "password"]))
    name = "".join(c.upper() if draw(st.booleans()) else c for c in name)
    return name + draw(blanks) + "="


def needs_braces(password: str) -> bool:
    """Whether the password can only be written braced: it holds ";" or "}", or it would
    read as a braced value itself ("{" first, blanks aside)."""
    return ";" in password or "}" in password or password.lstrip(" \t").startswith("{")


def quoted_for_script(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.fixture
def failing_engine(drv):
    engine = k.BlockingEngine.connect(standin_credentials(driver=DB2_DRIVER_NAME), k.EngineOptions(pool_size=1))
    yield engine, drv
    engine.close()


@PROPERTY
@given(password=any_text, kw=keyword(), after=blanks, brace=st.booleans(),
       before=st.one_of(any_text, st.just("DRIVER={x};SYSTEM=s;UID=u;"), st.just("login failed: ")),
       rest=any_text)
def test_masking_hides_every_password(failing_engine, password, kw, after, brace, before, rest):
    engine, drv = failing_engine
    brace = brace or needs_braces(password)
    # An unbraced value runs to the next ";", so the rest of the text starts there; a "}"
    # right behind a braced value would make it another value (an escaped brace).
    if not brace and rest:
        rest = ";" + rest
    assume(not (brace and rest.startswith("}")))
    # The rest of the text must hold no password keyword of its own to stay unchanged.
    assume(not PASSWORD_KEYWORD.search(before + "\n" + rest))
    value = braced(password) if brace else password
    message = before + kw + after + value + rest

    # The driver echoes the text in its message; it reaches Python as the exception text.
    drv.script(f"fail state=28000 match=BOOM message={quoted_for_script(message)}")
    with pytest.raises(k.QueryError) as info:
        engine.execute("SELECT 1 AS BOOM")
    shown = str(info.value)

    unmasked = "error de consulta [28000]: " + before + kw
    # A braced value with text right behind it keeps its braces, so that masking the
    # text once more (as the exception text is) leaves that text alone.
    mask = "{***}" if brace and rest and not rest.startswith(";") else "***"
    assert shown == unmasked + mask + rest
    for i in range(len(password) - 3):
        fragment = password[i:i + 4]
        assert fragment not in shown or fragment in unmasked + rest, fragment


# --- 2. the builder and the driver manager agree -----------------------------------

# A value the driver manager passes on whole: no NUL. The stand-in, as Db2 for i,
# refuses an empty user name.
login_text = st.text(any_char, min_size=1, max_size=16)


def one_character_different(draw, password: str) -> str:
    at = draw(st.integers(0, len(password)))
    if at == len(password):
        return password + "x"
    replacement = draw(any_char.filter(lambda c: c != password[at]))
    return password[:at] + replacement + password[at + 1:]


def logs_in(user: str, password: str) -> bool:
    credentials = k.Credentials(system=DEFAULT_SYSTEM, user=user, password=password, driver=DB2_DRIVER_NAME)
    engine = k.BlockingEngine.connect(credentials, k.EngineOptions(pool_size=1))
    try:
        return engine.fetch_value("SELECT 1") == 1
    except k.ConnectError as e:
        # The stand-in's refusal of a login, nothing else (a string the driver manager
        # or the driver could not read fails otherwise).
        assert "[28000]" in str(e), str(e)
        return False
    finally:
        engine.close()


@PROPERTY
@given(data=st.data(), user=login_text, password=st.text(any_char, max_size=16))
def test_built_credentials_log_in_through_the_driver_manager(drv, data, user, password):
    drv.set_login(user, password)
    assert logs_in(user, password)
    drv.set_login(user, one_character_different(data.draw, password))
    assert not logs_in(user, password)


# --- 3. the .env reader never fails on its input -----------------------------------

PREFIX = "KPROP_"


@pytest.fixture
def clean_environment(monkeypatch, tmp_path):
    """Restores os.environ after each example: generated files may set any name."""
    monkeypatch.chdir(tmp_path)
    saved = dict(os.environ)

    def restore():
        for name in set(os.environ) - set(saved):
            del os.environ[name]
        os.environ.update(saved)

    yield tmp_path, restore
    restore()


dotenv_bytes = st.one_of(
    st.binary(max_size=200),
    st.text(st.sampled_from("AB_.1=\"'\\$#{} \t\n\r\u00a0\u00e9export"), max_size=120).map(str.encode),
)


@PROPERTY
@given(content=dotenv_bytes)
def test_dotenv_reader_takes_any_bytes(clean_environment, content):
    directory, restore = clean_environment
    path = directory / "any.env"
    path.write_bytes(content)
    try:
        assert k.load_dotenv(str(path)) in (True, False)
    finally:
        restore()


# Values as a variable can hold them: no NUL, and no carriage return before a line feed
# (a line end, which the reader drops).
env_value = st.text(any_char, max_size=16).filter(lambda v: "\r\n" not in v)


def written(value: str, form: str) -> str | None:
    """`value` in one of the documented value syntaxes, or None when that one cannot hold it."""
    if form == "single":
        return None if "'" in value else "'" + value + "'"
    if form == "double":
        out = value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
        return '"' + out.replace("\n", "\\n") + '"'
    # Unquoted: escapes for the characters that would end or change the value. A tab
    # has no escape, white space or "#" first would be read as a separator or a comment,
    # and a carriage return last would stand before the line feed.
    if "\t" in value or (value and (value[0].isspace() or value[0] == "#" or value[-1] == "\r")):
        return None
    out = "".join("\\" + c if c in "\\'\"$ " else c for c in value)
    return out.replace("\n", "\\n")


@st.composite
def dotenv_file(draw):
    count = draw(st.integers(1, 5))
    values = draw(st.lists(env_value, min_size=count, max_size=count))
    lines, expected = [], {}
    for i, value in enumerate(values):
        form = draw(st.sampled_from(["single", "double", "unquoted"]))
        text = written(value, form)
        assume(text is not None)
        name = f"{PREFIX}{i}"
        export = draw(st.sampled_from(["", "export ", "export\t"]))
        comment = draw(st.sampled_from(["", " # note", "\t#", "  "]))
        if draw(st.booleans()):
            lines.append("# " + draw(env_value).replace("\n", " "))
        lines.append(f"{export}{name}{draw(blanks)}={draw(blanks)}{text}{comment}")
        expected[name] = value
    return "\n".join(lines) + "\n", expected


@PROPERTY
@given(file=dotenv_file())
def test_dotenv_reads_back_what_was_written(clean_environment, file):
    directory, restore = clean_environment
    text, expected = file
    path = directory / "vars.env"
    path.write_bytes(text.encode())
    try:
        assert k.load_dotenv(str(path)) is True, text
        assert {n: v for n, v in os.environ.items() if n.startswith(PREFIX)} == expected, text
    finally:
        restore()
