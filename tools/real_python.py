"""Finds the Python interpreter's own executable, for runs that preload an
allocator into a real program."""

import os
import shutil


def real_python():
    """The interpreter itself, not a wrapper script around it, so that the
    preloaded allocator serves the interpreter."""
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            path = os.path.realpath(candidate)
            with open(path, "rb") as handle:
                if handle.read(4) == b"\x7fELF":
                    return path
    return None
