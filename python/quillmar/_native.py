"""The native module this package wraps. Its types come from the stub `_quillmar.pyi`
installed beside it."""
from __future__ import annotations

import asyncio
from collections.abc import Callable

from _quillmar import AsyncFile, adopt_file, open_file

#: The native file under each of this package's files.
RawFile = AsyncFile


#: Opens a path with os.open's flags and a creation mode away from the loop: a future of
#: the native file (in the given mode), the file's size and where it starts. A
#: directory is refused.
open_path: Callable[[str | bytes, int, int, str], asyncio.Future[tuple[RawFile, int, int]]]
open_path = open_file

#: A native file over a descriptor, taken away from the loop: a future of the file
#: (starting at the descriptor's offset), its size and that offset; with owns_fd its
#: close closes the descriptor. A directory is refused, and the descriptor left open.
adopt_fd: Callable[[int, str, bool], asyncio.Future[tuple[RawFile, int, int]]]
adopt_fd = adopt_file
