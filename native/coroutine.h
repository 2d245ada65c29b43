// NativeCoroutine: the coroutine object that calling a coroutine
// NativeFunction returns, and the route bodies it runs.
//
// A body is a struct with named state. Its first members are the
// function's parameters, in order, filled at the call; further members keep
// what the body needs after its one await. `objects()` lists every member
// that holds a Python object (the coroutine owns them and shows them to the
// GC). `start()` runs the body up to its await and returns the object it
// awaits, or finishes without awaiting; `resume()` runs the rest, where
// `awaited()` returns what the await gave or raises the error it raised:
//
//     struct TextRoute : RouteBody {
//         nb::object request, background_tasks;
//         auto objects() { return std::tie(request, background_tasks); }
//         Step start();                            // ... return awaiting(request.json())
//         nb::object resume(Awaited &awaited);     // data = awaited(); ...
//     };
//     const FunctionSpec text_spec = {..., .body = route_body<TextRoute>};
//
// A body without `resume()` never awaits.
//
// The object speaks the whole coroutine protocol: am_await (itself),
// am_send (used by the C asyncio Task), __next__/send (a Python-level await
// and the pure-Python Task), throw (also the deprecated three-argument
// form) and close forwarded to the awaited iterator with `yield from`
// rules, and the errors of a running or finished coroutine. A StopIteration
// that leaves a body becomes a RuntimeError. It is registered as a
// collections.abc.Coroutine. Its await follows the interpreter's rules and
// words for `await` (CPython 3.13).
#pragma once

#include <new>
#include <tuple>
#include <utility>

#include "native/function.h"

namespace mirevo {

// What start() hands back: the body's result when it finished without
// awaiting, or the object that it awaits.
struct Step {
    nb::object result;
    nb::object awaitable;
};
inline Step finished(nb::object result) { return {std::move(result), {}}; }
inline Step awaiting(nb::object awaitable) { return {{}, std::move(awaitable)}; }

// What the await gave: awaited() returns the value, or raises the error
// that the await raised (as `await` does, at the await point). The error
// is held as its object (see caught()).
class Awaited {
public:
    explicit Awaited(nb::object value) : value_(std::move(value)) {}
    explicit Awaited(const nb::python_error &error) : error_(caught(error)) {}
    nb::object operator()() {
        if (error_) raise_again(std::move(error_));
        return std::move(value_);
    }

private:
    nb::object value_, error_;
};

// The base of every body: the function that was called, for its globals.
struct RouteBody {
    NativeFunction *fn = nullptr;
};

// The operations of one body type, as the coroutine object calls them.
struct BodyOps {
    std::size_t size;
    void (*construct)(void *state, NativeFunction *fn, PyObject *const *args);
    void (*destroy)(void *state);
    int (*traverse)(void *state, visitproc visit, void *arg);
    Step (*start)(void *state);
    nb::object (*resume)(void *state, Awaited &awaited);  // null: never awaits
};

// Creates the coroutine type once per extension and registers it with
// collections.abc.Coroutine.
void init_coroutine_type();

// A new coroutine for a call of `fn` with bound arguments.
nb::object new_coroutine(NativeFunction *fn, PyObject *const *args, const BodyOps &ops);

template <class Route>
struct BodyOpsOf {
    static_assert(alignof(Route) <= alignof(void *),
                  "a body's state holds pointer-aligned members");
    static void construct(void *state, NativeFunction *fn, PyObject *const *args) {
        auto *route = new (state) Route();
        route->fn = fn;
        int i = 0;
        std::apply(
            [&](auto &...member) {
                ((member = i < fn->nparams ? nb::borrow(args[i]) : nb::object(), i++), ...);
            },
            route->objects());
    }
    static void destroy(void *state) { static_cast<Route *>(state)->~Route(); }
    static int traverse(void *state, visitproc visit, void *arg) {
        int result = 0;
        std::apply(
            [&](auto &...member) {
                ((result = result ? result : (member ? visit(member.ptr(), arg) : 0)), ...);
            },
            static_cast<Route *>(state)->objects());
        return result;
    }
    static Step start(void *state) { return static_cast<Route *>(state)->start(); }
    static nb::object resume(void *state, Awaited &awaited) {
        return static_cast<Route *>(state)->resume(awaited);
    }
    static constexpr BodyOps ops() {
        if constexpr (requires(Route &r, Awaited &a) { r.resume(a); })
            return {sizeof(Route), construct, destroy, traverse, start, resume};
        else
            return {sizeof(Route), construct, destroy, traverse, start, nullptr};
    }
    static constexpr BodyOps table = ops();
    static nb::object call(NativeFunction *fn, PyObject *const *args) {
        return new_coroutine(fn, args, table);
    }
};

// The Body of a coroutine function whose body is `Route`.
template <class Route>
constexpr Body route_body = {BodyOpsOf<Route>::call, true, init_coroutine_type};

}  // namespace mirevo
