# Types of the compiled module mirevo.routes.inbound_hooks (routes/inbound_hooks.cpp).
import os as os
import tempfile as tempfile
from typing import Any

from fastapi import APIRouter as APIRouter
from fastapi import BackgroundTasks as BackgroundTasks
from fastapi import HTTPException as HTTPException
from fastapi import Request as Request
from loguru import logger as logger
from mirevo.core import config as _config
from mirevo.core.interpreter import handle_conversation as handle_conversation
from mirevo.core.llm.model_gateway import transcribe_audio as transcribe_audio
from mirevo.whatsapp import bridge_link as bridge_link

MASTER_NUMBER: str  # mirevo.core.config.MASTER_NUMBER as it was at load
cfg = _config  # the configuration module itself, read at each request
router: APIRouter

async def get_internal_config(request: Request) -> dict[str, Any]: ...
async def handle_incoming_text_message(request: Request, background_tasks: BackgroundTasks) -> dict[str, str]:
    """Handles incoming text webhooks from the local Go bridge"""

async def handle_incoming_audio_message(request: Request, background_tasks: BackgroundTasks) -> dict[str, str]:
    """Handles incoming audio webhooks (raw bytes) from the Go bridge"""
