"""Errors the command reports as one line, without a traceback, and the exit
status of each kind (the same for every subcommand):

- 0: done;
- 1 (``EXIT_FAILED``): the work failed, or an input cannot be used; for
  ``batch``, at least one sequence failed;
- 2 (``EXIT_USAGE``): arguments that do not parse or do not fit together, as
  argparse exits; for ``batch`` also anything found wrong before the first job
  starts, so nothing was written;
- 128 + N: stopped by signal N (130 for Ctrl-C, 143 for SIGTERM).
"""

import signal
from typing import Tuple

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class CliError(Exception):
    """A user mistake or an unusable input: printed as ``error: ...``, exit code 1."""

    exit_code = EXIT_FAILED


class UsageError(CliError):
    """Arguments that parse but do not fit together: exit code 2, like argparse."""

    exit_code = EXIT_USAGE


def describe_os_error(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def exit_status(error: BaseException) -> Tuple[str, int]:
    """(one-line message, exit status) for an error that ends a command."""
    if isinstance(error, CliError):
        return str(error), error.exit_code
    if isinstance(error, OSError):
        return describe_os_error(error), EXIT_FAILED
    if isinstance(error, KeyboardInterrupt):
        return "interrupted", 128 + signal.SIGINT
    if isinstance(error, MemoryError):
        return "out of memory", EXIT_FAILED
    # A fault of ours: still one line, with what to report.
    text = " ".join(str(error).split())
    text = text if len(text) <= 200 else text[:200] + "..."
    return f"unexpected {type(error).__name__}: {text} (please report this)", EXIT_FAILED
