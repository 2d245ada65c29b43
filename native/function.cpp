/*
 * Builds the Python function objects whose bodies run as C++ code, and the type they share.
 * make_function() prepares the type and the body's own needs, fills a NativeFunction from a
 * FunctionSpec, and add_function() also puts it in the module. A call enters through
 * function_vectorcall(), which binds the arguments into slots and hands them to the spec's body.
 * That body reads and writes module globals through load_global() and store_global(), on the same
 * dict that the module's Python code uses. The getters, setters and code object let the function
 * be inspected like one written in Python.
 */
#include "native/function.h"

#include <cstddef>

#include "native/arguments.h"
#include "native/boundary.h"

namespace mirevo {

// Null until init_function_type() has run; the strong reference it then holds is never given up.
static PyTypeObject *function_type = nullptr;

// Turns a Python call into a call of the body. When binding fails it returns null at once, so the
// body never sees slots that were not filled.
MIREVO_CATCHES_FORCED_UNWIND static PyObject *function_vectorcall(PyObject *self,
                                                                  PyObject *const *args,
                                                                  size_t nargsf,
                                                                  PyObject *kwnames) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    PyObject *slots[kMaxParams];
    if (!bind_arguments(fn, args, nargsf, kwnames, slots)) return nullptr;
    try {
        // release() passes the result's reference to the caller, as the vectorcall protocol
        // expects.
        return fn->spec->body.call(fn, slots).release().ptr();
    } catch (ForcedUnwind &) {
        // Has to come before the catch-all below, which would swallow the unwinding of a thread
        // that is being ended and go on to touch Python state.
        throw;
    } catch (...) {
        raise_exception_in_flight();
        return nullptr;
    }
}

// ------------------------------------------------------------- the type

// The members that the GC sees and clears. The names are seen too (a str
// subclass can refer back to the function); clearing makes them empty
// strings, as CPython's function type does, so that they are never null.
// The code object holds no references back and stays until the function is
// freed.
static constexpr PyObject *NativeFunction::*kGcMembers[] = {
    &NativeFunction::globals, &NativeFunction::builtins,    &NativeFunction::module,
    &NativeFunction::doc,     &NativeFunction::annotations, &NativeFunction::dict,
};
static constexpr PyObject *NativeFunction::*kNames[] = {&NativeFunction::name,
                                                        &NativeFunction::qualname};

// The type is visited because an instance of a heap type owns a reference to it. The params are
// left out: they are plain interned strings, which refer to nothing.
static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    Py_VISIT(Py_TYPE(self));
    for (auto member : kGcMembers) Py_VISIT(fn->*member);
    for (auto member : kNames) Py_VISIT(fn->*member);
    return 0;
}

static int function_clear(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    for (auto member : kGcMembers) Py_CLEAR(fn->*member);
    // A name is still null when make_function() failed before setting it; it then stays null
    // instead of getting an empty string.
    for (auto member : kNames)
        if (fn->*member) Py_SETREF(fn->*member, Py_NewRef(name::empty.ptr()));
    return 0;
}

// Also frees a half-built function, since make_function() nulls the owned fields first. Untracking
// comes first so that the GC cannot traverse fields being torn down. The type is read before
// tp_free() and released after it, because the instance's memory is gone by then.
static void function_dealloc(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    for (PyObject *&param : fn->params) Py_CLEAR(param);
    // function_clear() has just swapped the names for empty strings, so those references are
    // dropped here.
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->code);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static PyObject *function_repr(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Bound like a Python function when fetched through an instance.
static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // obj is null when the function is fetched through the class; the function itself is returned
    // then, with no bound method made.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A null value means `del`, which gets the same TypeError as a value that is not a string. This
// keeps the names usable with %U in function_repr().
static int set_str_attr(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The macro stores the new value before it releases the old one, whose destructor may run code
    // that reads this attribute.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

#define FN(self) reinterpret_cast<NativeFunction *>(self)

static PyObject *get_name(PyObject *self, void *) { return Py_NewRef(FN(self)->name); }
static int set_name(PyObject *self, PyObject *v, void *) {
    return set_str_attr(&FN(self)->name, v, "__name__");
}
static PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(FN(self)->qualname); }
static int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_str_attr(&FN(self)->qualname, v, "__qualname__");
}
static PyObject *get_module(PyObject *self, void *) { return Py_NewRef(FN(self)->module); }
static int set_module(PyObject *self, PyObject *v, void *) {
    // Deleting the attribute stores None, so the getter has an object to return.
    Py_XSETREF(FN(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
static PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(FN(self)->doc); }
static int set_doc(PyObject *self, PyObject *v, void *) {
    Py_XSETREF(FN(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
// Gives the live dict, not a copy: changes made by the caller stay on the function.
static PyObject *get_annotations(PyObject *self, void *) {
    return Py_NewRef(FN(self)->annotations);
}
static int set_annotations(PyObject *self, PyObject *v, void *) {
    if (v == nullptr || v == Py_None) {
        PyObject *d = PyDict_New();
        if (!d) return -1;
        // PyDict_New() already gave an owned reference, so none is added here, unlike for a dict
        // passed in below.
        Py_XSETREF(FN(self)->annotations, d);
        return 0;
    }
    if (!PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(FN(self)->annotations, Py_NewRef(v));
    return 0;
}
static PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(FN(self)->globals); }
static PyObject *get_builtins(PyObject *self, void *) { return Py_NewRef(FN(self)->builtins); }
static PyObject *get_code(PyObject *self, void *) { return Py_NewRef(FN(self)->code); }
// Serves __defaults__ and __kwdefaults__, which inspect requires to exist before it treats an
// object as a Python-like function.
static PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

#undef FN

// Pickled and copied by reference, as a Python function is: the qualified
// name, which pickle looks up in the module named by __module__ and checks
// to be this very function; copy and deepcopy give the function itself.
static PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<NativeFunction *>(self)->qualname);
}

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An entry without a setter is read-only: assigning to it raises AttributeError.
static PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec() reads these two special names to set the type's dict and vectorcall offsets.
// Without them the interpreter could find neither the instance's __dict__ nor its call entry.
static PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static void init_function_type() {
    if (function_type) return;
    static PyType_Slot slots[] = {
        slot(Py_tp_dealloc, function_dealloc),
        slot(Py_tp_traverse, function_traverse),
        slot(Py_tp_clear, function_clear),
        slot(Py_tp_repr, function_repr),
        slot(Py_tp_call, PyVectorcall_Call),
        slot(Py_tp_descr_get, function_descr_get),
        {Py_tp_methods, function_methods},  // __reduce__
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without building a bound
    // method, which is right only while function_descr_get() binds in that same way. Instantiation
    // from Python is disallowed because the fields are filled by make_function() alone.
    static PyType_Spec spec = {
        "mirevo.native_function",
        sizeof(NativeFunction),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_WEAKREF |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    function_type =
        reinterpret_cast<PyTypeObject *>(checked(PyType_FromSpec(&spec)).release().ptr());
}

// A code object that is never run: it tells inspect the parameter names,
// their count and whether the function is a coroutine function.
static nb::object make_code(const FunctionSpec &spec, PyObject *module_name, PyObject *qualname,
                            PyObject *const *params) {
    nb::object filename = checked(PyUnicode_FromFormat("<%U>", module_name));
    nb::object empty = checked(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(filename.ptr()), spec.name, 1)));
    const int n = spec.count();
    nb::object varnames = checked(PyTuple_New(n));
    // PyTuple_SET_ITEM steals a reference, so each name gets a new one and params keeps its own.
    for (int i = 0; i < n; i++) PyTuple_SET_ITEM(varnames.ptr(), i, Py_NewRef(params[i]));
    // The flags for a coroutine function are 1 | 2 | 128 = 131, and 3 for a plain one.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.body.coroutine ? CO_COROUTINE : 0);
    nb::object replace = checked(PyObject_GetAttrString(empty.ptr(), "replace"));
    // co_nlocals must equal the length of co_varnames or replace() raises ValueError; both come
    // from n.
    nb::object kwargs = checked(Py_BuildValue("{s:i,s:i,s:O,s:i,s:O}", "co_argcount", n,
                                              "co_nlocals", n, "co_varnames", varnames.ptr(),
                                              "co_flags", flags, "co_qualname", qualname));
    nb::object noargs = checked(PyTuple_New(0));
    return checked(PyObject_Call(replace.ptr(), noargs.ptr(), kwargs.ptr()));
}

// Returns a new reference that the caller must store or steal.
static PyObject *interned(const char *text) {
    return checked(PyUnicode_InternFromString(text)).release().ptr();
}

// The function keeps the address of `spec`, not a copy, so the spec must outlive it.
nb::object make_function(PyObject *module, const FunctionSpec &spec) {
    init_function_type();
    // For a coroutine body this creates the coroutine type, so it exists before the first call.
    if (spec.body.prepare) spec.body.prepare();
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (!globals) throw nb::python_error();
    nb::object module_name = checked(PyObject_GetAttrString(module, "__name__"));
    auto *fn = PyObject_GC_New(NativeFunction, function_type);
    if (!fn) throw nb::python_error();
    fn->vectorcall = function_vectorcall;
    fn->spec = &spec;
    fn->nparams = spec.count();
    for (int i = 0; i < kMaxParams; i++) {
        fn->checks[i] = check_for(spec.params[i].annotation);
        fn->params[i] = nullptr;
    }
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(PyEval_GetBuiltins());
    // PyObject_GC_New() leaves the fields uninitialised. They must be null before the next two
    // steps, after which a collection or a failure can read them.
    fn->name = fn->qualname = fn->module = fn->doc = fn->annotations = fn->code = fn->dict =
        nullptr;
    // From here on a throw releases the function through function_dealloc(), with whatever was set
    // so far.
    nb::object owner = nb::steal(reinterpret_cast<PyObject *>(fn));
    PyObject_GC_Track(fn);

    for (int i = 0; i < fn->nparams; i++) fn->params[i] = interned(spec.params[i].name);
    fn->name = interned(spec.name);
    fn->qualname = Py_NewRef(fn->name);
    fn->module = Py_NewRef(module_name.ptr());
    fn->doc =
        spec.doc ? checked(PyUnicode_FromString(spec.doc)).release().ptr() : Py_NewRef(Py_None);
    // Annotations are kept as text: a parameter x annotated "int" gives {"x": "int"}. Parameters
    // without one are left out.
    fn->annotations = checked(PyDict_New()).release().ptr();
    for (int i = 0; i < fn->nparams; i++) {
        if (!spec.params[i].annotation) continue;
        nb::object annotation = nb::steal(interned(spec.params[i].annotation));
        if (PyDict_SetItem(fn->annotations, fn->params[i], annotation.ptr()) < 0)
            throw nb::python_error();
    }
    if (spec.returns) {
        nb::object annotation = nb::steal(interned(spec.returns));
        if (PyDict_SetItemString(fn->annotations, "return", annotation.ptr()) < 0)
            throw nb::python_error();
    }
    // Comes last because it needs the finished params and qualname.
    fn->code = make_code(spec, module_name.ptr(), fn->qualname, fn->params).release().ptr();
    return owner;
}

// The module's dict is also the function's globals, so load_global() can find the function by its
// name afterwards.
nb::object add_function(PyObject *module, const FunctionSpec &spec) {
    nb::object fn = make_function(module, spec);
    if (PyObject_SetAttrString(module, spec.name, fn.ptr()) < 0) throw nb::python_error();
    return fn;
}

// ------------------------------------------------------------- globals

nb::object load_global(NativeFunction *fn, PyObject *name) {
    PyObject *value;
    // Looked up anew at each call, so a global replaced at run time takes effect. The reference is
    // owned, which keeps the value alive if the global is rebound meanwhile.
    if (PyDict_GetItemRef(fn->globals, name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    // Reached only when the globals lack the name, so a module global shadows a builtin. A missing
    // key gives a null value here, not an error.
    if (PyMapping_GetOptionalItem(fn->builtins, name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

void store_global(NativeFunction *fn, PyObject *name, nb::handle value) {
    // The dict takes its own reference; the caller keeps the one it has.
    if (PyDict_SetItem(fn->globals, name, value.ptr()) < 0) throw nb::python_error();
}

}  // namespace mirevo
