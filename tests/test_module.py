import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import _kestrune as k
import kestrune

NAMES = [
    "__version__",
    "KestruneError", "ConfigurationError", "ConnectError", "PoolTimeout", "InterfaceError",
    "QueryError", "SqlSyntaxError", "IntegrityError", "DataError", "OperationTimeout",
    "ParameterError", "ProcValidationError", "BulkFailure", "MergeFailure", "CatalogError",
    "FeatureUnavailable",
    "Credentials", "EngineOptions", "load_dotenv",
    "Db2iEngine", "BatchStream", "BlockingEngine", "BlockingBatchStream", "BlockingProcStream",
    "BulkReport", "TaskFailure", "ParallelReport", "plan_concurrency",
    "ProcResult", "ProcStream", "TableSync", "MergeReport",
]
CLASSES = [
    "Credentials", "EngineOptions", "Db2iEngine", "BatchStream", "BlockingEngine",
    "BlockingBatchStream", "BlockingProcStream", "BulkReport", "TaskFailure", "ParallelReport",
    "ProcResult", "ProcStream", "TableSync", "MergeReport",
]
NOT_CONSTRUCTIBLE = [c for c in CLASSES if c not in ("Credentials", "EngineOptions")]
FUNCTIONS = ["load_dotenv", "plan_concurrency"]


def run_python(code, **kwargs):
    """Runs `code` in a fresh interpreter with the same import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60, **kwargs)


def test_public_names_in_registration_order():
    assert k.__all__ == NAMES
    assert k.__version__ == "0.9.3"
    assert all(hasattr(k, name) for name in NAMES)


def test_package_reexports_the_module():
    assert kestrune.__all__ == NAMES
    assert kestrune.__version__ == "0.9.3"
    assert all(getattr(kestrune, name) is getattr(k, name) for name in NAMES)


@pytest.mark.parametrize("name", CLASSES + NAMES[1:17])
def test_classes_and_exceptions_report_package_module(name):
    cls = getattr(k, name)
    assert cls.__module__ == "kestrune"
    assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_bound_to_the_module(name):
    fn = getattr(k, name)
    assert fn.__module__ == "_kestrune"
    assert fn.__self__ is k
    assert fn.__name__ == name


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_plain_types_that_refuse_subclassing(name):
    cls = getattr(k, name)
    assert type(cls) is type
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NOT_CONSTRUCTIBLE)
def test_only_credentials_and_options_are_constructible(name):
    cls = getattr(k, name)
    for args, kwargs in [((), {}), ((1, 2), {"x": 3})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize(
    "name, doc",
    [
        ("Db2iEngine", None),
        ("BulkReport", None),
        ("TableSync", None),
        ("BlockingBatchStream", "Iterador sincrono por lotes. Mismo `RowCursor` que el async, pero\n"
                                "`__next__` usa `runtime.block_on(fetch_batch)` -- RAM acotada igual."),
    ],
)
def test_class_docstrings(name, doc):
    assert getattr(k, name).__doc__ == doc


def test_text_signatures():
    assert k.EngineOptions.__text_signature__ == "(**kwargs)"
    assert k.plan_concurrency.__text_signature__ == "(total_rows, min_rows_per_worker, max_workers)"


def test_reimport_returns_the_same_module():
    original = sys.modules.pop("_kestrune")
    try:
        again = importlib.import_module("_kestrune")
        assert again is original
        assert importlib.reload(again) is original
    finally:
        sys.modules["_kestrune"] = original


def test_import_starts_no_thread_and_reads_no_dotenv(tmp_path):
    (tmp_path / ".env").write_text("KESTRUNE_IMPORT_PROBE=leaked\n")
    result = run_python(
        """
        import os, threading
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = (threading.active_count(), tasks())
        import _kestrune, kestrune
        after = (threading.active_count(), tasks())
        print(before == after, before, after, os.environ.get("KESTRUNE_IMPORT_PROBE"))
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "True", result.stdout
    assert result.stdout.split()[-1] == "None"


def test_import_fails_without_logging_and_succeeds_once_it_is_back():
    result = run_python(
        """
        import sys
        sys.modules["logging"] = None  # makes `import logging` fail
        try:
            import _kestrune
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), str(e).startswith("Failed to initialize python logging"))
        del sys.modules["logging"]
        import _kestrune
        print(len(_kestrune.__all__))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["PanicException", "False", "True", "33"]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0, 500, 4), {}, 1),
        ((200, 500, 4), {}, 1),
        ((1001, 500, 4), {}, 3),
        ((10000, 500, 4), {}, 4),
        ((10, 0, 0), {}, 1),
        ((1000, 500, 4), {}, 2),  # an exact multiple takes no extra worker
        ((2**64 - 1, 1, 2**64 - 1), {}, 2**64 - 1),  # top of the range: no overflow in the rounding
        ((), {"total_rows": 1001, "min_rows_per_worker": 500, "max_workers": 4}, 3),
        ((True, 1, 1), {}, 1),
    ],
)
def test_plan_concurrency(args, kwargs, expected):
    assert k.plan_concurrency(*args, **kwargs) == expected


# The binding layer's argument errors, shown through the module functions and Credentials.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.plan_concurrency(1, 2, 3, 4), "plan_concurrency() takes 3 positional arguments but 4 were given"),
        (lambda: k.load_dotenv(1, 2), "load_dotenv() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: k.plan_concurrency(1, 2), "plan_concurrency() missing 1 required positional argument: 'max_workers'"),
        (lambda: k.plan_concurrency(1),
         "plan_concurrency() missing 2 required positional arguments: 'min_rows_per_worker' and 'max_workers'"),
        (lambda: k.plan_concurrency(),
         "plan_concurrency() missing 3 required positional arguments: "
         "'total_rows', 'min_rows_per_worker', and 'max_workers'"),
        (lambda: k.plan_concurrency(1, 2, 3, foo=1), "plan_concurrency() got an unexpected keyword argument 'foo'"),
        (lambda: k.plan_concurrency(1, 2, 3, total_rows=1),
         "plan_concurrency() got multiple values for argument 'total_rows'"),
        (lambda: k.Credentials(),
         "Credentials.__new__() missing 3 required keyword arguments: 'system', 'user', and 'password'"),
        (lambda: k.Credentials("a", "b", "c"), "Credentials.__new__() takes 0 positional arguments but 3 were given"),
        (lambda: k.EngineOptions(1), "EngineOptions.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: k.plan_concurrency(1.5, 2, 3),
         "argument 'total_rows': 'float' object cannot be interpreted as an integer"),
        (lambda: k.plan_concurrency(1, "2", 3),
         "argument 'min_rows_per_worker': 'str' object cannot be interpreted as an integer"),
        (lambda: k.load_dotenv(5), "argument 'path': 'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(-1, 500, 4), (1, 2**64, 4), (1, 2, -3)])
def test_out_of_range_integers_pass_overflow_error_unchanged(args):
    with pytest.raises(OverflowError) as info:
        k.plan_concurrency(*args)
    assert "argument" not in str(info.value)


def test_conversion_type_error_keeps_its_cause():
    class BadIndex:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("bad index") from e

    with pytest.raises(TypeError) as info:
        k.plan_concurrency(BadIndex(), 1, 1)
    assert str(info.value) == "argument 'total_rows': bad index"
    assert isinstance(info.value.__cause__, KeyError)


def test_errors_raised_while_converting_pass_unchanged():
    class Exploding:
        def __index__(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        k.plan_concurrency(Exploding(), 1, 1)
