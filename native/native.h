// The shared layer of the three extension modules, in one include:
//
//   python.h      CPython, nanobind handles, the error convention
//   boundary.h    C++ exceptions turned into Python errors at the C API
//   constants.h   interned names and other objects made once per module
//   exceptions.h  try/except/finally and the exception being handled
//   calls.h       attribute reads, calls, method calls, `with`
//   function.h    NativeFunction and its FunctionSpec; module globals
//   arguments.h   binding a call's arguments, declared parameter types
//   text.h        log texts and the logger, the digit filter
//   coroutine.h   NativeCoroutine and route bodies
//   imports.h     `import` and `from ... import` at load
//   module.h      MIREVO_MODULE, the initialisation entry
#pragma once

#include "native/arguments.h"
#include "native/boundary.h"
#include "native/calls.h"
#include "native/constants.h"
#include "native/coroutine.h"
#include "native/exceptions.h"
#include "native/function.h"
#include "native/imports.h"
#include "native/module.h"
#include "native/python.h"
#include "native/text.h"
