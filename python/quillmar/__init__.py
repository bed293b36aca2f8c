"""Asynchronous file objects for asyncio, over the native `_quillmar` engine (io_uring
where the kernel allows it, a worker pool otherwise)."""
from __future__ import annotations

from typing import TYPE_CHECKING

from _quillmar import (cleanup, configure, drain_buffer_pool, get_backend_info, get_config,
                       reset_config)

from . import _stdio, os, shutil, tempfile
from ._atomic import AtomicWrite, atomic_write
from ._binary import AsyncBinaryFile
from ._open import Opening, open, read_bytes, read_text, write_bytes, write_text
from ._path import Path
from ._text import AsyncTextFile

__all__ = [
    "AsyncBinaryFile", "AsyncTextFile", "AtomicWrite", "Opening", "Path", "atomic_write",
    "cleanup", "configure",
    "drain_buffer_pool", "get_backend_info", "get_config", "open", "os", "read_bytes",
    "read_text", "reset_config", "shutil", "stderr", "stderr_bytes", "stdin", "stdin_bytes",
    "stdout", "stdout_bytes", "tempfile", "write_bytes", "write_text",
]

if TYPE_CHECKING:
    #: The process's standard streams: files over descriptors 0, 1 and 2, read and
    #: written at the kernel's offset, made the first time each is used.
    stdin: AsyncTextFile
    stdout: AsyncTextFile
    stderr: AsyncTextFile
    stdin_bytes: AsyncBinaryFile
    stdout_bytes: AsyncBinaryFile
    stderr_bytes: AsyncBinaryFile
else:
    def __getattr__(name: str) -> AsyncBinaryFile | AsyncTextFile:
        # The standard streams are made when first asked for, not at import: a program
        # that never uses them keeps its descriptors to itself.
        if name in _stdio.NAMES:
            made = _stdio.stream(name)
            globals()[name] = made
            return made
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
