"""The few PyAV calls whose form differs between the PyAV releases the package takes."""

from __future__ import annotations

from typing import Any

__all__ = ["open_input"]


def open_input(path: str) -> Any:
    """An input container; metadata that is not UTF-8 is replaced, not an error."""
    import av

    try:
        return av.open(path, metadata_errors="replace")
    except TypeError:  # PyAV 19 dropped the option (and decodes metadata leniently itself)
        return av.open(path)
