// The C-API boundary: where a vectorcall, a coroutine step or a module's
// exec returns to the interpreter, the C++ exception in flight becomes the
// raised Python error. A Python error comes back as it was; running out of
// memory is a MemoryError; any other C++ exception is a bug of ours and
// becomes a SystemError that names it, never a crash.
//
// One unwinding is not an error and passes every catch-all untouched: a
// thread that the interpreter ends while it shuts down (Python 3.13 calls
// pthread_exit when a daemon thread asks for the GIL back) unwinds its C++
// stack with ForcedUnwind, and no longer has a thread state. Nothing on its
// way may call the C API, and it must go on to the thread's end: each
// catch-all lets it through first,
//     } catch (ForcedUnwind &) {
//         throw;
//     } catch (...) {
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <typeinfo>

#include "native/python.h"

namespace mirevo {

// The unwinding of a thread that pthread_exit ends.
using ForcedUnwind = abi::__forced_unwind;

// For a function with a `catch (ForcedUnwind &)`: the unwinding carries no
// object, so the handler's reference is bound to null, which UBSan would
// report as a fault. Never inlined, so that the exemption stays with it.
#define MIREVO_CATCHES_FORCED_UNWIND __attribute__((noinline, no_sanitize("null")))

// Call inside a catch block only, never for ForcedUnwind.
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
