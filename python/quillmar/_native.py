"""The native module this package wraps. Its types come from the stub `_quillmar.pyi`
installed beside it."""
from __future__ import annotations

from _quillmar import AsyncFile

#: The native file under each of this package's files.
RawFile = AsyncFile


def open_raw(fd: int, mode: str, owns_fd: bool) -> RawFile:
    """A native file over `fd`; with `owns_fd` its close closes the descriptor."""
    return AsyncFile(fd, mode, owns_fd)
