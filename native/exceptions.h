// Python's try and raise statements for C++ code that throws
// nb::python_error: `except Exception as e`, `finally`, the exception being
// handled (sys.exception()) while a handler or a clean-up runs, `raise`, and
// the error of reading a local that was never bound.
#pragma once

#include <type_traits>

#include "native/boundary.h"

namespace mirevo {

// True when the error in `e` belongs to the Exception family.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// A caught exception is held as its object, not as the nb::python_error,
// while Python code runs (a handler, a clean-up, __exit__): the error's
// destructor takes the GIL, which a thread that the interpreter ends
// meanwhile (boundary.h) must not try as it unwinds.
inline nb::object caught(const nb::python_error &e) { return nb::borrow(e.value()); }

// `raise error` of an exception caught earlier: raised again as it is.
[[noreturn]] inline void raise_again(nb::object error) {
    PyErr_SetRaisedException(error.release().ptr());
    throw nb::python_error();
}

// The exception being handled, for as long as this object lives: the body
// of an `except` block, or of a `finally` block left by an exception. As the
// interpreter's PUSH_EXC_INFO and POP_EXCEPT do, it sets the thread's
// current exc_info entry to `e` and puts the previous value back at the
// end, so sys.exception() returns `e` in between and an exception raised
// meanwhile gets `e` as its __context__.
class HandledException {
public:
    explicit HandledException(nb::handle e)
        : item_(PyThreadState_Get()->exc_info), previous_(item_->exc_value) {
        item_->exc_value = Py_NewRef(e.ptr());
    }
    // With no thread state (a thread that the interpreter ends, unwinding:
    // boundary.h), the entry may be freed already and is left alone.
    ~HandledException() {
        if (!PyThreadState_GetUnchecked()) return;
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
// The handler receives the exception object.
template <class Body, class Handler>
auto try_except(Body &&body, Handler &&handler) -> decltype(body()) {
    nb::object error;
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        error = caught(e);
    }
    HandledException handling(error);
    return handler(nb::handle(error));
}

// try:
//     result = body()
// finally:
//     cleanup()
// return result
template <class Body, class Cleanup>
MIREVO_CATCHES_FORCED_UNWIND auto try_finally(Body &&body, Cleanup &&cleanup) -> decltype(body()) {
    static_assert(!std::is_void_v<decltype(body())>, "the body gives a result");
    decltype(body()) result;
    nb::object error;
    try {
        result = body();
    } catch (nb::python_error &e) {
        error = caught(e);
    } catch (ForcedUnwind &) {
        throw;  // the thread ends here, without its clean-up
    } catch (...) {
        cleanup();
        throw;
    }
    if (error) {
        {
            HandledException handling(error);
            cleanup();
        }
        raise_again(std::move(error));
    }
    cleanup();
    return result;
}

// The interpreter's error for reading a local that was never bound (a
// `with` block whose exit suppressed the exception before the assignment).
[[noreturn]] inline void raise_unbound_local(const char *name) {
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", name);
    throw nb::python_error();
}

// The local `name`, held in `local` (null while unbound), read.
inline const nb::object &bound(const nb::object &local, const char *name) {
    if (!local.is_valid()) raise_unbound_local(name);
    return local;
}

// `raise exc`, with the interpreter's rules and words (do_raise): an
// exception instance is raised as it is, an exception class is called with
// no arguments and must give an instance, anything else is a TypeError. The
// instance is raised as one of the class (PyErr_SetObject): an instance of
// another class is passed to the class once more, to make one.
[[noreturn]] inline void raise_exception(nb::handle exc) {
    PyObject *value = exc.ptr();
    PyObject *type = nullptr;
    nb::object made;
    if (PyExceptionClass_Check(value)) {
        type = value;
        made = checked(PyObject_CallNoArgs(value));
        if (!PyExceptionInstance_Check(made.ptr())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         value, Py_TYPE(made.ptr()));
            throw nb::python_error();
        }
        value = made.ptr();
    } else if (!PyExceptionInstance_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    PyErr_SetObject(type ? type : reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
    throw nb::python_error();
}

}  // namespace mirevo
