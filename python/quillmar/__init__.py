"""Asynchronous file objects for asyncio, over the native `_quillmar` engine (io_uring
where the kernel allows it, a worker pool otherwise)."""
from __future__ import annotations

from typing import Any

from ._binary import AsyncBinaryFile
from ._native import native as _quillmar_module
from ._open import Opening, open, read_bytes, read_text, write_bytes, write_text
from ._text import AsyncTextFile

configure: Any = _quillmar_module.configure
get_config: Any = _quillmar_module.get_config
reset_config: Any = _quillmar_module.reset_config
get_backend_info: Any = _quillmar_module.get_backend_info
cleanup: Any = _quillmar_module.cleanup
drain_buffer_pool: Any = _quillmar_module.drain_buffer_pool

__all__ = [
    "AsyncBinaryFile", "AsyncTextFile", "Opening", "cleanup", "configure",
    "drain_buffer_pool", "get_backend_info", "get_config", "open", "read_bytes", "read_text",
    "reset_config", "write_bytes", "write_text",
]
