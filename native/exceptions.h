// Python's try statement for C++ code that throws nb::python_error:
// `except Exception as e`, `finally`, and the exception being handled
// (sys.exception()) while a handler or a clean-up runs.
#pragma once

#include <type_traits>

#include "native/python.h"

namespace mirevo {

// True when the error in `e` belongs to the Exception family.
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
    static_assert(!std::is_void_v<decltype(body())>, "the body gives a result");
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

// The interpreter's error for reading a local that was never bound (a
// `with` block whose exit suppressed the exception before the assignment).
[[noreturn]] inline void raise_unbound_local(const char *name) {
    PyErr_Format(PyExc_UnboundLocalError,
                 "cannot access local variable '%s' where it is not associated with a value", name);
    throw nb::python_error();
}

}  // namespace mirevo
