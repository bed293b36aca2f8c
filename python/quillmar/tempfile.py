"""The tempfile module's temporary files and directories, made, used and removed away
from the loop's thread.

Each takes the tempfile module's arguments and is used with `async with` (the file or
directory is removed when the block is left, however it is left) or awaited (then it is
yours to close or clean up). Files are quillmar file objects, whose I/O methods are
coroutines.
"""
from __future__ import annotations

import asyncio
import errno
import io
import os
import random
import tempfile as _tempfile
import warnings
import weakref
from collections.abc import Awaitable, Buffer, Callable, Generator, Iterable, Iterator
from types import TracebackType
from typing import Any, Generic, Literal, Never, Protocol, TypeVar, overload

import _quillmar

from . import os as _qos
from ._binary import AsyncBinaryFile
from ._open import BinaryMode, Opening as _FileOpening, TextMode, open as _open
from ._open import refuse_aiofiles_keywords
from ._text import AsyncTextFile

__all__ = [
    "MemoryFile", "NamedTemporaryFile", "Opening", "SpooledTemporaryFile",
    "TemporaryDirectory", "TemporaryFile", "TemporaryFileWrapper", "gettempdir",
]

class _Exits(Protocol):
    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None: ...


_T = TypeVar("_T", bound=_Exits)
_F = TypeVar("_F", AsyncBinaryFile, AsyncTextFile)

# The flags tempfile creates its files with; the descriptor is not inherited.
_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)


_M = TypeVar("_M")

# Work started in the background that nobody awaits: held here until it ends, since the
# loop keeps only weak references to its tasks.
_background: set[asyncio.Future[Any]] = set()


def _in_background(work: Awaitable[Any]) -> None:
    task = asyncio.ensure_future(work)
    _background.add(task)
    task.add_done_callback(_background.discard)


async def _made(make: Awaitable[_M], undo: Callable[[_M], Awaitable[Any]]) -> _M:
    """Awaits `make`, which creates something on disk. A caller cancelled meanwhile does
    not stop it (its open or mkdir would complete all the same, with nobody to take
    the result): it goes on in the background and what it made is undone."""
    task = asyncio.ensure_future(make)
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        def done(made: asyncio.Future[_M]) -> None:
            if not made.cancelled() and made.exception() is None:
                _in_background(undo(made.result()))
        task.add_done_callback(done)
        raise


async def _finished(work: Awaitable[_M]) -> _M:
    """Awaits `work` to its end however often the caller is cancelled meanwhile; then
    the cancellation goes on."""
    task = asyncio.ensure_future(work)
    cancelled: asyncio.CancelledError | None = None
    while True:
        try:
            result = await asyncio.shield(task)
            break
        except asyncio.CancelledError as e:
            if task.done():
                # The work itself was cancelled (its loop is closing): nothing waits.
                if task.cancelled():
                    raise
                result = task.result()
                cancelled = e
                break
            cancelled = e
    if cancelled is not None:
        raise cancelled
    return result


class Opening(Generic[_T]):
    """What TemporaryFile and NamedTemporaryFile return: await it for the file, or use it
    as `async with`, which gives the file and cleans up when the block is left in any
    way."""

    def __init__(self, make: Callable[[], Awaitable[_T]],
                 undo: Callable[[_T], Awaitable[Any]]) -> None:
        self._make = make
        self._undo = undo
        self._made: _T | None = None

    def __await__(self) -> Generator[Any, None, _T]:
        return _made(self._make(), self._undo).__await__()

    async def __aenter__(self) -> _T:
        self._made = await _made(self._make(), self._undo)
        return self._made

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        made, self._made = self._made, None
        if made is not None:
            await _finished(made.__aexit__(exc_type, exc, tb))


# -- names and directories -------------------------------------------------------------

_names = random.Random()
_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"


def _candidate_name() -> str:
    return "".join(_names.choices(_CHARACTERS, k=8))


async def _usable(directory: str) -> bool | None:
    """Whether a file can be made and written in `directory`: None to try another name."""
    name = os.path.join(directory, _candidate_name())
    try:
        f = await _made(_open(name, "xb"), _remove_probe)
    except FileExistsError:
        return None
    except OSError:
        return False
    # Made here, the probe goes whatever the write or the close meet (a full directory
    # fails them), as tempfile removes its own.
    try:
        try:
            await f.write(b"blat")
        finally:
            await f.close()
    except OSError:
        usable = False
    else:
        usable = True
    finally:
        try:
            await _finished(_qos.unlink(name))
        except OSError:
            usable = False
    return usable


async def _remove_probe(f: AsyncBinaryFile) -> None:
    try:
        await f.close()
    except OSError:
        pass
    name = f.name
    if not isinstance(name, int):
        try:
            await _qos.unlink(name)
        except OSError:
            pass


async def gettempdir() -> str:
    """tempfile.gettempdir: the directory temporary files go to by default. Finding it
    the first time creates a file in each candidate until one works, which is done away
    from the loop; the answer is kept in tempfile.tempdir, as tempfile keeps it."""
    if _tempfile.tempdir is None:
        candidates = [d for name in ("TMPDIR", "TEMP", "TMP") if (d := os.getenv(name))]
        candidates += ["/tmp", "/var/tmp", "/usr/tmp"]
        try:
            candidates.append(os.getcwd())
        except OSError:
            candidates.append(os.curdir)
        for directory in candidates:
            if directory != os.curdir:
                directory = os.path.abspath(directory)
            for _ in range(100):
                usable = await _usable(directory)
                if usable is not None:
                    break
            if usable:
                _tempfile.tempdir = directory
                break
        else:
            raise FileNotFoundError(errno.ENOENT,
                                    f"No usable temporary directory found in {candidates}")
    return os.fsdecode(_tempfile.tempdir)


async def _parameters(prefix: Any, suffix: Any, dir: Any) -> tuple[Any, Any, Any, type]:
    """tempfile's defaults for the three, all str or all bytes, as tempfile checks."""
    kind: type | None = None
    for arg in (prefix, suffix, dir):
        if arg is None:
            continue
        if isinstance(arg, os.PathLike):
            arg = os.fspath(arg)
        this = bytes if isinstance(arg, bytes) else str
        if kind is not None and kind is not this:
            raise TypeError("Can't mix bytes and non-bytes in path components.")
        kind = this
    if kind is None:
        kind = str if _tempfile.tempdir is None or isinstance(_tempfile.tempdir, str) else bytes
    if suffix is None:
        suffix = kind()
    if prefix is None:
        prefix = _tempfile.template if kind is str else os.fsencode(_tempfile.template)
    if dir is None:
        dir = await gettempdir()
        if kind is bytes:
            dir = os.fsencode(dir)
    return prefix, suffix, os.fspath(dir), kind


async def _make_file(dir: Any, prefix: Any, suffix: Any, kind: type) -> tuple[int, Any]:
    """A new file with a name of its own in `dir`, readable and writable by its owner
    only: its descriptor and name."""
    dir = os.path.abspath(dir)
    for _ in range(_tempfile.TMP_MAX):
        name = _candidate_name()
        path = os.path.join(dir, prefix + (os.fsencode(name) if kind is bytes else name) + suffix)
        try:
            return await _quillmar.open_descriptor(path, _FLAGS, 0o600), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found")


async def _close_fd(fd: int) -> None:
    """Closes a descriptor not yet taken by a file, away from the loop."""
    raw, _, _ = await _quillmar.adopt_file(fd, "r+b", True)
    await raw.aclose()


# -- MemoryFile ------------------------------------------------------------------------

@overload
def MemoryFile(data: Buffer = b"", mode: BinaryMode = "w+b", buffering: int = -1,
               encoding: None = None, errors: None = None, newline: None = None, *,
               name: str = "quillmar") -> _FileOpening[AsyncBinaryFile]: ...
@overload
def MemoryFile(data: Buffer, mode: TextMode, buffering: int = -1,
               encoding: str | None = None, errors: str | None = None,
               newline: str | None = None, *,
               name: str = "quillmar") -> _FileOpening[AsyncTextFile]: ...


def MemoryFile(data: Buffer = b"", mode: str = "w+b", buffering: int = -1,
               encoding: str | None = None, errors: str | None = None,
               newline: str | None = None, *, name: str = "quillmar") -> _FileOpening[Any]:
    """A file that lives in memory (memfd_create), holding the bytes `data`, opened with
    `mode` as open() opens a descriptor: a quillmar file like any other, gone when it
    is closed. Its position starts at 0 (at the end in append
    mode). `name` is what /proc shows for it; `name` of the file is its descriptor. For
    tests of code that takes a quillmar file."""
    view = memoryview(data).cast("B")
    # open() checks the other arguments now, with its errors; the Opening it returns
    # for the check opens nothing unless awaited.
    _open(0, mode, buffering, encoding, errors, newline)

    async def make() -> Any:
        # Memory answers at once: nothing here waits on a disk.
        fd = os.memfd_create(name, os.MFD_CLOEXEC)
        try:
            written = 0
            while written < len(view):
                written += os.write(fd, view[written:])
            os.lseek(fd, 0, os.SEEK_SET)
            return await _open(fd, mode, buffering, encoding, errors, newline)
        except BaseException:
            os.close(fd)
            raise
    return _FileOpening(make)


# -- TemporaryFile ---------------------------------------------------------------------

@overload
def TemporaryFile(mode: BinaryMode = "w+b", buffering: int = -1, encoding: None = None,
                  newline: None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: Any = None, *,
                  errors: None = None, **aiofiles_only: Never) -> Opening[AsyncBinaryFile]: ...
@overload
def TemporaryFile(mode: TextMode, buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: Any = None, *,
                  errors: str | None = None, **aiofiles_only: Never) -> Opening[AsyncTextFile]: ...


def TemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: Any = None, *,
                  errors: str | None = None, **aiofiles_only: Never) -> Opening[Any]:
    """tempfile.TemporaryFile: a file with no name in the file system, gone when it is
    closed. Its `name` is its descriptor."""
    if aiofiles_only:
        refuse_aiofiles_keywords("TemporaryFile", aiofiles_only)
    async def make() -> Any:
        pre, suf, directory, kind = await _parameters(prefix, suffix, dir)

        async def wrap(fd: int) -> Any:
            try:
                return await _open(fd, mode, buffering, encoding=encoding, errors=errors,
                                   newline=newline)
            except IsADirectoryError:
                # A kernel that does not know O_TMPFILE reads it as O_DIRECTORY. A
                # directory's descriptor has nothing to flush: it is closed here.
                os.close(fd)
                raise
            except BaseException:
                await _close_fd(fd)
                raise

        try:
            # A file that never has a name (O_TMPFILE), where the file system allows it.
            flags = (_FLAGS | os.O_TMPFILE) & ~os.O_CREAT
            return await wrap(await _quillmar.open_descriptor(directory, flags, 0o600))
        except IsADirectoryError:
            pass
        except OSError:
            pass  # the file system has no O_TMPFILE (EOPNOTSUPP, say)
        fd, name = await _make_file(directory, pre, suf, kind)
        try:
            await _qos.unlink(name)
        except BaseException:
            await _close_fd(fd)
            raise
        return await wrap(fd)
    return Opening(make, _close_file)


async def _close_file(file: AsyncBinaryFile | AsyncTextFile) -> None:
    await file.close()


# -- NamedTemporaryFile ----------------------------------------------------------------

class TemporaryFileWrapper(Generic[_F]):
    """What NamedTemporaryFile gives: the file (`file`), with its path (`name`); any
    other attribute is the file's. With `delete`, the file is removed when it is closed
    (`delete_on_close`) or when the `async with` block ends."""

    def __init__(self, file: _F, name: str | bytes, delete: bool, delete_on_close: bool) -> None:
        self.file: _F = file
        self.name = name
        self.delete = delete
        self._delete_on_close = delete_on_close
        self._removed = False
        # Dropped without its block's end (awaited, or closed with delete_on_close
        # false), the file is removed when the wrapper is collected, as tempfile's is.
        # The unlink is made there and then: a finalizer cannot wait for the loop.
        self._finalizer: weakref.finalize[Any, Any] | None = (
            weakref.finalize(self, _unlink_quietly, name) if delete else None)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.file, name)

    async def _remove(self) -> None:
        if self.delete and not self._removed:
            self._removed = True
            if self._finalizer is not None:
                self._finalizer.detach()
            try:
                await _qos.unlink(self.name)
            except FileNotFoundError:
                pass

    async def close(self) -> None:
        """Closes the file, and removes it when it is to go on closing."""
        try:
            await self.file.close()
        finally:
            if self._delete_on_close:
                await self._remove()

    async def __aenter__(self) -> TemporaryFileWrapper[_F]:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        try:
            await self.file.close()
        finally:
            await self._remove()

    def __aiter__(self) -> Any:
        return self.file.__aiter__()

    def __repr__(self) -> str:
        return f"<quillmar.tempfile.TemporaryFileWrapper name={self.name!r} file={self.file!r}>"


def _unlink_quietly(name: str | bytes) -> None:
    try:
        os.unlink(name)
    except OSError:
        pass


async def _discard_named(wrapper: TemporaryFileWrapper[Any]) -> None:
    """Closes and removes a named file its caller never had, whatever its `delete`."""
    wrapper.delete = True
    await wrapper.__aexit__(None, None, None)


@overload
def NamedTemporaryFile(mode: BinaryMode = "w+b", buffering: int = -1, encoding: None = None,
                       newline: None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: Any = None,
                       delete: bool = True, *, errors: None = None,
                       delete_on_close: bool = True,
                       **aiofiles_only: Never) -> Opening[TemporaryFileWrapper[AsyncBinaryFile]]: ...
@overload
def NamedTemporaryFile(mode: TextMode, buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: Any = None,
                       delete: bool = True, *, errors: str | None = None,
                       delete_on_close: bool = True,
                       **aiofiles_only: Never) -> Opening[TemporaryFileWrapper[AsyncTextFile]]: ...


def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: Any = None,
                       delete: bool = True, *, errors: str | None = None,
                       delete_on_close: bool = True,
                       **aiofiles_only: Never) -> Opening[Any]:
    """tempfile.NamedTemporaryFile: a file with a name in the file system (`name`).
    With `delete` it is removed on closing, or with `delete_on_close=False` when the
    `async with` block ends."""
    if aiofiles_only:
        refuse_aiofiles_keywords("NamedTemporaryFile", aiofiles_only)
    async def make() -> Any:
        pre, suf, directory, kind = await _parameters(prefix, suffix, dir)
        fd, name = await _make_file(directory, pre, suf, kind)
        try:
            file: AsyncBinaryFile | AsyncTextFile = await _open(
                fd, mode, buffering, encoding=encoding, errors=errors, newline=newline)
        except BaseException:
            try:
                await _close_fd(fd)
            finally:
                await _qos.unlink(name)
            raise
        binary = file if isinstance(file, AsyncBinaryFile) else file.buffer
        binary._name = name
        return TemporaryFileWrapper(file, name, delete, delete_on_close)
    return Opening(make, _discard_named)


# -- SpooledTemporaryFile --------------------------------------------------------------

class SpooledTemporaryFile:
    """tempfile.SpooledTemporaryFile: the data stays in memory until it grows past
    `max_size` (0: no limit), `rollover()` or `fileno()` is called; it then moves to a
    TemporaryFile. Its methods are coroutines, as a quillmar file's; `fileno()` is one
    too, since it may have to move the data to a file first."""

    def __init__(self, max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                 encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: Any = None, *, errors: str | None = None,
                 **aiofiles_only: Never) -> None:
        if aiofiles_only:
            refuse_aiofiles_keywords("SpooledTemporaryFile.__init__", aiofiles_only)
        self._memory: io.BytesIO | io.TextIOWrapper
        if "b" in mode:
            self._memory = io.BytesIO()
        else:
            encoding = io.text_encoding(encoding)
            self._memory = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors=errors,
                                            newline=newline)
        self._file: AsyncBinaryFile | AsyncTextFile | None = None
        self._max_size = max_size
        self._args: dict[str, Any] = dict(mode=mode, buffering=buffering, suffix=suffix,
                                          prefix=prefix, encoding=encoding, newline=newline,
                                          dir=dir, errors=errors)

    async def _check(self) -> None:
        if self._file is None and self._max_size and self._memory.tell() > self._max_size:
            await self.rollover()

    async def rollover(self) -> None:
        """Moves the data to a TemporaryFile, keeping the position."""
        if self._file is not None:
            return
        memory = self._memory
        new: Any = await TemporaryFile(**self._args)
        try:
            if isinstance(memory, io.TextIOWrapper):
                await self._move_text(memory, new)
            else:
                position = memory.tell()
                await new.write(memory.getvalue())
                await new.seek(position)
        except BaseException:
            await _finished(new.close())
            raise
        self._file = new
        memory.close()

    @staticmethod
    async def _move_text(memory: io.TextIOWrapper, new: AsyncTextFile) -> None:
        """Moves the text in memory to `new`, at the same place in the text. The place
        is counted in characters: those the file gives from its start, less those still
        to be read from the place. Both files decode the same bytes the same way, so
        reading that many characters of the new file from its start ends there."""
        memory.flush()
        cookie = memory.tell()
        raw = memory.buffer
        assert isinstance(raw, io.BytesIO)
        data = raw.getvalue()
        await new.buffer.write(data)
        if not new.readable():
            # A file only written to has been neither read nor decoded: its place is
            # where its bytes end.
            await new.buffer.seek(raw.tell())
            return
        try:
            rest = len(memory.read())
            memory.seek(0)
            whole = len(memory.read())
        finally:
            memory.seek(cookie)
        await new.seek(0)
        if whole - rest:
            await new.read(whole - rest)

    @property
    def _rolled(self) -> bool:
        return self._file is not None

    # Each method runs on the data in memory, or on the file once rolled over.

    async def read(self, size: int | None = -1) -> Any:
        return await self._file.read(size) if self._file else self._memory.read(size)

    async def readline(self, size: int | None = -1) -> Any:
        if self._file:
            return await self._file.readline(size)
        return self._memory.readline(-1 if size is None else size)

    async def read1(self, size: int | None = -1) -> Any:
        if self._file:
            return await self._file.read1(size)  # type: ignore[union-attr]
        return self._memory.read1(-1 if size is None else size)  # type: ignore[union-attr]

    async def readinto(self, buffer: Any) -> int:
        if self._file:
            return await self._file.readinto(buffer)  # type: ignore[union-attr]
        return self._memory.readinto(buffer)  # type: ignore[union-attr]

    async def readinto1(self, buffer: Any) -> int:
        if self._file:
            return await self._file.readinto1(buffer)  # type: ignore[union-attr]
        return self._memory.readinto1(buffer)  # type: ignore[union-attr]

    async def detach(self) -> Any:
        """The file's binary layer, as tempfile's detach gives it; this file is
        unusable afterwards. In memory that is the io.BytesIO of a text file; a binary
        file in memory has none, and raises io.UnsupportedOperation."""
        return await self._file.detach() if self._file else self._memory.detach()

    async def readlines(self, hint: int = -1) -> list[Any]:
        return await self._file.readlines(hint) if self._file else self._memory.readlines(hint)

    async def write(self, data: Any) -> int:
        if self._file:
            return await self._file.write(data)
        count = self._memory.write(data)
        await self._check()
        return count

    async def writelines(self, lines: Iterable[Any]) -> None:
        if self._file:
            await self._file.writelines(lines)
            return
        self._memory.writelines(lines)
        await self._check()

    async def seek(self, offset: int, whence: int = 0) -> int:
        return await self._file.seek(offset, whence) if self._file else self._memory.seek(offset, whence)

    async def tell(self) -> int:
        return await self._file.tell() if self._file else self._memory.tell()

    async def truncate(self, size: int | None = None) -> int:
        if self._file:
            return await self._file.truncate(size)
        if size is not None and self._max_size and size > self._max_size:
            await self.rollover()
            assert self._file is not None
            return await self._file.truncate(size)
        return self._memory.truncate(size)

    async def flush(self) -> None:
        if self._file:
            await self._file.flush()
        else:
            self._memory.flush()

    async def fsync(self) -> None:
        """Moves the data to the file, as fileno() does, and makes it durable."""
        await self.rollover()
        assert self._file is not None
        await self._file.fsync()

    async def fdatasync(self) -> None:
        """fsync() of the data only."""
        await self.rollover()
        assert self._file is not None
        await self._file.fdatasync()

    async def fileno(self) -> int:
        """The descriptor of the file, after moving the data there."""
        await self.rollover()
        assert self._file is not None
        return self._file.fileno()

    async def close(self) -> None:
        if self._file:
            await self._file.close()
        else:
            self._memory.close()

    @property
    def closed(self) -> bool:
        return self._file.closed if self._file else self._memory.closed

    @property
    def mode(self) -> str:
        return self._file.mode if self._file else str(self._args["mode"])

    @property
    def name(self) -> Any:
        return self._file.name if self._file else None

    # A binary file has no encoding, errors or newlines: asking raises AttributeError,
    # as it does of tempfile's.

    def _text(self) -> AsyncTextFile | io.TextIOWrapper:
        text = self._file or self._memory
        if not isinstance(text, (AsyncTextFile, io.TextIOWrapper)):
            raise AttributeError("a binary file has no encoding, errors or newlines")
        return text

    @property
    def encoding(self) -> str:
        return self._text().encoding

    @property
    def errors(self) -> str | None:
        return self._text().errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        return self._text().newlines

    def readable(self) -> bool:
        return self._file.readable() if self._file else self._memory.readable()

    def writable(self) -> bool:
        return self._file.writable() if self._file else self._memory.writable()

    def seekable(self) -> bool:
        return self._file.seekable() if self._file else self._memory.seekable()

    def isatty(self) -> bool:
        return False

    def __aiter__(self) -> SpooledTemporaryFile:
        return self

    async def __anext__(self) -> Any:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> SpooledTemporaryFile:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()


# -- TemporaryDirectory ----------------------------------------------------------------

class TemporaryDirectory:
    """tempfile.TemporaryDirectory: a new directory (`name`), readable, writable and
    searchable by its owner only. `async with` gives its name and removes it, with all
    it holds, when the block ends; awaited, it is yours to `cleanup()`, or it is removed
    (blocking, with a ResourceWarning) when it is garbage collected, as tempfile does."""

    def __init__(self, suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: Any = None, ignore_cleanup_errors: bool = False, *,
                 delete: bool = True, **aiofiles_only: Never) -> None:
        if aiofiles_only:
            refuse_aiofiles_keywords("TemporaryDirectory.__init__", aiofiles_only)
        self._args = (suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete
        self.name: Any = None
        self._finalizer: weakref.finalize[Any, TemporaryDirectory] | None = None

    async def _create(self) -> TemporaryDirectory:
        if self.name is None:
            suffix, prefix, dir = self._args
            self.name = await _made(_mkdtemp(suffix, prefix, dir), _remove_made_directory)
            self._finalizer = weakref.finalize(
                self, _cleanup_at_exit, self.name, f"Implicitly cleaning up {self!r}",
                self._ignore_cleanup_errors, self._delete)
        return self

    def __await__(self) -> Generator[Any, None, TemporaryDirectory]:
        return self._create().__await__()

    async def __aenter__(self) -> Any:
        await self._create()
        return self.name

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        if self._delete:
            await self.cleanup()

    async def cleanup(self) -> None:
        """Removes the directory and everything in it; a cancelled cleanup finishes
        before the cancellation goes on."""
        if self._finalizer is None or not self._finalizer.detach():
            return
        await _finished(_rmtree(self.name, self._ignore_cleanup_errors))

    def __repr__(self) -> str:
        return f"<{self.__class__.__name__} {self.name!r}>"


async def _mkdtemp(suffix: Any, prefix: Any, dir: Any) -> Any:
    """tempfile.mkdtemp, its directory made away from the loop."""
    prefix, suffix, dir, kind = await _parameters(prefix, suffix, dir)
    for _ in range(_tempfile.TMP_MAX):
        name = _candidate_name()
        path = os.path.join(dir, prefix + (os.fsencode(name) if kind is bytes else name) + suffix)
        try:
            await _qos.mkdir(path, 0o700)
        except FileExistsError:
            continue
        return os.path.abspath(path)
    raise FileExistsError(errno.EEXIST, "No usable temporary directory name found")


async def _remove_made_directory(name: Any) -> None:
    await _rmtree(name, True)


async def _rmtree(top: Any, ignore_errors: bool) -> None:
    """Removes `top` and everything under it on a thread of the loop's executor."""
    await asyncio.to_thread(_rmtree_at, top, ignore_errors)


_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _rmtree_at(top: Any, ignore_errors: bool) -> None:
    """Removes `top` and everything under it as tempfile does: never following a
    symbolic link, each directory reached through its parent's descriptor so that
    nothing renamed meanwhile leads elsewhere; what refuses for want of permission is
    made the owner's and tried once more; what is already gone is no error. Depth costs
    no recursion, only a descriptor per level, as shutil.rmtree's iterative walk."""
    def failed(error: OSError) -> None:
        if not ignore_errors and not isinstance(error, FileNotFoundError):
            raise error

    def retried(call: Callable[[], Any], unlock: Callable[[], Any]) -> None:
        try:
            call()
        except PermissionError:
            try:
                unlock()
            except OSError:
                pass
            call()

    def open_directory(name: Any, dir_fd: int | None) -> int:
        try:
            return os.open(name, _DIRECTORY_FLAGS, dir_fd=dir_fd)
        except PermissionError:
            # Refused only for want of permission on the directory itself.
            os.chmod(name, 0o700, dir_fd=dir_fd)
            return os.open(name, _DIRECTORY_FLAGS, dir_fd=dir_fd)

    def listing(fd: int) -> Iterator[tuple[Any, bool]]:
        with os.scandir(fd) as entries:
            names = [(entry.name, entry.is_dir(follow_symlinks=False)) for entry in entries]
        as_bytes = isinstance(top, bytes)
        return iter([(os.fsencode(name) if as_bytes else name, is_dir) for name, is_dir in names])

    try:
        fd = open_directory(top, None)
    except OSError as error:
        failed(error)
        return
    # Each level: its descriptor, what is left of its listing, and its name in its
    # parent.
    levels: list[tuple[int, Iterator[tuple[Any, bool]], Any]] = []
    try:
        try:
            levels.append((fd, listing(fd), top))
        except BaseException:
            os.close(fd)
            raise
        while levels:
            fd, entries, _ = levels[-1]
            for name, is_dir in entries:
                if is_dir:
                    try:
                        child = open_directory(name, fd)
                    except OSError as error:
                        failed(error)
                        continue
                    try:
                        levels.append((child, listing(child), name))
                    except OSError as error:
                        os.close(child)
                        failed(error)
                        continue
                    break
                try:
                    retried(lambda: os.unlink(name, dir_fd=fd), lambda: os.chmod(fd, 0o700))
                except OSError as error:
                    failed(error)
            else:
                _, _, name = levels.pop()
                os.close(fd)
                try:
                    if levels:
                        parent = levels[-1][0]
                        retried(lambda: os.rmdir(name, dir_fd=parent),
                                lambda: os.chmod(parent, 0o700))
                    else:
                        os.rmdir(top)
                except OSError as error:
                    failed(error)
    finally:
        for fd, _, _ in levels:
            os.close(fd)


def _cleanup_at_exit(name: Any, warning: str, ignore_errors: bool, delete: bool) -> None:
    if delete:
        _rmtree_at(name, ignore_errors)
        warnings.warn(warning, ResourceWarning, stacklevel=2)
