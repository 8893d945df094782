"""Text files read one bounded line at a time, plain or gzip: results and class names."""

import gzip
import re
import zlib
from typing import Iterator, Tuple

from .errors import CliError

# Longest line read: MOT lines are well under a hundred bytes, so anything
# near this is not a results file, and it is never read whole into memory.
MAX_LINE = 4096
# Bytes read at a time: whole lines are cut from each block, so a file is
# never held in memory whole, whatever its lines.
_BLOCK = 1 << 20


# A line with something on it: whitespace-only lines are passed over inside
# the regular expression, so a file of blank lines costs no Python per line.
_CONTENT = re.compile(rb"[^\S\n]*\S[^\n]*")


def _numbered(chunk: bytes, first: int, skip_blank: bool) -> Iterator[Tuple[int, bytes]]:
    """(line number, bytes) of the lines of ``chunk``, whose first line is number ``first``."""
    if not skip_blank:
        pieces = chunk.split(b"\n")
        if chunk.endswith(b"\n"):
            pieces.pop()
        yield from enumerate(pieces, first)
        return
    if chunk.isspace():
        return  # a block of blank lines, the whole of it at C speed
    number, pos = first, 0
    for m in _CONTENT.finditer(chunk):
        number += chunk.count(b"\n", pos, m.start())
        pos = m.start()
        yield number, m.group()


def text_lines(path: str, what: str, skip_blank: bool = False) -> Iterator[Tuple[int, str]]:
    """(line number, text) of a UTF-8 text file, plain or gzip, one bounded line at a time.

    ``skip_blank``: lines of whitespace only are left out (their numbers still count).
    """
    try:
        f = gzip.open(path, "rb") if path.endswith(".gz") else open(path, "rb")
    except OSError as e:
        raise CliError(f"cannot read {what} {path}: {e.strerror or e}") from None
    with f:
        number = 0
        carry = b""
        while True:
            failure = None
            try:
                block = f.read(_BLOCK)
            except (OSError, EOFError, zlib.error) as e:
                reason = getattr(e, "strerror", None) or str(e) or type(e).__name__
                failure = CliError(f"cannot read {what} {path}: {reason}")
                block = b""
            if block:
                data = carry + block
                cut = data.rfind(b"\n") + 1
                chunk, carry = data[:cut], data[cut:]  # the rest: a line still going on
                count = chunk.count(b"\n")
            else:  # the end, or a failed read: the piece left is a last line only at the end
                chunk = carry if carry and failure is None else b""
                carry = b""
                count = 1 if chunk else 0
            for line, raw in _numbered(chunk, number + 1, skip_blank):
                if len(raw) > MAX_LINE:
                    raise CliError(f"{path}:{line}: line longer than {MAX_LINE} bytes; "
                                   f"not a {what} of one record per line")
                if line == 1 and raw.startswith(b"\xef\xbb\xbf"):
                    raw = raw[3:]
                try:
                    yield line, raw.decode("utf-8")
                except UnicodeDecodeError:
                    raise CliError(f"{what} {path} is not a UTF-8 text file (line {line})") from None
            number += count
            if failure is not None:
                raise failure
            if not block:
                return
            if len(carry) > MAX_LINE:
                raise CliError(f"{path}:{number + 1}: line longer than {MAX_LINE} bytes; "
                               f"not a {what} of one record per line")
