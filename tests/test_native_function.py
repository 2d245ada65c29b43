"""The compiled functions as objects, beside the same functions written in Python
(yardstick/): what inspect and FastAPI read from them, pickling and copying, the
interpreter's errors for a wrong call, weak references and the garbage collector.
"""

from __future__ import annotations

import copy
import gc
import importlib.util
import inspect
import pickle
import weakref
from collections.abc import Iterator
from typing import Any

import pytest

from yardstick import inbound_hooks as python_hooks
from mirevo.core.llm import model_gateway
from mirevo.routes import inbound_hooks
from mirevo.whatsapp import bridge_link

ROUTE_NAMES = ["get_internal_config", "handle_incoming_text_message", "handle_incoming_audio_message"]


@pytest.mark.parametrize("name", ROUTE_NAMES)
def test_route_function_looks_like_an_async_def(name: str) -> None:
    f = getattr(inbound_hooks, name)
    twin = getattr(python_hooks, name)
    assert inspect.signature(f, eval_str=True) == inspect.signature(twin, eval_str=True)
    assert inspect.signature(f) == inspect.signature(twin)  # the strings themselves
    assert inspect.iscoroutinefunction(f) and inspect.isroutine(f)
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        name, name, "mirevo.routes.inbound_hooks", twin.__doc__)
    assert f.__annotations__ == twin.__annotations__  # strings: "Request", "BackgroundTasks"
    assert all(isinstance(a, str) for a in f.__annotations__.values())
    assert f.__globals__ is vars(inbound_hooks)


NATIVE_FUNCTIONS = {
    f"{module.__name__.rsplit('.', 1)[1]}.{name}": (module, name)
    for module, names in [
        (model_gateway, ["get_response_with_system", "transcribe_audio"]),
        (bridge_link, ["send_message", "set_typing", "mark_as_read"]),
        (inbound_hooks, ROUTE_NAMES),
    ]
    for name in names
}


def _pickled(function: Any) -> list[Any]:
    """What pickle makes of `function` in each protocol (bytes, or the error with the function's repr cut out)."""
    made: list[Any] = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            made.append(pickle.dumps(function, protocol))
        except Exception as e:  # noqa: BLE001 - compared with Python's
            made.append((type(e), str(e).replace(repr(function), "<function>")))
    return made


@pytest.mark.parametrize("name", list(NATIVE_FUNCTIONS))
def test_function_pickles_and_copies_by_name_as_python_does(name: str, monkeypatch: pytest.MonkeyPatch) -> None:
    module, attribute = NATIVE_FUNCTIONS[name]
    native = getattr(module, attribute)

    def python() -> None: ...

    python.__module__, python.__qualname__ = native.__module__, native.__qualname__
    with monkeypatch.context() as patch:  # the Python function where the native one lives
        patch.setattr(module, attribute, python)
        expected = _pickled(python)
    assert _pickled(native) == expected
    assert all(pickle.loads(data) is native for data in expected)
    assert copy.copy(native) is native and copy.deepcopy(native) is native
    assert copy.deepcopy([native, {"f": native}]) == [native, {"f": native}]

    # Found under another name, or not what its module holds under its name: refused alike.
    for qualname, bound in [("nowhere", native), (attribute, object())]:
        with monkeypatch.context() as patch:
            patch.setattr(module, attribute, bound)
            for function in (native, python):
                patch.setattr(function, "__qualname__", qualname)
            refused = _pickled(native)
            assert refused == _pickled(python)
        assert all(made[0] is pickle.PicklingError for made in refused)


WRONG_CALLS: list[tuple[tuple[Any, ...], dict[str, Any]]] = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3), {}),
    ((), {"request": 1}),
    ((), {"background_tasks": 1}),
    ((1,), {"request": 2}),
    ((1, 2), {"extra": 3}),
    ((), {"request": 1, "background_tasks": 2, "tasks": 3}),
    ((1, 2, 3), {"request": 4}),
]


def _wrong_calls() -> Iterator[Any]:
    """(name, args, kwargs, the TypeError text of the Python route) for each call the Python route refuses."""
    for name in ROUTE_NAMES:
        for args, kwargs in WRONG_CALLS:
            try:
                getattr(python_hooks, name)(*args, **kwargs).close()
            except TypeError as e:
                yield pytest.param(name, args, kwargs, str(e), id=f"{name}-{len(args)}-{'-'.join(kwargs)}")


@pytest.mark.parametrize("name, args, kwargs, expected", list(_wrong_calls()))
def test_wrong_calls_raise_the_usual_type_error(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any], expected: str
) -> None:
    with pytest.raises(TypeError) as got:
        getattr(inbound_hooks, name)(*args, **kwargs)
    assert str(got.value) == expected


@pytest.mark.parametrize("name", list(NATIVE_FUNCTIONS))
def test_function_takes_weak_references_as_a_python_function_does(name: str) -> None:
    module, attribute = NATIVE_FUNCTIONS[name]
    native = getattr(module, attribute)
    for function in (native, python_hooks.handle_incoming_text_message):
        assert weakref.ref(function)() is function
        assert function in weakref.WeakSet([function])
        assert weakref.WeakKeyDictionary({function: 1})[function] == 1


def _fresh_functions(namespace: str) -> Any:
    """A new module object of the extension `namespace` (or a Python namespace), and its send_message."""
    if namespace == "python":
        space: dict[str, Any] = {}
        exec("def send_message(number, text): pass", space)
        return space, space["send_message"]
    spec = importlib.util.find_spec("mirevo.whatsapp.bridge_link")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # made again: its own dict and functions
    return module, module.send_message


class _Name(str):
    """A name that can refer back to the function that bears it."""


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
@pytest.mark.parametrize("namespace", ["native", "python"])
def test_a_cycle_through_a_name_is_collected_and_weak_references_cleared(attribute: str, namespace: str) -> None:
    holder, function = _fresh_functions(namespace)
    cleared: list[Any] = []
    reference = weakref.ref(function, cleared.append)
    name = _Name("send_message")
    name.function = function  # type: ignore[attr-defined]
    setattr(function, attribute, name)
    assert name in gc.get_referents(function)
    del holder, function, name
    gc.collect()
    assert reference() is None and cleared == [reference]
