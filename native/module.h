// MIREVO_MODULE(name, exec): the initialisation entry PyInit_<name> of an
// extension module whose whole load is `exec(module)`, made after the
// extension's constants.
// Not NB_MODULE (single-phase): multi-phase keeps the module in sys.modules while exec runs and
// lets the import system remove it when exec fails; it relies on nanobind's
// detail::init_singletons, nb_backend_init, nb_module_init, NB_DOMAIN_STR and detail::internals, as
// NB_MODULE's own expansion does.
#pragma once

#include "native/boundary.h"
#include "native/constants.h"

// Generates a module's entry point and its load step. PyInit_ prepares nanobind's process-wide
// state and returns only the definition; the import system then creates the module and runs
// mirevo_exec_. That step sets detail::internals first, moves nanobind's anchor from the module's
// dict into a static reference, makes the constants, and only then runs exec_body, which may
// therefore use them. A C++ exception becomes a Python error and -1, except ForcedUnwind, whose
// handler must stay ahead of the catch-all so that it is rethrown. The generated names are fixed,
// so a source file can use the macro only once.
#define MIREVO_MODULE(init_name, exec_body)                                                        \
    MIREVO_CATCHES_FORCED_UNWIND static int mirevo_exec_(PyObject *module) {                       \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);            \
        if (!::nanobind::detail::internals) return -1;                                             \
        { /* keep nanobind's anchor (the latest module's), but out of the module's namespace */    \
            [[maybe_unused]] static PyObject *anchor = nullptr;                                    \
            PyObject *dict = PyModule_GetDict(module);                                             \
            PyObject *a = PyDict_GetItemString(dict, "__nanobind_internals__");                    \
            if (a) {                                                                               \
                Py_XSETREF(anchor, Py_NewRef(a));                                                  \
                if (PyDict_DelItemString(dict, "__nanobind_internals__") < 0) return -1;           \
            }                                                                                      \
        }                                                                                          \
        try {                                                                                      \
            ::mirevo::make_constants();                                                            \
            exec_body(module);                                                                     \
            return 0;                                                                              \
        } catch (::mirevo::ForcedUnwind &) {                                                       \
            throw;                                                                                 \
        } catch (...) {                                                                            \
            ::mirevo::raise_exception_in_flight();                                                 \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    static PyModuleDef_Slot mirevo_slots_[] = {                                                    \
        {Py_mod_exec, reinterpret_cast<void *>(mirevo_exec_)},                                     \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                \
        {0, nullptr}};                                                                             \
    static PyModuleDef mirevo_def_ = {PyModuleDef_HEAD_INIT, #init_name, nullptr, 0,      nullptr, \
                                      mirevo_slots_,         nullptr,    nullptr, nullptr};        \
    PyMODINIT_FUNC PyInit_##init_name() {                                                          \
        ::nanobind::detail::init_singletons();                                                     \
        if (!::nanobind::detail::nb_backend_init(#init_name)) return nullptr;                      \
        return PyModuleDef_Init(&mirevo_def_);                                                     \
    }
