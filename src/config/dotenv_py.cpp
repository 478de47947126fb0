// The module function load_dotenv.
#include "config/dotenv_py.h"

#include "config/dotenv.h"

namespace kestrune {
namespace {
using namespace binding;

// The process environment as Python code sees it. os.environ is a copy made at
// start-up that a C-level setenv would not update, so variables are set through
// it (it calls putenv itself); reads go to the process environment, which also
// reflects every change made through os.environ.
class PythonEnvironment final : public DotenvTarget {
public:
    explicit PythonEnvironment(PyObject* environ) : environ_(environ) {}

    std::optional<std::string> get(const std::string& name) const override { return process_.get(name); }

    void set(const std::string& name, const std::string& value) override {
        if (value.find('\0') != std::string::npos) return;  // not representable; left unset
        Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        Ref text =
            Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        if (!key || !text || PyObject_SetItem(environ_, key.get(), text.get()) < 0) {
            // A variable the system refuses is skipped; the error could show the value.
            PyErr_Clear();
        }
    }

private:
    PyObject* environ_;
    ProcessEnvironment process_;
};

const Signature kLoadDotenv{"load_dotenv()", {"path"}, 0};

PyResult<Ref> load_dotenv(PyObject*, const Args& args) {
    auto path = args.to_optional<std::string>(0);
    if (!path) return std::move(path).error();
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return PyError::fetch();
    Ref environ = Ref::steal(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return PyError::fetch();
    // The interpreter lock stays held for the whole read: no other Python thread
    // sees a half-loaded file through os.environ.
    PythonEnvironment target(environ.get());
    return bool_to_python(load_dotenv_file(*path, target));
}

constexpr const char kDoc[] =
    "load_dotenv(path=None)\n--\n\n"
    "Carga un archivo `.env` -- SOLO si se llama explicitamente."
    " `kestrune` nunca lo hace al importarse: una libreria que recorre\n"
    "directorios buscando `.env` es la forma de terminar con la configuracion\n"
    "local correcta y la base de datos equivocada en produccion.";

}  // namespace

PyMethodDef* load_dotenv_def() {
    static PyMethodDef def = function_kw<kLoadDotenv, &load_dotenv>("load_dotenv", kDoc);
    return &def;
}

}  // namespace kestrune
