// Imports as a module's load makes them, with the interpreter's errors.
#pragma once

#include <initializer_list>

#include "native/python.h"

namespace mirevo {

// from module import name, ...: binds each name in `globals` as it comes.
void import_from(PyObject *globals, const char *module, std::initializer_list<const char *> names);

// import module (dotted), bound as `as_name`; returns the module.
nb::object import_module_as(PyObject *globals, const char *module, const char *as_name);

}  // namespace mirevo
