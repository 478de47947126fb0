/*
 * Exposes EngineOptions to Python as a value class whose keyword constructor, attributes and
 * static from_env all read or write the C++ struct. Each option's field type picks its conversion:
 * the two waits go through seconds_from_python against their rule, every other field through the
 * binding's from_python. The constructor looks each keyword up in kFields, built from the same
 * field macro as the header, and stores it through store_field. Attribute setters convert first
 * and only then take an exclusive borrow of the instance. engine_options_argument hands callers a
 * copy of the struct, not the Python object.
 */
#include "config/engine_options_py.h"

#include "base/quoted.h"
#include "exceptions/exceptions_py.h"

namespace kestrune {

namespace {
using namespace binding;
// Declared ahead so engine_options_class can hold its address; the getters, setters and
// constructor below already name that class cell before the builder is defined.
PyResult<Ref> build_engine_options_type();
}  // namespace

ClassCell engine_options_class{"EngineOptions", &build_engine_options_type};

namespace {

// A wait in seconds, checked as a call's `timeout=` is: an int or a float
// (not a bool), else TypeError; within the rule, else ParameterError.
PyResult<double> seconds_from_python(PyObject* value, const char* rule = kCheckoutWaitRule) {
    // A Python bool is an int subclass, so it is refused before the int check; otherwise True
    // would pass as a wait of 1.0 second.
    if (PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value)))
        return PyError::type_error("must be int or float, not '" + type_qualname(value) + "'");
    // Ints are converted too, and one too large for a double raises OverflowError here. Since -1.0
    // is also a legal result, only PyErr_Occurred tells a failure apart.
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) return PyError::fetch();
    // NaN, infinities, zero, negatives and anything above 1e9 fail here. For example, 0.5 passes,
    // while 0 or 1e10 give a ParameterError reading "EngineOptions: " followed by the rule passed
    // in (kCallTimeoutRule for call_timeout).
    if (!is_checkout_wait(seconds))
        return to_python_exception(EngineError::parameter(std::string("EngineOptions: ") + rule));
    return seconds;
}

// A wait that may be None (call_timeout).
PyResult<std::optional<double>> optional_seconds_from_python(PyObject* value) {
    // None is the only value that leaves call_timeout unset; any other value gets the same checks
    // as checkout_timeout, but the error states the call_timeout rule.
    if (value == Py_None) return std::optional<double>();
    PyResult<double> seconds = seconds_from_python(value, kCallTimeoutRule);
    if (!seconds) return std::move(seconds).error();
    return std::optional<double>(*seconds);
}

// An option's value from Python: its field's conversion, the seconds' own for a wait.
template <class F>
PyResult<F> option_from_python(PyObject* value) {
    // Chosen at compile time from the field's type: in EngineOptions, double is only
    // checkout_timeout and std::optional<double> only call_timeout.
    if constexpr (std::is_same_v<F, double>) {
        return seconds_from_python(value);
    } else if constexpr (std::is_same_v<F, std::optional<double>>) {
        return optional_seconds_from_python(value);
    } else {
        return from_python<F>(value);
    }
}

// Stores one keyword value of the constructor into its field; the conversion's
// own error passes unchanged (no argument name).
using FieldStore = PyResult<void> (*)(EngineOptions&, PyObject*);

// One instantiation per entry of kFields; the member pointer alone fixes both the conversion and
// the destination, so a field added to the struct and to the macro list is accepted by the
// constructor with no other change.
template <auto Member>
PyResult<void> store_field(EngineOptions& options, PyObject* value) {
    using F = typename detail::MemberOf<decltype(Member)>::Field;
    PyResult<F> converted = option_from_python<F>(value);
    if (!converted) return std::move(converted).error();
    // Writes into the local EngineOptions that engine_options_new is building, not into a Python
    // object, so no borrow is taken here.
    options.*Member = std::move(converted).value();
    return {};
}

// The setter of an option, as binding's field_setter, with the option's conversion.
template <auto Member>
PyResult<void> option_setter(PyObject* self, PyObject* value, const char* attribute_name) {
    using F = typename detail::MemberOf<decltype(Member)>::Field;
    // Deleting the attribute reaches the setter with a null value.
    if (!value) return PyError::attribute_error("can't delete attribute");
    PyResult<F> converted = option_from_python<F>(value);
    // Unlike the constructor's store_field, the setter wraps the conversion error with the
    // attribute's name.
    if (!converted) return argument_error(std::move(converted).error(), attribute_name);
    // The borrow is taken only after a successful conversion, so a rejected value leaves the field
    // unchanged.
    PyResult<ExclusiveBorrow<EngineOptions>> borrowed =
        borrow_exclusive<EngineOptions>(self, engine_options_class);
    if (!borrowed) return std::move(borrowed).error();
    (**borrowed).*Member = std::move(converted).value();
    return {};
}

// The getter of a wait: a float.
template <auto Member>
PyResult<Ref> seconds_getter(PyObject* self) {
    PyResult<Shared<EngineOptions>> borrowed = borrow_shared<EngineOptions>(self, engine_options_class);
    if (!borrowed) return std::move(borrowed).error();
    using F = typename detail::MemberOf<decltype(Member)>::Field;
    if constexpr (std::is_same_v<F, std::optional<double>>) {
        const std::optional<double>& seconds = (**borrowed).*Member;
        // An unset call_timeout reads back as None; a set one as a float.
        if (!seconds) return none();
        return checked(PyFloat_FromDouble(*seconds));
    } else {
        return checked(PyFloat_FromDouble((**borrowed).*Member));
    }
}

// Pairs a keyword with its store; the name is the stringized member name, so constructor keywords
// and attribute names are the same spellings.
struct Field {
    const char* name;
    FieldStore store;
};

// Same order as KESTRUNE_ENGINE_OPTION_FIELDS; engine_options_new scans it linearly, so the order
// affects only how fast a name is found.
constexpr Field kFields[] = {
#define KESTRUNE_OPTION_ENTRY(name) {#name, &store_field<&EngineOptions::name>},
    KESTRUNE_ENGINE_OPTION_FIELDS(KESTRUNE_OPTION_ENTRY)
#undef KESTRUNE_OPTION_ENTRY
};

const Signature kNew = Signature::collecting_keywords("EngineOptions.__new__()");

// Starts from the struct's defaults and overwrites only the keywords given, so EngineOptions()
// yields every default. The first unknown keyword or failed conversion ends construction and no
// instance is created.
PyResult<Ref> engine_options_new(PyTypeObject* cls, const Args& args) {
    EngineOptions options;
    for (const Args::Keyword& keyword : args.keywords()) {
        const Field* field = nullptr;
        for (const Field& candidate : kFields) {
            if (keyword.name == candidate.name) {
                field = &candidate;
                break;
            }
        }
        // For example EngineOptions(pool=2) fails here with "EngineOptions: opcion desconocida"
        // followed by the quoted name.
        if (!field) {
            return to_python_exception(
                EngineError::configuration("EngineOptions: opcion desconocida " + quoted(keyword.name)));
        }
        PyResult<void> stored = field->store(options, keyword.value.get());
        if (!stored) return std::move(stored).error();
    }
    // The struct is moved into a new instance of cls, the type that __new__ was called on.
    return new_instance<EngineOptions>(cls, std::move(options));
}

// The first bad environment value surfaces as the Python exception that to_py_result makes of the
// engine error. On success, the instance is of engine_options_class itself.
PyResult<Ref> engine_options_from_env_py() {
    PyResult<EngineOptions> options = to_py_result(engine_options_from_env());
    if (!options) return std::move(options).error();
    return new_instance<EngineOptions>(engine_options_class, std::move(options).value());
}

template <auto Member>
PyGetSetDef option(const char* name, const char* doc = nullptr) {
    using F = typename detail::MemberOf<decltype(Member)>::Field;
    // Waits get seconds_getter so Python sees a float (or None); other fields use the binding's
    // generic getter. Every attribute shares option_setter and its conversion.
    if constexpr (std::is_same_v<F, double> || std::is_same_v<F, std::optional<double>>) {
        return attribute_rw<seconds_getter<Member>, option_setter<Member>>(name, doc);
    } else {
        return attribute_rw<field_getter<engine_options_class, Member>, option_setter<Member>>(name, doc);
    }
}

constexpr const char kMaxStatementUnitsDoc[] =
    "Presupuesto de largo del statement multi-row generado, en unidades\n"
    "UTF-16. Punto de partida del halve-and-retry: evita\n"
    "mandar un lote que el Driver Manager va a rechazar con HY090. `0` =\n"
    "sin cap (descubrir el limite solo por halve-and-retry).";

// The doc strings state the defaults, which are kept in step with the struct's initializers by
// hand; this order only fixes the attribute listing.
PyGetSetDef kAttributes[] = {
    option<&EngineOptions::pool_size>(
        "pool_size", "Maximo de conexiones abiertas o abriendose a la vez (0 cuenta como 1). Defecto 4."),
    option<&EngineOptions::login_timeout>(
        "login_timeout",
        "Segundos que el driver puede tardar en abrir una conexion; 0: sin fijar (vale\n"
        "el defecto del driver). Defecto 0."),
    option<&EngineOptions::query_timeout>(
        "query_timeout",
        "Segundos que un stream espera cada lote antes de `InterfaceError`; 0: sin limite.\n"
        "Nunca fija un timeout de sentencia en el driver. Defecto 0."),
    option<&EngineOptions::batch_size>("batch_size",
                                       "Maximo de filas por sentencia de `executebatch`, `batch_execute` y\n"
                                       "`parallel_execute`. Defecto 1000."),
    option<&EngineOptions::max_workers>(
        "max_workers",
        "Conexiones de `batch_execute` y `parallel_execute` cuando la llamada no da\n"
        "`max_workers` (`executebatch` usa una). Defecto 4."),
    option<&EngineOptions::min_rows_per_worker>(
        "min_rows_per_worker",
        "Se guarda y se muestra; nada lo lee (pasalo a `plan_concurrency`). Defecto 500."),
    option<&EngineOptions::merge_chunk_size>(
        "merge_chunk_size",
        "Maximo de filas por sentencia de `TableSync.merge` y `transfer`, y filas que\n"
        "`transfer` lee a la vez. Defecto 7000."),
    option<&EngineOptions::merge_max_workers>(
        "merge_max_workers",
        "Conexiones de `TableSync.merge` (sin `max_workers`) y de `transfer`. Defecto 3."),
    option<&EngineOptions::stream_batch_size>(
        "stream_batch_size",
        "Filas por lote de `stream` cuando la llamada no da `batch_size`. Defecto 5000."),
    option<&EngineOptions::prefetch_batches>(
        "prefetch_batches",
        "Lotes que un stream lee por adelantado (a lo sumo este numero mas uno).\n"
        "Defecto 2."),
    option<&EngineOptions::max_statement_units>("max_statement_units", kMaxStatementUnitsDoc),
    option<&EngineOptions::decimal_mode>(
        "decimal_mode",
        "DECIMAL y NUMERIC como `decimal.Decimal` (\"decimal\"), `float` (\"float\") o\n"
        "`str` (\"str\"); cualquier otro texto vale \"decimal\". Defecto \"decimal\"."),
    option<&EngineOptions::strip_char_padding>(
        "strip_char_padding", "Quita el espacio en blanco final de los valores de caracter. Defecto True."),
    option<&EngineOptions::cancel_statements>(
        "cancel_statements",
        "Con True, cancelar la tarea que espera una llamada de `Db2iEngine` envia\n"
        "SQLCancel a sus sentencias en curso. Defecto False."),
    option<&EngineOptions::checkout_timeout>(
        "checkout_timeout",
        "Segundos que una llamada espera una conexion libre del pool antes de\n"
        "`PoolTimeout`: un numero mayor que 0 y no mayor que 1e9. Defecto 30.0."),
    option<&EngineOptions::call_timeout>(
        "call_timeout",
        "Segundos de `timeout=` de toda llamada que ejecuta sentencias y no da el suyo:\n"
        "un numero mayor que 0 y no mayor que 1e9, o None (sin limite). Defecto None."),
    kAttributesEnd,
};

// from_env is static and takes no arguments; each call builds a fresh instance through
// engine_options_from_env_py.
PyMethodDef kMethods[] = {
    static_noargs<&engine_options_from_env_py>(
        "from_env",
        "from_env()\n--\n\n"
        "Lee los cinco tunables compartidos + los especificos de kestrune desde\n"
        "el entorno. Valores no numericos son `ConfigurationError`, nombrando la\n"
        "variable y el valor invalido."),
    kMethodsEnd,
};

constexpr const char kClassDoc[] =
    "EngineOptions(**kwargs)\n--\n\n"
    "Tunables del engine. Los cinco tunables compartidos conservan sus nombres y\n"
    "defaults de siempre; `max_workers` vale 4 por defecto.";

// Builds the type the class cell holds: value storage for EngineOptions, the keyword constructor,
// from_env and the attributes above.
PyResult<Ref> build_engine_options_type() {
    return TypeSpec::for_value<EngineOptions>("EngineOptions")
        .doc(kClassDoc)
        .constructor(constructor_slot<kNew, &engine_options_new>())
        .methods(kMethods)
        .attributes(kAttributes)
        .build();
}

}  // namespace

// Returns a copy, so later changes to the Python object do not reach whoever took these options.
PyResult<EngineOptions> engine_options_argument(const Args& args, std::size_t index) {
    // An absent argument yields the struct's defaults.
    if (!args.present(index)) return EngineOptions{};
    PyResult<Shared<EngineOptions>> borrowed =
        borrow_argument<EngineOptions>(args, index, engine_options_class);
    if (!borrowed) return std::move(borrowed).error();
    // The copy is made while the shared borrow is held; the borrow ends when `borrowed` goes out
    // of scope.
    return EngineOptions(**borrowed);
}

}  // namespace kestrune
