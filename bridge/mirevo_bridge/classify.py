"""What an inbound WhatsApp message is to the assistant: relayed (a text or a voice note from a
direct chat, with the sender's phone number) or dropped, with the reason for the log.

`classify` reads only the event and what it is given: when the message arrived, the age
limit, and the `Account`'s answers (this account's own number and users, the IDs this
bridge sent, the phone number behind a LID). It changes nothing.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

from mirevo.core.numbers import digits

__all__ = ["LID_SERVER", "USER_SERVER", "Account", "Dropped", "Inbound", "classify", "message_key", "sender_number"]

USER_SERVER = "s.whatsapp.net"
LID_SERVER = "lid"


class Account(Protocol):
    """What classifying asks of the WhatsApp account this bridge is linked to."""

    def own_number(self) -> str: ...

    def own_users(self) -> set[str]:
        """The account's own user parts (its number and its LID)."""
        ...

    def sent_here(self, message_id: str) -> bool:
        """Whether this bridge sent the message with that ID."""
        ...

    def number_of_lid(self, lid: Any) -> str:
        """The phone number WhatsApp's store knows for a LID JID; "" when none."""
        ...


@dataclass(frozen=True)
class Inbound:
    """A message for the assistant."""

    kind: str  # "text" or "audio"
    sender: str  # digits
    text: str = ""
    age: float = 0.0  # seconds between its sending and its arrival here
    sent: float = 0.0  # when it was sent (0: not known)


@dataclass(frozen=True)
class Dropped:
    """A message that goes no further; ``late`` is the message itself when age alone drops it."""

    reason: str
    late: Inbound | None = None


def message_key(ev: Any) -> str:
    """What makes a message the same one when WhatsApp delivers it again: its chat and ID."""
    info = ev.Info
    chat = info.MessageSource.Chat
    return f"{chat.User}@{chat.Server}/{info.ID}"


def classify(ev: Any, arrived: float, max_age: float, account: Account,
             lateness: Callable[[float, float], float] = lambda sent, arrived: arrived - sent) -> Inbound | Dropped:
    """What the assistant must see of the message event ``ev`` that arrived at ``arrived``, or why it is
    dropped (older than ``max_age`` seconds, among others). ``lateness(sent, arrived)`` tells how late a
    message stamped ``sent`` came (the phone's measures it on WhatsApp's clock: `message_age`). Raises
    what ``account`` raises."""
    info = ev.Info
    source = info.MessageSource
    chat = source.Chat
    if source.IsGroup or chat.Server == "g.us":
        return Dropped("group chat")
    if chat.Server == "broadcast":
        return Dropped("status update" if chat.User == "status" else "broadcast list")
    if chat.Server not in (USER_SERVER, LID_SERVER):
        return Dropped(f"not a direct chat ({chat.Server})")
    if source.IsFromMe:
        if account.sent_here(info.ID):
            return Dropped("sent by this bridge")
        if chat.User not in account.own_users():
            return Dropped("written by the account's owner on another device")
    if ev.IsEdit or info.Edit:
        return Dropped("an edit")
    message = ev.Message
    if message.HasField("reactionMessage"):
        return Dropped("a reaction")
    if message.conversation:
        kind, text = "text", message.conversation
    elif message.HasField("extendedTextMessage") and message.extendedTextMessage.text:
        kind, text = "text", message.extendedTextMessage.text
    elif message.HasField("audioMessage") and message.audioMessage.PTT:
        kind, text = "audio", ""
    else:
        fields = [f.name for f, _ in message.ListFields()]
        return Dropped(f"not a text or voice note ({', '.join(fields) or 'empty'})")
    sender = account.own_number() if source.IsFromMe else sender_number(source, account)
    if not sender:
        return Dropped("the sender's phone number is unknown (only a LID)")
    if digits(sender) != sender:
        return Dropped(f"the sender's number is not all digits ({sender})")
    sent = _seconds(info.Timestamp) if info.Timestamp else 0.0
    inbound = Inbound(kind, sender, text, lateness(sent, arrived) if sent else 0.0, sent)
    if inbound.age > max_age:
        return Dropped(f"{int(inbound.age // 60)} minutes old (the limit is {int(max_age // 60)})", inbound)
    return inbound


def sender_number(source: Any, account: Account) -> str:
    """The digits of the sender's phone number; a LID is resolved, never passed on."""
    sender = source.Sender
    if sender.Server == USER_SERVER:
        return str(sender.User)
    if sender.Server != LID_SERVER:
        return ""
    alt = source.SenderAlt
    if alt.Server == USER_SERVER and alt.User:
        return str(alt.User)
    return account.number_of_lid(sender)


def _seconds(timestamp: int) -> float:
    """A message time in seconds (the core gives seconds; milliseconds are recognised too)."""
    return timestamp / 1000 if timestamp > 100_000_000_000 else float(timestamp)
