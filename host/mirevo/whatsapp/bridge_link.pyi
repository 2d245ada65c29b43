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
