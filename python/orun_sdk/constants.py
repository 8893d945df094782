"""Field names shared by detection and track records."""


class KEY:
    """Record keys.

    Plain strings rather than an Enum, so records decoded from JSON (whose keys
    are plain ``str``) index the same way as records built in Python.
    """

    TLWH = "tlwh"
    TID = "tid"
    CLASS_ID = "class_id"
    LABEL = "label"
    SCORE = "score"
    TRACE = "trace"
