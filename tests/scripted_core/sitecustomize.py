"""Started in the `mirevo` processes of a test (on PYTHONPATH): when MIREVO_TEST_CORE names a
script of `testkit.scripted_core`, neonize's handle on its Go core is replaced by that script's
`NativeRecorder` right after ``neonize.client`` is imported. Nothing else changes."""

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
