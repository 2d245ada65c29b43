# Types of the compiled module mirevo.whatsapp.bridge_link (whatsapp/bridge_link.cpp).
import requests as requests
from loguru import logger as logger
from mirevo.core import config as config

def send_message(number: str, text: str) -> bool:
    """Sends a message via the local Go bridge"""

def set_typing(number: str, is_typing: bool) -> bool:
    """Explicitly starts or stops the WhatsApp typing indicator via the local Go bridge"""

def mark_as_read(number: str) -> None:
    """Marks the chat as read. The Go bridge handles this automatically for incoming messages, so this is a no-op."""

def send_voice(number: str, audio: bytes, text: str) -> bool:
    """Sends a voice note via the local Go bridge: the audio as the model gateway gives it (WAV), which the bridge makes into a WhatsApp voice note, and the text it speaks (the simulator shows it; WhatsApp gets only the note).

    True once the bridge answered 200. Never raises for a failure of the bridge (not running, refused audio, WhatsApp refused the note): False, and one error line."""

def set_recording(number: str) -> bool:
    """Shows "recording audio" in the chat via the local Go bridge while a voice note is made; set_typing(number, False) clears it.

    True once the bridge answered 200. Never raises for a failure of the bridge: False, and one error line."""
