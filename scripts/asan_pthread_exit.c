// pthread_exit for the sanitized runs (scripts/sanitize.sh preloads it after
// the sanitizer runtimes): it tells AddressSanitizer that the thread's stack
// is being left, then ends the thread as glibc does.
//
// pthread_exit does not return: it unwinds the thread's stack (a forced
// unwinding) up to the thread's start. An instrumented caller calls
// __asan_handle_no_return before any call that does not return, which clears
// the poisoned redzones of every frame about to be left. The interpreter is not
// instrumented, and it is what calls pthread_exit (a daemon thread that asks
// for the GIL back while the interpreter shuts down), while libasan does not
// intercept pthread_exit. The redzones of the module's frames below the first
// landing pad would then stay poisoned, dead stack that the runtime's own
// handle_no_return at that landing pad (its sigaltstack's stack_t) writes to:
// a false stack-buffer-overflow report.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((noreturn)) void pthread_exit(void *retval) {
    __asan_handle_no_return();
    void (*real)(void *) = (void (*)(void *))dlsym(RTLD_NEXT, "pthread_exit");
    if (!real) {
        fprintf(stderr, "asan_pthread_exit: no pthread_exit after this library: %s\n", dlerror());
        abort();
    }
    real(retval);
    __builtin_unreachable();
}
