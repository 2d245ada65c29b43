"""scripts/setup_state.py: when scripts/setup.sh may skip the install, and what it shows of a build."""

from __future__ import annotations

import importlib.util
import shutil
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture
def state(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> ModuleType:
    """setup_state over a small copy of the project, its record in tmp_path, the package installed."""
    spec = importlib.util.spec_from_file_location("setup_state", ROOT / "scripts" / "setup_state.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    project = tmp_path / "project"
    (project / "native").mkdir(parents=True)
    (project / "native" / "pyfunc.cpp").write_text("int f();\n")
    (project / "scripts").mkdir()
    shutil.copy(ROOT / "pyproject.toml", project / "pyproject.toml")
    text = (project / "pyproject.toml").read_text()
    (project / "pyproject.toml").write_text(
        text.replace("[project.optional-dependencies]", '[project.optional-dependencies]\nextra2 = ["req-a==1", "req-b==2"]'))
    monkeypatch.setattr(module, "ROOT", project)
    monkeypatch.setattr(module, "RECORD", tmp_path / "record.json")
    monkeypatch.setattr(module, "_installed", lambda: True)
    return module


def test_the_install_is_skipped_until_something_it_depends_on_changes(state: ModuleType) -> None:
    assert state.plan(["test"]) == ["build", "test"]  # nothing recorded yet
    state.done(["test"])
    assert state.plan(["test"]) == ["skip"]
    assert state.plan([]) == ["skip"]  # fewer extras than installed
    assert state.plan(["extra2", "test"]) == ["deps", "req-a==1", "req-b==2"]  # only the new extra's requirements
    state.done(["extra2"])
    assert state.plan(["test"]) == state.plan(["extra2"]) == ["skip"]

    (state.ROOT / "native" / "pyfunc.cpp").write_text("int f(); // changed\n")
    assert state.plan([]) == ["build", "extra2", "test"]  # rebuilt with every extra it had
    state.done(["extra2", "test"])
    assert state.plan(["extra2", "test"]) == ["skip"]

    (state.ROOT / "native" / "new.h").write_text("")
    assert state.plan([]) == ["build", "extra2", "test"]
    state.done(["extra2", "test"])
    state._installed = lambda: False  # e.g. uninstalled by hand
    assert state.plan([])[0] == "build"

    with pytest.raises(SystemExit, match="no such extra: nope"):
        state.plan(["nope"])


def test_a_build_records_the_sources_it_started_from(state: ModuleType) -> None:
    assert state.plan([])[0] == "build"
    (state.ROOT / "native" / "pyfunc.cpp").write_text("int f(); // saved while the build ran\n")
    assert state.plan([])[0] == "build"  # a build cut short leaves no current-looking record
    (state.ROOT / "native" / "pyfunc.cpp").write_text("int f(); // saved while this build ran\n")
    state.done([])
    assert state.plan([])[0] == "build"


@pytest.mark.parametrize(
    "line, shown",
    [
        ("[3/24] Building CXX object CMakeFiles/model_gateway.dir/core/llm/model_gateway.cpp.o",
         "  [3/24] compiling core/llm/model_gateway.cpp"),
        ("  [1/24] Building CXX object CMakeFiles/nanobind-static.dir/venv/lib/python3.13/site-packages/nanobind/src/nb_func.cpp.o",
         "  [1/24] compiling nanobind/nb_func.cpp"),
        ("[ 50%] Building CXX object CMakeFiles/bridge_link.dir/whatsapp/bridge_link.cpp.o",
         "  [50%] compiling whatsapp/bridge_link.cpp"),
        ("[24/24] Linking CXX shared module inbound_hooks.cpython-313-x86_64-linux-gnu.so",
         "  [24/24] linking inbound_hooks"),
        ("[13/24] Linking CXX static library libnanobind-static.a", "  [13/24] linking libnanobind-static"),
        ("*** Configuring CMake...", "  configuring (cmake)"),
        ("-- The CXX compiler identification is GNU 12.2.0", None),
        ("Requirement already satisfied: fastapi==0.168.1", None),
    ],
)
def test_a_build_shows_one_short_line_per_step(state: ModuleType, line: str, shown: str | None) -> None:
    assert state.short_step(line) == shown
