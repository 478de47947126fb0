import pytest

import _kestrune as k

DEFAULTS = {
    "pool_size": 4,
    "login_timeout": 0,
    "query_timeout": 0,
    "batch_size": 1000,
    "max_workers": 4,
    "min_rows_per_worker": 500,
    "merge_chunk_size": 7000,
    "merge_max_workers": 3,
    "stream_batch_size": 5000,
    "prefetch_batches": 2,
    "max_statement_units": 16000,
    "decimal_mode": "decimal",
    "strip_char_padding": True,
    "cancel_statements": False,
    "checkout_timeout": 30.0,
    "call_timeout": None,
}
ENV_VARS = ["BATCH_SIZE", "MAX_WORKERS", "MIN_ROWS_PER_WORKER", "MERGE_CHUNK_SIZE", "MERGE_MAX_WORKERS",
            "KESTRUNE_MAX_STATEMENT_UNITS", "KESTRUNE_POOL_SIZE", "KESTRUNE_CHECKOUT_TIMEOUT", "KESTRUNE_CALL_TIMEOUT"]
CHECKOUT_RULE = "checkout_timeout debe ser un numero de segundos mayor que 0 y no mayor que 1e9"
CALL_RULE = "call_timeout debe ser un numero de segundos mayor que 0 y no mayor que 1e9, o None"


def values(options):
    return {name: getattr(options, name) for name in DEFAULTS}


@pytest.fixture
def clean_env(monkeypatch):
    for name in ENV_VARS + ["POOL_SIZE"]:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_defaults_and_attribute_order():
    assert values(k.EngineOptions()) == DEFAULTS
    declared = [name for name, v in vars(k.EngineOptions).items() if type(v).__name__ == "getset_descriptor"]
    assert declared == list(DEFAULTS)


def test_docstrings():
    assert k.EngineOptions.__doc__.startswith("Tunables del engine. ")
    assert k.EngineOptions.max_statement_units.__doc__.startswith(
        "Presupuesto de largo del statement multi-row generado, en unidades\nUTF-16.")
    # Each option's text ends with its default, but the one whose text is fixed word for word.
    for name, value in DEFAULTS.items():
        if name == "max_statement_units":
            continue
        shown = f'"{value}"' if isinstance(value, str) else str(value)
        assert getattr(k.EngineOptions, name).__doc__.endswith(f"Defecto {shown}."), name
    assert k.EngineOptions.from_env.__doc__.startswith("Lee los cinco tunables compartidos")


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"pool_size": 0, "max_statement_units": 0}, {"pool_size": 0, "max_statement_units": 0}),
        ({"login_timeout": 4294967295}, {"login_timeout": 4294967295}),
        ({"batch_size": 2**64 - 1}, {"batch_size": 2**64 - 1}),
        ({"batch_size": True}, {"batch_size": 1}),
        ({"strip_char_padding": False}, {"strip_char_padding": False}),
        ({"decimal_mode": "anything"}, {"decimal_mode": "anything"}),
        ({"query_timeout": 7, "prefetch_batches": 9, "stream_batch_size": 1}, {"query_timeout": 7, "prefetch_batches": 9, "stream_batch_size": 1}),
        ({"checkout_timeout": 0.5}, {"checkout_timeout": 0.5}),
        ({"checkout_timeout": 2}, {"checkout_timeout": 2.0}),
        ({"checkout_timeout": 1e9}, {"checkout_timeout": 1e9}),
        ({"checkout_timeout": 5e-324}, {"checkout_timeout": 5e-324}),
        ({"call_timeout": 2}, {"call_timeout": 2.0}),
        ({"call_timeout": 0.25}, {"call_timeout": 0.25}),
        ({"call_timeout": None}, {"call_timeout": None}),
    ],
)
def test_keyword_construction(kwargs, expected):
    options = k.EngineOptions(**kwargs)
    assert values(options) == {**DEFAULTS, **expected}
    assert type(options.checkout_timeout) is float


class Index:
    def __index__(self):
        return 12


def test_any_index_object_is_an_integer():
    assert k.EngineOptions(merge_chunk_size=Index()).merge_chunk_size == 12


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"pool_size": -1}, OverflowError, None),
        ({"login_timeout": 4294967296}, OverflowError, None),
        ({"batch_size": 2**64}, OverflowError, None),
        ({"batch_size": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
        ({"strip_char_padding": 1}, TypeError, "'int' object cannot be converted to 'bool'"),
        ({"decimal_mode": b"float"}, TypeError, "'bytes' object cannot be converted to 'str'"),
        ({"Pool_Size": 2}, k.ConfigurationError, 'configuracion invalida: EngineOptions: opcion desconocida "Pool_Size"'),
        ({"pool size\n": 2}, k.ConfigurationError,
         'configuracion invalida: EngineOptions: opcion desconocida "pool size\\n"'),
        # a wait in seconds is checked as a call's timeout= is
        *(({"checkout_timeout": bad}, k.ParameterError, f"error de parametro: EngineOptions: {CHECKOUT_RULE}")
          for bad in [0, 0.0, -1, -0.5, float("nan"), float("inf"), float("-inf"), 1e9 + 1, 1e300]),
        ({"checkout_timeout": 10**400}, OverflowError, None),
        ({"checkout_timeout": "30"}, TypeError, "must be int or float, not 'str'"),
        ({"checkout_timeout": True}, TypeError, "must be int or float, not 'bool'"),
        ({"checkout_timeout": None}, TypeError, "must be int or float, not 'NoneType'"),
        *(({"call_timeout": bad}, k.ParameterError, f"error de parametro: EngineOptions: {CALL_RULE}")
          for bad in [0, -1, float("nan"), float("inf"), 1e9 + 1]),
        ({"call_timeout": "30"}, TypeError, "must be int or float, not 'str'"),
        ({"call_timeout": False}, TypeError, "must be int or float, not 'bool'"),
    ],
)
def test_keyword_construction_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        k.EngineOptions(**kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_first_failing_keyword_wins():
    with pytest.raises(k.ConfigurationError, match='"zzz"'):
        k.EngineOptions(zzz=1, pool_size=-1)
    with pytest.raises(OverflowError):
        k.EngineOptions(pool_size=-1, zzz=1)


@pytest.mark.parametrize(
    "name, value",
    [("pool_size", 9), ("login_timeout", 4294967295), ("max_statement_units", 0), ("decimal_mode", "str"),
     ("strip_char_padding", False), ("batch_size", True), ("checkout_timeout", 0.25), ("checkout_timeout", 3),
     ("call_timeout", 1.5), ("call_timeout", None)],
)
def test_setters_store(name, value):
    options = k.EngineOptions()
    setattr(options, name, value)
    assert getattr(options, name) == value
    assert values(options) == {**DEFAULTS, name: getattr(options, name)}


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("pool_size", "8", TypeError, "argument 'pool_size': 'str' object cannot be interpreted as an integer"),
        ("strip_char_padding", 0, TypeError, "argument 'strip_char_padding': 'int' object cannot be converted to 'bool'"),
        ("decimal_mode", None, TypeError, "argument 'decimal_mode': 'NoneType' object cannot be converted to 'str'"),
        ("query_timeout", 2**32, OverflowError, None),
        ("batch_size", -5, OverflowError, None),
        ("checkout_timeout", "1", TypeError, "argument 'checkout_timeout': must be int or float, not 'str'"),
        ("checkout_timeout", 0, k.ParameterError, f"error de parametro: EngineOptions: {CHECKOUT_RULE}"),
        ("checkout_timeout", float("nan"), k.ParameterError, f"error de parametro: EngineOptions: {CHECKOUT_RULE}"),
        ("call_timeout", 0, k.ParameterError, f"error de parametro: EngineOptions: {CALL_RULE}"),
    ],
)
def test_setter_errors_leave_the_value(name, value, error, message):
    options = k.EngineOptions()
    with pytest.raises(error) as info:
        setattr(options, name, value)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    else:
        assert not str(info.value).startswith("argument")
    assert getattr(options, name) == DEFAULTS[name]


def test_attributes_cannot_be_deleted_or_added():
    options = k.EngineOptions()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del options.pool_size
    with pytest.raises(AttributeError):
        options.other = 1


def test_objects_are_independent():
    a, b = k.EngineOptions(), k.EngineOptions()
    a.decimal_mode = "float"
    assert b.decimal_mode == "decimal"


def test_from_env_without_variables_gives_defaults(clean_env):
    assert values(k.EngineOptions.from_env()) == DEFAULTS


def test_from_env_takes_no_argument():
    with pytest.raises(TypeError):
        k.EngineOptions.from_env(1)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"BATCH_SIZE": " 250 "}, {"batch_size": 250}),
        ({"BATCH_SIZE": "+250"}, {"batch_size": 250}),
        ({"BATCH_SIZE": "\u3000\t250\n"}, {"batch_size": 250}),  # any Unicode white space is trimmed
        ({"BATCH_SIZE": "   "}, {}),
        ({"BATCH_SIZE": ""}, {}),
        ({"BATCH_SIZE": "18446744073709551615"}, {"batch_size": 2**64 - 1}),
        ({"KESTRUNE_POOL_SIZE": "8"}, {"pool_size": 8}),
        ({"POOL_SIZE": "8"}, {}),
        ({"MAX_WORKERS": "0", "MIN_ROWS_PER_WORKER": "1", "MERGE_CHUNK_SIZE": "2", "MERGE_MAX_WORKERS": "3",
          "KESTRUNE_MAX_STATEMENT_UNITS": "0"},
         {"max_workers": 0, "min_rows_per_worker": 1, "merge_chunk_size": 2, "merge_max_workers": 3,
          "max_statement_units": 0}),
    ],
)
def test_from_env_reads_the_seven_variables(clean_env, env, expected):
    for name, value in env.items():
        clean_env.setenv(name, value)
    assert values(k.EngineOptions.from_env()) == {**DEFAULTS, **expected}


@pytest.mark.parametrize(
    "env, message",
    [
        ({"BATCH_SIZE": "-5"}, 'BATCH_SIZE="-5"'),
        ({"BATCH_SIZE": "1e3"}, 'BATCH_SIZE="1e3"'),
        ({"BATCH_SIZE": "2.5"}, 'BATCH_SIZE="2.5"'),
        ({"BATCH_SIZE": "0x10"}, 'BATCH_SIZE="0x10"'),
        ({"BATCH_SIZE": "+"}, 'BATCH_SIZE="+"'),
        ({"BATCH_SIZE": "++1"}, 'BATCH_SIZE="++1"'),
        ({"BATCH_SIZE": "1 000"}, 'BATCH_SIZE="1 000"'),
        ({"BATCH_SIZE": "18446744073709551616"}, 'BATCH_SIZE="18446744073709551616"'),
        ({"MAX_WORKERS": " abc "}, 'MAX_WORKERS="abc"'),
        ({"KESTRUNE_POOL_SIZE": 'a"b'}, 'KESTRUNE_POOL_SIZE="a\\"b"'),
        # the first bad variable in reading order is the one named
        ({"BATCH_SIZE": "x", "KESTRUNE_POOL_SIZE": "y"}, 'BATCH_SIZE="x"'),
        ({"KESTRUNE_POOL_SIZE": "y", "MERGE_MAX_WORKERS": "z"}, 'MERGE_MAX_WORKERS="z"'),
    ],
)
def test_from_env_bad_values(clean_env, env, message):
    for name, value in env.items():
        clean_env.setenv(name, value)
    with pytest.raises(k.ConfigurationError) as info:
        k.EngineOptions.from_env()
    assert str(info.value) == f"configuracion invalida: {message} no es un entero valido"


@pytest.mark.parametrize("value, expected", [(" 2.5 ", 2.5), ("10", 10.0), ("1e3", 1000.0), ("+0.75", 0.75),
                                             ("1e9", 1e9), ("", 30.0), ("  ", 30.0)])
def test_from_env_reads_the_checkout_timeout_in_seconds(clean_env, value, expected):
    clean_env.setenv("KESTRUNE_CHECKOUT_TIMEOUT", value)
    assert values(k.EngineOptions.from_env()) == {**DEFAULTS, "checkout_timeout": expected}


@pytest.mark.parametrize("value", ["0", "-1", "nan", "inf", "1e10", "abc", "2,5", "0x10", "1 000"])
def test_from_env_bad_checkout_timeouts(clean_env, value):
    clean_env.setenv("KESTRUNE_CHECKOUT_TIMEOUT", value)
    with pytest.raises(k.ConfigurationError) as info:
        k.EngineOptions.from_env()
    assert str(info.value) == f'configuracion invalida: KESTRUNE_CHECKOUT_TIMEOUT="{value}" no es valido: {CHECKOUT_RULE}'


@pytest.mark.parametrize("value, expected", [(" 2.5 ", 2.5), ("10", 10.0), ("", None), ("  ", None)])
def test_from_env_reads_the_call_timeout_in_seconds(clean_env, value, expected):
    clean_env.setenv("KESTRUNE_CALL_TIMEOUT", value)
    assert values(k.EngineOptions.from_env()) == {**DEFAULTS, "call_timeout": expected}


@pytest.mark.parametrize("value", ["0", "-1", "nan", "1e10", "none", "abc"])
def test_from_env_bad_call_timeouts(clean_env, value):
    clean_env.setenv("KESTRUNE_CALL_TIMEOUT", value)
    with pytest.raises(k.ConfigurationError) as info:
        k.EngineOptions.from_env()
    assert str(info.value) == f'configuracion invalida: KESTRUNE_CALL_TIMEOUT="{value}" no es valido: {CALL_RULE}'


def test_from_env_reads_the_counts_before_the_checkout_timeout(clean_env):
    clean_env.setenv("KESTRUNE_CHECKOUT_TIMEOUT", "x")
    clean_env.setenv("KESTRUNE_POOL_SIZE", "y")
    with pytest.raises(k.ConfigurationError, match='KESTRUNE_POOL_SIZE="y"'):
        k.EngineOptions.from_env()
