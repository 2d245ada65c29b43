// The C-API boundary: where a vectorcall, a coroutine step or a module's
// exec returns to the interpreter, the C++ exception in flight becomes the
// raised Python error. A Python error comes back as it was; running out of
// memory is a MemoryError; any other C++ exception is a bug of ours and
// becomes a SystemError that names it, never a crash.
#pragma once

#include <exception>
#include <new>
#include <typeinfo>

#include "native/python.h"

namespace mirevo {

// Call inside a catch block only.
inline void raise_exception_in_flight() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_Format(PyExc_SystemError, "C++ exception %s: %s", typeid(e).name(), e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace mirevo
