"""``python -m orun_sdk.visualize``: see ``--help``."""

import signal
import sys


def _terminate(signum, frame):
    # Unwind like Ctrl-C so writers remove their temporary files.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminate)
    from orun_sdk.visualize.cli import main

    sys.exit(main())
