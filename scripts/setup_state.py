"""What scripts/setup.sh has to do, and what it shows while doing it.

Run by the virtual environment's interpreter:

    setup_state.py plan EXTRAS        what to do: "skip", "deps" or "build" on the first line;
                                      then the extras to build with (build), or the
                                      requirements to add (deps), one per line
    setup_state.py build-requires     the build backend's requirements, one per line
    setup_state.py done EXTRAS        record that the install is current (as the sources were
                                      when "plan" said "build"), with EXTRAS
    setup_state.py progress LOG       copy stdin to LOG; show the build's steps, one short line each

The record (.venv/mirevo-setup.json) holds a fingerprint of everything the install
depends on: the package's sources, pyproject.toml, CMakeLists.txt, the setup scripts and
the interpreter. A later setup with the same fingerprint skips the install; one that asks
for more extras only installs their requirements.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RECORD = Path(sys.prefix) / "mirevo-setup.json"
DISTRIBUTION = "mirevo-whatsapp-edge"

# Everything that goes into the installed package or decides how it is built.
INPUT_FILES = ["pyproject.toml", "CMakeLists.txt", "scripts/setup.sh", "scripts/setup_state.py"]
INPUT_DIRS = ["native", "core", "routes", "whatsapp", "host", "bridge"]
SKIPPED = {"__pycache__", ".mypy_cache", ".pytest_cache"}


def extras_of(text: str) -> list[str]:
    return sorted({e.strip() for e in text.replace(" ", ",").split(",") if e.strip()})


def fingerprint() -> str:
    digest = hashlib.sha256()
    digest.update(f"{sys.version}\n{os.path.realpath(sys._base_executable)}\n".encode())
    files = [ROOT / name for name in INPUT_FILES]
    for top in INPUT_DIRS:
        for folder, dirs, names in os.walk(ROOT / top):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
            files += [Path(folder) / n for n in sorted(names) if not n.endswith((".pyc", ".so"))]
    for path in files:
        digest.update(f"{path.relative_to(ROOT)}\0".encode())
        try:
            digest.update(path.read_bytes())
        except FileNotFoundError:
            digest.update(b"(missing)")
        digest.update(b"\0")
    return digest.hexdigest()


def _installed() -> bool:
    from importlib import metadata

    try:
        metadata.distribution(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return False
    return (Path(sys.prefix) / "bin" / "mirevo").exists()


def _record() -> dict[str, object]:
    try:
        data = json.loads(RECORD.read_text())
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def _pyproject() -> dict[str, object]:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())


def plan(wanted: list[str]) -> list[str]:
    project = _pyproject()["project"]
    assert isinstance(project, dict)
    known = project.get("optional-dependencies", {})
    unknown = [e for e in wanted if e not in known]
    if unknown:
        raise SystemExit(f"setup: no such extra: {', '.join(unknown)} (known: {', '.join(known) or 'none'})")
    record = _record()
    had = record.get("extras", [])
    had = [e for e in had if e in known] if isinstance(had, list) else []
    current = fingerprint()
    if record.get("fingerprint") != current or not _installed():
        # The build installs the sources as they are now: a file saved while it runs
        # must count as a change next time, and a build that is cut short must leave
        # no record that looks current.
        RECORD.write_text(json.dumps({"pending": current, "extras": had}) + "\n")
        return ["build", *sorted(set(wanted) | set(had))]
    missing = [e for e in wanted if e not in had]
    if not missing:
        return ["skip"]
    return ["deps", *[req for e in missing for req in known[e]]]


def done(wanted: list[str]) -> None:
    record = _record()
    current = record.get("pending") or record.get("fingerprint") or fingerprint()
    had = record.get("extras", [])
    extras = sorted(set(wanted) | set(had if isinstance(had, list) else []))
    RECORD.write_text(json.dumps({"fingerprint": current, "extras": extras}) + "\n")


def build_requires() -> list[str]:
    build_system = _pyproject()["build-system"]
    assert isinstance(build_system, dict)
    requires = list(build_system["requires"])
    try:
        from scikit_build_core.build import get_requires_for_build_wheel
    except ImportError:  # not installed yet: its own pins come first
        return requires
    # cmake and ninja, when the machine has no usable ones
    return requires + list(get_requires_for_build_wheel())


# ninja: "[3/12] Building CXX object CMakeFiles/model_gateway.dir/core/llm/model_gateway.cpp.o"
# make:  "[ 25%] Building CXX object ..."
_STEP = re.compile(r"^\s*\[\s*(\d+/\d+|\d+%)\]\s+(Building|Linking)\s+\S+\s+(?:object|shared module|static library|shared library)\s+(\S+)")


def short_step(line: str) -> str | None:
    """The one short line shown for a line of pip's verbose output, or None."""
    match = _STEP.match(line)
    if match:
        count, verb, target = match.groups()
        if verb == "Building":
            source = target.removesuffix(".o")
            source = source.split(".dir/", 1)[1] if ".dir/" in source else source
            if "/nanobind/" in source:
                source = "nanobind/" + source.rsplit("/", 1)[1]
            return f"  [{count}] compiling {source}"
        return f"  [{count}] linking {Path(target).name.split('.')[0]}"
    text = line.strip()
    if text.startswith("*** Configuring CMake"):
        return "  configuring (cmake)"
    if text.startswith("*** Installing project into wheel"):
        return "  packaging"
    if text.startswith("Installing collected packages:"):
        return "  installing the package and its dependencies"
    if text.startswith("Successfully installed"):
        return "  done"
    return None


def progress(log_path: str) -> None:
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        for line in sys.stdin:
            log.write(line)
            shown = short_step(line)
            if shown is not None:
                print(shown, flush=True)


def main(argv: list[str]) -> int:
    command, *rest = argv or ["plan"]
    if command == "plan":
        print("\n".join(plan(extras_of(" ".join(rest)))))
    elif command == "done":
        done(extras_of(" ".join(rest)))
    elif command == "build-requires":
        print("\n".join(build_requires()))
    elif command == "progress":
        progress(rest[0])
    else:
        raise SystemExit(f"setup_state.py: unknown command {command!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
