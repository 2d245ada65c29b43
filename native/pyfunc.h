// What the three extension modules present to Python, in one small layer.
//
//  * NativeFunction: a callable that Python tools take for a `def` function.
//    It carries __name__, __qualname__, __module__, __doc__, string
//    __annotations__, __globals__ (its module's dict), a never-executed
//    __code__ that gives inspect.signature the parameters, __defaults__ and
//    __kwdefaults__ of None, and an instance __dict__. Calls go through
//    vectorcall with the interpreter's own wrong-call messages. A function
//    made with `coroutine = true` has CO_COROUTINE in its code flags, so
//    inspect and FastAPI take it for an `async def`; calling it returns a
//    NativeCoroutine (pycoro.h) and runs nothing.
//  * Exact argument checks with the "Argument ... has incorrect type" text.
//  * Globals looked up at the moment of use, as a Python function does
//    (module dict, then builtins, else NameError).
//  * Log-text joining: each piece formatted with an empty format spec.
//  * `from X import Y` with the interpreter's ImportError.
//
// Error convention: C++ code below throws nb::python_error with the Python
// error set; the vectorcall boundary turns it back into a raised exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace mirevo {
namespace nb = nanobind;

constexpr int kMaxParams = 2;

struct NativeFunction;

// Body of a plain function: receives the validated arguments in parameter
// order (borrowed) and returns the result.
using PlainBody = nb::object (*)(NativeFunction *fn, PyObject *const *args);

struct CoroBody;  // pycoro.h

struct FunctionSpec {
    const char *name;                     // __name__ and __qualname__
    const char *doc;                      // nullptr gives None
    const char *params[kMaxParams];       // parameter names, in order
    const char *annotations[kMaxParams];  // string annotation per parameter
    const char *return_annotation;        // nullptr: no "return" entry
    int nparams;
    PlainBody plain;            // set for plain functions
    const CoroBody *coroutine;  // set for coroutine functions
};

struct NativeFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    PyObject *globals;  // the module's dict
    PyObject *builtins;
    PyObject *params[kMaxParams];  // interned parameter names
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *code;
    PyObject *dict;
};

// Creates the function type once per extension module (idempotent).
void init_function_type();

// Makes the function for `spec`, with `module`'s dict as its globals.
nb::object make_function(PyObject *module, const FunctionSpec &spec);
// The same, then bound in `module` under its name.
nb::object add_function(PyObject *module, const FunctionSpec &spec);

// Raises the exact-type TypeError unless `value` is exactly of `type`.
void check_exact(PyObject *value, PyTypeObject *type, const char *param);

// Module attribute read at the moment of use: globals, then builtins.
nb::object load_global(NativeFunction *fn, PyObject *name);
// Module attribute store (a `global` assignment).
void store_global(NativeFunction *fn, PyObject *name, nb::handle value);

// An interned str that lives for the whole process.
PyObject *interned(const char *text);
// A tuple of interned keyword names for call(), living for the whole process:
// the callee matches interned names by identity.
PyObject *keyword_names(std::initializer_list<const char *> names);

// Joins pieces, each formatted as format(piece, "") would.
nb::object join_text(std::initializer_list<nb::handle> pieces);

// Calls method `name` of `obj` with positional arguments.
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args = {});
// Calls `callable` with positional arguments then keyword arguments whose
// names are in the tuple `kwnames`.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args,
                PyObject *kwnames = nullptr);

// A `with` block's exit for the error `e`: calls the context manager's
// __exit__(type, value, traceback); true when it asks to suppress `e`.
bool exit_with_error(nb::handle exit, const nb::python_error &e);

// Looks up `logger` in the function's module and calls logger.<level>(text).
void log(NativeFunction *fn, PyObject *level, nb::handle text);

// `from module import name`, binding each name in `globals` as it comes.
void import_from(PyObject *globals, const char *module, std::initializer_list<const char *> names);
// `import module` (dotted) bound as `as_name`; returns the module.
nb::object import_module_as(PyObject *globals, const char *module, const char *as_name);

// "".join(filter(str.isdigit, value)), with both names looked up like a
// Python function would, and a direct scan of an exact str when both are
// the builtins.
nb::object digits_of(NativeFunction *fn, nb::handle value);

// True when the pending error (in `e`) belongs to the Exception family.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// The exception being handled, for as long as this object lives: the body
// of an `except` block, or of a `finally` block left by an exception. As the
// interpreter's PUSH_EXC_INFO and POP_EXCEPT do, it sets the thread's
// current exc_info entry to `e` and puts the previous value back at the
// end, so sys.exception() returns `e` in between and an exception raised
// meanwhile gets `e` as its __context__.
class HandledException {
public:
    explicit HandledException(const nb::python_error &e)
        : item_(PyThreadState_Get()->exc_info), previous_(item_->exc_value) {
        item_->exc_value = Py_NewRef(e.value().ptr());
    }
    ~HandledException() {
        PyObject *current = item_->exc_value;
        item_->exc_value = previous_;
        Py_XDECREF(current);
    }
    HandledException(const HandledException &) = delete;
    HandledException &operator=(const HandledException &) = delete;

private:
    _PyErr_StackItem *item_;
    PyObject *previous_;
};

// try:
//     return body()
// except Exception as e:
//     return handler(e)
template <class Body, class Handler>
auto try_except(Body &&body, Handler &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        HandledException handling(e);
        return handler(e);
    }
}

// try:
//     result = body()
// finally:
//     cleanup()
// return result
template <class Body, class Cleanup>
auto try_finally(Body &&body, Cleanup &&cleanup) -> decltype(body()) {
    decltype(body()) result;
    try {
        result = body();
    } catch (nb::python_error &e) {
        {
            HandledException handling(e);
            cleanup();
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

// Throws the pending Python error if `obj` is null; else steals it.
inline nb::object checked(PyObject *obj) {
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

// obj.<name>
inline nb::object getattr(nb::handle obj, PyObject *name) {
    return checked(PyObject_GetAttr(obj.ptr(), name));
}

// The interpreter's truth value of `value`.
inline bool truth(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// Frequently used names, interned at first module init.
struct Names {
    PyObject *logger, *info, *success, *warning, *error, *get, *empty;
};
extern Names names;

}  // namespace mirevo

// Module definition for a multi-phase extension whose whole load is
// `exec`: the module sits in sys.modules while it runs, as a Python module
// does, and the import system removes it again when `exec` raises.
#define MIREVO_MODULE(init_name, exec_body)                                                        \
    static int mirevo_exec_(PyObject *module) {                                                    \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);            \
        if (!::nanobind::detail::internals) return -1;                                             \
        { /* keep nanobind's anchor, but out of the module's namespace */                          \
            static PyObject *anchor = nullptr;                                                     \
            PyObject *dict = PyModule_GetDict(module);                                             \
            PyObject *a = PyDict_GetItemString(dict, "__nanobind_internals__");                    \
            if (a) {                                                                               \
                anchor = Py_NewRef(a);                                                             \
                if (PyDict_DelItemString(dict, "__nanobind_internals__") < 0) return -1;           \
            }                                                                                      \
        }                                                                                          \
        try {                                                                                      \
            exec_body(module);                                                                     \
            return 0;                                                                              \
        } catch (::mirevo::nb::python_error & e) {                                                 \
            e.restore();                                                                           \
        } catch (const std::bad_alloc &) {                                                         \
            PyErr_NoMemory();                                                                      \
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
