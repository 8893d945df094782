"""Staging and atomic publishing: an output is written under a hidden name beside
its final one and renamed into place only once it is complete.

The video writer and the command line's image, directory and text outputs all
stage and publish through these functions, so a staging name, the rename and
the clean-up after a killed run are defined once.
"""

from __future__ import annotations

import errno
import os
import re
import uuid
from typing import List

__all__ = ["Appeared", "hidden_name", "staging_path", "leftovers", "publish", "sync_file", "sync_dir",
           "remove_quietly", "make_parents", "remove_made"]


class Appeared(FileExistsError):
    """The final name was taken by someone else while the output was being written."""


def hidden_name(name: str, suffix: str = "") -> str:
    """A hidden staging name for ``name``: ``.NAME.XXXXXXXX.partSUFFIX``."""
    return f".{name}.{uuid.uuid4().hex[:8]}.part{suffix}"


def staging_path(path: str, suffix: str = "") -> str:
    """A staging name beside ``path`` (same folder, so the rename stays on one file system)."""
    head, tail = os.path.split(os.path.abspath(path))
    return os.path.join(head, hidden_name(tail, suffix))


def leftovers(output: str) -> List[str]:
    """Staged siblings a killed writer may have left for ``output`` (never ``output`` itself)."""
    head, tail = os.path.split(os.path.normpath(output))
    pattern = re.compile(r"\." + re.escape(tail) + r"\.[0-9a-f]{8}\.part")
    try:
        names = os.listdir(head or ".")
    except OSError:
        return []
    return [os.path.join(head, n) for n in names if pattern.match(n)]


def publish(staged: str, path: str, *, overwrite: bool = True) -> None:
    """Rename the complete ``staged`` file or folder to ``path``, durably.

    Without ``overwrite`` an existing ``path`` is never replaced, even one that
    appeared while the output was written: ``Appeared`` is raised instead and
    ``staged`` stays for the caller to remove.
    """
    if overwrite:
        os.replace(staged, path)
    else:
        # A link cannot clobber a file that appeared meanwhile; a rename could.
        try:
            os.link(staged, path)
        except FileExistsError:
            raise Appeared(path) from None
        except OSError:
            if os.path.lexists(path):
                raise Appeared(path) from None
            os.replace(staged, path)
        else:
            os.remove(staged)
    sync_dir(os.path.dirname(os.path.abspath(path)))


def sync_file(path: str) -> None:
    """fsync a finished file: a muxer does not report a failed final flush, fsync does."""
    fd = os.open(str(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_dir(folder: str) -> None:
    """Make a rename in ``folder`` survive a crash, where the system allows it."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def remove_quietly(path: str) -> None:
    """Remove a staged file if it is there; nothing more can be done if that fails."""
    try:
        os.remove(path)
    except OSError:
        pass


def make_parents(path: str) -> List[str]:
    """Create the missing folders above ``path``; return them, outermost first.

    ``NotADirectoryError`` (naming the first existing ancestor) when that is
    not a folder; any other ``OSError`` after removing what was made.
    """
    parent = os.path.dirname(os.path.abspath(path))
    missing = []
    while not os.path.exists(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), parent)
    made: List[str] = []
    try:
        for folder in reversed(missing):
            os.mkdir(folder)
            made.append(folder)
    except OSError:
        remove_made(made)
        raise
    return made


def remove_made(made: List[str]) -> None:
    """Remove folders ``make_parents`` made, innermost first, stopping at one not empty."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            break  # someone else put something there
    del made[:]
