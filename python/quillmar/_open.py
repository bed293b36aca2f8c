"""open() with the built-in open's arguments and checks, and whole-file helpers."""
from __future__ import annotations

import codecs
import io
import locale
import os
import warnings
from collections.abc import Awaitable, Buffer, Callable, Generator
from types import TracebackType
from typing import Any, Generic, Literal, TypeAlias, TypeVar, overload

from ._binary import DEFAULT_BUFFER_SIZE, AsyncBinaryFile
from ._native import adopt_fd, open_path
from ._text import AsyncTextFile

F = TypeVar("F", bound="AsyncBinaryFile | AsyncTextFile")

FileArg: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"
BinaryMode: TypeAlias = Literal[
    "rb", "br", "wb", "bw", "ab", "ba", "xb", "bx", "r+b", "rb+", "w+b", "wb+", "a+b", "ab+",
    "x+b", "xb+"]
TextMode: TypeAlias = Literal[
    "r", "rt", "tr", "w", "wt", "tw", "a", "at", "ta", "x", "xt", "tx", "r+", "r+t", "rt+",
    "w+", "w+t", "wt+", "a+", "a+t", "at+", "x+", "x+t", "xt+"]

_NEWLINES = (None, "", "\n", "\r", "\r\n")
_Plan: TypeAlias = "tuple[bool, int, str, str, bool, bool, bool, int, int]"


class Opening(Generic[F]):
    """What open() returns: await it for the file, or use it as `async with`, which
    closes the file when the block is left in any way."""

    def __init__(self, opener: Callable[[], Awaitable[F]]) -> None:
        self._opener = opener
        self._file: F | None = None
        self._entered = False

    def _start(self) -> Awaitable[F]:
        """A new awaitable of the file."""
        return self._opener()

    def __await__(self) -> Generator[Any, None, F]:
        return self._start().__await__()

    async def __aenter__(self) -> F:
        # One block at a time: a second one (in another task, say) would need a file of
        # its own, which another call of open() gives it.
        if self._entered:
            raise RuntimeError("this open() is in use by another 'async with' block; "
                               "call open() again for another file")
        self._entered = True
        try:
            self._file = await self._start()
        except BaseException:
            self._entered = False
            raise
        return self._file

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        file, self._file = self._file, None
        self._entered = False
        if file is not None:
            await file.close()


def _c_string_check(value: str) -> None:
    """The built-in open takes its str arguments as UTF-8 C strings: one that cannot be
    encoded (a lone surrogate, as os.fsdecode makes of undecodable bytes) or that holds
    a NUL is refused as it refuses it."""
    value.encode("utf-8")
    if "\0" in value:
        raise ValueError("embedded null character")


def _type_check(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"open() argument '{name}' must be str or None, "
                        f"not {type(value).__name__}")
    if value is not None:
        _c_string_check(value)


@overload
def open(file: FileArg, mode: BinaryMode, buffering: int = -1, encoding: None = None,
         errors: None = None, newline: None = None, *,
         owns_fd: bool = True) -> Opening[AsyncBinaryFile]: ...
@overload
def open(file: FileArg, mode: TextMode = "r", buffering: int = -1,
         encoding: str | None = None, errors: str | None = None,
         newline: str | None = None, *, owns_fd: bool = True) -> Opening[AsyncTextFile]: ...
@overload
def open(file: FileArg, mode: str, buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, *,
         owns_fd: bool = True) -> Opening[AsyncBinaryFile | AsyncTextFile]: ...


def open(file: FileArg, mode: str = "r", buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, *,
         owns_fd: bool = True) -> Opening[Any]:
    """Opens a file like the built-in open, with coroutine methods. `file` is a path or a
    descriptor; `owns_fd=False` leaves a given descriptor open when the file is closed.
    The arguments are checked here, before anything is opened."""
    if not isinstance(file, int):
        file = os.fspath(file)
    elif file < 0:
        raise ValueError("negative file descriptor")
    # A mode and a buffering argument seen before skip their checks (see _plan).
    plan = _plans.get((mode, buffering)) if type(mode) is str and type(buffering) is int \
        else None
    if plan is None:
        if not isinstance(mode, str):
            raise TypeError(f"open() argument 'mode' must be str, not {type(mode).__name__}")
        _c_string_check(mode)
        buffering = int(buffering) if isinstance(buffering, bool) else buffering
        if not isinstance(buffering, int):
            raise TypeError(f"'{type(buffering).__name__}' object cannot be interpreted as "
                            "an integer")
    if encoding is not None or errors is not None or newline is not None:
        _type_check("encoding", encoding)
        _type_check("errors", errors)
        _type_check("newline", newline)
    if plan is None:
        plan = _plan(mode, buffering)
    binary = plan[0]
    if binary and encoding is not None:
        raise ValueError("binary mode doesn't take an encoding argument")
    if binary and errors is not None:
        raise ValueError("binary mode doesn't take an errors argument")
    if binary and newline is not None:
        raise ValueError("binary mode doesn't take a newline argument")
    if binary and buffering == 1:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, the "
                      "default buffer size will be used", RuntimeWarning, stacklevel=2)
    if not binary and buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    if newline not in _NEWLINES:
        raise ValueError(f"illegal newline value: {newline}")
    if not binary:
        encoding = io.text_encoding(encoding, 2)
        if encoding == "locale":
            encoding = locale.getencoding()
        if not codecs.lookup(encoding)._is_text_encoding:   # or "unknown encoding: ..."
            raise LookupError(f"{encoding!r} is not a text encoding; use codecs.open() to "
                              "handle arbitrary codecs")
    return _Open(file, mode, buffering, encoding, errors, newline, owns_fd, plan)


_new_binary_file = AsyncBinaryFile.__new__
_init_binary_file = AsyncBinaryFile.__init__

#: What a mode and a buffering argument make of a file (see _plan), by those two.
_plans: dict[tuple[str, int], _Plan] = {}
#: Past this many, the plans are forgotten and made again as they are asked for.
_PLANS_KEPT = 64


def _plan(mode: str, buffering: int) -> _Plan:
    """Checks a mode as the built-in open checks it, and works out what it makes of a
    file: (binary, os.open flags, the binary file's mode string, the native file's
    mode, readable, writable, appending, read-ahead size, write buffer size). Kept
    for the next open() with the same mode and buffering, which then skips the
    checks: what they refuse depends on nothing else."""
    modes = set(mode)
    if modes - set("axrwb+t") or len(mode) > len(modes):
        raise ValueError(f"invalid mode: {mode!r}")
    creating, reading, writing, appending = ("x" in modes, "r" in modes, "w" in modes,
                                             "a" in modes)
    updating, text, binary = "+" in modes, "t" in modes, "b" in modes
    if text and binary:
        raise ValueError("can't have text and binary mode at once")
    if creating + reading + writing + appending > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    if not (creating or reading or writing or appending):
        raise ValueError("Must have exactly one of create/read/write/append mode and at most "
                         "one plus")
    # The read-ahead and the write buffer; binary files with buffering=0 write straight
    # to the file, and text files with buffering=1 write out each line.
    chunk_size = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
    buffer_size = 0 if buffering == 0 else chunk_size

    readable = reading or updating
    writable = not reading or updating
    flags = os.O_CLOEXEC | (os.O_RDWR if updating else os.O_RDONLY if reading else os.O_WRONLY)
    if creating:
        flags |= os.O_CREAT | os.O_EXCL
    elif writing:
        flags |= os.O_CREAT | os.O_TRUNC
    elif appending:
        flags |= os.O_CREAT | os.O_APPEND
    # The mode string the built-in binary file reports.
    base = "x" if creating else "a" if appending else "r" if readable else "w"
    binary_mode = base + "b" + ("+" if readable and writable else "")
    # The native file takes the descriptor opened with `flags`; its mode only says
    # whether it appends.
    native_mode = ("a" if appending else "r") + "+b"
    plan = (binary, flags, binary_mode, native_mode, readable, writable, appending,
            chunk_size, buffer_size)
    if type(mode) is str and type(buffering) is int:
        if len(_plans) >= _PLANS_KEPT:
            _plans.clear()
        _plans[mode, buffering] = plan
    return plan


class _Open(Opening[Any]):
    """The Opening of open(): opens the file when it is awaited or entered."""

    def __init__(self, file: str | bytes | int, mode: str, buffering: int,
                 encoding: str | None, errors: str | None, newline: str | None,
                 owns_fd: bool, plan: _Plan) -> None:
        self._file = None
        self._entered = False
        self._args = (file, mode, buffering, encoding, errors, newline, owns_fd, plan)

    def _start(self) -> Awaitable[Any]:
        return self._open(*self._args)

    @staticmethod
    async def _open(file: str | bytes | int, mode: str, buffering: int,
                    encoding: str | None, errors: str | None, newline: str | None,
                    owns_fd: bool, plan: _Plan) -> Any:
        (binary, flags, binary_mode, native_mode, readable, writable, appending,
         chunk_size, buffer_size) = plan
        # Opening, and learning the file's size and kind, may wait on the file system:
        # both are done away from the loop.
        if isinstance(file, int):
            raw, size, position = await adopt_fd(file, native_mode, owns_fd)
        else:
            raw, size, position = await open_path(file, flags, 0o666, native_mode)
            owns_fd = True      # the descriptor is the file's own
        seekable = raw.seekable()
        if readable and writable and not seekable:
            await raw.aclose()
            raise io.UnsupportedOperation("File or stream is not seekable.")
        # Made as AsyncBinaryFile(...) makes it, without the dictionary of keyword
        # arguments that a call of the class builds for __init__.
        bfile = _new_binary_file(AsyncBinaryFile)
        _init_binary_file(bfile, raw, file, binary_mode, readable=readable, writable=writable,
                          appending=appending, seekable=seekable, owns_fd=owns_fd,
                          chunk_size=chunk_size, buffer_size=buffer_size)
        if binary:
            return bfile
        assert encoding is not None
        line_buffering = buffering == 1 or buffering < 0 and os.isatty(raw.fileno())
        return AsyncTextFile(bfile, mode, encoding, errors or "strict", newline,
                             position=size if appending else position,
                             chunk_size=chunk_size, line_buffering=line_buffering)


async def read_bytes(path: FileArg) -> bytes:
    """The whole content of a file."""
    async with open(path, "rb") as f:
        return await f.read()


async def read_text(path: FileArg, encoding: str | None = None,
                    errors: str | None = None) -> str:
    """The whole content of a file, decoded, with universal newlines."""
    async with open(path, "r", encoding=encoding, errors=errors) as f:
        return await f.read()


async def write_bytes(path: FileArg, data: Buffer) -> int:
    """Replaces a file's content with a bytes-like object; returns the number of bytes."""
    view = memoryview(data)
    async with open(path, "wb") as f:
        return await f.write(view)


async def write_text(path: FileArg, data: str, encoding: str | None = None,
                     errors: str | None = None) -> int:
    """Replaces a file's content with text; returns the number of characters."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    async with open(path, "w", encoding=encoding, errors=errors) as f:
        return await f.write(data)
