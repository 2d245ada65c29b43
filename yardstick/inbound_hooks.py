"""Plain-Python yardstick of mirevo.routes.inbound_hooks: the same router, routes and steps.

Its own ``router`` serves the same three paths; the bench app mounts it under "/py".
"""

from __future__ import annotations

import socket

from fastapi import APIRouter, BackgroundTasks, Request, HTTPException
from loguru import logger
from mirevo.core.interpreter import handle_conversation
from mirevo.whatsapp import bridge_link  # noqa: F401  (loaded like the original)
from mirevo.core.config import MASTER_NUMBER
import mirevo.core.config as cfg
import tempfile
import os
from yardstick.model_gateway import transcribe_audio

router = APIRouter()


# --- local callers: the peer is loopback, no Origin header, no Sec-Fetch-Site but "none",
# Host names an IP or localhost


def _is_address(family, host):
    if "\x00" in host:  # no address; inet_pton would refuse the text itself
        return False
    try:
        socket.inet_pton(family, host)
        return True
    except OSError:
        return False


def _is_local_host_header(value):
    if type(value) is not str:
        return False
    host = value
    if host and host[0] == "[":
        close = host.find("]")
        if close < 0:
            return False
        rest = host[close + 1:]
        if rest and rest[0] != ":":
            return False
        return _is_address(socket.AF_INET6, host[1:close])
    colon = host.find(":")
    if colon >= 0:
        host = host[:colon]
    if len(host) == 9 and host.lower() == "localhost":
        return True
    return _is_address(socket.AF_INET, host)


def _foreign_caller(request):
    client = request.client
    if client is None:
        return "the server reports no peer address"
    host = client.host
    if host not in ("127.0.0.1", "localhost", "::1"):
        return f"peer {host} is not a loopback address"
    headers = request.headers
    origin = headers.get("origin")
    if origin is not None:
        return f"request carries an Origin header ({origin})"
    site = headers.get("sec-fetch-site")
    if site is not None and site != "none":
        return f"request comes from a web page (Sec-Fetch-Site: {site})"
    host_header = headers.get("host")
    if not _is_local_host_header(host_header):
        return f"Host header {host_header!r} names neither an IP address nor localhost"
    return None


def _refused(request):
    why = _foreign_caller(request)
    if why is None:
        return False
    logger.warning(f"Unauthorized! Request refused: {why}")
    return True


def _remove_unwritten(tmp_file):
    try:
        path = tmp_file.name
    except Exception:
        return
    try:
        if os.path.exists(path):
            os.remove(path)
    except Exception as ex:
        logger.error(f"Failed to delete temp file {path}: {ex}")


@router.get("/internal/config")
async def get_internal_config(request: Request):
    if request.client.host not in ("127.0.0.1", "localhost", "::1"):
        raise HTTPException(status_code=403, detail="Forbidden")
    if _foreign_caller(request) is not None:
        raise HTTPException(status_code=403, detail="Forbidden")
    return {
        "MASTER_NUMBER": cfg.MASTER_NUMBER,
        "GROQ_API_KEYS": cfg.GROQ_API_KEYS,
        "TAVILY_API_KEY": cfg.TAVILY_API_KEY,
    }


@router.post("/whatsapp/incoming/text")
async def handle_incoming_text_message(request: Request, background_tasks: BackgroundTasks):
    """Handles incoming text webhooks from the local Go bridge"""
    try:
        if _refused(request):
            return {"status": "unauthorized"}
        data = await request.json()
        sender_number = data.get("sender", "")
        message_text = data.get("message", "")
        if not sender_number or not message_text:
            return {"status": "ignored", "reason": "Missing sender or message"}

        MASTER_NUMBER_RAW = MASTER_NUMBER
        clean_master = "".join(filter(str.isdigit, MASTER_NUMBER_RAW))
        if not clean_master:
            is_boss = False
        else:
            is_boss = (
                sender_number == clean_master
                or sender_number.endswith(clean_master)
                or clean_master.endswith(sender_number)
            )
        if not is_boss:
            logger.warning(f"Unauthorized! Sender {sender_number} does not match Master {clean_master}")
            return {"status": "unauthorized"}

        logger.info(f"Processing text message from {sender_number}: '{message_text[:30]}...'")
        logger.success("Verified Boss message. Handing off to AI...")
        background_tasks.add_task(handle_conversation, sender_number, message_text)
        return {"status": "received"}
    except Exception as e:
        logger.error(f"Error processing Go bridge webhook: {e}")
        return {"status": "error", "message": str(e)}


@router.post("/whatsapp/incoming/audio")
async def handle_incoming_audio_message(request: Request, background_tasks: BackgroundTasks):
    """Handles incoming audio webhooks (raw bytes) from the Go bridge"""
    try:
        if _refused(request):
            return {"status": "unauthorized"}
        sender_number = request.headers.get("X-Sender", "")
        if not sender_number:
            return {"status": "ignored", "reason": "Missing X-Sender header"}

        MASTER_NUMBER_RAW = MASTER_NUMBER
        clean_master = "".join(filter(str.isdigit, MASTER_NUMBER_RAW))
        if not clean_master:
            is_boss = False
        else:
            is_boss = (
                sender_number == clean_master
                or sender_number.endswith(clean_master)
                or clean_master.endswith(sender_number)
            )
        if not is_boss:
            logger.warning(f"Unauthorized! Sender {sender_number} does not match Master {clean_master}")
            return {"status": "unauthorized"}

        audio_bytes = await request.body()
        if not audio_bytes:
            return {"status": "ignored", "reason": "Empty audio body"}

        entered, written = None, False
        try:
            with tempfile.NamedTemporaryFile(suffix=".ogg", delete=False) as tmp_file:
                entered = tmp_file
                tmp_file.write(audio_bytes)
                tmp_file_path = tmp_file.name
            written = "tmp_file_path" in locals()
        finally:
            # A file created but not written (the block or __exit__ failed, or __exit__ swallowed
            # the block's failure) goes again; one whose name cannot be read stays.
            if entered is not None and not written:
                _remove_unwritten(entered)

        try:
            logger.info(f"Transcribing audio from {sender_number} using Groq Whisper...")
            transcribed_text = transcribe_audio(tmp_file_path)
            if not transcribed_text:
                logger.warning("Whisper transcription returned empty string or failed.")
                reply = {"status": "ignored", "reason": "Transcription failed"}
            else:
                logger.info(f"Successfully transcribed: '{transcribed_text[:40]}...'")
                logger.success("Verified Boss voice message. Handing off to AI...")
                background_tasks.add_task(handle_conversation, sender_number, transcribed_text)
                reply = {"status": "received"}
        finally:
            try:
                if os.path.exists(tmp_file_path):
                    os.remove(tmp_file_path)
            except Exception as ex:
                logger.error(f"Failed to delete temp file {tmp_file_path}: {ex}")
        return reply
    except Exception as e:
        logger.error(f"Error processing Go bridge audio webhook: {e}")
        return {"status": "error", "message": str(e)}
