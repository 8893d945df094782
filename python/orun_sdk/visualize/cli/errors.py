"""Errors the command reports as one line, without a traceback."""


class CliError(Exception):
    """A user mistake or an unusable input: printed as ``error: ...``, exit code 1."""

    exit_code = 1


class UsageError(CliError):
    """Arguments that parse but do not fit together: exit code 2, like argparse."""

    exit_code = 2
