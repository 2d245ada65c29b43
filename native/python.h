// The base every file of the shared layer stands on: the CPython API,
// nanobind's object handles, and the one error convention.
//
// Error convention: C++ code throws nb::python_error with the Python error
// captured in it; the C-API boundary (a vectorcall, a coroutine step, a
// module's exec) turns it back into a raised exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirevo {

// The last reference to an object, dropped. With no thread state, which
// happens only on a thread that the interpreter ends while it shuts down
// (boundary.h) as its C++ stack unwinds, the object is left as it is, as
// the interpreter leaves what its own C frames held: freeing it would run
// Python's deallocation without the GIL. The interpreter ends a thread
// only once it is finalizing (the modules live in the main interpreter
// only, whose finalizing Py_IsFinalizing reports), so the thread state,
// which costs a thread-local look-up in libpython, is asked only then:
//     if not finalizing or this thread has a thread state: free it
[[gnu::cold, gnu::noinline]] inline void dealloc(PyObject *op) {
    if (!Py_IsFinalizing() || PyThreadState_GetUnchecked()) _Py_Dealloc(op);
}

// Py_DECREF and Py_XDECREF, ours and nanobind's alike, with that last step.
inline void decref(PyObject *op) {
    if (_Py_IsImmortal(op)) return;
    if (--op->ob_refcnt == 0) dealloc(op);
}
inline void xdecref(PyObject *op) {
    if (op) decref(op);
}

}  // namespace mirevo

#undef Py_DECREF
#define Py_DECREF(op) ::mirevo::decref(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::mirevo::xdecref(_PyObject_CAST(op))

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
