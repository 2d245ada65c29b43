/*
 * Binds names imported from Python modules into a globals dict. import_from looks for each name as
 * an attribute of the module, then in sys.modules, and hands a name found in neither to
 * raise_cannot_import. A failure leaves as nb::python_error at the first bad name, and names bound
 * before it stay bound.
 */
#include "native/imports.h"

namespace mirevo {

static void raise_cannot_import(PyObject *module, PyObject *modname, PyObject *name) {
    PyObject *path = PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr;
    // PyModule_GetFilenameObject sets an error when the module has no file name; it must be gone
    // before the message is formatted.
    if (!path) PyErr_Clear();
    nb::object msg = nb::steal(
        path ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, modname, path)
             : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                    modname));
    // If the message could not be made, the error from making it is still set and is what gets
    // thrown.
    if (msg) PyErr_SetImportError(msg.ptr(), modname, path ? path : Py_None);
    Py_XDECREF(path);
    throw nb::python_error();
}

void import_from(PyObject *globals, const char *module,
                 std::initializer_list<const char *> names_) {
    nb::object modname = checked(PyUnicode_FromString(module));
    nb::object fromlist = checked(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
    Py_ssize_t i = 0;
    for (const char *n : names_)
        PyTuple_SET_ITEM(fromlist.ptr(), i++,
                         checked(PyUnicode_InternFromString(n)).release().ptr());
    // The non-empty fromlist makes a dotted name give its last module rather than the top package;
    // level 0 means an absolute import.
    nb::object mod = checked(
        PyImport_ImportModuleLevelObject(modname.ptr(), globals, nullptr, fromlist.ptr(), 0));
    // The names are borrowed from the tuple, which outlives the loop.
    for (Py_ssize_t k = 0; k < i; k++) {
        PyObject *name = PyTuple_GET_ITEM(fromlist.ptr(), k);
        PyObject *value;
        if (PyObject_GetOptionalAttr(mod.ptr(), name, &value) < 0) throw nb::python_error();
        if (!value) {
            // A submodule that is in sys.modules but not yet an attribute.
            nb::object full = checked(PyUnicode_FromFormat("%U.%U", modname.ptr(), name));
            if (PyMapping_GetOptionalItem(PyImport_GetModuleDict(), full.ptr(), &value) < 0)
                throw nb::python_error();
        }
        if (!value) raise_cannot_import(mod.ptr(), modname.ptr(), name);
        int rc = PyDict_SetItem(globals, name, value);
        Py_DECREF(value);
        if (rc < 0) throw nb::python_error();
    }
}

nb::object import_module_as(PyObject *globals, const char *module, const char *as_name) {
    // For "a.b" this gives b, not a, which is what `import a.b as x` binds.
    nb::object mod = checked(PyImport_ImportModule(module));
    if (PyDict_SetItemString(globals, as_name, mod.ptr()) < 0) throw nb::python_error();
    return mod;
}

}  // namespace mirevo
