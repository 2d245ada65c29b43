"""A long loop of one per-call case, to run under a profiler:

    perf record -g -- .venv/bin/python -X perf -m bench.profile_loop CASE [py] [ITERATIONS]

CASE is one of: chat, transcribe, transcribe_bytesio, send, route_received, route_unauthorized.
"py" runs the plain-Python yardstick instead of the compiled module. The stand-ins are those
of bench.percall. The installed modules are stripped; set BENCH_SO_DIR to a build directory
with unstripped copies (e.g. a CMake RelWithDebInfo build with -O3) to see their functions.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
import tempfile


def load_unstripped(so_dir: str) -> None:
    """Loads the three extension modules from so_dir under their usual names."""
    import mirevo.core.llm  # noqa: F401
    import mirevo.routes  # noqa: F401
    import mirevo.whatsapp  # noqa: F401

    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    for name in ("mirevo.core.llm.model_gateway", "mirevo.whatsapp.bridge_link", "mirevo.routes.inbound_hooks"):
        path = os.path.join(so_dir, name.rsplit(".", 1)[1] + suffix)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        parent, _, child = name.rpartition(".")
        setattr(sys.modules[parent], child, module)


def main(case: str, side: str, iterations: int) -> None:
    if os.environ.get("BENCH_SO_DIR"):
        load_unstripped(os.environ["BENCH_SO_DIR"])
    from loguru import logger

    from bench import percall
    from yardstick import bridge_link as py_bridge_link
    from yardstick import inbound_hooks as py_inbound_hooks
    from yardstick import model_gateway as py_model_gateway
    from mirevo.core.llm import model_gateway
    from mirevo.routes import inbound_hooks
    from mirevo.whatsapp import bridge_link

    logger.remove()
    py = side == "py"
    gw = py_model_gateway if py else model_gateway
    bl = py_bridge_link if py else bridge_link
    ih = py_inbound_hooks if py else inbound_hooks
    gw.Groq, gw.API_KEYS, gw.MODEL, gw.WHISPER_MODEL = percall.fake_groq, ["k"], "m", "w"
    bl.requests = percall.FAKE_REQUESTS
    ih.MASTER_NUMBER, ih.handle_conversation = percall.MASTER_NUMBER, percall.no_conversation

    fd, audio_path = tempfile.mkstemp(suffix=".ogg")
    os.write(fd, percall.AUDIO)
    os.close(fd)
    try:
        if case == "transcribe_bytesio":
            gw.open = percall.fake_open
        if case == "chat":
            f, args = gw.get_response_with_system, (percall.MESSAGES,)
        elif case.startswith("transcribe"):
            f, args = gw.transcribe_audio, (audio_path,)
        elif case == "send":
            f, args = bl.send_message, ("+1 (555) 123-4567", percall.REPLY)
        elif case in ("route_received", "route_unauthorized"):
            request = percall.RECEIVED_REQUEST if case == "route_received" else percall.REFUSED_REQUEST
            route, tasks = ih.handle_incoming_text_message, percall.TASKS
            for _ in range(iterations):
                coro = route(request, tasks)
                try:
                    coro.send(None)
                except StopIteration:
                    pass
            return
        else:
            raise SystemExit(f"unknown case {case!r}")
        for _ in range(iterations):
            f(*args)
    finally:
        os.remove(audio_path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "cpp", int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000)
