// The base every file of the shared layer stands on: the CPython API,
// nanobind's object handles, and the one error convention.
//
// Error convention: C++ code throws nb::python_error with the Python error
// captured in it; the C-API boundary (a vectorcall, a coroutine step, a
// module's exec) turns it back into a raised exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <nanobind/nanobind.h>

namespace mirevo {
namespace nb = nanobind;

// The object behind an argument of the variadic helpers (calls, log texts).
inline PyObject *ptr_of(PyObject *obj) { return obj; }
inline PyObject *ptr_of(nb::handle obj) { return obj.ptr(); }

// A type slot: {id, function}.
template <class Function>
PyType_Slot slot(int id, Function *function) {
    return {id, reinterpret_cast<void *>(function)};
}

// Throws the pending Python error if `obj` is null; else owns it.
inline nb::object checked(PyObject *obj) {
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

}  // namespace mirevo
