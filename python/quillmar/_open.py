"""open() with the built-in open's arguments and checks, and whole-file helpers."""
from __future__ import annotations

import asyncio
import codecs
import errno
import io
import locale
import os
import sys
import warnings
from collections.abc import Awaitable, Buffer, Callable, Generator, Mapping
from types import TracebackType
from typing import Any, Generic, Literal, Never, TypeAlias, TypeVar, overload

import _quillmar

from ._binary import DEFAULT_BUFFER_SIZE, AsyncBinaryFile
from ._native import adopt_fd, open_path
from ._text import AsyncTextFile

F = TypeVar("F", bound="AsyncBinaryFile | AsyncTextFile")

FileArg: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"
#: What the built-in open's `opener` is: called with the path and os.open's flags, it
#: returns an open descriptor.
Opener: TypeAlias = "Callable[[Any, int], int]"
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


# aiofiles' own keywords, refused with what to do instead.
_AIOFILES_ONLY = {
    "loop": "a file belongs to the event loop its first operation runs on; call {}() "
            "from a coroutine on that loop",
    "executor": "files do their I/O through the engine (io_uring, or its own worker "
                "pool), not on an executor; remove the argument",
}


def refuse_aiofiles_keywords(function: str, keywords: Mapping[str, object]) -> None:
    """Refuses keywords the function does not take: aiofiles' with what to do instead,
    others as Python refuses an unexpected keyword."""
    for name in keywords:
        if name in _AIOFILES_ONLY:
            raise TypeError(f"{function}() takes no {name!r} argument: "
                            + _AIOFILES_ONLY[name].format(function))
        if function == "open" and sys.version_info < (3, 13):
            # The built-in open's own wording before 3.13.
            raise TypeError(f"{name!r} is an invalid keyword argument for open()")
        raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")


async def _opened_by(opener: Opener, file: str | bytes, flags: int) -> int:
    """The descriptor `opener(file, flags)` returns, called away from the loop (on the
    loop's default executor: an opener is Python code, and may wait on the file system
    as os.open does), and checked as the built-in open checks it. A caller cancelled
    meanwhile leaves the call to finish, and the descriptor it gives is closed."""
    def call() -> int:
        fd = opener(file, flags)
        if not isinstance(fd, int):
            raise TypeError("expected integer from opener")
        if fd < 0:
            raise ValueError(f"opener returned {fd}")
        # As the built-in open does with the opener's descriptor.
        os.set_inheritable(fd, False)
        return fd

    made = asyncio.get_running_loop().run_in_executor(None, call)
    try:
        return await asyncio.shield(made)
    except asyncio.CancelledError:
        def drop(done: asyncio.Future[int]) -> None:
            if not done.cancelled() and done.exception() is None:
                _close_quietly(done.result())
        made.add_done_callback(drop)
        raise


def _close_quietly(fd: int) -> None:
    """Closes a descriptor of ours that never became a file, away from the loop."""
    async def close() -> None:
        raw, _, _ = await _quillmar.adopt_file(fd, "r+b", True)
        await raw.aclose()
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:        # no loop runs on this thread: closed here
        os.close(fd)
        return
    task = loop.create_task(close())
    _closing.add(task)
    task.add_done_callback(_closing.discard)


# Closes started by _close_quietly, held until they end (the loop holds its tasks
# weakly).
_closing: set[asyncio.Future[None]] = set()


@overload
def open(file: FileArg, mode: BinaryMode, buffering: int = -1, encoding: None = None,
         errors: None = None, newline: None = None, closefd: bool = True,
         opener: Opener | None = None, *, owns_fd: bool = True,
         **aiofiles_only: Never) -> Opening[AsyncBinaryFile]: ...
@overload
def open(file: FileArg, mode: TextMode = "r", buffering: int = -1,
         encoding: str | None = None, errors: str | None = None,
         newline: str | None = None, closefd: bool = True, opener: Opener | None = None, *,
         owns_fd: bool = True, **aiofiles_only: Never) -> Opening[AsyncTextFile]: ...
@overload
def open(file: FileArg, mode: str, buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, closefd: bool = True,
         opener: Opener | None = None, *, owns_fd: bool = True,
         **aiofiles_only: Never) -> Opening[AsyncBinaryFile | AsyncTextFile]: ...


def open(file: FileArg, mode: str = "r", buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, closefd: bool = True,
         opener: Opener | None = None, *, owns_fd: bool = True,
         **aiofiles_only: Never) -> Opening[Any]:
    """Opens a file like the built-in open, with coroutine methods. `file` is a path or a
    descriptor; `closefd=False` (or `owns_fd=False`) leaves a given descriptor open when
    the file is closed; `opener(path, flags)` gives the descriptor of a path, called
    away from the loop. The arguments are checked here, before anything is opened."""
    if aiofiles_only:
        refuse_aiofiles_keywords("open", aiofiles_only)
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
    # The built-in open takes closefd as a truth value, and refuses it with a path,
    # whose descriptor is the file's own, before it opens anything.
    closefd = bool(closefd)
    if not closefd and not isinstance(file, int):
        raise ValueError("Cannot use closefd=False with file name")
    owns_fd = owns_fd and closefd
    if opener is not None and not callable(opener):
        raise TypeError(f"'{type(opener).__name__}' object is not callable")
    if not binary:
        encoding = io.text_encoding(encoding, 2)
        if encoding == "locale":
            encoding = locale.getencoding()
        if not codecs.lookup(encoding)._is_text_encoding:   # or "unknown encoding: ..."
            raise LookupError(f"{encoding!r} is not a text encoding; use codecs.open() to "
                              "handle arbitrary codecs")
    return _Open(file, mode, buffering, encoding, errors, newline, owns_fd, opener, plan)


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
                 owns_fd: bool, opener: Opener | None, plan: _Plan) -> None:
        self._file = None
        self._entered = False
        self._args = (file, mode, buffering, encoding, errors, newline, owns_fd, opener,
                      plan)

    def _start(self) -> Awaitable[Any]:
        return self._open(*self._args)

    @staticmethod
    async def _open(file: str | bytes | int, mode: str, buffering: int,
                    encoding: str | None, errors: str | None, newline: str | None,
                    owns_fd: bool, opener: Opener | None, plan: _Plan) -> Any:
        (binary, flags, binary_mode, native_mode, readable, writable, appending,
         chunk_size, buffer_size) = plan
        # Opening, and learning the file's size and kind, may wait on the file system:
        # both are done away from the loop.
        if isinstance(file, int):
            raw, size, position = await adopt_fd(file, native_mode, owns_fd)
        elif opener is not None:
            fd = await _opened_by(opener, file, flags)
            owns_fd = True      # the opener's descriptor is the file's own
            try:
                raw, size, position = await adopt_fd(fd, native_mode, True)
            except IsADirectoryError:
                # Refused with the descriptor left open, which nothing else closes; a
                # directory's close never waits.
                os.close(fd)
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR),
                                        file) from None
            except BaseException:
                _close_quietly(fd)
                raise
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


async def write_bytes(path: FileArg, data: Buffer, *, atomic: bool = False) -> int:
    """Replaces a file's content with a bytes-like object; returns the number of bytes.
    With `atomic`, as atomic_write() does: readers see the old content or the new,
    and the new is durable when this returns."""
    view = memoryview(data)
    if atomic:
        from ._atomic import atomic_write
        if isinstance(path, int):
            raise TypeError("an atomic write needs a path, not a file descriptor")
        async with atomic_write(path, "wb") as f:
            return await f.write(view)
    async with open(path, "wb") as f:
        return await f.write(view)


async def write_text(path: FileArg, data: str, encoding: str | None = None,
                     errors: str | None = None, *, atomic: bool = False) -> int:
    """Replaces a file's content with text; returns the number of characters. With
    `atomic`, as atomic_write() does."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    if atomic:
        from ._atomic import atomic_write
        if isinstance(path, int):
            raise TypeError("an atomic write needs a path, not a file descriptor")
        async with atomic_write(path, "w", encoding=encoding, errors=errors) as t:
            return await t.write(data)
    async with open(path, "w", encoding=encoding, errors=errors) as f:
        return await f.write(data)
