#include "native/calls.h"

#include <utility>

// The interpreter's own method look-up (exported; declared in its internal headers).
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);

namespace mirevo {

Method::Method(nb::object obj, PyObject *name) {
    PyObject *method = nullptr;
    int unbound = _PyObject_GetMethod(obj.ptr(), name, &method);
    if (!method) throw nb::python_error();
    method_ = nb::steal(method);
    if (unbound) self_ = std::move(obj);
}

// for klass in type(manager).__mro__:      (the instance's own attributes are not seen)
//     if name in vars(klass):
//         attr = vars(klass)[name]
//         break
// else:
//     raise TypeError(f"'{type(manager).__name__}' object does not support "
//                     f"the context manager protocol{missing}")
// get = getattr(type(attr), "__get__", None)
// method = get(attr, manager, type(manager)) if get else attr
ContextMethod::ContextMethod(nb::handle manager, PyObject *name, const char *missing) {
    PyTypeObject *type = Py_TYPE(manager.ptr());
    PyObject *attr = _PyType_LookupRef(type, name);
    if (!attr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol%s",
                         type->tp_name, missing);
        throw nb::python_error();
    }
    method_ = nb::steal(attr);
    if (PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        self_ = nb::borrow(manager);  // bound at the call
        return;
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (get) method_ = checked(get(attr, manager.ptr(), reinterpret_cast<PyObject *>(type)));
}

bool exit_with_error(const ContextMethod &exit, nb::handle e) {
    HandledException handling(e);
    PyObject *exc = e.ptr();
    PyObject *tb = PyException_GetTraceback(exc);
    nb::object traceback = nb::steal(tb ? tb : Py_NewRef(Py_None));
    return truth(exit(reinterpret_cast<PyObject *>(Py_TYPE(exc)), e, traceback));
}

}  // namespace mirevo
