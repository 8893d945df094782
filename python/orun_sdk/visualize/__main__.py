"""``python -m orun_sdk.visualize``: see ``--help``."""

if __name__ == "__main__":
    from orun_sdk.visualize.cli.commands import console_main

    console_main()
