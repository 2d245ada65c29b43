/*
 * Builds Python function objects around native bodies, runs calls to them, and supplies helpers
 * for those bodies. make_function readies the type and the shared names, then fills an object from
 * a spec. A call enters at function_vectorcall, which sorts the arguments into slots and either
 * runs the plain body or passes the slots to new_coroutine. Bodies reach module state through
 * load_global and store_global, which work on the globals dict the function has held since it was
 * made. The helpers report failure by throwing nb::python_error, while the type's slot functions
 * return null or -1 with the Python error set.
 */
#include "native/pyfunc.h"

#include <cstddef>

#include "native/pycoro.h"

namespace mirevo {

// Filled by init_function_type, so helpers that read it, such as log and join_text, must not run
// before the first function is made.
Names names;
// Null until the type exists; init_function_type also uses it as its "already done" mark.
static PyTypeObject *function_type = nullptr;

// Callers borrow the result. Code that stores it in an owning field or a tuple must add a
// reference of its own, or the later release would eat into the one kept here.
PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;  // kept for the life of the process
}

// Returns a new reference to a tuple that fits the kwnames argument of call(). Its names are
// interned, so bind_arguments can match them by identity.
PyObject *keyword_names(std::initializer_list<const char *> names_) {
    nb::object tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, hence the extra one on a borrowed name.
    for (const char *n : names_) PyTuple_SET_ITEM(tuple.ptr(), i++, Py_NewRef(interned(n)));
    return tuple.release().ptr();
}

// ---------------------------------------------------------------- calls

// Raises the interpreter's TypeError for a wrong call, in its words.
static void wrong_call_missing(NativeFunction *fn, PyObject **slots) {
    // At least one slot must be empty, as bind_arguments ensures; otherwise no list would be built
    // for the message. The count comes first because the joining words depend on it.
    int missing = 0;
    for (int i = 0; i < fn->spec->nparams; i++)
        if (!slots[i]) missing++;
    PyObject *list = nullptr;
    int seen = 0;
    // Grows the list one name at a time. One missing name gives 'a', two give 'a' and 'b', and
    // three give 'a', 'b', and 'c': the comma before "and" appears only when more than two are
    // missing.
    for (int i = 0; i < fn->spec->nparams; i++) {
        if (slots[i]) continue;
        PyObject *piece;
        if (seen == 0)
            piece = PyUnicode_FromFormat("'%U'", fn->params[i]);
        else if (seen == missing - 1)
            piece = PyUnicode_FromFormat("%U%s'%U'", list, missing > 2 ? ", and " : " and ",
                                         fn->params[i]);
        else
            piece = PyUnicode_FromFormat("%U, '%U'", list, fn->params[i]);
        Py_XDECREF(list);
        // The formatting failure has set its own error, which then stands in for the TypeError;
        // the old list is already released.
        if (!piece) return;
        list = piece;
        seen++;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %d required positional argument%s: %U",
                 fn->qualname, missing, missing == 1 ? "" : "s", list);
    Py_DECREF(list);
}

// The interpreter's "Did you mean" hint for a misspelt keyword, or null.
static PyObject *keyword_suggestion(NativeFunction *fn, PyObject *key) {
    // The hint is optional. A failure to import the module or to compute a suggestion is cleared,
    // so that the caller can still raise its TypeError without a hint.
    PyObject *module = PyImport_ImportModule("_suggestions");
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *candidates = PyList_New(fn->spec->nparams);
    PyObject *hint = nullptr;
    if (candidates) {
        for (int i = 0; i < fn->spec->nparams; i++)
            PyList_SET_ITEM(candidates, i, Py_NewRef(fn->params[i]));
        hint = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
        Py_DECREF(candidates);
    }
    Py_DECREF(module);
    if (!hint) PyErr_Clear();
    // None means that no name was close enough; it becomes null so that the caller has a single
    // test. A non-null result is a new reference that the caller releases.
    if (hint == Py_None) Py_CLEAR(hint);
    return hint;
}

// Sorts positional and keyword arguments into parameter slots, checking in
// the interpreter's order: keywords first, then the positional count, then
// what is missing.
static bool bind_arguments(NativeFunction *fn, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames, PyObject **slots) {
    // On success each of the first n slots holds a borrowed argument, valid only as long as the
    // caller's array. On failure the Python error is set and the slots are of no use.
    const int n = fn->spec->nparams;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Surplus positional arguments are not stored, which keeps the writes within the slots; their
    // number is checked after the keywords.
    for (int i = 0; i < n; i++) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        // Identity is tried over all parameters first, since keyword names are usually interned
        // like the parameter names. The comparison by content below catches equal strings that are
        // different objects.
        for (int i = 0; i < n && found < 0; i++)
            if (key == fn->params[i]) found = i;
        for (int i = 0; i < n && found < 0; i++)
            if (PyUnicode_Compare(key, fn->params[i]) == 0) found = i;
        if (found < 0) {
            PyObject *hint = keyword_suggestion(fn, key);
            if (hint) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                             fn->qualname, key, hint);
                Py_DECREF(hint);
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             fn->qualname, key);
            }
            return false;
        }
        // The slot was filled by a positional argument or an earlier keyword. For parameters (a,
        // b), f(1, a=2) finds slot 0 already holding 1.
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         fn->qualname, key);
            return false;
        }
        // Vectorcall puts keyword values right after the positional ones, in kwnames order. With
        // two positional arguments, the first keyword's value is args[2].
        slots[found] = args[nargs + k];
    }
    // Reached only when every keyword was accepted, so f(1, 2, 3, x=4) on a two-parameter function
    // complains about x and not about the count.
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                     fn->qualname, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (int i = 0; i < n; i++) {
        if (!slots[i]) {
            wrong_call_missing(fn, slots);
            return false;
        }
    }
    return true;
}

static PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    PyObject *slots[kMaxParams];
    // Binding comes before the coroutine branch, so a wrong call to a coroutine function fails at
    // the call and not at the first await.
    if (!bind_arguments(fn, args, nargsf, kwnames, slots)) return nullptr;
    // The slots are borrowed and live on this stack frame, so the coroutine has to own its
    // arguments to use them later.
    if (fn->spec->coroutine) return new_coroutine(fn, slots);
    // The caller is the interpreter's C code, which expects null with an error set, so these C++
    // exceptions are turned into that form here.
    try {
        return fn->spec->plain(fn, slots).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// ------------------------------------------------------------- the type

static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    // An instance of a heap type owns a reference to its type, and the collector has to be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->dict);
    return 0;
}

// The parameter names, name, qualname and code are left for function_dealloc. repr and the
// wrong-call messages read qualname, which therefore survives a clear by the collector.
static int function_clear(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->dict);
    return 0;
}

static void function_dealloc(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first, so that a collection set off by the releases below cannot visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    for (int i = 0; i < kMaxParams; i++) Py_CLEAR(fn->params[i]);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->code);
    tp->tp_free(self);
    // The type was saved before the memory was freed, and its reference goes last because tp_free
    // is reached through it.
    Py_DECREF(tp);
}

static PyObject *function_repr(PyObject *self) {
    auto *fn = reinterpret_cast<NativeFunction *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Bound like a Python function when fetched through an instance.
static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // No instance means access through the class, which gives the function itself rather than a
    // bound method.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static int set_str_attr(PyObject **slot, PyObject *value, const char *what) {
    // A null value means deletion, so `del f.__name__` gets the same TypeError as a value that is
    // not a string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // Py_XSETREF stores the new value before it releases the old one, so code run by that release
    // never sees a dangling field.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

#define FN(self) reinterpret_cast<NativeFunction *>(self)

static PyObject *get_name(PyObject *self, void *) { return Py_NewRef(FN(self)->name); }
static int set_name(PyObject *self, PyObject *v, void *) {
    return set_str_attr(&FN(self)->name, v, "__name__");
}
static PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(FN(self)->qualname); }
// The new value also shows up in repr and in the wrong-call messages, which read this field; the
// code object keeps the co_qualname it was made with.
static int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_str_attr(&FN(self)->qualname, v, "__qualname__");
}
static PyObject *get_module(PyObject *self, void *) { return Py_NewRef(FN(self)->module); }
// Deleting the attribute stores None, so the setter never leaves the field null; set_doc does the
// same.
static int set_module(PyObject *self, PyObject *v, void *) {
    Py_XSETREF(FN(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
static PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(FN(self)->doc); }
static int set_doc(PyObject *self, PyObject *v, void *) {
    Py_XSETREF(FN(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
// Hands out the live dict and not a copy, so changes made through it persist on the function.
static PyObject *get_annotations(PyObject *self, void *) {
    return Py_NewRef(FN(self)->annotations);
}
static int set_annotations(PyObject *self, PyObject *v, void *) {
    // Deletion and None both install a fresh empty dict, so a later read still gives a dict.
    if (v == nullptr || v == Py_None) {
        PyObject *d = PyDict_New();
        if (!d) return -1;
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
// Serves both __defaults__ and __kwdefaults__: no parameter has a default, which agrees with
// bind_arguments treating each one as required.
static PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

#undef FN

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

// PyType_FromSpec takes the two offsets from these specially named members: one locates the
// instance dict for attribute access, the other the call pointer that vectorcall uses.
static PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

void init_function_type() {
    // Later calls do nothing. If creating the type throws, the mark stays null and the next call
    // starts again.
    if (function_type) return;
    names.logger = interned("logger");
    names.info = interned("info");
    names.success = interned("success");
    names.warning = interned("warning");
    names.error = interned("error");
    names.get = interned("get");
    names.empty = interned("");
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without
    // building a bound method, which must match what function_descr_get would give. Instantiation
    // from Python is disallowed because only make_function fills in the fields.
    static PyType_Spec spec = {
        "mirevo.native_function",
        sizeof(NativeFunction),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    function_type =
        reinterpret_cast<PyTypeObject *>(checked(PyType_FromSpec(&spec)).release().ptr());
}

// A code object that is never run: it tells inspect the parameter names,
// their count and whether the function is a coroutine function.
static nb::object make_code(const FunctionSpec &spec, PyObject *module_name, PyObject *qualname) {
    nb::object filename = nb::steal(PyUnicode_FromFormat("<%U>", module_name));
    if (!filename) throw nb::python_error();
    // The UTF-8 text belongs to the filename object, which has to stay alive during this call.
    nb::object empty = checked(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(PyUnicode_AsUTF8(filename.ptr()), spec.name, 1)));
    nb::object varnames = checked(PyTuple_New(spec.nparams));
    for (int i = 0; i < spec.nparams; i++)
        PyTuple_SET_ITEM(varnames.ptr(), i, Py_NewRef(interned(spec.params[i])));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.coroutine ? CO_COROUTINE : 0);
    nb::object replace = checked(PyObject_GetAttrString(empty.ptr(), "replace"));
    // co_nlocals and the length of co_varnames must agree, or replace rejects the new code; both
    // come from spec.nparams.
    nb::object kwargs = checked(Py_BuildValue(
        "{s:i,s:i,s:O,s:i,s:O}", "co_argcount", spec.nparams, "co_nlocals", spec.nparams,
        "co_varnames", varnames.ptr(), "co_flags", flags, "co_qualname", qualname));
    nb::object noargs = checked(PyTuple_New(0));
    return checked(PyObject_Call(replace.ptr(), noargs.ptr(), kwargs.ptr()));
}

nb::object make_function(PyObject *module, const FunctionSpec &spec) {
    init_function_type();
    // Creates the coroutine type now, so that it is there before the first call needs it.
    if (spec.coroutine) init_coroutine_type();
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (!globals) throw nb::python_error();
    nb::object module_name = checked(PyObject_GetAttrString(module, "__name__"));
    auto *fn = PyObject_GC_New(NativeFunction, function_type);
    if (!fn) throw nb::python_error();
    fn->vectorcall = function_vectorcall;
    // Only the address is kept, so the spec must outlive the function; a static constant does.
    fn->spec = &spec;
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(PyEval_GetBuiltins());
    // PyObject_GC_New leaves the fields uninitialised. They must all be null before the object
    // gets an owner, because a throw further down runs function_dealloc on whatever has been
    // filled so far.
    for (int i = 0; i < kMaxParams; i++) fn->params[i] = nullptr;
    fn->name = fn->qualname = fn->module = fn->doc = fn->annotations = fn->code = fn->dict =
        nullptr;
    nb::object owner = nb::steal(reinterpret_cast<PyObject *>(fn));
    // From here a collection may visit the object; its object fields are valid or null by now, and
    // Py_VISIT skips nulls.
    PyObject_GC_Track(fn);

    for (int i = 0; i < spec.nparams; i++) fn->params[i] = Py_NewRef(interned(spec.params[i]));
    fn->name = Py_NewRef(interned(spec.name));
    fn->qualname = Py_NewRef(fn->name);
    fn->module = Py_NewRef(module_name.ptr());
    fn->doc =
        spec.doc ? checked(PyUnicode_FromString(spec.doc)).release().ptr() : Py_NewRef(Py_None);
    fn->annotations = checked(PyDict_New()).release().ptr();
    // Unannotated parameters get no entry. The dict keeps insertion order, so "return" is added
    // afterwards and comes last, as for a Python function.
    for (int i = 0; i < spec.nparams; i++) {
        if (!spec.annotations[i]) continue;
        if (PyDict_SetItem(fn->annotations, fn->params[i], interned(spec.annotations[i])) < 0)
            throw nb::python_error();
    }
    if (spec.return_annotation &&
        PyDict_SetItemString(fn->annotations, "return", interned(spec.return_annotation)) < 0)
        throw nb::python_error();
    fn->code = make_code(spec, module_name.ptr(), fn->qualname).release().ptr();
    return owner;
}

nb::object add_function(PyObject *module, const FunctionSpec &spec) {
    nb::object fn = make_function(module, spec);
    // The name is bound last, so a failure while making the function leaves the module's attribute
    // untouched.
    if (PyObject_SetAttrString(module, spec.name, fn.ptr()) < 0) throw nb::python_error();
    return fn;
}

// ------------------------------------------------------------- helpers

void check_exact(PyObject *value, PyTypeObject *type, const char *param) {
    // Compares the type itself, so subclasses are rejected too: True does not pass for int,
    // because its type is bool.
    if (Py_TYPE(value) == type) return;
    nb::object got = checked(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)", param,
                 type->tp_name, got.ptr());
    throw nb::python_error();
}

// Both lookups give a new reference, which the returned object takes over. A missing key is not an
// error here, so a negative result is a real failure, such as one raised while comparing keys, and
// is passed on.
nb::object load_global(NativeFunction *fn, PyObject *name) {
    PyObject *value;
    if (PyDict_GetItemRef(fn->globals, name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    if (PyMapping_GetOptionalItem(fn->builtins, name, &value) < 0) throw nb::python_error();
    if (value) return nb::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

void store_global(NativeFunction *fn, PyObject *name, nb::handle value) {
    if (PyDict_SetItem(fn->globals, name, value.ptr()) < 0) throw nb::python_error();
}

nb::object join_text(std::initializer_list<nb::handle> pieces) {
    // There is room for eight pieces and no check, so callers must not pass more. The formatted
    // texts are kept here because the result can be allocated only once the total length and
    // widest character are known.
    nb::object holders[8];
    Py_ssize_t n = 0, total = 0;
    Py_UCS4 maxchar = 0;
    for (nb::handle piece : pieces) {
        holders[n] = checked(PyObject_Format(piece.ptr(), names.empty));
        PyObject *p = holders[n].ptr();
        total += PyUnicode_GET_LENGTH(p);
        // This is the upper bound of the text's storage kind, such as 127 for ASCII, and not its
        // actual largest character. That is enough for PyUnicode_New to pick a wide enough layout
        // without a scan.
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(p);
        if (m > maxchar) maxchar = m;
        n++;
    }
    nb::object out = checked(PyUnicode_New(total, maxchar));
    Py_ssize_t at = 0;
    // Each text goes where the previous one ended: lengths 3 and 2 give a total of 5, with the
    // second copied to offset 3.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *p = holders[i].ptr();
        if (PyUnicode_CopyCharacters(out.ptr(), at, p, 0, PyUnicode_GET_LENGTH(p)) < 0)
            throw nb::python_error();
        at += PyUnicode_GET_LENGTH(p);
    }
    return out;
}

nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args) {
    // Room for the object and at most three arguments. The object itself counts as the first
    // positional argument in n.
    PyObject *argv[4];
    size_t n = 0;
    argv[n++] = obj.ptr();
    for (nb::handle a : args) argv[n++] = a.ptr();
    return checked(
        PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Values for the names in kwnames come last in args, in the same order. At most seven values fit
// beside the scratch entry.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    PyObject *argv[8];
    size_t n = 1;  // argv[0] is scratch space for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (nb::handle a : args) argv[n++] = a.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // Only positional values are counted. Three values with one keyword name leave n at 4, so the
    // count passed is 4 - 1 - 1 = 2, and the callee finds the third value through kwnames.
    return checked(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                       (n - 1 - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

bool exit_with_error(nb::handle exit, const nb::python_error &e) {
    // Lives until the function returns, so it covers the whole call of the exit method.
    HandledException handling(e);
    PyObject *exc = e.value().ptr();
    PyObject *tb = PyException_GetTraceback(exc);
    // An exception without a traceback passes None, as the `with` protocol expects.
    nb::object tb_obj = nb::steal(tb ? tb : Py_NewRef(Py_None));
    // Under that protocol a true result means that the exception is to be swallowed; acting on it
    // is left to the caller.
    return truth(call(exit, {nb::handle((PyObject *)Py_TYPE(exc)), e.value(), tb_obj}));
}

void log(NativeFunction *fn, PyObject *level, nb::handle text) {
    // Looked up on each call, so rebinding the module's logger takes effect for the next message.
    nb::object logger = load_global(fn, names.logger);
    call_method(logger, level, {text});
}

static void raise_cannot_import(PyObject *module, PyObject *modname, PyObject *name) {
    PyObject *path = PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr;
    // Clears the error set for a module without a file name; the message then says "unknown
    // location" and the path is given as None.
    if (!path) PyErr_Clear();
    nb::object msg = nb::steal(
        path ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, modname, path)
             : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                    modname));
    if (msg) PyErr_SetImportError(msg.ptr(), modname, path ? path : Py_None);
    Py_XDECREF(path);
    throw nb::python_error();
}

void import_from(PyObject *globals, const char *module,
                 std::initializer_list<const char *> names_) {
    nb::object modname = checked(PyUnicode_FromString(module));
    nb::object fromlist = checked(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
    Py_ssize_t i = 0;
    for (const char *n : names_) PyTuple_SET_ITEM(fromlist.ptr(), i++, Py_NewRef(interned(n)));
    // With a fromlist, "a.b" gives b and not a, and names that are submodules of a package get
    // imported as well.
    nb::object mod = checked(
        PyImport_ImportModuleLevelObject(modname.ptr(), globals, nullptr, fromlist.ptr(), 0));
    for (const char *n : names_) {
        PyObject *name = interned(n);
        PyObject *value;
        // A missing attribute gives a null value without an error; any other exception raised by
        // the lookup stops the import here.
        if (PyObject_GetOptionalAttr(mod.ptr(), name, &value) < 0) throw nb::python_error();
        if (!value) {
            // A submodule that is in sys.modules but not yet an attribute.
            nb::object full = checked(PyUnicode_FromFormat("%U.%U", modname.ptr(), name));
            if (PyMapping_GetOptionalItem(PyImport_GetModuleDict(), full.ptr(), &value) < 0)
                throw nb::python_error();
        }
        if (!value) raise_cannot_import(mod.ptr(), modname.ptr(), name);
        // The dict takes its own reference, so the local one is released before the result is
        // tested and does not leak on failure.
        int rc = PyDict_SetItem(globals, name, value);
        Py_DECREF(value);
        if (rc < 0) throw nb::python_error();
    }
}

nb::object import_module_as(PyObject *globals, const char *module, const char *as_name) {
    // Gives the last module of a dotted name. The dict and the caller each hold their own
    // reference to it.
    nb::object mod = checked(PyImport_ImportModule(module));
    if (PyDict_SetItemString(globals, as_name, mod.ptr()) < 0) throw nb::python_error();
    return mod;
}

nb::object digits_of(NativeFunction *fn, nb::handle value) {
    static PyObject *filter_name = interned("filter");
    static PyObject *str_name = interned("str");
    static PyObject *isdigit_name = interned("isdigit");
    static PyObject *join_name = interned("join");
    // filter and str are looked up as globals in the order a Python expression would read them, so
    // a module that rebinds either one gets its own version.
    nb::object filter = load_global(fn, filter_name);
    nb::object str = load_global(fn, str_name);
    // The direct scan is used only if the value is exactly a str and both names still mean the
    // builtins; otherwise the calls at the end do the work.
    if (PyUnicode_CheckExact(value.ptr()) && filter.ptr() == (PyObject *)&PyFilter_Type &&
        str.ptr() == (PyObject *)&PyUnicode_Type) {
        PyObject *s = value.ptr();
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        // The first pass counts the digits and finds the widest one, so the result is allocated
        // once at its exact size. For "a1b22" the count is 3 and the result is "122".
        Py_UCS4 maxchar = 0;
        Py_ssize_t count = 0;
        for (Py_ssize_t i = 0; i < len; i++) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            // The subtraction is unsigned, so one comparison covers both ends: '7' gives 7 and
            // passes, while '/' wraps to a huge number and fails. Characters from 128 up follow
            // Unicode's digit property, as str.isdigit does.
            if (ch < 128 ? ch - '0' < 10u : Py_UNICODE_ISDIGIT(ch)) {
                count++;
                if (ch > maxchar) maxchar = ch;
            }
        }
        // Nothing to drop, so the same string is returned without a copy; a zero-length value also
        // ends here.
        if (count == len) return nb::borrow(value);
        nb::object out = checked(PyUnicode_New(count, maxchar));
        // The result can have a narrower kind than the source, since maxchar covers only the kept
        // characters, so it is written with its own kind.
        int okind = PyUnicode_KIND(out.ptr());
        void *odata = PyUnicode_DATA(out.ptr());
        Py_ssize_t j = 0;
        for (Py_ssize_t i = 0; i < len; i++) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            // Must be the same test as in the first pass, or the number of characters written
            // would not match the allocated length.
            if (ch < 128 ? ch - '0' < 10u : Py_UNICODE_ISDIGIT(ch))
                PyUnicode_WRITE(okind, odata, j++, ch);
        }
        return out;
    }
    // Here the module's own filter and str do the work through ordinary calls, including any error
    // they raise for the value.
    nb::object isdigit = checked(PyObject_GetAttr(str.ptr(), isdigit_name));
    nb::object it = call(filter, {isdigit, value});
    return call_method(nb::handle(names.empty), join_name, {it});
}

}  // namespace mirevo
