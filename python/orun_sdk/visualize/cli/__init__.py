"""The ``python -m orun_sdk.visualize`` command: annotate videos and images, or run the demo.

Modules: ``commands`` (entry point), ``args`` (parsers), ``plan`` (what an
annotate job does), ``annotate`` (running a plan), ``annotator`` (drawing),
``loop`` (the frame loop), ``inputs`` and ``outputs`` (INPUT and staged OUT),
``mot`` (results files), ``demo``, ``batch`` with ``batch_plan`` (sequences to
jobs), ``batch_places`` (where outputs may go), ``batch_engines`` (what every engine shares), ``batch_pool`` (local
processes), ``batch_cluster`` (Dask) and ``batch_report`` (table), ``interrupt``
(signals), ``progress``, ``errors`` (messages and exit codes).
"""

from .commands import main

__all__ = ["main"]
