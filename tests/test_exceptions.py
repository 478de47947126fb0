import pytest

import _kestrune as k

# (class, its direct base)
HIERARCHY = [
    ("KestruneError", Exception),
    ("ConfigurationError", "KestruneError"),
    ("ConnectError", "KestruneError"),
    ("PoolTimeout", "ConnectError"),
    ("InterfaceError", "KestruneError"),
    ("QueryError", "KestruneError"),
    ("SqlSyntaxError", "QueryError"),
    ("IntegrityError", "QueryError"),
    ("DataError", "QueryError"),
    ("OperationTimeout", "QueryError"),
    ("ParameterError", "KestruneError"),
    ("ProcValidationError", "ParameterError"),
    ("BulkFailure", "KestruneError"),
    ("MergeFailure", "KestruneError"),
    ("CatalogError", "KestruneError"),
    ("FeatureUnavailable", "KestruneError"),
]


def resolve(cls):
    return getattr(k, cls) if isinstance(cls, str) else cls


@pytest.mark.parametrize("name, base", HIERARCHY)
def test_hierarchy(name, base):
    cls = getattr(k, name)
    assert cls.__bases__ == (resolve(base),)
    assert issubclass(cls, k.KestruneError) and issubclass(cls, Exception)
    assert cls.__module__ == "kestrune"
    # A text of its own, not the one Exception would lend it.
    assert cls.__doc__ and cls.__doc__ != Exception.__doc__
    if name in ("BulkFailure", "MergeFailure", "CatalogError", "FeatureUnavailable"):
        assert cls.__doc__ == "Existe para que el codigo pueda nombrarla; kestrune no la levanta."


def test_exceptions_are_registered_in_hierarchy_order():
    assert k.__all__[1:17] == [name for name, _ in HIERARCHY]


def test_a_call_limit_is_also_pythons_timeout_error():
    assert k.CallTimeout.__bases__ == (k.OperationTimeout, TimeoutError)
    assert k.CallTimeout.__module__ == "kestrune"


def test_catching_by_parent_class():
    with pytest.raises(k.ConnectError):
        raise k.PoolTimeout("tiempo de espera agotado esperando una conexion del pool")
    with pytest.raises(k.QueryError):
        raise k.DataError("x")
    assert not issubclass(k.DataError, k.ParameterError)


# Errors of the configuration kind are the ones reachable from Python before any
# engine exists; they go through the same conversion as every engine error.
def test_engine_error_becomes_exception_with_one_text_argument():
    with pytest.raises(k.ConfigurationError) as info:
        k.EngineOptions(nope=1)
    text = 'configuracion invalida: EngineOptions: opcion desconocida "nope"'
    assert str(info.value) == text
    assert info.value.args == (text,)
    assert type(info.value) is k.ConfigurationError
