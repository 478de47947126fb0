// Matching a call's positional and keyword arguments to a member's parameters,
// with the interpreter-like TypeError texts, and converting them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.h"

namespace kestrune::binding {

class Args;
class Signature;
PyResult<Args> match_args(const Signature& signature, PyObject* args, PyObject* kwargs);

struct KeywordOnly {
    const char* name;
    bool required;
};

// A keyword entry's parameter list. Parameter indexes: the positional-or-keyword
// parameters first, in order, then the keyword-only ones.
class Signature {
public:
    // full_name: "Db2iEngine.execute()", "plan_concurrency()".
    // `required` counts the leading positional parameters that must be given.
    Signature(std::string full_name, std::initializer_list<const char*> positional, std::size_t required,
              std::initializer_list<KeywordOnly> keyword_only = {});
    // No parameters at all; every keyword argument is collected (EngineOptions.__new__).
    static Signature collecting_keywords(std::string full_name);

    const std::string& full_name() const noexcept { return full_name_; }
    std::size_t positional_count() const noexcept { return positional_.size(); }
    std::size_t parameter_count() const noexcept { return positional_.size() + keyword_only_.size(); }
    const char* parameter_name(std::size_t index) const noexcept;

private:
    friend class Args;
    friend PyResult<Args> match_args(const Signature&, PyObject*, PyObject*);
    Signature() = default;
    std::string full_name_;
    std::vector<const char*> positional_;
    std::size_t required_ = 0;
    std::vector<KeywordOnly> keyword_only_;
    bool collect_keywords_ = false;
};

// The matched arguments of one call; each slot is a reference or empty (omitted).
class Args {
public:
    // The argument (borrowed), or null when it was omitted.
    PyObject* get(std::size_t index) const noexcept { return slots_[index].get(); }
    // Given and not None.
    bool present(std::size_t index) const noexcept { return slots_[index] && slots_[index].get() != Py_None; }
    const char* name(std::size_t index) const noexcept { return signature_->parameter_name(index); }
    // The signature they were matched to: which of a method's names was called.
    const Signature& signature() const noexcept { return *signature_; }

    // A required parameter converted to T; a TypeError becomes the argument
    // error naming the parameter, other errors (OverflowError, ...) pass unchanged.
    template <class T>
    PyResult<T> to(std::size_t index) const {
        PyResult<T> r = from_python<T>(get(index));
        if (!r) return argument_error(std::move(r).error(), name(index));
        return r;
    }
    // An optional parameter: omitted or None gives nullopt.
    template <class T>
    PyResult<std::optional<T>> to_optional(std::size_t index) const {
        if (!present(index)) return std::optional<T>{};
        PyResult<T> r = to<T>(index);
        if (!r) return std::move(r).error();
        return std::optional<T>(std::move(r).value());
    }
    // An optional parameter with a C++ default.
    template <class T>
    PyResult<T> to_or(std::size_t index, T fallback) const {
        if (!present(index)) return fallback;
        return to<T>(index);
    }

    // Keyword arguments collected by a collecting signature, in the caller's order.
    struct Keyword {
        std::string name;  // UTF-8
        Ref value;
    };
    const std::vector<Keyword>& keywords() const noexcept { return keywords_; }

private:
    friend PyResult<Args> match_args(const Signature&, PyObject*, PyObject*);
    const Signature* signature_ = nullptr;
    std::vector<Ref> slots_;
    std::vector<Keyword> keywords_;
};

// Matches (args tuple, kwargs dict or null) to the signature. Failures are
// TypeErrors: "{} takes {} positional arguments but {} {} given",
// "{} takes from {} to {} positional arguments but {} {} given",
// "{} got multiple values for argument '{}'", "{} got an unexpected keyword
// argument '{}'", "{} missing {} required {positional|keyword} {argument|arguments}: 'a', 'b', and 'c'".
PyResult<Args> match_args(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace kestrune::binding
