"""Benchmarks of the compiled WhatsApp-edge modules; run with `.venv/bin/python -m bench`."""
