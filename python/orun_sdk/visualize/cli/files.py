"""Files as the command line knows them: by identity, and their errors in a few words."""

import os
from typing import Optional, Tuple

FileId = Tuple[int, int]


def file_id(path: str) -> Optional[FileId]:
    """(device, inode) of what ``path`` names after symlinks; None if nothing is there."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


def reason(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__
