"""The pairing code of a link by phone number, grouped and drawn in large letters for the terminal."""

from __future__ import annotations

__all__ = ["big_code", "grouped"]

# 5 rows, 5 columns each; the alphabet of WhatsApp's pairing codes (digits and capital letters).
_GLYPHS = {
    "0": (" ### ", "#  ##", "# # #", "##  #", " ### "), "1": ("  #  ", " ##  ", "  #  ", "  #  ", " ### "),
    "2": (" ### ", "#   #", "  ## ", " #   ", "#####"), "3": ("#### ", "    #", " ### ", "    #", "#### "),
    "4": ("#  # ", "#  # ", "#####", "   # ", "   # "), "5": ("#####", "#    ", "#### ", "    #", "#### "),
    "6": (" ### ", "#    ", "#### ", "#   #", " ### "), "7": ("#####", "   # ", "  #  ", " #   ", " #   "),
    "8": (" ### ", "#   #", " ### ", "#   #", " ### "), "9": (" ### ", "#   #", " ####", "    #", " ### "),
    "A": (" ### ", "#   #", "#####", "#   #", "#   #"), "B": ("#### ", "#   #", "#### ", "#   #", "#### "),
    "C": (" ####", "#    ", "#    ", "#    ", " ####"), "D": ("#### ", "#   #", "#   #", "#   #", "#### "),
    "E": ("#####", "#    ", "#### ", "#    ", "#####"), "F": ("#####", "#    ", "#### ", "#    ", "#    "),
    "G": (" ####", "#    ", "#  ##", "#   #", " ####"), "H": ("#   #", "#   #", "#####", "#   #", "#   #"),
    "I": ("#####", "  #  ", "  #  ", "  #  ", "#####"), "J": ("  ###", "    #", "    #", "#   #", " ### "),
    "K": ("#   #", "#  # ", "###  ", "#  # ", "#   #"), "L": ("#    ", "#    ", "#    ", "#    ", "#####"),
    "M": ("#   #", "## ##", "# # #", "#   #", "#   #"), "N": ("#   #", "##  #", "# # #", "#  ##", "#   #"),
    "O": (" ### ", "#   #", "#   #", "#   #", " ### "), "P": ("#### ", "#   #", "#### ", "#    ", "#    "),
    "Q": (" ### ", "#   #", "# # #", "#  # ", " ## #"), "R": ("#### ", "#   #", "#### ", "#  # ", "#   #"),
    "S": (" ####", "#    ", " ### ", "    #", "#### "), "T": ("#####", "  #  ", "  #  ", "  #  ", "  #  "),
    "U": ("#   #", "#   #", "#   #", "#   #", " ### "), "V": ("#   #", "#   #", "#   #", " # # ", "  #  "),
    "W": ("#   #", "#   #", "# # #", "## ##", "#   #"), "X": ("#   #", " # # ", "  #  ", " # # ", "#   #"),
    "Y": ("#   #", " # # ", "  #  ", "  #  ", "  #  "), "Z": ("#####", "   # ", "  #  ", " #   ", "#####"),
    "-": ("     ", "     ", " ### ", "     ", "     "),
}


def grouped(code: str) -> str:
    """The code's letters and digits in groups of four joined by "-" ("ABCD1234" -> "ABCD-1234")."""
    plain = "".join(c for c in code.upper() if c.isascii() and c.isalnum())
    return "-".join(plain[i:i + 4] for i in range(0, len(plain), 4))


def big_code(code: str) -> str:
    """The pairing code grouped and drawn in letters five lines high (about 55 columns for 8 characters)."""
    text = grouped(code)
    rows = []
    for row in range(5):
        cells = [_GLYPHS.get(c, _GLYPHS["-"])[row].replace("#", "\u2588") for c in text]
        rows.append("  " + " ".join(cells).rstrip())
    return "\n".join(rows)
