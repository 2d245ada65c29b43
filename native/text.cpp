/*
 * Builds log lines out of formatted pieces and reduces a value to its digits, working directly on
 * CPython's str storage where it can. Both string builders make two passes: the first finds the
 * length and widest character, which PyUnicode_New needs up front, and the second fills the new
 * string. Failed Python calls leave as nb::python_error.
 */
#include "native/text.h"

#include <cstring>

namespace mirevo {

static const Name filter_name{"filter"}, str_name{"str"}, isdigit_name{"isdigit"},
    join_name{"join"};

nb::object format_piece(PyObject *piece) { return checked(PyObject_Format(piece, name::empty)); }

nb::object concat_texts(const nb::object *texts, std::size_t count) {
    // PyUnicode_MAX_CHAR_VALUE gives the bound of a text's storage without scanning it: "ab" and
    // "é" give 127 and 255, so the result holds 3 characters of one byte each.
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    for (std::size_t i = 0; i < count; i++) {
        PyObject *t = texts[i].ptr();
        total += PyUnicode_GET_LENGTH(t);
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(t);
        if (m > maxchar) maxchar = m;
    }
    nb::object out = checked(PyUnicode_New(total, maxchar));
    int kind = PyUnicode_KIND(out.ptr());
    char *data = static_cast<char *>(PyUnicode_DATA(out.ptr()));
    // Counts characters, not bytes, hence the multiplication by `kind` for the memcpy offset.
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < count; i++) {
        PyObject *t = texts[i].ptr();
        Py_ssize_t length = PyUnicode_GET_LENGTH(t);
        // A text as wide as the result is copied as it is; a narrower one is widened.
        if (static_cast<int>(PyUnicode_KIND(t)) == kind)
            std::memcpy(data + at * kind, PyUnicode_DATA(t), length * kind);
        else if (PyUnicode_CopyCharacters(out.ptr(), at, t, 0, length) < 0)
            throw nb::python_error();
        at += length;
    }
    return out;
}

Method logger_method(NativeFunction *fn, PyObject *level) {
    return Method(load_global(fn, name::logger), level);
}

// str.isdigit for one character; ASCII without the Unicode table.
static bool is_digit(Py_UCS4 ch) { return ch < 128 ? ch - '0' < 10u : Py_UNICODE_ISDIGIT(ch); }

nb::object digits_of(NativeFunction *fn, nb::handle value) {
    nb::object filter = load_global(fn, filter_name);
    nb::object str = load_global(fn, str_name);
    // Identity checks, so a module that rebinds `filter` or `str`, or a str subclass with its own
    // iteration, takes the general path below.
    if (PyUnicode_CheckExact(value.ptr()) && filter.ptr() == (PyObject *)&PyFilter_Type &&
        str.ptr() == (PyObject *)&PyUnicode_Type) {
        PyObject *s = value.ptr();
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        // Tracks kept digits only, so "é12" yields an ASCII "12" with count 2.
        Py_UCS4 maxchar = 0;
        Py_ssize_t count = 0;
        for (Py_ssize_t i = 0; i < len; i++) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (is_digit(ch)) {
                count++;
                if (ch > maxchar) maxchar = ch;
            }
        }
        // Nothing to drop, which includes a zero-length str: the same object is returned with a
        // new reference.
        if (count == len) return nb::borrow(value);
        nb::object out = checked(PyUnicode_New(count, maxchar));
        int okind = PyUnicode_KIND(out.ptr());
        void *odata = PyUnicode_DATA(out.ptr());
        Py_ssize_t j = 0;
        for (Py_ssize_t i = 0; i < len; i++) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (is_digit(ch)) PyUnicode_WRITE(okind, odata, j++, ch);
        }
        return out;
    }
    // `filter` is lazy, so the isdigit calls run, and may raise, inside the join.
    nb::object isdigit = getattr(str, isdigit_name);
    nb::object it = call(filter, isdigit, value);
    return call_method(name::empty.ptr(), join_name, it);
}

}  // namespace mirevo
