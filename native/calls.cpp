#include "native/calls.h"

namespace mirevo {

bool exit_with_error(nb::handle exit, const nb::python_error &e) {
    HandledException handling(e);
    PyObject *exc = e.value().ptr();
    PyObject *tb = PyException_GetTraceback(exc);
    nb::object traceback = nb::steal(tb ? tb : Py_NewRef(Py_None));
    return truth(call(exit, reinterpret_cast<PyObject *>(Py_TYPE(exc)), e.value(), traceback));
}

}  // namespace mirevo
