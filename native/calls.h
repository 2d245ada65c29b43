// Calls into Python: attribute reads, truth values, calls with positional
// and keyword arguments, method calls and the `with` statement. Argument
// arrays are sized from the arguments at compile time.
#pragma once

#include "native/constants.h"
#include "native/exceptions.h"

namespace mirevo {

// obj.name
inline nb::object getattr(nb::handle obj, PyObject *name) {
    return checked(PyObject_GetAttr(obj.ptr(), name));
}

// The interpreter's truth value of `value`.
inline bool truth(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// callable(*args)
template <class... Args>
nb::object call(nb::handle callable, const Args &...args) {
    // argv[0] is scratch space for PY_VECTORCALL_ARGUMENTS_OFFSET
    PyObject *argv[] = {nullptr, ptr_of(args)...};
    return checked(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                       sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **dict(zip(keywords, values))): the last
// `keywords.size` arguments are the keyword values.
template <std::size_t N, class... Args>
nb::object call_kw(nb::handle callable, const Keywords<N> &keywords, const Args &...args) {
    static_assert(sizeof...(Args) >= N, "a value for every keyword");
    PyObject *argv[] = {nullptr, ptr_of(args)...};
    return checked(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                       (sizeof...(Args) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       keywords.ptr()));
}

// obj.name(*args)
template <class... Args>
nb::object call_method(nb::handle obj, PyObject *name, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), ptr_of(args)...};
    return checked(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.<name> as a method call finds it (the interpreter's LOAD_ATTR in its
// method form, _PyObject_GetMethod): a function found on the type is kept
// unbound with `obj` beside it, so that no bound method is made.
class Method {
public:
    // `obj` is kept only when the method is unbound.
    Method(nb::object obj, PyObject *name);
    Method(nb::handle obj, PyObject *name) : Method(nb::borrow(obj), name) {}

    // method(*args)
    template <class... Args>
    nb::object operator()(const Args &...args) const {
        // argv[0] is scratch space for PY_VECTORCALL_ARGUMENTS_OFFSET;
        // argv[1] is the object for an unbound method, else scratch too.
        PyObject *argv[] = {nullptr, self_.ptr(), ptr_of(args)...};
        std::size_t skip = self_ ? 1 : 2;
        return checked(PyObject_Vectorcall(
            method_.ptr(), argv + skip,
            (sizeof(argv) / sizeof(*argv) - skip) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

protected:
    Method() = default;

    nb::object method_;
    nb::object self_;  // the object when method_ is unbound
};

// A method of a context manager as the `with` statement finds it: looked
// up on type(manager), not on the instance, and bound to the manager:
//     type(manager).<name>.__get__(manager, type(manager))
// A function or method descriptor is kept unbound with the manager beside
// it, as calling it with the manager first is what binding it gives.
class ContextMethod : public Method {
public:
    // TypeError "'T' object does not support the context manager
    // protocol<missing>" when the type has no such attribute.
    ContextMethod(nb::handle manager, PyObject *name, const char *missing);
};

// The exit of a `with` block left by the exception `e`:
// exit(type(e), e, e.__traceback__), run while `e` is being handled; true
// when it asks to suppress `e`.
bool exit_with_error(const ContextMethod &exit, nb::handle e);

// with manager as target:
//     result = body(target)
// __enter__ is looked up first, then __exit__, both on the type, before
// __enter__ is called. The body's result, or null when __exit__ suppressed
// the body's exception: `result` was then never bound, and the statements
// after the `with` go on without it (see bound()).
template <class Body>
nb::object with(nb::handle manager, Body &&body) {
    ContextMethod enter(manager, name::dunder_enter, "");
    ContextMethod exit(manager, name::dunder_exit, " (missed __exit__ method)");
    nb::object target = enter();
    nb::object result, error;
    try {
        result = body(target);
    } catch (nb::python_error &e) {
        error = caught(e);
    }
    if (error) {
        if (!exit_with_error(exit, error)) raise_again(std::move(error));
        return nb::object();
    }
    exit(Py_None, Py_None, Py_None);
    return result;
}

}  // namespace mirevo
