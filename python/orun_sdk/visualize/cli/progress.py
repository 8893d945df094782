"""Progress bar on stderr, only for a person watching a terminal."""

import contextlib
import sys
from typing import Callable, Iterator, Optional, TextIO


def is_terminal(stream: TextIO) -> bool:
    """Whether a person is watching ``stream`` (not a log, a pipe or CI)."""
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except ValueError:  # closed stream
        return False


@contextlib.contextmanager
def progress_bar(total: Optional[int], *, quiet: bool = False,
                 stream: Optional[TextIO] = None, desc: str = "frames") -> Iterator[Callable[[], None]]:
    """Yield a ``tick()`` that advances the bar by one frame; a no-op without a bar.

    No bar with ``quiet``, when the stream is not a terminal (logs, pipes, CI),
    or when tqdm is not installed: the work is the same either way.
    """
    stream = sys.stderr if stream is None else stream
    bar = None
    if not quiet and is_terminal(stream):
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            bar = tqdm(total=total, file=stream, unit="frame", desc=desc, dynamic_ncols=True)
    if bar is None:
        yield lambda: None
        return
    try:
        yield lambda: bar.update(1)
    finally:
        bar.close()
