#include "native/coroutine.h"

#include <frameobject.h>

#include <cstddef>

#include "native/boundary.h"

namespace mirevo {

enum State { kCreated, kSuspended, kRunning, kDone };

struct NativeCoroutine {
    PyObject_VAR_HEAD NativeFunction *fn;
    const BodyOps *ops;
    PyObject *inner;     // the iterator being awaited, or null
    PyObject *frame;     // what cr_frame shows, once asked for; null until then and when done
    PyObject *origin;    // cr_origin: where it was made, while origin tracking is on; else null
    PyObject *weakrefs;  // the list of weak references to it, or null
    State state;
    bool has_body;  // the body's state (after the struct) is alive
};

// Where the body's state lies: after the struct, pointer-aligned.
constexpr std::size_t kBodyOffset =
    (sizeof(NativeCoroutine) + alignof(void *) - 1) / alignof(void *) * alignof(void *);

static void *body_of(NativeCoroutine *co) { return reinterpret_cast<char *>(co) + kBodyOffset; }

static PyTypeObject *coroutine_type = nullptr;

static const Name cr_await_name{"cr_await"}, close_name{"close"}, throw_name{"throw"},
    warnings_name{"warnings"}, warn_unawaited_name{"_warn_unawaited_coroutine"};

// ------------------------------------------------------------- making

// The frame that called `f` (borrowed: the frame chain keeps it), or null
// at the outermost. Either call may make the frame object, and an
// allocation that fails raises.
static PyFrameObject *caller_of(PyFrameObject *f) {
    PyFrameObject *back = f ? PyFrame_GetBack(f) : PyEval_GetFrame();
    if (!back && PyErr_Occurred()) throw nb::python_error();
    if (f) Py_XDECREF(back);  // PyFrame_GetBack gives a new reference
    return back;
}

// cr_origin of a coroutine made now, as the interpreter's compute_cr_origin
// makes it: (filename, line, function name) of the calling frames, the
// innermost first, at most `depth` of them.
static nb::object origin_here(int depth) {
    int count = 0;
    for (PyFrameObject *f = caller_of(nullptr); f && count < depth; count++) f = caller_of(f);
    nb::object origin = checked(PyTuple_New(count));
    PyFrameObject *f = caller_of(nullptr);
    for (int i = 0; i < count; i++) {
        nb::object code = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        auto *c = reinterpret_cast<PyCodeObject *>(code.ptr());
        PyTuple_SET_ITEM(
            origin.ptr(), i,
            checked(Py_BuildValue("OiO", c->co_filename, PyFrame_GetLineNumber(f), c->co_name))
                .release()
                .ptr());
        f = caller_of(f);
    }
    return origin;
}

nb::object new_coroutine(NativeFunction *fn, PyObject *const *args, const BodyOps &ops) {
    int depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    nb::object origin = depth > 0 ? origin_here(depth) : nb::object();
    auto *co = PyObject_GC_NewVar(NativeCoroutine, coroutine_type, ops.size);
    if (!co) throw nb::python_error();
    co->fn = reinterpret_cast<NativeFunction *>(Py_NewRef(reinterpret_cast<PyObject *>(fn)));
    co->ops = &ops;
    co->inner = nullptr;
    co->frame = nullptr;
    co->origin = origin.release().ptr();
    co->weakrefs = nullptr;
    co->state = kCreated;
    ops.construct(body_of(co), fn, args);
    co->has_body = true;
    PyObject_GC_Track(co);
    return nb::steal(reinterpret_cast<PyObject *>(co));
}

// ------------------------------------------------------------- ending

// Drops the body's state: its arguments and what it kept across the await.
static void release_body(NativeCoroutine *co) {
    if (!co->has_body) return;
    co->has_body = false;
    co->ops->destroy(body_of(co));
}

// The coroutine is over, whether the body returned or raised.
static void finish(NativeCoroutine *co) {
    co->state = kDone;
    Py_CLEAR(co->inner);
    Py_CLEAR(co->frame);
    release_body(co);
}

// The same, ended by the pending error, which stays pending (what the
// body's state releases may run Python code).
static PySendResult finish_raising(NativeCoroutine *co) {
    PyObject *error = PyErr_GetRaisedException();
    finish(co);
    PyErr_SetRaisedException(error);
    return PYGEN_ERROR;
}

// ------------------------------------------------------------- awaiting

// A generator made a coroutine by types.coroutine (CO_ITERABLE_COROUTINE):
//     type(obj) is types.GeneratorType and obj.gi_code.co_flags & CO_ITERABLE_COROUTINE
static bool is_generator_coroutine(PyObject *obj) {
    if (!PyGen_CheckExact(obj)) return false;
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(obj));  // a new reference
    bool marked = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return marked;
}

// The iterator that `await obj` drives, with the interpreter's rules and
// words (_PyCoro_GetAwaitableIter and the GET_AWAITABLE instruction):
//     a coroutine or a generator-based coroutine is its own iterator, and a
//     coroutine that already awaits something cannot be awaited again;
//     anything else needs __await__, which must return an iterator that is
//     not itself a coroutine.
static PyObject *awaitable_iter(PyObject *obj) {
    if (PyCoro_CheckExact(obj)) {
        // cr_await is what the coroutine is suspended on, or None.
        PyObject *awaiting = PyObject_GetAttr(obj, cr_await_name);
        if (!awaiting) return nullptr;
        bool busy = awaiting != Py_None;
        Py_DECREF(awaiting);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(obj);
    }
    if (is_generator_coroutine(obj)) return Py_NewRef(obj);
    PyTypeObject *tp = Py_TYPE(obj);
    if (!tp->tp_as_async || !tp->tp_as_async->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        return nullptr;
    }
    PyObject *it = tp->tp_as_async->am_await(obj);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || is_generator_coroutine(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// ------------------------------------------------------------- stepping the body

static PySendResult drive(NativeCoroutine *co, PyObject *value, PyObject **result);

// A StopIteration that leaves the body would read as its return: as a
// coroutine frame does, it becomes a RuntimeError that it caused.
static void replace_stop_iteration() {
    PyObject *stop = PyErr_GetRaisedException();
    PyObject *error =
        PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    if (!error) {
        Py_DECREF(stop);
        return;
    }
    PyException_SetCause(error, Py_NewRef(stop));
    PyException_SetContext(error, stop);
    PyErr_SetRaisedException(error);
}

// The body goes on: from its start when `awaited` is null, else after its
// await with what the await gave. It either ends here (returned or raised;
// this is the one place a body finishes) or suspends on what it awaits next.
MIREVO_CATCHES_FORCED_UNWIND static PySendResult advance(NativeCoroutine *co, Awaited *awaited,
                                                         PyObject **result) {
    co->state = kRunning;
    Py_CLEAR(co->inner);
    *result = nullptr;
    Step step;
    try {
        if (!awaited) {
            step = co->ops->start(body_of(co));
        } else if (co->ops->resume) {
            step = finished(co->ops->resume(body_of(co), *awaited));
        } else {
            PyErr_SetString(PyExc_SystemError, "a coroutine body without resume() awaited");
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        finish(co);
        e.restore();
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) replace_stop_iteration();
        return PYGEN_ERROR;
    } catch (ForcedUnwind &) {
        throw;  // the thread ends here; the coroutine stays as it is
    } catch (...) {
        finish(co);
        raise_exception_in_flight();
        return PYGEN_ERROR;
    }
    if (!step.awaitable.is_valid()) {
        finish(co);
        *result = step.result.release().ptr();
        return PYGEN_RETURN;
    }
    co->inner = awaitable_iter(step.awaitable.ptr());
    if (!co->inner) {
        Awaited failed{nb::python_error()};
        return advance(co, &failed, result);
    }
    return drive(co, Py_None, result);
}

// The body goes on with the value that its await gave (a new reference).
static PySendResult resume_with(NativeCoroutine *co, PyObject *value, PyObject **result) {
    Awaited awaited{nb::steal(value)};
    return advance(co, &awaited, result);
}

// The body goes on with the pending error, raised at its await.
static PySendResult resume_with_error(NativeCoroutine *co, PyObject **result) {
    Awaited awaited{nb::python_error()};
    return advance(co, &awaited, result);
}

// A level of such recursion (advance, drive, send_down and the send between
// them) takes more C stack than one interpreter call, several times more
// under the sanitizers: it counts as kLevelWeight calls against the
// interpreter's limit, so that the limit comes before the end of the stack.
constexpr int kLevelWeight = 3;

static bool enter_level() {
    for (int i = 0; i < kLevelWeight; i++) {
        if (Py_EnterRecursiveCall("")) {
            while (i--) Py_LeaveRecursiveCall();
            return false;
        }
    }
    return true;
}

static void leave_level() {
    for (int i = 0; i < kLevelWeight; i++) Py_LeaveRecursiveCall();
}

// PyIter_Send to a coroutine of this type, which recurses here in C when it
// awaits another one in turn: under the interpreter's recursion guard. Past
// the limit the awaited coroutine ends with the RecursionError and runs
// nothing more, as a Python frame that cannot start does. (A Python
// coroutine or any other iterator in between is guarded by the interpreter
// itself.)
static PySendResult send_down(NativeCoroutine *inner, PyObject *value, PyObject **result) {
    if (!enter_level()) {
        *result = nullptr;
        if (inner->state == kCreated || inner->state == kSuspended) return finish_raising(inner);
        return PYGEN_ERROR;
    }
    PySendResult s = PyIter_Send(reinterpret_cast<PyObject *>(inner), value, result);
    leave_level();
    return s;
}

// Passes `value` down to the awaited iterator.
static PySendResult drive(NativeCoroutine *co, PyObject *value, PyObject **result) {
    PyObject *r;
    co->state = kRunning;
    PySendResult s = Py_TYPE(co->inner) == coroutine_type
                         ? send_down(reinterpret_cast<NativeCoroutine *>(co->inner), value, &r)
                         : PyIter_Send(co->inner, value, &r);
    if (s == PYGEN_NEXT) {
        co->state = kSuspended;
        *result = r;
        return PYGEN_NEXT;
    }
    if (s == PYGEN_RETURN) return resume_with(co, r, result);
    return resume_with_error(co, result);
}

// ------------------------------------------------------------- send and next

static PySendResult coroutine_am_send(PyObject *self, PyObject *value, PyObject **result) {
    auto *co = reinterpret_cast<NativeCoroutine *>(self);
    *result = nullptr;
    switch (co->state) {
        case kCreated:
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return advance(co, nullptr, result);
        case kSuspended:
            return drive(co, value, result);
        case kRunning:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case kDone:
            break;
    }
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
}

// A returned value leaves send() and __next__ inside a StopIteration.
static PyObject *finish_as_iterator(PySendResult s, PyObject *result) {
    if (s != PYGEN_RETURN) return result;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
}

static PyObject *coroutine_iternext(PyObject *self) {
    PyObject *result;
    PySendResult s = coroutine_am_send(self, Py_None, &result);
    if (s == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // exhausted, no value
    }
    return finish_as_iterator(s, result);
}

static PyObject *coroutine_send(PyObject *self, PyObject *value) {
    PyObject *result;
    PySendResult s = coroutine_am_send(self, value, &result);
    return finish_as_iterator(s, result);
}

// ------------------------------------------------------------- throw and close

// The exception that throw(typ, val, tb) raises, as the interpreter makes
// it: an instance is raised as it is (with no separate value), with `tb` as
// its traceback when one is given; a class is
// called with the value (none, a tuple of arguments, or one argument)
// unless the value is an instance of it already, and the exception gets
// `tb` (or no traceback) as its traceback; when that call fails, its error
// is the exception. Null, with the error set, for arguments that throw()
// refuses.
static PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && PyException_SetTraceback(typ, tb) < 0) return nullptr;
        return Py_NewRef(typ);
    }
    if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject *exc = nullptr;
    int given = val && PyExceptionInstance_Check(val)
                    ? PyObject_IsSubclass(reinterpret_cast<PyObject *>(Py_TYPE(val)), typ)
                    : 0;
    if (given > 0) {
        exc = Py_NewRef(val);
    } else if (given == 0) {
        if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (exc && !PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_CLEAR(exc);
        }
    }
    if (!exc) {
        exc = PyErr_GetRaisedException();
        PyObject *own = PyException_GetTraceback(exc);
        if (own)
            Py_DECREF(own);
        else if (tb)
            PyException_SetTraceback(exc, tb);
        return exc;
    }
    if (PyException_SetTraceback(exc, tb ? tb : Py_None) < 0) Py_CLEAR(exc);
    return exc;
}

// The pending error, raised at the await of a suspended body. A
// StopIteration ends the await with its value, as the interpreter's
// CLEANUP_THROW does.
static PySendResult raise_at_await(NativeCoroutine *co, PyObject **result) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return resume_with_error(co, result);
    PyObject *stop = PyErr_GetRaisedException();
    PyObject *value = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (!value) return resume_with_error(co, result);
    return resume_with(co, value, result);
}

// The pending error, raised where the coroutine stands, as a coroutine
// frame takes a thrown exception: out at once, ending it, before it
// started; at the await while it is suspended; refused while it runs or
// once it is over.
static PySendResult raise_in(NativeCoroutine *co, PyObject **result) {
    *result = nullptr;
    switch (co->state) {
        case kCreated:
            return finish_raising(co);
        case kSuspended:
            return raise_at_await(co, result);
        case kRunning:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case kDone:
            break;
    }
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
}

// The exception of throw(typ, val, tb) raised in the coroutine itself.
// Arguments that throw() refuses leave it as it is.
static PySendResult throw_here(NativeCoroutine *co, PyObject *typ, PyObject *val, PyObject *tb,
                               PyObject **result) {
    *result = nullptr;
    PyObject *exc = thrown_exception(typ, val, tb);
    if (!exc) return PYGEN_ERROR;
    PyErr_SetRaisedException(exc);
    return raise_in(co, result);
}

// Closes the awaited iterator as `yield from` does: a failure to look up
// its close() is reported as unraisable and passed over, a failing close()
// gives -1 with its error pending. The coroutine counts as running while
// the iterator's code runs, so that nothing re-enters it.
static int close_inner(NativeCoroutine *co) {
    co->state = kRunning;
    PyObject *close;
    if (PyObject_GetOptionalAttr(co->inner, close_name, &close) < 0)
        PyErr_WriteUnraisable(co->inner);
    PyObject *r = close ? PyObject_CallNoArgs(close) : Py_NewRef(Py_None);
    co->state = kSuspended;
    Py_XDECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception of throw(typ, val, tb) thrown into a Python coroutine or
// generator that the coroutine awaits. The interpreter throws into those
// directly, not through their throw() method, so they do not warn again
// about the three-argument form: the exception is made here and thrown in
// on its own. Arguments that throw() refuses are refused where the
// interpreter refuses them, down in the awaited generator: their TypeError
// is what is thrown in. Null, with the error pending, when it comes back
// out.
static PyObject *throw_into_python(NativeCoroutine *co, PyObject *typ, PyObject *val,
                                   PyObject *tb) {
    PyObject *exc = thrown_exception(typ, val, tb);
    if (!exc) exc = PyErr_GetRaisedException();
    PyObject *r = PyObject_CallMethodOneArg(co->inner, throw_name, exc);
    Py_DECREF(exc);
    return r;
}

// throw(typ, val, tb) as a coroutine takes it. While suspended, a
// GeneratorExit first closes the awaited iterator; anything else goes to
// the awaited iterator: a Python coroutine or generator as above, any other
// iterator through its throw() with the same arguments (one, two or three,
// as given). What that raises comes up at the await.
static PySendResult throw_into(NativeCoroutine *co, PyObject *typ, PyObject *val, PyObject *tb,
                               PyObject **result) {
    *result = nullptr;
    if (co->state != kSuspended) return throw_here(co, typ, val, tb, result);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        if (close_inner(co) < 0) return raise_at_await(co, result);
        return throw_here(co, typ, val, tb, result);
    }
    co->state = kRunning;  // while the iterator's code runs, as in close_inner()
    PyObject *r;
    if (PyGen_CheckExact(co->inner) || PyCoro_CheckExact(co->inner)) {
        r = throw_into_python(co, typ, val, tb);
    } else {
        PyObject *meth;
        int found = PyObject_GetOptionalAttr(co->inner, throw_name, &meth);
        r = meth ? PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr) : nullptr;
        co->state = kSuspended;
        if (found < 0) return PYGEN_ERROR;
        if (!meth) return throw_here(co, typ, val, tb, result);
        Py_DECREF(meth);
    }
    co->state = kSuspended;
    if (!r) return raise_at_await(co, result);
    *result = r;
    return PYGEN_NEXT;
}

static PyObject *coroutine_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s, got %zd",
                     nargs < 1 ? "at least 1 argument" : "at most 3 arguments", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    // Throwing down a chain of coroutines recurses as sending does (see
    // send_down); past the limit the throw fails where it stands.
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject *result;
    PySendResult s =
        throw_into(reinterpret_cast<NativeCoroutine *>(self), args[0],
                   nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr, &result);
    Py_LeaveRecursiveCall();
    return finish_as_iterator(s, result);
}

// close(): GeneratorExit raised at the await after the awaited iterator is
// closed (or the error of its close()); None once the body let it through,
// or what the body returned instead. Closing down a chain of coroutines
// recurses as sending does (see send_down); past the limit the close fails where it
// stands.
static PyObject *coroutine_close(PyObject *self, PyObject *) {
    auto *co = reinterpret_cast<NativeCoroutine *>(self);
    if (co->state == kCreated || co->state == kDone) {
        finish(co);
        Py_RETURN_NONE;
    }
    if (Py_EnterRecursiveCall("")) return nullptr;
    // A failing close() of the awaited iterator: its error is raised instead.
    if (co->state != kSuspended || close_inner(co) == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *result;
    PySendResult s = raise_in(co, &result);
    Py_LeaveRecursiveCall();
    if (s == PYGEN_RETURN) return result;
    if (s == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ------------------------------------------------------------- await

// `await coroutine` (the am_await slot): the coroutine is its own
// iterator, but one that is suspended in an await of its own is being
// awaited elsewhere, and the interpreter's GET_AWAITABLE refuses it:
//     if coroutine.cr_await is not None:
//         raise RuntimeError("coroutine is being awaited already")
static PyObject *coroutine_await(PyObject *self) {
    if (reinterpret_cast<NativeCoroutine *>(self)->state == kSuspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// coroutine.__await__() called as a method refuses nothing, as the method
// of a Python coroutine refuses nothing; only `await` checks. It stands
// beside the slot (METH_COEXIST) as the attribute that Python code sees.
static PyObject *coroutine_await_method(PyObject *self, PyObject *) { return Py_NewRef(self); }

// ------------------------------------------------------------- end of life

// The warning for a coroutine that was never awaited, as the interpreter
// gives it (_PyErr_WarnUnawaitedCoroutine): through
// warnings._warn_unawaited_coroutine, which adds where the coroutine was
// made (cr_origin) and names it as the warning's source; straight, if that
// fails other than by a warning turned into an error.
static void warn_unawaited(PyObject *self) {
    bool warned = false;
    PyObject *warnings = nullptr, *warn = nullptr;
    if (!Py_IsFinalizing()) {
        warnings = PyImport_Import(warnings_name);
        if (!warnings && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
    }
    if (warnings && PyObject_GetOptionalAttr(warnings, warn_unawaited_name, &warn) >= 0 && warn) {
        PyObject *r = PyObject_CallOneArg(warn, self);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
    }
    Py_XDECREF(warn);
    Py_XDECREF(warnings);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                                    reinterpret_cast<NativeCoroutine *>(self)->fn->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

static void coroutine_finalize(PyObject *self) {
    auto *co = reinterpret_cast<NativeCoroutine *>(self);
    if (co->state != kCreated && co->state != kSuspended) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (co->state == kCreated) {
        warn_unawaited(self);
        co->state = kDone;
    } else {
        PyObject *r = coroutine_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

static int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *co = reinterpret_cast<NativeCoroutine *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(co->fn);
    Py_VISIT(co->inner);
    Py_VISIT(co->frame);
    Py_VISIT(co->origin);
    return co->has_body ? co->ops->traverse(body_of(co), visit, arg) : 0;
}

// Breaks reference cycles through what the body holds and what it awaits;
// the coroutine is over afterwards. The function stays until the object is
// freed (its names and code hold nothing back, and its own clear breaks a
// cycle through its globals), so the repr and the name getters still work.
static int coroutine_clear(PyObject *self) {
    finish(reinterpret_cast<NativeCoroutine *>(self));
    return 0;
}

static void coroutine_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // As a Python coroutine's: its weak references die before the finalizer runs, so that none
    // gives back a coroutine that the finalizer resurrects (the never-awaited warning keeps it
    // as its source while a warning filter records it).
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<NativeCoroutine *>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    coroutine_clear(self);
    Py_CLEAR(reinterpret_cast<NativeCoroutine *>(self)->origin);
    Py_CLEAR(reinterpret_cast<NativeCoroutine *>(self)->fn);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ------------------------------------------------------------- the type

static PyObject *coroutine_repr(PyObject *self) {
    auto *co = reinterpret_cast<NativeCoroutine *>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", co->fn->qualname, self);
}

#define CO(self) reinterpret_cast<NativeCoroutine *>(self)
static PyObject *get_co_name(PyObject *self, void *) { return Py_NewRef(CO(self)->fn->name); }
static PyObject *get_co_qualname(PyObject *self, void *) {
    return Py_NewRef(CO(self)->fn->qualname);
}
static PyObject *get_cr_code(PyObject *self, void *) { return Py_NewRef(CO(self)->fn->code); }
static PyObject *get_cr_running(PyObject *self, void *) {
    return PyBool_FromLong(CO(self)->state == kRunning);
}
static PyObject *get_cr_suspended(PyObject *self, void *) {
    return PyBool_FromLong(CO(self)->state == kSuspended);
}
static PyObject *get_cr_origin(PyObject *self, void *) {
    return Py_NewRef(CO(self)->origin ? CO(self)->origin : Py_None);
}
static PyObject *get_cr_await(PyObject *self, void *) {
    return Py_NewRef(CO(self)->inner ? CO(self)->inner : Py_None);
}
// A frame in every state but the end, as a Python coroutine has one, so
// that inspect.getcoroutinestate tells a coroutine just made from one that
// is over. It never runs: it shows the function's code and globals, with
// the code's first line. Made at the first look, dropped at the end.
static PyObject *get_cr_frame(PyObject *self, void *) {
    NativeCoroutine *co = CO(self);
    if (co->state == kDone || !co->fn->globals) Py_RETURN_NONE;
    if (!co->frame) {
        PyFrameObject *frame =
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(co->fn->code),
                        co->fn->globals, nullptr);
        if (!frame) return nullptr;
        co->frame = reinterpret_cast<PyObject *>(frame);
    }
    return Py_NewRef(co->frame);
}
#undef CO

static PyGetSetDef coroutine_getset[] = {
    {"__name__", get_co_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_co_qualname, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Weak references are kept in the struct (tp_weaklistoffset), so that one
// made without any costs no more than a look at a null pointer when freed.
static PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeCoroutine, weakrefs), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)),
     METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void init_coroutine_type() {
    if (coroutine_type) return;
    static PyType_Slot slots[] = {
        slot(Py_tp_dealloc, coroutine_dealloc),   slot(Py_tp_finalize, coroutine_finalize),
        slot(Py_tp_traverse, coroutine_traverse), slot(Py_tp_clear, coroutine_clear),
        slot(Py_tp_repr, coroutine_repr),         slot(Py_tp_iternext, coroutine_iternext),
        slot(Py_am_await, coroutine_await),       slot(Py_am_send, coroutine_am_send),
        {Py_tp_methods, coroutine_methods},       {Py_tp_getset, coroutine_getset},
        {Py_tp_members, coroutine_members},       {0, nullptr},
    };
    static PyType_Spec spec = {
        "mirevo.native_coroutine",
        static_cast<int>(kBodyOffset),
        1,  // the body's state follows, in as many bytes as it takes
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    nb::object tp = checked(PyType_FromSpec(&spec));
    nb::object abc = checked(PyImport_ImportModule("collections.abc"));
    nb::object coroutine_abc = checked(PyObject_GetAttrString(abc.ptr(), "Coroutine"));
    checked(PyObject_CallMethod(coroutine_abc.ptr(), "register", "O", tp.ptr()));
    coroutine_type = reinterpret_cast<PyTypeObject *>(tp.release().ptr());
}

}  // namespace mirevo
