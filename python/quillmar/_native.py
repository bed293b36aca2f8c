"""The native module this package wraps. Its types come from the stub `_quillmar.pyi`
installed beside it."""
from __future__ import annotations

import asyncio

from _quillmar import AsyncFile, adopt_file, open_file

#: The native file under each of this package's files.
RawFile = AsyncFile


def open_path(path: str | bytes, flags: int,
              mode: str) -> asyncio.Future[tuple[RawFile, int, int]]:
    """Opens `path` with the os.open `flags` away from the loop: the native file (in
    `mode`), the file's size and where it starts. A directory is refused."""
    return open_file(path, flags, 0o666, mode)


def adopt_fd(fd: int, mode: str, owns_fd: bool) -> asyncio.Future[tuple[RawFile, int, int]]:
    """A native file over `fd`, starting at its offset; with `owns_fd` its close closes
    the descriptor. A directory is refused, and the descriptor left open."""
    return adopt_file(fd, mode, owns_fd)
