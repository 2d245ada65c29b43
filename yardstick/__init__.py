"""Plain-Python yardsticks: the same steps as the compiled modules, one module each.

Each module has its own globals (``Groq``, ``logger``, ``requests``, ...), so a benchmark
binds the same stand-ins into both the compiled module and its yardstick.
"""
