// Python objects that a module makes once, while it loads, and keeps for
// the life of the process: interned names and texts, keyword-name tuples for
// calls, numbers and slices. Each is declared once, at namespace scope, with
// what it holds:
//
//     const Name API_KEYS{"API_KEYS"};
//     const Keywords kw_chat{"model", "messages"};
//     const Int forbidden_status{403};
//
// MIREVO_MODULE makes every constant of the extension (make_constants())
// before the module's own code runs; a constant is null until then. Names
// are interned so that dict lookups and keyword matching compare them by
// identity.
#pragma once

#include <array>
#include <cstddef>

#include "native/python.h"

namespace mirevo {

class Constant {
public:
    Constant(const Constant &) = delete;
    Constant &operator=(const Constant &) = delete;
    operator PyObject *() const { return object_; }
    PyObject *ptr() const { return object_; }

    // Makes every constant declared in this extension that is not made yet.
    friend void make_constants();

protected:
    Constant();
    ~Constant() = default;

private:
    virtual PyObject *make() const = 0;
    mutable PyObject *object_ = nullptr;
    Constant *next_;
};

void make_constants();

// An interned str.
class Name final : public Constant {
public:
    explicit Name(const char *text) : text_(text) {}

private:
    PyObject *make() const override { return PyUnicode_InternFromString(text_); }
    const char *text_;
};

// A tuple of interned keyword names, the kwnames of a vectorcall.
template <std::size_t N>
class Keywords final : public Constant {
public:
    static constexpr std::size_t size = N;
    template <class... Texts>
    explicit Keywords(Texts... texts) : texts_{texts...} {}

private:
    PyObject *make() const override {
        PyObject *tuple = PyTuple_New(N);
        for (std::size_t i = 0; tuple && i < N; i++) {
            PyObject *name = PyUnicode_InternFromString(texts_[i]);
            if (!name)
                Py_CLEAR(tuple);
            else
                PyTuple_SET_ITEM(tuple, i, name);
        }
        return tuple;
    }
    std::array<const char *, N> texts_;
};
template <class... Texts>
Keywords(Texts...) -> Keywords<sizeof...(Texts)>;

// An int.
class Int final : public Constant {
public:
    explicit Int(long value) : value_(value) {}

private:
    PyObject *make() const override { return PyLong_FromLong(value_); }
    long value_;
};

// The slice [:stop].
class FirstItems final : public Constant {
public:
    explicit FirstItems(long stop) : stop_(stop) {}

private:
    PyObject *make() const override {
        nb::object stop = nb::steal(PyLong_FromLong(stop_));
        return stop ? PySlice_New(nullptr, stop.ptr(), nullptr) : nullptr;
    }
    long stop_;
};

// Names the whole layer uses.
namespace name {
extern const Name logger, get, empty, dunder_enter, dunder_exit;
}
// loguru's levels, as logger method names.
namespace level {
extern const Name info, success, warning, error;
}

}  // namespace mirevo
