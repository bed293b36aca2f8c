"""The os module's file-system calls as coroutines that never wait on the loop's thread.

Each takes the arguments of its os counterpart and returns, or raises, what that
returns or raises. The calls the kernel's ring can make (stat, rename, unlink, mkdir,
symlink, link, and opening) go to the event loop's ring; the others go to the native
worker pool. A stat of a path whose every directory is in the kernel's caches, on a file
system that never waits on a server, is answered at once on the loop's thread.
"""
from __future__ import annotations

import asyncio
import os as _os
import stat as _stat
import sys as _sys
import functools as _functools
import warnings as _warnings
from collections.abc import AsyncIterator, Awaitable, Callable, Coroutine, Generator
from types import TracebackType
from typing import (TYPE_CHECKING, Any, AnyStr, Generic, ParamSpec, Protocol, TypeAlias, TypeVar,
                    overload)

import _quillmar

from .._binary import AsyncBinaryFile as _AsyncBinaryFile
from .._text import AsyncTextFile as _AsyncTextFile
from . import path

__all__ = [
    "DirEntry", "ScandirIterator", "access", "fdatasync", "fsync", "getcwd", "link", "listdir",
    "lstat", "makedirs", "mkdir", "path", "readlink", "remove", "removedirs", "rename",
    "renames", "replace", "rmdir", "scandir", "sendfile", "stat", "statvfs", "symlink",
    "unlink", "wrap",
]

StrPath: TypeAlias = "str | _os.PathLike[str]"
BytesPath: TypeAlias = "bytes | _os.PathLike[bytes]"
StrOrBytesPath: TypeAlias = "str | bytes | _os.PathLike[str] | _os.PathLike[bytes]"
FileDescriptorOrPath: TypeAlias = "int | StrOrBytesPath"


def _path(func: str, value: object, name: str = "path") -> str | bytes:
    """A path argument as the os module takes it: str, bytes or os.PathLike, with its
    errors."""
    text: str | bytes
    if isinstance(value, (str, bytes)):
        text = value
    elif isinstance(value, _os.PathLike):
        text = _os.fspath(value)
    else:
        raise TypeError(f"{func}: {name} should be string, bytes or os.PathLike, "
                        f"not {type(value).__name__}")
    if isinstance(text, str) and "\0" in text:
        # The os module of 3.12 reports a str's NUL in its encoder's words.
        raise ValueError("embedded null byte" if _sys.version_info < (3, 13)
                         else f"{func}: embedded null character in {name}")
    if isinstance(text, bytes) and b"\0" in text:
        raise ValueError(f"{func}: embedded null character in {name}")
    return text


def _path_or_fd(func: str, value: object, nullable: bool = False) -> str | bytes | int:
    """The same, where the os function also takes an open descriptor (and None, where
    it is `nullable`)."""
    if isinstance(value, int):
        return value
    if not isinstance(value, (str, bytes, _os.PathLike)):
        kinds = "os.PathLike, integer or None" if nullable else "os.PathLike or integer"
        raise TypeError(f"{func}: path should be string, bytes, {kinds}, "
                        f"not {type(value).__name__}")
    return _path(func, value)


def _dir_fd(value: int | None) -> int | None:
    if value is not None and not isinstance(value, int):
        raise TypeError(f"argument should be integer or None, not {type(value).__name__}")
    return value


async def stat(path: FileDescriptorOrPath, *, dir_fd: int | None = None,
               follow_symlinks: bool = True) -> _os.stat_result:
    """os.stat: the attributes of a path, or of an open descriptor."""
    target = _path_or_fd("stat", path)
    if isinstance(target, int):
        if dir_fd is not None:
            raise ValueError("stat: can't specify dir_fd without matching path")
        if not follow_symlinks:
            raise ValueError("stat: cannot use fd and follow_symlinks together")
    return await _quillmar.stat(target, _dir_fd(dir_fd), bool(follow_symlinks))


async def lstat(path: StrOrBytesPath, *, dir_fd: int | None = None) -> _os.stat_result:
    """os.lstat: the attributes of a path, not following a final symbolic link."""
    return await _quillmar.stat(_path("lstat", path), _dir_fd(dir_fd), False)


async def rename(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                 dst_dir_fd: int | None = None) -> None:
    """os.rename: renames `src` to `dst`, replacing a file there."""
    await _quillmar.rename(_path("rename", src, "src"), _path("rename", dst, "dst"),
                           _dir_fd(src_dir_fd), _dir_fd(dst_dir_fd))


async def replace(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                  dst_dir_fd: int | None = None) -> None:
    """os.replace: renames `src` to `dst`, replacing a file or empty directory there."""
    await _quillmar.rename(_path("replace", src, "src"), _path("replace", dst, "dst"),
                           _dir_fd(src_dir_fd), _dir_fd(dst_dir_fd))


async def remove(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """os.remove: removes a file."""
    await _quillmar.unlink(_path("remove", path), _dir_fd(dir_fd), False)


async def unlink(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """os.unlink: removes a file."""
    await _quillmar.unlink(_path("unlink", path), _dir_fd(dir_fd), False)


async def rmdir(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """os.rmdir: removes an empty directory."""
    await _quillmar.unlink(_path("rmdir", path), _dir_fd(dir_fd), True)


async def mkdir(path: StrOrBytesPath, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """os.mkdir: makes a directory, `mode` masked by the umask."""
    await _quillmar.mkdir(_path("mkdir", path), mode, _dir_fd(dir_fd))


def _split(name: StrOrBytesPath) -> tuple[Any, Any]:
    """The parent and the last name of a path, as os.makedirs takes them: a trailing
    slash does not count."""
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    return head, tail


async def makedirs(name: StrOrBytesPath, mode: int = 0o777, exist_ok: bool = False) -> None:
    """os.makedirs: makes a directory and the missing ones above it; those get the
    default mode. With `exist_ok` an existing directory is no error."""
    head, tail = _split(name)
    if head and tail and not await path.exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            pass  # another task or process made it meanwhile
        if tail == (b"." if isinstance(tail, bytes) else "."):
            return  # xxx/newdir/. exists if xxx/newdir exists
    try:
        await mkdir(name, mode)
    except OSError:
        # Not only EEXIST: the system may report EACCES or EROFS first.
        if not exist_ok or not await path.isdir(name):
            raise


async def removedirs(name: StrOrBytesPath) -> None:
    """os.removedirs: removes a directory, then each parent that becomes empty."""
    await rmdir(name)
    head, tail = _split(name)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _os.path.split(head)


async def renames(old: StrOrBytesPath, new: StrOrBytesPath) -> None:
    """os.renames: makes the directories `new` needs, renames, then removes the
    directories of `old` that became empty."""
    head, tail = _os.path.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _os.path.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


async def link(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
               dst_dir_fd: int | None = None, follow_symlinks: bool = True) -> None:
    """os.link: a hard link `dst` to `src`."""
    await _quillmar.link(_path("link", src, "src"), _path("link", dst, "dst"),
                         _dir_fd(src_dir_fd), _dir_fd(dst_dir_fd), bool(follow_symlinks))


async def symlink(src: StrOrBytesPath, dst: StrOrBytesPath, target_is_directory: bool = False,
                  *, dir_fd: int | None = None) -> None:
    """os.symlink: a symbolic link `dst` pointing to `src` (`target_is_directory` only
    matters on Windows)."""
    await _quillmar.symlink(_path("symlink", src, "src"), _path("symlink", dst, "dst"),
                            _dir_fd(dir_fd))


@overload
async def readlink(path: StrPath, *, dir_fd: int | None = None) -> str: ...
@overload
async def readlink(path: BytesPath, *, dir_fd: int | None = None) -> bytes: ...


async def readlink(path: StrOrBytesPath, *, dir_fd: int | None = None) -> str | bytes:
    """os.readlink: where a symbolic link points."""
    return await _quillmar.readlink(_path("readlink", path), _dir_fd(dir_fd))


@overload
async def listdir(path: StrPath | None = None) -> list[str]: ...
@overload
async def listdir(path: BytesPath) -> list[bytes]: ...
@overload
async def listdir(path: int) -> list[str]: ...


async def listdir(path: FileDescriptorOrPath | None = None) -> list[str] | list[bytes]:
    """os.listdir: the names in a directory (a path, or an open descriptor), but "."
    and "..", in the order the directory gives them."""
    target = "." if path is None else _path_or_fd("listdir", path, nullable=True)
    return await _quillmar.listdir(target)


async def access(path: StrOrBytesPath, mode: int, *, dir_fd: int | None = None,
                 effective_ids: bool = False, follow_symlinks: bool = True) -> bool:
    """os.access: whether the real (or with `effective_ids` the effective) user may
    access `path` as `mode` says; never raises for a refusal."""
    return await _quillmar.access(_path("access", path), mode, _dir_fd(dir_fd),
                                  bool(effective_ids), bool(follow_symlinks))


_P = ParamSpec("_P")
_R = TypeVar("_R")


def wrap(func: Callable[_P, _R]) -> Callable[_P, Coroutine[Any, Any, _R]]:
    """A coroutine function that calls the blocking `func` with its arguments on the
    running loop's default executor, with the caller's context variables, as
    asyncio.to_thread does. The engine's own workers are not used: they run system
    calls without the interpreter, and a Python function there would hold one away from
    the files' I/O for as long as it runs."""
    @_functools.wraps(func)
    async def run(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        return await asyncio.to_thread(func, *args, **kwargs)
    return run


async def getcwd() -> str:
    """os.getcwd. The kernel answers from its own records without asking any file
    system, so this never waits."""
    return _os.getcwd()


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile: copies up to `count` bytes from `in_fd` (at `offset`, or at its
    own position when None) to `out_fd`; the number copied."""
    return await _quillmar.sendfile(out_fd, in_fd, offset, count)


class _HasFileno(Protocol):
    def fileno(self) -> int: ...


#: What os.fsync takes: a descriptor, or an object with fileno() (a quillmar file too).
FileDescriptorLike: TypeAlias = "int | _HasFileno | _AsyncBinaryFile | _AsyncTextFile"


def _sync_of(value: object) -> _AsyncBinaryFile | _AsyncTextFile | Any | None:
    """The quillmar file (or temporary file) behind `value`, whose own fsync writes out
    its buffer first; None for anything else."""
    if isinstance(value, (_AsyncBinaryFile, _AsyncTextFile)):
        return value
    tempfile = _sys.modules.get("quillmar.tempfile")
    if tempfile is not None:
        if isinstance(value, tempfile.TemporaryFileWrapper):
            return value.file
        if isinstance(value, tempfile.SpooledTemporaryFile):
            return value
    return None


def _descriptor(value: object) -> int:
    """A descriptor argument as os.fsync converts it, with its errors and warning."""
    if isinstance(value, int):
        # os.fsync warns of a bool from 3.13 on.
        if isinstance(value, bool) and _sys.version_info >= (3, 13):
            _warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=3)
        fd = int(value)
    else:
        method = getattr(value, "fileno", None)
        if method is None:
            raise TypeError("argument must be an int, or have a fileno() method.")
        fd = method()
        if not isinstance(fd, int):
            raise TypeError("fileno() returned a non-integer")
    if not -2**31 <= fd < 2**31:
        raise OverflowError("Python int too large to convert to C int")
    if fd < 0:
        raise ValueError(f"file descriptor cannot be a negative integer ({fd})")
    return fd


async def fsync(fd: FileDescriptorLike) -> None:
    """os.fsync: makes what was written to a descriptor (or an object with fileno())
    durable, away from the loop. A quillmar file writes out its buffer first."""
    file = _sync_of(fd)
    if file is not None:
        await file.fsync()
        return
    await _quillmar.fsync(_descriptor(fd), False)


async def fdatasync(fd: FileDescriptorLike) -> None:
    """os.fdatasync: fsync of the data only, and of the attributes that reading it back
    needs."""
    file = _sync_of(fd)
    if file is not None:
        await file.fdatasync()
        return
    await _quillmar.fsync(_descriptor(fd), True)


async def statvfs(path: FileDescriptorOrPath) -> _os.statvfs_result:
    """os.statvfs: the file system's figures for a path or an open descriptor."""
    return await _quillmar.statvfs(_path_or_fd("statvfs", path))


# -- scandir ---------------------------------------------------------------------------

if TYPE_CHECKING:
    class _EntryFields(Generic[AnyStr]):
        """The fields the native module gives each entry."""
        name: AnyStr
        path: AnyStr
        _type: int
        _inode: int
        _dir_fd: int | None
        _stat: _os.stat_result | None
        _lstat: _os.stat_result | None

        def is_dir(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the entry is a directory (or a symbolic link to one)."""
            ...

        def is_file(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the entry is a regular file (or a symbolic link to one)."""
            ...

        def is_symlink(self) -> bool:
            """Whether the entry is a symbolic link."""
            ...
else:
    # The native type, whose instances the native module makes a batch at a time
    # without running any Python.
    _EntryFields = _quillmar.dir_entry_base()


class DirEntry(_EntryFields[AnyStr], Generic[AnyStr]):
    """One entry of a directory read by scandir, with os.DirEntry's interface. Its type
    came with the directory, read away from the loop (where the directory did not tell
    it, from the entry's lstat, taken there too), so is_dir(), is_file() and
    is_symlink() make no system call but for a symbolic link followed; stat() makes one
    the first time it is asked, as os.DirEntry's does, and keeps its answer. Only
    scandir makes them."""

    if not TYPE_CHECKING:
        __slots__ = ()

    def inode(self) -> int:
        """The entry's inode number."""
        return self._inode

    def stat(self, *, follow_symlinks: bool = True) -> _os.stat_result:
        """The entry's os.stat_result; that of what a symbolic link names unless
        `follow_symlinks` is false."""
        if follow_symlinks:
            if self._stat is None:
                if self.is_symlink():
                    self._stat = self._ask(True)
                else:
                    self._stat = self.stat(follow_symlinks=False)
            return self._stat
        if self._lstat is None:
            self._lstat = self._ask(False)
        return self._lstat

    def _ask(self, follow_symlinks: bool) -> _os.stat_result:
        # The directory's descriptor names the entry when scandir was given one, as
        # os.DirEntry does.
        if self._dir_fd is not None:
            return _os.stat(self.name, dir_fd=self._dir_fd, follow_symlinks=follow_symlinks)
        return _os.stat(self.path, follow_symlinks=follow_symlinks)

    # is_dir(), is_file() and is_symlink() are the native type's: the type the directory
    # gave answers there at once. A symbolic link followed, or a type the directory did
    # not tell, comes here.

    def _is(self, dt: int, test: int, follow_symlinks: bool) -> bool:
        if self._type != _DT_UNKNOWN and not (follow_symlinks and self._type == _DT_LNK):
            return self._type == dt
        try:
            st = self.stat(follow_symlinks=follow_symlinks)
        except FileNotFoundError:
            return False
        return _stat.S_IFMT(st.st_mode) == test

    def is_junction(self) -> bool:
        """False: there are no junctions on Linux."""
        return False

    def __fspath__(self) -> AnyStr:
        return self.path

    def __repr__(self) -> str:
        return f"<DirEntry {self.name!r}>"


_DT_UNKNOWN, _DT_DIR, _DT_REG, _DT_LNK = 0, 4, 8, 10

# Entries read at a time: a batch is read on a worker while the loop turns, then made
# into DirEntry objects on the loop's thread in one go. The first batch is small, so
# that the first entries come soon; each next one is twice as large up to _BATCH, few
# enough for the loop to make and hand out in a few milliseconds, and enough that the
# hand-offs between the worker and the loop, each of which may wait for a CPU on a
# busy machine, stay few.
_FIRST_BATCH = 256
_BATCH = 4096


class ScandirIterator(Generic[AnyStr]):
    """What scandir gives. `async for` reads the directory as it goes, a batch at a time
    away from the loop; awaited, it reads the whole directory so, and then iterates
    with `for` and next() as os.scandir's iterator does. `with`, `async with` and
    close() close it."""

    def __init__(self, target: str | bytes | int) -> None:
        # Each entry's path is the directory as given, a slash, and the name, as
        # os.scandir joins them; for a descriptor, the name alone.
        self._prefix: Any = ""
        if not isinstance(target, int):
            slash: Any = b"/" if isinstance(target, bytes) else "/"
            self._prefix = target if not target or target.endswith(slash) else target + slash
        self._reader: _quillmar.DirReader | None = _quillmar.scandir(target, self._prefix, DirEntry)
        # The entries read and not yet given; `async for` takes them from it natively,
        # each without a coroutine of its own.
        self._entries = _quillmar.dir_entry_queue(self._anext_read)
        self._next: asyncio.Future[list[Any]] | None = None
        self._asked = _FIRST_BATCH     # what the read in `_next` may give

    async def _more(self) -> bool:
        """Reads the next batch into the entries: False once the directory has no more."""
        reader = self._reader
        if reader is None:
            return False
        if self._next is None:
            self._next = reader.read(self._asked)
        elif self._next.done():
            # Read ahead while the last batch was used: the loop's other tasks get
            # their turn before this one goes on with the next.
            await asyncio.sleep(0)
        try:
            # Shielded: a cancelled caller leaves the batch to the next call, in its
            # place.
            rows = await asyncio.shield(self._next)
        except asyncio.CancelledError:
            raise
        except BaseException:
            self.close()
            raise
        self._next = None
        if len(rows) < self._asked:
            reader.close()          # the directory has no more
            self._reader = None
        else:
            # The next batch is read while this one is used.
            self._asked = min(2 * self._asked, _BATCH)
            self._next = reader.read(self._asked)
        self._entries.put(rows)
        return True

    async def _read_all(self) -> ScandirIterator[AnyStr]:
        while await self._more():
            pass
        return self

    def __await__(self) -> Generator[Any, None, ScandirIterator[AnyStr]]:
        return self._read_all().__await__()

    def __iter__(self) -> ScandirIterator[AnyStr]:
        return self

    def __next__(self) -> DirEntry[AnyStr]:
        entry: DirEntry[AnyStr] | None = self._entries.take()
        if entry is not None:
            return entry
        if self._reader is not None:
            raise RuntimeError("the directory is still being read: await scandir() "
                               "before iterating with for, or use async for")
        raise StopIteration

    def __aiter__(self) -> AsyncIterator[DirEntry[AnyStr]]:
        queue: AsyncIterator[DirEntry[AnyStr]] = self._entries
        return queue

    def __anext__(self) -> Awaitable[DirEntry[AnyStr]]:
        step: Awaitable[DirEntry[AnyStr]] = self._entries.__anext__()
        return step

    async def _anext_read(self) -> DirEntry[AnyStr]:
        while not len(self._entries):
            if not await self._more():
                raise StopAsyncIteration
        entry: DirEntry[AnyStr] = self._entries.take()
        return entry

    def close(self) -> None:
        """Closes the directory; later next() calls raise StopIteration."""
        reader, self._reader = self._reader, None
        self._entries.clear()
        if self._next is not None:
            # Nobody takes the batch being read; its op still ends, and closes the
            # directory then.
            self._next.cancel()
            self._next = None
        if reader is not None:
            reader.close()

    def __enter__(self) -> ScandirIterator[AnyStr]:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    async def __aenter__(self) -> ScandirIterator[AnyStr]:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        self.close()


@overload
def scandir(path: StrPath | None = None) -> ScandirIterator[str]: ...
@overload
def scandir(path: BytesPath) -> ScandirIterator[bytes]: ...
@overload
def scandir(path: int) -> ScandirIterator[str]: ...


def scandir(path: FileDescriptorOrPath | None = None) -> ScandirIterator[Any]:
    """os.scandir: the entries of a directory (a path, or an open descriptor), read away
    from the loop a batch at a time. `async for entry in scandir(path)` goes through
    them as they come; `await scandir(path)` reads them all first."""
    target = "." if path is None else _path_or_fd("scandir", path, nullable=True)
    return ScandirIterator(target)
