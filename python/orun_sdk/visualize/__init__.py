"""Visualisation helpers of the orun SDK.

Kept import-free on purpose: ``viz_object`` imports ``palette`` and ``utils``
from this package while it initialises, so nothing here may import it back.
The conveniences below are loaded on first use, so ``import
orun_sdk.visualize`` stays cheap.
"""

_LAZY = {
    "TrackHistory": "history",
    "from_coco": "records",
    "from_supervision": "records",
    "from_tlwh": "records",
    "from_ultralytics": "records",
    "from_xywh": "records",
    "from_xyxy": "records",
}

__all__ = sorted(_LAZY)


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
