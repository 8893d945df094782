"""Staging and atomic publishing: an output is written under a hidden name beside
its final one and renamed into place only once it is complete.

The video writer and the command line's image, directory and text outputs all
stage and publish through these functions, so a staging name, the rename and
the clean-up after a killed run are defined once.

A staged file or folder is locked (``flock``) by the process writing it for as
long as it exists; the kernel drops the lock when that process dies, however
it dies. So a sweep removes only what dead processes left, never the staged
output of a run still going on beside ours.
"""

from __future__ import annotations

import errno
import os
import re
import shutil
import threading
import uuid
from typing import Dict, List, Optional

try:
    import fcntl
except ImportError:  # no flock: nothing can tell a dead writer's leftovers from a live one's
    fcntl = None  # type: ignore[assignment]

__all__ = ["Appeared", "hidden_name", "staging_path", "stage_file", "stage_dir", "release", "leftovers",
           "sweep", "publish", "sync_file", "sync_dir", "remove_quietly", "make_parents", "remove_made"]

_locks: Dict[str, int] = {}  # staged path -> the descriptor holding its lock
_locks_guard = threading.Lock()


class Appeared(FileExistsError):
    """The final name was taken by someone else while the output was being written."""


def hidden_name(name: str, suffix: str = "") -> str:
    """A hidden staging name for ``name``: ``.NAME.XXXXXXXX.partSUFFIX``."""
    return f".{name}.{uuid.uuid4().hex[:8]}.part{suffix}"


def staging_path(path: str, suffix: str = "") -> str:
    """A staging name beside ``path`` (same folder, so the rename stays on one file system)."""
    head, tail = os.path.split(os.path.abspath(path))
    return os.path.join(head, hidden_name(tail, suffix))


class _NoLocks(Exception):
    """The file system takes no flock (some network ones): nothing is known dead there."""


def _lock(path: str, wait: bool) -> Optional[int]:
    """A descriptor holding ``path``'s lock, or None (taken by a live process, or gone)."""
    if fcntl is None:
        raise _NoLocks(path)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(fd)
        return None
    except OSError:
        os.close(fd)
        raise _NoLocks(path) from None
    try:
        # Locked the name still in place, not one a sweep removed meanwhile.
        if os.path.samestat(os.fstat(fd), os.stat(path)):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _stage(path: str, suffix: str, make) -> str:
    while True:
        staged = staging_path(path, suffix)
        make(staged)
        try:
            fd = _lock(staged, wait=True)
        except _NoLocks:
            return staged  # unlocked: no sweep will take it, for none can tell it dead
        if fd is not None:
            with _locks_guard:
                _locks[staged] = fd
            return staged
        # A sweep took it for a dead writer's between its making and its locking: try another name.


def _dead(path: str) -> Optional[int]:
    """The lock of a leftover whose writer is dead, held; None when it is alive (or unknowable)."""
    try:
        return _lock(path, wait=False)
    except _NoLocks:
        return None


def stage_file(path: str, suffix: str = "") -> str:
    """Create and lock an empty staged file beside ``path``; ``release`` it once published or removed."""
    def make(staged: str) -> None:
        os.close(os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    return _stage(path, suffix, make)


def stage_dir(path: str) -> str:
    """Create and lock a staged folder beside ``path`` (``path`` may name something in a folder)."""
    return _stage(path, "", os.mkdir)


def release(staged: str) -> None:
    """Let go of a staged name's lock (after publishing or removing it)."""
    with _locks_guard:
        fd = _locks.pop(staged, None)
    if fd is not None:
        os.close(fd)


def leftovers(output: str) -> List[str]:
    """Staged siblings for ``output`` that dead processes left (never ``output`` itself,
    never what a live writer, of this process or another, is still writing)."""
    found = []
    for path in _staged_names(output):
        fd = _dead(path)
        if fd is not None:
            os.close(fd)
            found.append(path)
    return found


def sweep(output: str) -> List[str]:
    """Remove what dead processes left staged for ``output``; return what was removed.

    Each is removed while its lock is held, so no writer can take it meanwhile.
    """
    removed = []
    for path in _staged_names(output):
        fd = _dead(path)
        if fd is None:
            continue
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)
            removed.append(path)
        except OSError:
            pass
        finally:
            os.close(fd)
    return removed


def _staged_names(output: str) -> List[str]:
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
    release(staged)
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
    release(path)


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
