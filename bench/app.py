"""The web app that the throughput and memory sections serve with uvicorn (`bench.app:app`).

It holds the compiled router, the plain-Python yardstick router under "/py", and two floor
routes that do only what the framework must: read the body and return a constant.
Loguru's handlers are removed, the hand-off is a no-op, and transcription is a stand-in
that returns "ok", so a request costs only the route and the framework.

BENCH_HANDOFF=sync makes the no-op hand-off a plain function, which Starlette runs in its
thread pool as it would the host's handle_conversation; the default is an async no-op.
"""

from __future__ import annotations

import os

from fastapi import BackgroundTasks, FastAPI, Request
from loguru import logger

from mirevo.routes import inbound_hooks
from yardstick import inbound_hooks as py_inbound_hooks

logger.remove()


async def no_conversation(sender, text):
    return None


def no_conversation_sync(sender, text):
    return None


def transcribe_stand_in(audio_file_path):
    return "ok"


for module in (inbound_hooks, py_inbound_hooks):
    module.handle_conversation = no_conversation_sync if os.environ.get("BENCH_HANDOFF") == "sync" else no_conversation
    module.transcribe_audio = transcribe_stand_in

app = FastAPI()
app.include_router(inbound_hooks.router)
app.include_router(py_inbound_hooks.router, prefix="/py")


@app.post("/floor/text")
async def floor_text(request: Request):
    await request.json()
    return {"status": "received"}


@app.post("/floor/text-handoff")
async def floor_text_handoff(request: Request, background_tasks: BackgroundTasks):
    """The floor plus what the framework costs for a hand-off: one queued no-op task."""
    await request.json()
    background_tasks.add_task(no_conversation, "", "")
    return {"status": "received"}


@app.post("/floor/audio")
async def floor_audio(request: Request):
    await request.body()
    return {"status": "received"}
