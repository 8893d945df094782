"""Visualisation helpers of the orun SDK.

Kept import-free on purpose: ``viz_object`` imports ``palette`` and ``utils``
from this package while it initialises, so nothing here may import it back.
"""
