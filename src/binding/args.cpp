/*
 * Binds a call's positional tuple and keyword dict to one slot per Signature parameter, then
 * checks that required parameters are filled, building interpreter-style TypeError messages. An
 * empty slot means the argument was omitted. A collecting signature fills no slots and instead
 * keeps every keyword, in dict order, in Args::keywords_.
 */
#include "binding/args.h"

#include <cstring>

namespace kestrune::binding {

// match_args reads positional_[0..required), so `required` must not exceed the number of
// positional names.
Signature::Signature(std::string full_name, std::initializer_list<const char*> positional,
                     std::size_t required, std::initializer_list<KeywordOnly> keyword_only)
    : full_name_(std::move(full_name)),
      positional_(positional),
      required_(required),
      keyword_only_(keyword_only) {}

// With no positional names, any positional argument fails the count check in match_args.
Signature Signature::collecting_keywords(std::string full_name) {
    Signature s;
    s.full_name_ = std::move(full_name);
    s.collect_keywords_ = true;
    return s;
}

// Indexes past the positional names map into keyword_only_; `index` must be below
// parameter_count().
const char* Signature::parameter_name(std::size_t index) const noexcept {
    if (index < positional_.size()) return positional_[index];
    return keyword_only_[index - positional_.size()].name;
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// For example: "f() missing 2 required positional arguments: 'a' and 'b'".
PyError missing(const Signature& s, const std::vector<const char*>& names, const char* kind) {
    return PyError::type_error(s.full_name() + " missing " + std::to_string(names.size()) + " required " +
                               kind + (names.size() == 1 ? " argument: " : " arguments: ") +
                               name_list(names));
}

}  // namespace

PyResult<Args> match_args(const Signature& s, PyObject* args, PyObject* kwargs) {
    Args out;
    out.signature_ = &s;
    out.slots_.resize(s.parameter_count());

    // A null tuple counts as no positional arguments; a non-tuple makes PyTuple_Size fail, and the
    // pending error is returned.
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) return PyError::fetch();
    const std::size_t n_given = static_cast<std::size_t>(given);
    const std::size_t n_positional = s.positional_.size();
    if (n_given > n_positional) {
        const char* verb = n_given == 1 ? "was" : "were";
        // With required 1, two positional names and three given: "takes from 1 to 2 positional
        // arguments but 3 were given".
        std::string counts = s.required_ == n_positional ? std::to_string(n_positional)
                                                         : "from " + std::to_string(s.required_) + " to " +
                                                               std::to_string(n_positional);
        return PyError::type_error(s.full_name() + " takes " + counts + " positional arguments but " +
                                   std::to_string(n_given) + " " + verb + " given");
    }
    for (std::size_t i = 0; i < n_given; ++i) {
        out.slots_[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    }

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t size = 0;
            // A non-str key gives a null name; if the UTF-8 conversion itself failed, its pending
            // error is returned instead of the generic message.
            const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
            if (!name) {
                if (PyErr_Occurred()) return PyError::fetch();
                return PyError::type_error(s.full_name() + " keywords must be strings");
            }
            std::string_view key_name(name, static_cast<std::size_t>(size));
            // Collected keywords skip the name lookup and the duplicate check.
            if (s.collect_keywords_) {
                out.keywords_.push_back({std::string(key_name), Ref::borrow(value)});
                continue;
            }
            std::size_t found = s.parameter_count();
            // A linear search over positional and keyword-only names alike, so a positional
            // parameter can also be passed by keyword.
            for (std::size_t i = 0; i < s.parameter_count(); ++i) {
                if (key_name == s.parameter_name(i)) {
                    found = i;
                    break;
                }
            }
            if (found == s.parameter_count()) {
                return PyError::type_error(s.full_name() + " got an unexpected keyword argument '" +
                                           std::string(key_name) + "'");
            }
            // Dict keys are unique, so a filled slot here was filled by a positional argument.
            if (out.slots_[found]) {
                return PyError::type_error(s.full_name() + " got multiple values for argument '" +
                                           std::string(key_name) + "'");
            }
            out.slots_[found] = Ref::borrow(value);
        }
    }

    // Missing positional arguments are reported first; keyword-only ones are checked only when
    // none are missing, which leaves `unfilled` empty and ready for reuse.
    std::vector<const char*> unfilled;
    for (std::size_t i = 0; i < s.required_; ++i) {
        if (!out.slots_[i]) unfilled.push_back(s.positional_[i]);
    }
    if (!unfilled.empty()) return missing(s, unfilled, "positional");
    for (std::size_t k = 0; k < s.keyword_only_.size(); ++k) {
        // Keyword-only parameter k has slot n_positional + k.
        if (s.keyword_only_[k].required && !out.slots_[n_positional + k])
            unfilled.push_back(s.keyword_only_[k].name);
    }
    if (!unfilled.empty()) return missing(s, unfilled, "keyword");
    return out;
}

}  // namespace kestrune::binding
