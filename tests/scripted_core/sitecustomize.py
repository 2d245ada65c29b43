"""Started in the `mirevo` processes of a test (on PYTHONPATH): when MIREVO_TEST_CORE names a
script of `testkit.scripted_core`, neonize's handle on its Go core is replaced by that script's
`NativeRecorder` right after ``neonize.client`` is imported; when MIREVO_TEST_HANG_SECONDS is
set, the supervisor's `HANG_SECONDS` becomes that; the modules named in MIREVO_TEST_WITHOUT
(commas between) are missing. Nothing else changes."""

import importlib.util
import os
import sys

if os.environ.get("MIREVO_TEST_CORE"):

    class _ReplaceTheCore:
        def find_spec(self, name, path=None, target=None):  # type: ignore[no-untyped-def]
            if name != "neonize.client":
                return None
            sys.meta_path.remove(self)
            spec = importlib.util.find_spec(name)
            if spec is None or spec.loader is None:
                return spec
            load = spec.loader.exec_module

            def exec_module(module):  # type: ignore[no-untyped-def]
                load(module)
                from testkit import scripted_core

                module.gocode = scripted_core.core(os.environ["MIREVO_TEST_CORE"])

            spec.loader.exec_module = exec_module  # type: ignore[method-assign]
            return spec

    sys.meta_path.insert(0, _ReplaceTheCore())

if os.environ.get("MIREVO_TEST_HANG_SECONDS"):
    # A supervisor that takes a child for hung sooner, so that a test sees it within seconds.

    class _ShortenTheHang:
        def find_spec(self, name, path=None, target=None):  # type: ignore[no-untyped-def]
            if name != "mirevo_bridge.supervisor":
                return None
            sys.meta_path.remove(self)
            spec = importlib.util.find_spec(name)
            if spec is None or spec.loader is None:
                return spec
            load = spec.loader.exec_module

            def exec_module(module):  # type: ignore[no-untyped-def]
                load(module)
                module.HANG_SECONDS = float(os.environ["MIREVO_TEST_HANG_SECONDS"])

            spec.loader.exec_module = exec_module  # type: ignore[method-assign]
            return spec

    sys.meta_path.insert(0, _ShortenTheHang())

for _name in filter(None, os.environ.get("MIREVO_TEST_WITHOUT", "").split(",")):
    # An installation that lacks this module: importlib finds nothing for a name set to None here.
    sys.modules[_name] = None  # type: ignore[assignment]
