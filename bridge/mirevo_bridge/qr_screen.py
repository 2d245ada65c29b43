"""WhatsApp's QR codes in the terminal, each drawn over the one before, with how long it stays valid."""

from __future__ import annotations

import io
import sys
import time

__all__ = ["FIRST_QR_SECONDS", "NEXT_QR_SECONDS", "QrScreen"]

# WhatsApp's QR codes: the first stays valid for 60 s, each next one for 20 s, then no more come.
FIRST_QR_SECONDS = 60
NEXT_QR_SECONDS = 20


class QrScreen:
    """Draws each QR code over the one before, with how long it stays valid."""

    def __init__(self) -> None:
        self.drawn_lines = 0
        self.codes = 0

    def show(self, data: bytes) -> float:
        """Draw the code; the seconds it stays valid."""
        import segno

        seconds = FIRST_QR_SECONDS if self.codes == 0 else NEXT_QR_SECONDS
        self.codes += 1
        picture = io.StringIO()
        segno.make_qr(data).terminal(out=picture, compact=True)
        until = time.strftime("%H:%M:%S", time.localtime(time.time() + seconds))
        text = (picture.getvalue().rstrip("\n") + "\n"
                f"Scan this code on the phone: WhatsApp > Linked devices > Link a device.\n"
                f"Code {self.codes}, valid for {seconds} s (until {until}); a new one replaces it here.\n")
        # Back to the first line of the code before, and clear from there down.
        clear = f"\x1b[{self.drawn_lines}F\x1b[J" if self.drawn_lines else ""
        sys.stdout.write(clear + text)
        sys.stdout.flush()
        self.drawn_lines = text.count("\n")
        return seconds
