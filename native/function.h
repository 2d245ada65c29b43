// NativeFunction: a callable that Python tools take for a `def` function.
//
// It carries __name__, __qualname__, __module__, __doc__, string
// __annotations__, __globals__ (its module's dict), a never-executed
// __code__ that gives inspect.signature the parameters, __defaults__ and
// __kwdefaults__ of None, and an instance __dict__; it takes weak
// references, and pickles and copies by reference (its module and
// qualified name). Calls go through
// vectorcall: the arguments are bound to the parameters with the
// interpreter's wrong-call messages and the declared types are enforced
// (arguments.h), then the body runs. A coroutine function has CO_COROUTINE
// in its code flags, so inspect and FastAPI take it for an `async def`;
// calling it returns a coroutine (coroutine.h) and runs nothing.
//
// A function is declared with a FunctionSpec:
//
//     const FunctionSpec send_spec = {
//         .name = "send_message",
//         .doc = "Sends a message via the local Go bridge",
//         .params = {{"number", "str"}, {"text", "str"}},
//         .returns = "bool",
//         .body = {send_message},
//     };
#pragma once

#include "native/calls.h"

namespace mirevo {

// The most parameters a function may declare; one more does not compile.
constexpr int kMaxParams = 3;

struct NativeFunction;

// A parameter: its name, and its annotation (a string, or none). The
// annotations "str" and "list" accept exactly that type, "bool" takes the
// argument's truth value; any other accepts any object.
struct Param {
    const char *name = nullptr;
    const char *annotation = nullptr;
};

// What a call runs: `call` receives the bound arguments (borrowed, in
// parameter order) and gives the result. A coroutine function's `call`
// makes the coroutine; `prepare` readies what it needs while the module
// loads.
struct Body {
    nb::object (*call)(NativeFunction *fn, PyObject *const *args) = nullptr;
    bool coroutine = false;
    void (*prepare)() = nullptr;
};

struct FunctionSpec {
    const char *name;               // __name__ and __qualname__
    const char *doc = nullptr;      // none gives None
    Param params[kMaxParams]{};     // in order; the count is those with a name
    const char *returns = nullptr;  // the "return" annotation, or none
    Body body;

    constexpr int count() const {
        int n = 0;
        while (n < kMaxParams && params[n].name) n++;
        return n;
    }
};

// How a parameter's declared type is enforced.
enum class Check : unsigned char { kNone, kExactStr, kExactList, kTruth };

struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    int nparams;
    Check checks[kMaxParams];
    PyObject *params[kMaxParams];  // interned parameter names
    PyObject *globals;             // the module's dict
    PyObject *builtins;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *code;
    PyObject *dict;
};

// Makes the function for `spec`, with `module`'s dict as its globals.
nb::object make_function(PyObject *module, const FunctionSpec &spec);
// The same, then bound in `module` under its name.
nb::object add_function(PyObject *module, const FunctionSpec &spec);

// A module attribute read at the moment of use, as a Python function reads
// a global: the module's dict, then builtins, else NameError.
nb::object load_global(NativeFunction *fn, PyObject *name);
// A `global` assignment.
void store_global(NativeFunction *fn, PyObject *name, nb::handle value);

}  // namespace mirevo
