"""Asynchronous file objects for asyncio, over the native `_quillmar` engine (io_uring
where the kernel allows it, a worker pool otherwise)."""
from __future__ import annotations

from _quillmar import (cleanup, configure, drain_buffer_pool, get_backend_info, get_config,
                       reset_config)

from . import os, shutil, tempfile
from ._binary import AsyncBinaryFile
from ._open import Opening, open, read_bytes, read_text, write_bytes, write_text
from ._text import AsyncTextFile

__all__ = [
    "AsyncBinaryFile", "AsyncTextFile", "Opening", "cleanup", "configure",
    "drain_buffer_pool", "get_backend_info", "get_config", "open", "os", "read_bytes",
    "read_text", "reset_config", "shutil", "tempfile", "write_bytes", "write_text",
]
