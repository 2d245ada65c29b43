// Argument binding for NativeFunction calls, in the interpreter's order and
// words, and the declared parameter types.
#pragma once

#include "native/function.h"

namespace mirevo {

// How the annotation `annotation` is enforced: "str", "list" and "bytes" exactly,
// "bool" as a truth value, anything else not at all.
Check check_for(const char *annotation);

// Sorts positional and keyword arguments into `slots` (one per parameter),
// checking as the interpreter does: keywords first, then the positional
// count, then what is missing. Then it enforces the declared types: truth
// values first (the slot then holds True or False), then the exact types,
// each in parameter order. False with a TypeError set when the call is
// refused.
bool bind_arguments(NativeFunction *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                    PyObject **slots);

}  // namespace mirevo
