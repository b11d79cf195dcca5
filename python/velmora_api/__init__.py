"""Velmora local API package."""

__version__ = "0.1.0"

__all__ = ["__version__"]
