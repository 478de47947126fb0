import pytest

import _kestrune as k


def make(**overrides):
    kwargs = dict(system="box", user="bob", password="s3cret")
    kwargs.update(overrides)
    return k.Credentials(**kwargs)


class TestConstructor:
    def test_fields_and_text_form_without_secret(self):
        c = make(password="", driver=None)
        assert (c.system, c.user, c.driver) == ("box", "bob", None)
        assert repr(c) == 'Credentials(system=Some("box"), user=Some("bob"), driver=None, password=<redacted>)'
        assert not hasattr(c, "password")

    def test_text_form_quotes_values(self):
        c = make(user='a"b\\c\n', driver="")
        assert repr(c) == (
            'Credentials(system=Some("box"), user=Some("a\\"b\\\\c\\n"), driver=Some(""), password=<redacted>)'
        )
        assert "s3cret" not in repr(c)

    def test_values_taken_unchanged(self):
        c = make(system="  padded ", user="")
        assert (c.system, c.user) == ("  padded ", "")

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "Credentials.__new__() missing 3 required keyword arguments: 'system', 'user', and 'password'"),
            (("a", "b", "c"), {}, "Credentials.__new__() takes 0 positional arguments but 3 were given"),
            ((), dict(system="a", user="b"), "Credentials.__new__() missing 1 required keyword argument: 'password'"),
            ((), dict(system="a", user="b", password="c", port=1),
             "Credentials.__new__() got an unexpected keyword argument 'port'"),
        ],
    )
    def test_argument_matching(self, args, kwargs, message):
        with pytest.raises(TypeError) as exc:
            k.Credentials(*args, **kwargs)
        assert str(exc.value) == message

    @pytest.mark.parametrize(
        "overrides, name",
        [
            (dict(system=1, user=2), "system"),  # converted in order: system first
            (dict(user=b"bob"), "user"),
            (dict(password=None), "password"),
            (dict(driver=5), "driver"),
        ],
    )
    def test_wrong_types_name_the_parameter(self, overrides, name):
        with pytest.raises(TypeError) as exc:
            make(**overrides)
        assert str(exc.value).startswith(f"argument '{name}': ")

    def test_class_surface(self):
        assert k.Credentials.__text_signature__ == "(*, system, user, password, driver=None)"
        assert k.Credentials.__module__ == "kestrune"
        assert k.Credentials.__doc__.startswith("Credenciales de conexion a DB2 for i.")


class TestFromDsn:
    @pytest.mark.parametrize(
        "dsn, expected",
        [
            ("  uid = alice ;PWD=a=b;SYSTEM=box;port=8471", ("box", "alice", None)),
            ("SYSTEM=;UID=;PWD=", ("", "", None)),
            ("DRIVER=one;DRIVER=two;SYSTEM=s;UID=u;PWD=p;", ("s", "u", "two")),
            (";;system=s;;junk;Uid=u;pwd=p;;", ("s", "u", None)),
        ],
    )
    def test_parses_known_keywords(self, dsn, expected):
        c = k.Credentials.from_dsn(dsn)
        assert (c.system, c.user, c.driver) == expected
        assert repr(c).endswith("password=<redacted>)")

    @pytest.mark.parametrize("dsn", ["SYSTEM=s;UID=u", "", "SYSTEM=s;PWD=p;USER=u"])
    def test_missing_keyword(self, dsn):
        with pytest.raises(k.ConfigurationError) as exc:
            k.Credentials.from_dsn(dsn)
        # The masking of password values also reaches the empty "PWD=" of this text.
        assert str(exc.value) == "configuracion invalida: DSN invalido: se esperaba SYSTEM=, UID= y PWD=***"

    def test_argument_must_be_str(self):
        with pytest.raises(TypeError) as exc:
            k.Credentials.from_dsn(dsn=1)
        assert str(exc.value).startswith("argument 'dsn': ")


class TestFromConnectionString:
    def test_kept_whole(self):
        c = k.Credentials.from_connection_string("  DSN=x;PWD=p;PORT=1  ")
        assert (c.system, c.user, c.driver) == (None, None, None)
        assert repr(c) == "Credentials(raw_dsn=<redacted>)"

    @pytest.mark.parametrize("dsn", ["", "   ", "\t\n"])
    def test_blank_refused(self, dsn):
        with pytest.raises(k.ConfigurationError) as exc:
            k.Credentials.from_connection_string(dsn)
        assert str(exc.value) == "configuracion invalida: connection string vacia"


@pytest.fixture
def clean_env(monkeypatch):
    import os

    for name in list(os.environ):
        if name.startswith(("DB_SYSTEM_", "DB_USER_", "DB_PASSWORD_", "DB_DRIVER_")) or name == "APP_ENV":
            monkeypatch.delenv(name)
    return monkeypatch


class TestFromEnv:
    def test_missing_variables_in_order(self, clean_env):
        clean_env.setenv("DB_USER_ACME_DEV", "bob")
        clean_env.setenv("DB_SYSTEM_ACME_DEV", "   ")  # blank counts as missing
        with pytest.raises(k.ConfigurationError) as exc:
            k.Credentials.from_env("acme")
        assert str(exc.value) == (
            "configuracion invalida: faltan variables de entorno requeridas: "
            "DB_SYSTEM_ACME_DEV, DB_PASSWORD_ACME_DEV"
        )

    @pytest.mark.parametrize(
        "app_env, environment, suffix",
        [
            (None, None, "ACME_DEV"),
            ("prod", None, "ACME_PROD"),
            ("prod", "qa", "ACME_QA"),
            ("", None, "ACME_"),
            ("prod", "", "ACME_"),
        ],
    )
    def test_environment_name(self, clean_env, app_env, environment, suffix):
        if app_env is not None:
            clean_env.setenv("APP_ENV", app_env)
        clean_env.setenv(f"DB_SYSTEM_{suffix}", "box")
        clean_env.setenv(f"DB_USER_{suffix}", " bob ")
        clean_env.setenv(f"DB_PASSWORD_{suffix}", "pw")
        clean_env.setenv(f"DB_DRIVER_{suffix}", "My Driver")
        c = k.Credentials.from_env("Acme", environment)
        assert (c.system, c.user, c.driver) == ("box", " bob ", "My Driver")

    @pytest.mark.parametrize("args, name", [((1,), "client_code"), (("acme", 2), "environment")])
    def test_argument_types(self, clean_env, args, name):
        with pytest.raises(TypeError) as exc:
            k.Credentials.from_env(*args)
        assert str(exc.value).startswith(f"argument '{name}': ")


class TestReachTheDriver:
    """The connection strings the credentials make, as the driver manager reads them."""

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "make_credentials",
        [
            # The usual DSN form names the driver in braces; it must reach the driver
            # manager as that driver's name, not as "{...}".
            lambda: k.Credentials.from_dsn(
                "DRIVER={IBM i Access ODBC Driver};SYSTEM=TESTSYS;UID=TESTUSER;PWD=TESTPWD;"),
            # Braced DSN values mean the text inside the braces.
            lambda: k.Credentials.from_dsn(
                "DRIVER={IBM i Access ODBC Driver};SYSTEM={TESTSYS};UID={TESTUSER};PWD={TESTPWD}"),
            lambda: k.Credentials(system="TESTSYS", user="TESTUSER", password="TESTPWD",
                                  driver="{IBM i Access ODBC Driver}"),
            lambda: k.Credentials(system="TESTSYS", user="TESTUSER", password="TESTPWD",
                                  driver="IBM i Access ODBC Driver"),
        ],
        ids=["dsn-braced-driver", "dsn-braced-values", "braced-driver", "plain-driver"],
    )
    async def test_connects(self, drv, make_credentials):
        engine = await k.Db2iEngine.connect(make_credentials())
        try:
            assert await engine.fetch_value("SELECT 1") == 1
        finally:
            engine.close()
