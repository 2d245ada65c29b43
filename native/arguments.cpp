/*
 * Turns the raw vectorcall arguments of a NativeFunction into one slot per parameter, or leaves a
 * Python exception set and returns false. bind_arguments fills the slots from positional values,
 * then from keywords, and hands them to enforce_types only once none is null, since that step
 * reads each slot without a null test. The slots hold borrowed references throughout, so the
 * caller's arguments must outlive their use. The remaining helpers build the error messages.
 */
#include "native/arguments.h"

#include <cstring>

namespace mirevo {

// Annotations are matched by their full text, so a form such as "list[str]" gives kNone and its
// argument goes through unchecked.
Check check_for(const char *annotation) {
    if (!annotation) return Check::kNone;
    if (std::strcmp(annotation, "str") == 0) return Check::kExactStr;
    if (std::strcmp(annotation, "list") == 0) return Check::kExactList;
    if (std::strcmp(annotation, "bytes") == 0) return Check::kExactBytes;
    if (std::strcmp(annotation, "bool") == 0) return Check::kTruth;
    return Check::kNone;
}

// "%U() missing 2 required positional arguments: 'a' and 'b'"
static void wrong_call_missing(NativeFunction *fn, PyObject **slots) {
    int missing = 0;
    for (int i = 0; i < fn->nparams; i++)
        if (!slots[i]) missing++;
    PyObject *list = nullptr;
    int seen = 0;
    for (int i = 0; i < fn->nparams; i++) {
        if (slots[i]) continue;
        PyObject *piece;
        // The list grows by one name per turn: two missing names give 'a' and 'b', three give 'a',
        // 'b', and 'c', with the comma before "and" only when more than two are missing.
        if (seen == 0)
            piece = PyUnicode_FromFormat("'%U'", fn->params[i]);
        else if (seen == missing - 1)
            piece = PyUnicode_FromFormat("%U%s'%U'", list, missing > 2 ? ", and " : " and ",
                                         fn->params[i]);
        else
            piece = PyUnicode_FromFormat("%U, '%U'", list, fn->params[i]);
        Py_XDECREF(list);
        // The failed format call has already set its own exception, which then stands in place of
        // the TypeError.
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
    PyObject *module = PyImport_ImportModule("_suggestions");
    if (!module) {
        // A hint is optional, so a failure to get one is cleared here and below; otherwise it
        // would still be pending when the TypeError is built.
        PyErr_Clear();
        return nullptr;
    }
    PyObject *candidates = PyList_New(fn->nparams);
    PyObject *hint = nullptr;
    if (candidates) {
        // PyList_SET_ITEM steals a reference, hence the new one for each name.
        for (int i = 0; i < fn->nparams; i++)
            PyList_SET_ITEM(candidates, i, Py_NewRef(fn->params[i]));
        hint = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
        Py_DECREF(candidates);
    }
    Py_DECREF(module);
    if (!hint) PyErr_Clear();
    if (hint == Py_None) Py_CLEAR(hint);
    return hint;
}

static void unexpected_keyword(NativeFunction *fn, PyObject *key) {
    PyObject *hint = keyword_suggestion(fn, key);
    if (hint) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     fn->qualname, key, hint);
        Py_DECREF(hint);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname,
                     key);
    }
}

// Returns false on both paths, so enforce_types can return its result directly.
static bool wrong_type(NativeFunction *fn, int i, PyObject *value) {
    PyObject *got = PyType_GetName(Py_TYPE(value));
    if (!got) return false;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
                 fn->spec->params[i].name, fn->spec->params[i].annotation, got);
    Py_DECREF(got);
    return false;
}

// The declared types: truth values first, then exact types.
static bool enforce_types(NativeFunction *fn, PyObject **slots) {
    for (int i = 0; i < fn->nparams; i++) {
        if (fn->checks[i] != Check::kTruth) continue;
        // This can run an argument's own __bool__; an exception raised there is passed on
        // unchanged.
        int t = PyObject_IsTrue(slots[i]);
        if (t < 0) return false;
        // Stored without a new reference, like the other slots.
        slots[i] = t ? Py_True : Py_False;
    }
    for (int i = 0; i < fn->nparams; i++) {
        PyTypeObject *type = fn->checks[i] == Check::kExactStr     ? &PyUnicode_Type
                             : fn->checks[i] == Check::kExactList  ? &PyList_Type
                             : fn->checks[i] == Check::kExactBytes ? &PyBytes_Type
                                                                   : nullptr;
        // Comparing the type itself refuses subclasses, and also None.
        if (type && Py_TYPE(slots[i]) != type) return wrong_type(fn, i, slots[i]);
    }
    return true;
}

bool bind_arguments(NativeFunction *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                    PyObject **slots) {
    const int n = fn->nparams;
    // nargsf may carry the vectorcall offset flag in its top bit, which the macro masks off.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (int i = 0; i < n; i++) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        // Identity is tried over all names first, as keyword names are usually interned; only a
        // miss pays for the comparisons below, which can fail.
        for (int i = 0; i < n && found < 0; i++)
            if (key == fn->params[i]) found = i;
        for (int i = 0; i < n && found < 0; i++) {
            int eq = PyObject_RichCompareBool(key, fn->params[i], Py_EQ);
            if (eq < 0) return false;
            if (eq) found = i;
        }
        if (found < 0) {
            unexpected_keyword(fn, key);
            return false;
        }
        // Filled either by a positional value or by an earlier equal keyword.
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         fn->qualname, key);
            return false;
        }
        // Keyword values follow the positional ones in args, in kwnames order: with two
        // positionals, the first keyword's value is args[2].
        slots[found] = args[nargs + k];
    }
    // Surplus positionals were left out of the slots above, so a bad keyword in the same call is
    // reported before them.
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
    return enforce_types(fn, slots);
}

}  // namespace mirevo
