#include "native/pyfunc.h"
namespace mirevo { namespace { void exec_module(PyObject *) {} } }
MIREVO_MODULE(inbound_hooks, mirevo::exec_module)
