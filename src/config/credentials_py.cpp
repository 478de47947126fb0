/*
 * Exposes the C++ Credentials value to Python as the class Credentials, whose type
 * build_credentials_type assembles from a keyword-only constructor, three static factories, one
 * internal method, three attributes and a repr slot. Each factory converts its Python arguments,
 * calls the matching C++ function and hands the Result to from_result, which turns a failure into
 * a Python exception and a success into a new object. Methods and attribute getters read the
 * stored value through a shared borrow of the instance. The password enters only as a SecretText
 * and comes back out only through _connection_string.
 */
#include "config/credentials_py.h"

#include "exceptions/exceptions_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead because credentials_class, defined just below, needs the builder's address before
// its body appears at the end of the file.
PyResult<Ref> build_credentials_type();
}  // namespace

ClassCell credentials_class{"Credentials", &build_credentials_type};

PyResult<Shared<Credentials>> extract_credentials(const Args& args, std::size_t index) {
    return borrow_argument<Credentials>(args, index, credentials_class);
}

Ref new_credentials_object(Credentials value) {
    return new_instance_or_panic(credentials_class, std::move(value));
}

namespace {

// No positional names and a positional count of zero make every parameter keyword-only, matching
// the "*" in the class doc; the flag marks system, user and password as required and driver as
// optional.
const Signature kNew{"Credentials.__new__()",
                     {},
                     0,
                     {{"system", true}, {"user", true}, {"password", true}, {"driver", false}}};

// Arguments are converted in index order and the first failed conversion is returned unchanged.
// The instance is made of cls, the type the call was made on, rather than of credentials_class.
PyResult<Ref> credentials_new(PyTypeObject* cls, const Args& args) {
    auto system = args.to<std::string>(0);
    if (!system) return std::move(system).error();
    auto user = args.to<std::string>(1);
    if (!user) return std::move(user).error();
    // Read in place from the str: the password is copied once, into its SecretText.
    auto password = args.to<std::string_view>(2);
    if (!password) return std::move(password).error();
    Credentials value;
    value.password = SecretText(*password);
    auto driver = args.to_optional<std::string>(3);
    if (!driver) return std::move(driver).error();
    value.system = std::move(*system);
    value.user = std::move(*user);
    // A driver given as None stays an empty optional, which resolve_connection_string takes as a
    // request to detect an installed driver.
    value.driver = std::move(*driver);
    return new_instance(cls, std::move(value));
}

// credentials_repr never writes the password or raw_dsn, so this slot is the form Python shows in
// tracebacks and logs.
PyResult<Ref> credentials_repr_entry(PyObject* self) {
    auto me = borrow_shared<Credentials>(self, credentials_class);
    if (!me) return std::move(me).error();
    return text_to_python(credentials_repr(**me));
}

// The connection string an engine would open with, the driver detected when
// none is named: what kestrune.adbc hands the ADBC driver as its "uri". The
// only way the password leaves its SecretText for Python, and only into that
// call.
PyResult<Ref> credentials_connection_string_entry(PyObject* self) {
    auto me = borrow_shared<Credentials>(self, credentials_class);
    if (!me) return std::move(me).error();
    // Detecting a driver may also make the ODBC environment ready, so this call can fail. The
    // error is turned into a Python exception before any text holding the password is made.
    Result<SecretText> resolved = resolve_connection_string(**me);
    if (!resolved) return to_python_exception(std::move(resolved).error());
    return text_to_python(resolved->reveal());
}

// Shared by all three factories, so each of them fails and succeeds in the same way.
PyResult<Ref> from_result(Result<Credentials> made) {
    if (!made) return to_python_exception(std::move(made).error());
    return new_credentials_object(std::move(made).value());
}

const Signature kFromEnv{"Credentials.from_env()", {"client_code", "environment"}, 1};

PyResult<Ref> credentials_from_env(const Args& args) {
    auto client = args.to<std::string>(0);
    if (!client) return std::move(client).error();
    auto environment = args.to_optional<std::string>(1);
    if (!environment) return std::move(environment).error();
    // A view into environment, which lives until the call below returns. Left empty, it makes
    // credentials_from_environment fall back to $APP_ENV and then to "dev".
    std::optional<std::string_view> env_name;
    if (*environment) env_name = **environment;
    return from_result(credentials_from_environment(*client, env_name));
}

const Signature kFromDsn{"Credentials.from_dsn()", {"dsn"}, 1};

PyResult<Ref> credentials_from_dsn_entry(const Args& args) {
    auto dsn = args.to<std::string_view>(0);  // holds a password: read in place, never copied
    if (!dsn) return std::move(dsn).error();
    return from_result(credentials_from_dsn(*dsn));
}

const Signature kFromConnectionString{"Credentials.from_connection_string()", {"dsn"}, 1};

PyResult<Ref> credentials_from_connection_string_entry(const Args& args) {
    auto dsn = args.to<std::string_view>(0);  // holds a password: read in place, never copied
    if (!dsn) return std::move(dsn).error();
    return from_result(credentials_from_connection_string(*dsn));
}

constexpr const char kClassDoc[] =
    "Credentials(*, system, user, password, driver=None)\n--\n\n"
    "Credenciales de conexion a DB2 for i. El password vive en un\n"
    "`SecretText`"
    ": no tiene getter Python y se redacta en `__repr__`.\n\n"
    "`system`/`user`/`driver` son `Option` porque el camino\n"
    "`from_connection_string` (DSN crudo, ver mas abajo) no garantiza poder\n"
    "extraer esos keywords de forma confiable -- el DSN completo puede traer\n"
    "keywords adicionales (`PORT=`, `CCSID=`, opciones propias del driver) que\n"
    "esta capa no intenta parsear. Cuando vienen de `new`/`from_env`/`from_dsn`\n"
    "siempre estan presentes.";

constexpr const char kFromEnvDoc[] =
    "from_env(client_code, environment=None)\n--\n\n"
    "Resuelve credenciales por la convencion `DB_SYSTEM_<CLIENTE>_<ENTORNO>`\n"
    "/ `DB_USER_...` / `DB_PASSWORD_...`. `<ENTORNO>` sale de `environment`,\n"
    "si no de `APP_ENV`, si no "
    "`\"dev\"`"
    " -- ambas partes en mayusculas.";

constexpr const char kFromDsnDoc[] =
    "from_dsn(dsn)\n--\n\n"
    "Escape hatch: DSN ODBC de 4 keywords conocidos\n"
    "(`DRIVER=;SYSTEM=;UID=;PWD=;`), para quien no quiera la convencion de\n"
    "entorno pero si quiere los campos individuales disponibles despues\n"
    "(`.system`, `.user`, `.driver`). Cualquier otro keyword en el DSN se\n"
    "descarta -- si necesitas preservarlos todos, usa\n"
    "`from_connection_string`.";

constexpr const char kFromConnectionStringDoc[] =
    "from_connection_string(dsn)\n--\n\n"
    "Escape hatch total: guarda `dsn` tal cual, sin parsear ni reconstruir.\n"
    "`build_dsn()` lo devuelve verbatim. Usar esto cuando el DSN trae\n"
    "keywords que esta libreria no modela explicitamente (`PORT=`,\n"
    "`CCSID=`, opciones propias del *IBM i Access ODBC Driver*, etc.) y no\n"
    "se puede perder ninguno en el camino. `.system`/`.user`/`.driver`\n"
    "quedan en `None` en este camino -- no se intenta adivinarlos.";

// Python reads this table up to the zeroed kMethodsEnd entry, so new entries go above it.
PyMethodDef kMethods[] = {
    static_kw<kFromEnv, &credentials_from_env>("from_env", kFromEnvDoc),
    static_kw<kFromDsn, &credentials_from_dsn_entry>("from_dsn", kFromDsnDoc),
    static_kw<kFromConnectionString, &credentials_from_connection_string_entry>("from_connection_string",
                                                                                kFromConnectionStringDoc),
    method_noargs<&credentials_connection_string_entry>(
        "_connection_string",
        "_connection_string($self)\n--\n\n"
        "El connection string con que se conecta (driver detectado si falta);\n"
        "uso interno de kestrune.adbc."),
    kMethodsEnd,
};

// Each entry gives only a getter, and password and raw_dsn have none. Ends with the kAttributesEnd
// sentinel.
PyGetSetDef kAttributes[] = {
    attribute<field_getter<credentials_class, &Credentials::system>>(
        "system", "El sistema IBM i (host o IP); None si vienen de `from_connection_string`."),
    attribute<field_getter<credentials_class, &Credentials::user>>(
        "user", "El usuario; None si vienen de `from_connection_string`."),
    attribute<field_getter<credentials_class, &Credentials::driver>>(
        "driver", "El driver ODBC dado; None si se detecta al conectar (o con `from_connection_string`)."),
    kAttributesEnd,
};

// The doc's first line, "Credentials(*, system, ...)\n--\n\n", is the form Python uses as the
// constructor's text signature.
PyResult<Ref> build_credentials_type() {
    return TypeSpec::for_value<Credentials>("Credentials")
        .doc(kClassDoc)
        .constructor(constructor_slot<kNew, &credentials_new>())
        .methods(kMethods)
        .attributes(kAttributes)
        .slot(Py_tp_repr, unary_slot<&credentials_repr_entry>())
        .build();
}

}  // namespace
}  // namespace kestrune
