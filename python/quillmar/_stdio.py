"""The process's standard streams as the package's files: `stdin`, `stdout` and
`stderr` in text, and their `_bytes` forms, the binary files underneath them."""
from __future__ import annotations

import locale
import os
import sys
import threading

import _quillmar

from ._binary import DEFAULT_BUFFER_SIZE, AsyncBinaryFile
from ._text import AsyncTextFile

# name: (descriptor, whether it is read).
_STREAMS = {"stdin": (0, True), "stdout": (1, False), "stderr": (2, False)}
NAMES = frozenset([*_STREAMS, *(f"{name}_bytes" for name in _STREAMS)])

_made: dict[str, AsyncBinaryFile | AsyncTextFile] = {}
# Two threads asking for a stream at once get the same file.
_lock = threading.Lock()


def stream(name: str) -> AsyncBinaryFile | AsyncTextFile:
    """The file of a standard stream, made the first time it is asked for."""
    with _lock:
        if name not in _made:
            _make(name.removesuffix("_bytes"))
        return _made[name]


def _make(name: str) -> None:
    fd, reading = _STREAMS[name]
    # The descriptor is shared with sys.stdin/stdout/stderr and with whatever else the
    # process runs, so the file works on a duplicate of it, which its close closes, at
    # the kernel's offset (see adopt_stream).
    raw = _quillmar.adopt_stream(fd, "r+b")
    # stderr shows each write as it comes, as sys.stderr does (it is line-buffered, and
    # an error's last words must not wait in a buffer); the others collect writes as
    # sys.stdout does.
    buffer_size = 0 if name == "stderr" else DEFAULT_BUFFER_SIZE
    binary = AsyncBinaryFile(raw, f"<{name}>", "rb" if reading else "wb", readable=reading,
                             writable=not reading, appending=False, seekable=False,
                             owns_fd=False, buffer_size=buffer_size)
    # The text layer decodes and encodes as sys's stream of the same name does (its
    # encoding and errors follow PYTHONIOENCODING and the UTF-8 mode).
    model = getattr(sys, f"__{name}__", None)
    encoding = getattr(model, "encoding", None) or locale.getencoding()
    errors = getattr(model, "errors", None) or "strict"
    line_buffering = name == "stderr" or (not reading and os.isatty(fd))
    text = AsyncTextFile(binary, "r" if reading else "w", encoding, errors, None, position=0,
                         chunk_size=DEFAULT_BUFFER_SIZE, line_buffering=line_buffering)
    _made[f"{name}_bytes"] = binary
    _made[name] = text

