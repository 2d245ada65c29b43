// NativeCoroutine: the coroutine object that calling a coroutine
// NativeFunction returns. A route body is a two-step state machine around
// its one await point:
//
//   start()   runs the body up to the await and hands back the awaitable,
//             or finishes without awaiting (then it returns the result);
//   resume()  runs the rest with the awaited value, or with the error that
//             the awaited raised (the body's own handlers decide; whatever
//             is not an Exception must be rethrown).
//
// The object speaks the whole coroutine protocol: am_await (itself),
// am_send (used by the C asyncio Task), __next__/send (Python-level await
// and the pure-Python Task), throw and close forwarded to the awaited
// iterator with `yield from` rules. It is registered as a
// collections.abc.Coroutine. It owns the call's arguments and the body's
// saved values (visited by the GC); the body only borrows them.
#pragma once

#include "native/pyfunc.h"

namespace mirevo {

constexpr int kMaxSaved = 2;

struct NativeCoroutine {
    PyObject_HEAD NativeFunction *fn;
    PyObject *args[kMaxParams];
    PyObject *saved[kMaxSaved];  // body values kept across the await
    PyObject *inner;             // iterator being awaited, or null
    int state;
};

struct CoroBody {
    nb::object (*start)(NativeCoroutine *co, nb::object *awaitable);
    nb::object (*resume)(NativeCoroutine *co, nb::handle value, nb::python_error *error);
};

// Creates the coroutine type once per extension module and registers it
// with collections.abc.Coroutine.
void init_coroutine_type();

// New coroutine for a call of `fn` with validated arguments.
PyObject *new_coroutine(NativeFunction *fn, PyObject *const *args);

// Keeps `value` in slot `i` of the coroutine across the await.
inline void save(NativeCoroutine *co, int i, nb::handle value) {
    Py_XSETREF(co->saved[i], Py_NewRef(value.ptr()));
}

}  // namespace mirevo
