"""The path a writer is asked for: refused before any work when it cannot or must
not be written (a folder, an existing file without ``overwrite``, no writable
folder, the writer's own input)."""

from __future__ import annotations

import os

from .errors import VideoError
from .sources import PathLike

__all__ = ["text_path", "check_target", "check_not_input"]


def text_path(path: PathLike) -> str:
    """``path`` as text (bytes paths decoded as the file system does)."""
    text = os.fspath(path)
    return text if isinstance(text, str) else os.fsdecode(text)


def check_target(path: str, overwrite: bool) -> None:
    """VideoError unless ``path`` may be written."""
    if os.path.isdir(path):
        raise VideoError(f"cannot write {path}: it is a directory")
    if os.path.lexists(path) and not overwrite:
        raise VideoError(f"cannot write {path}: it exists (pass overwrite=True to replace it)")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise VideoError(f"cannot write {path}: no such directory {folder}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise VideoError(f"cannot write {path}: {folder} is not writable")


def check_not_input(path: str, input_path: str) -> None:
    """VideoError when writing ``path`` would replace the file ``input_path`` read from."""
    same = os.path.abspath(input_path) == os.path.abspath(path)
    if not same and os.path.exists(path) and os.path.exists(input_path):
        try:
            same = os.path.samefile(input_path, path)
        except OSError:
            pass
    if same:
        raise VideoError(f"cannot write {path}: it is the input {input_path}; write somewhere else")
