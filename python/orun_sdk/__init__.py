"""orun SDK: vision helpers. The drawing module lives in ``orun_sdk.visualize.viz_object``."""
