import os
import pathlib

import pytest

import _kestrune as k

PREFIX = "KDOTPY_"


@pytest.fixture
def env(monkeypatch, tmp_path):
    """A scratch directory as the working directory; test variables removed afterwards."""
    monkeypatch.chdir(tmp_path)
    yield monkeypatch
    for name in list(os.environ):
        if name.startswith(PREFIX):
            del os.environ[name]


def write(path, text):
    path.write_bytes(text.encode())
    return str(path)


@pytest.mark.parametrize(
    "text, ok, expected",
    [
        ("KDOTPY_A=1\nKDOTPY_B=${KDOTPY_A}2\nKDOTPY_C=$KDOTPY_A\n", True,
         {"KDOTPY_A": "1", "KDOTPY_B": "12", "KDOTPY_C": "_A"}),  # "_" ends a $NAME
        ("KDOTPY_A=1\nKDOTPY_A=2\n", True, {"KDOTPY_A": "1"}),
        ("KDOTPY_A='$HOME x'\n", True, {"KDOTPY_A": "$HOME x"}),
        ('KDOTPY_A="one\ntwo"\n', True, {"KDOTPY_A": "one\ntwo"}),
        ("KDOTPY_A=a\\nb\n", True, {"KDOTPY_A": "a\nb"}),
        ("export KDOTPY_A=1 # note\n# comment\n\nKDOTPY_B=a#b\n", True, {"KDOTPY_A": "1", "KDOTPY_B": "a#b"}),
        ("KDOTPY_A=1\nKDOTPY_B=a b\nKDOTPY_C=3\n", False, {"KDOTPY_A": "1"}),
        ("KDOTPY_A=1\nexport KDOTPY_B\nKDOTPY_C=3\n", False, {"KDOTPY_A": "1"}),
        ("KDOTPY_A=a\\tb\n", False, {}),
        ("KDOTPY_A=1\nKDOTPY_B=\"open\n", False, {"KDOTPY_A": "1"}),
        ("", True, {}),
    ],
)
def test_file_grammar(env, tmp_path, text, ok, expected):
    assert k.load_dotenv(write(tmp_path / "vars.env", text)) is ok
    assert {n: v for n, v in os.environ.items() if n.startswith(PREFIX)} == expected


def test_existing_variable_wins(env, tmp_path):
    env.setenv("KDOTPY_SET", "mine")
    assert k.load_dotenv(write(tmp_path / ".env", "KDOTPY_SET=file\nKDOTPY_COPY=${KDOTPY_SET}\n")) is True
    assert os.environ["KDOTPY_SET"] == "mine"
    assert os.environ["KDOTPY_COPY"] == "mine"


def test_missing_file(env):
    assert k.load_dotenv("missing.env") is False


def test_search_goes_up_past_a_directory_named_dotenv(env, tmp_path):
    write(tmp_path / ".env", "KDOTPY_UP=parent\n")
    child = tmp_path / "a" / "b"
    (child / ".env").mkdir(parents=True)
    env.chdir(child)
    assert k.load_dotenv() is True
    assert os.environ["KDOTPY_UP"] == "parent"


def test_relative_path_is_not_searched(env, tmp_path):
    write(tmp_path / ".env", "KDOTPY_UP=parent\n")
    (tmp_path / "child").mkdir()
    env.chdir(tmp_path / "child")
    assert k.load_dotenv(".env") is False
    assert "KDOTPY_UP" not in os.environ


@pytest.mark.parametrize("path", [pathlib.Path(".env"), b".env", 1])
def test_path_must_be_str_or_none(env, path):
    with pytest.raises(TypeError) as exc:
        k.load_dotenv(path)
    assert str(exc.value).startswith("argument 'path': ")


def test_function_surface():
    assert k.load_dotenv.__module__ == "_kestrune"
    assert k.load_dotenv.__text_signature__ == "(path=None)"
