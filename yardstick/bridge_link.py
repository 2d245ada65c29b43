"""Plain-Python yardstick of mirevo.whatsapp.bridge_link: send_message, set_typing, send_voice and set_recording."""

from __future__ import annotations

import base64

import requests
from loguru import logger
import mirevo.core.config as config


def send_message(number: str, text: str) -> bool:
    """Sends a message via the local Go bridge"""
    if type(number) is not str:
        raise TypeError(f"Argument 'number' has incorrect type (expected str, got {type(number).__name__})")
    if type(text) is not str:
        raise TypeError(f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
    try:
        clean_number = "".join(filter(str.isdigit, number))
        chat_id = f"{clean_number}@s.whatsapp.net"
        url = f"http://127.0.0.1:{config.BRIDGE_PORT}/send"
        payload = {"to": chat_id, "text": text}
        response = requests.post(url, json=payload, timeout=10)
        if response.status_code != 200:
            logger.error(f"Go bridge returned status {response.status_code}: {response.text}")
            return False
        logger.success(f"Message delivered to {chat_id} via Go bridge")
        return True
    except Exception as e:
        logger.error(f"Error calling Go bridge: {e}")
        return False


def set_typing(number: str, is_typing: bool) -> bool:
    """Explicitly starts or stops the WhatsApp typing indicator via the local Go bridge"""
    is_typing = bool(is_typing)  # a truth value is taken first, then the types are checked
    if type(number) is not str:
        raise TypeError(f"Argument 'number' has incorrect type (expected str, got {type(number).__name__})")
    try:
        clean_number = "".join(filter(str.isdigit, number))
        chat_id = f"{clean_number}@s.whatsapp.net"
        url = f"http://127.0.0.1:{config.BRIDGE_PORT}/presence"
        payload = {"to": chat_id, "state": "composing" if is_typing else "paused"}
        response = requests.post(url, json=payload, timeout=5)
        return response.status_code == 200
    except Exception as e:
        logger.error(f"Error calling Go bridge presence: {e}")
        return False


def send_voice(number: str, audio: bytes, text: str) -> bool:
    """Sends a voice note via the local Go bridge: the audio as the model gateway gives it (WAV), which the bridge makes into a WhatsApp voice note, and the text it speaks (the simulator shows it; WhatsApp gets only the note).

    True once the bridge answered 200. Never raises for a failure of the bridge (not running, refused audio, WhatsApp refused the note): False, and one error line."""
    if type(number) is not str:
        raise TypeError(f"Argument 'number' has incorrect type (expected str, got {type(number).__name__})")
    if type(audio) is not bytes:
        raise TypeError(f"Argument 'audio' has incorrect type (expected bytes, got {type(audio).__name__})")
    if type(text) is not str:
        raise TypeError(f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
    try:
        clean_number = "".join(filter(str.isdigit, number))
        chat_id = f"{clean_number}@s.whatsapp.net"
        url = f"http://127.0.0.1:{config.BRIDGE_PORT}/send-voice"
        payload = {"to": chat_id, "audio": base64.b64encode(audio).decode("ascii"), "text": text}
        response = requests.post(url, json=payload, timeout=30)
        if response.status_code != 200:
            logger.error(f"Go bridge returned status {response.status_code}: {response.text}")
            return False
        logger.success(f"Voice note delivered to {chat_id} via Go bridge")
        return True
    except Exception as e:
        logger.error(f"Error calling Go bridge: {e}")
        return False


def set_recording(number: str) -> bool:
    """Shows "recording audio" in the chat via the local Go bridge while a voice note is made; set_typing(number, False) clears it.

    True once the bridge answered 200. Never raises for a failure of the bridge: False, and one error line."""
    if type(number) is not str:
        raise TypeError(f"Argument 'number' has incorrect type (expected str, got {type(number).__name__})")
    try:
        clean_number = "".join(filter(str.isdigit, number))
        chat_id = f"{clean_number}@s.whatsapp.net"
        url = f"http://127.0.0.1:{config.BRIDGE_PORT}/presence"
        payload = {"to": chat_id, "state": "recording"}
        response = requests.post(url, json=payload, timeout=5)
        return response.status_code == 200
    except Exception as e:
        logger.error(f"Error calling Go bridge presence: {e}")
        return False
