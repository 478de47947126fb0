"""Each system's credentials, the ways the library reads them; never a password argument,
which `ps` would show to every user of the machine."""
from __future__ import annotations

import argparse
import getpass
import os
import sys

import kestrune

from .errors import UsageError

# The options of one system; the destination's carry the prefix "to_".
_WAYS = ("env", "system", "dsn_var", "conn_var")


class PasswordSource:
    """Hands out the lines of standard input in order (source first, destination second), or
    asks at the terminal."""

    def __init__(self) -> None:
        self._lines: list[str] | None = None
        self._taken = 0

    def from_stdin(self) -> str:
        if self._lines is None:
            self._lines = sys.stdin.read().splitlines()
        if self._taken >= len(self._lines):
            raise UsageError("--password-stdin: la entrada estandar no tiene la linea de la contrasena")
        line = self._lines[self._taken]
        self._taken += 1
        return line

    @staticmethod
    def prompt(user: str, system: str) -> str:
        if not sys.stdin.isatty():
            raise UsageError(f"falta la contrasena de {user} en {system}: use --password-stdin "
                             "(la entrada estandar no es un terminal para preguntarla)")
        return getpass.getpass(f"contrasena de {user} en {system}: ")


def _option(args: argparse.Namespace, prefix: str, name: str):
    return getattr(args, prefix + name)


def given(args: argparse.Namespace, prefix: str) -> bool:
    """Whether any credential option of this system was given."""
    return any(_option(args, prefix, way) for way in _WAYS)


def _variable(name: str, flag: str) -> str:
    value = os.environ.get(name, "")
    if not value.strip():
        raise UsageError(f"{flag} {name}: la variable de entorno no esta definida o esta vacia")
    return value


def resolve(args: argparse.Namespace, prefix: str, passwords: PasswordSource) -> tuple[kestrune.Credentials, list[str]]:
    """The credentials of one system, and the secrets to keep out of every message."""
    flag = "--" + prefix.replace("_", "-")
    chosen = [way for way in _WAYS if _option(args, prefix, way)]
    if not chosen:
        raise UsageError(f"faltan las credenciales{' del destino' if prefix else ''}: use {flag}env CLIENTE, "
                         f"{flag}system y {flag}user, {flag}dsn-var VARIABLE o {flag}conn-var VARIABLE "
                         "(kestrune copy --help)")
    if len(chosen) > 1:
        raise UsageError("elija una sola forma de credenciales: " + ", ".join(flag + w.replace("_", "-") for w in chosen))
    way = chosen[0]
    stdin = _option(args, prefix, "password_stdin")
    if way == "env":
        client, _, environment = _option(args, prefix, "env").partition("/")
        environment = environment or os.environ.get("APP_ENV") or "dev"
        creds = kestrune.Credentials.from_env(client, environment)
        return creds, [os.environ.get(f"DB_PASSWORD_{client.upper()}_{environment.upper()}", "")]
    if way == "dsn_var":
        text = _variable(_option(args, prefix, "dsn_var"), flag + "dsn-var")
        return kestrune.Credentials.from_dsn(text), [text]
    if way == "conn_var":
        text = _variable(_option(args, prefix, "conn_var"), flag + "conn-var")
        secrets = [text]
        if stdin:
            password = passwords.from_stdin()
            text = text.rstrip().rstrip(";") + ";PWD={" + password.replace("}", "}}") + "};"
            secrets.append(password)
        return kestrune.Credentials.from_connection_string(text), secrets
    system, user = _option(args, prefix, "system"), _option(args, prefix, "user")
    if not user:
        raise UsageError(f"{flag}system necesita {flag}user")
    password = passwords.from_stdin() if stdin else passwords.prompt(user, system)
    creds = kestrune.Credentials(system=system, user=user, password=password,
                                 driver=_option(args, prefix, "driver"))
    return creds, [password]
