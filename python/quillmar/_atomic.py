"""atomic_write(): a file's new content written beside it and renamed over it, so that
readers see the old content or the new, never a mix of them or an empty file."""
from __future__ import annotations

import asyncio
import errno
import os
import stat
from collections.abc import Awaitable
from types import TracebackType
from typing import Any, Generic, Literal, TypeAlias, TypeVar, overload

import _quillmar

from . import os as _qos
from ._binary import AsyncBinaryFile
from ._open import open as _open
from ._text import AsyncTextFile
from .tempfile import _candidate_name, _finished

F = TypeVar("F", bound="AsyncBinaryFile | AsyncTextFile")
T = TypeVar("T")

PathArg: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
AtomicBinaryMode: TypeAlias = Literal["wb", "bw", "w+b", "wb+", "bw+", "b+w", "+wb", "+bw"]
AtomicTextMode: TypeAlias = Literal["w", "wt", "tw", "w+", "w+t", "wt+", "+w", "tw+"]

# As many links as the kernel follows before it gives up with ELOOP.
_MAX_LINKS = 40
_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def _join(directory: Any, name: Any) -> str | bytes:
    """os.path.join of two str or two bytes, which the type checker cannot tell apart."""
    joined: str | bytes = os.path.join(directory, name)
    return joined


async def _final_target(path: str | bytes) -> tuple[str | bytes, int | None]:
    """The file `path` names once its last component's symbolic links are followed, as
    the built-in open follows them (the file replaced is the one a plain write would
    have written), and its mode: None where there is no such file yet. Each link is
    read away from the loop."""
    for _ in range(_MAX_LINKS):
        try:
            st = await _qos.lstat(path)
        except FileNotFoundError:
            return path, None           # a new file, made where open() would make it
        if not stat.S_ISLNK(st.st_mode):
            return path, st.st_mode
        target = await _qos.readlink(path)
        path = _join(os.path.dirname(path), target)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


async def _sync_directory(directory: str | bytes) -> None:
    """Makes a rename in `directory` durable: an fsync of the directory."""
    fd = await _quillmar.open_descriptor(directory, _DIRECTORY_FLAGS, 0)
    try:
        await _quillmar.fsync(fd, False)
    finally:
        await _quillmar.close_descriptor(fd)


async def _through(work: Awaitable[T]) -> T:
    """Awaits `work` to its end even if the caller is cancelled meanwhile, then lets the
    cancellation go on (see quillmar.tempfile)."""
    result: T = await _finished(work)
    return result


class AtomicWrite(Generic[F]):
    """What atomic_write() returns, used as `async with`: the block gets a quillmar file
    on a new temporary file in the target's directory. A block that ends normally has
    its file written out, synced (its data only unless `durable`: a rename may reach the
    disk before the data of a file never synced, which a power cut would leave empty),
    and renamed over the target, whose directory is then synced (`durable`); a block that raises, or whose task is
    cancelled, has the temporary file removed and the target left as it was."""

    def __init__(self, path: PathArg, mode: str, encoding: str | None, errors: str | None,
                 newline: str | None, durable: bool) -> None:
        self._path = os.fspath(path)
        self._mode = mode
        self._encoding = encoding
        self._errors = errors
        self._newline = newline
        self._durable = bool(durable)
        self._file: F | None = None
        self._temporary: str | bytes | None = None
        self._target: str | bytes | None = None
        self._entered = False

    async def __aenter__(self) -> F:
        if self._entered:
            raise RuntimeError("this atomic_write() is in use by another 'async with' block")
        self._entered = True
        try:
            # Made to its end however the task is cancelled meanwhile, so that what it
            # made is known, and removed, before the cancellation goes on.
            return await _through(self._create())
        except BaseException:
            await _through(self._discard())
            self._entered = False
            raise

    async def _create(self) -> F:
        target, mode_now = await _final_target(self._path)
        self._target = target
        directory, name = os.path.split(target)
        if mode_now is not None and stat.S_ISDIR(mode_now):
            # Refused when the block starts, as open() refuses it.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self._path)
        # The replaced file's permission bits; a new file keeps those open() gives it
        # (0o666 less the umask).
        bits = None if mode_now is None else stat.S_IMODE(mode_now)
        # "x": the temporary name must be new; the rest of the mode as the caller gave it.
        mode = "x" + self._mode.replace("w", "")
        for _ in range(100):
            tag = "." + _candidate_name() + ".tmp"
            temporary = _join(directory, (b"." + name + os.fsencode(tag))
                              if isinstance(name, bytes) else "." + name + tag)
            try:
                file: Any = await _open(temporary, mode, encoding=self._encoding,
                                        errors=self._errors, newline=self._newline)
            except FileExistsError:
                continue
            self._temporary, self._file = temporary, file
            break
        else:
            raise FileExistsError(errno.EEXIST, "No usable temporary file name found")
        if bits is not None and stat.S_IMODE(
                (await _qos.stat(self._file.fileno())).st_mode) != bits:
            # The umask narrowed them, or the replaced file has set-id bits.
            await _quillmar.chmod(temporary, bits, None, True)
        assert self._file is not None
        return self._file

    async def _discard(self) -> None:
        """Closes and removes the temporary file; the target is left as it was."""
        file, self._file = self._file, None
        temporary, self._temporary = self._temporary, None
        try:
            if file is not None:
                try:
                    await file.close()
                except Exception:       # noqa: BLE001 - the block's own error goes on
                    pass
        finally:
            if temporary is not None:
                try:
                    await _qos.unlink(temporary)
                except FileNotFoundError:
                    pass

    async def _write_out(self) -> None:
        """Writes the temporary file out, syncs it (its data only unless durable) and
        closes it."""
        file, temporary = self._file, self._temporary
        assert file is not None and temporary is not None
        if file.closed:
            async with _open(temporary, "rb") as again:
                await (again.fsync() if self._durable else again.fdatasync())
            return
        await (file.fsync() if self._durable else file.fdatasync())
        await file.close()

    async def _commit(self) -> None:
        temporary, target = self._temporary, self._target
        assert temporary is not None and target is not None
        await _qos.replace(temporary, target)
        self._temporary = self._file = None
        if self._durable:
            await _sync_directory(os.path.dirname(target) or os.curdir)

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        try:
            if exc_type is not None:
                await _through(self._discard())
                return
            try:
                await _through(self._write_out())
            except BaseException:
                await _through(self._discard())
                raise
            # From the rename on there is no way back: a cancellation lets the rename and
            # the directory's sync finish, and goes on after them.
            await _through(self._commit())
        finally:
            self._entered = False


@overload
def atomic_write(path: PathArg, mode: AtomicTextMode = "w", *, encoding: str | None = None,
                 errors: str | None = None, newline: str | None = None,
                 durable: bool = True) -> AtomicWrite[AsyncTextFile]: ...
@overload
def atomic_write(path: PathArg, mode: AtomicBinaryMode, *, encoding: None = None,
                 errors: None = None, newline: None = None,
                 durable: bool = True) -> AtomicWrite[AsyncBinaryFile]: ...
@overload
def atomic_write(path: PathArg, mode: str, *, encoding: str | None = None,
                 errors: str | None = None, newline: str | None = None,
                 durable: bool = True) -> AtomicWrite[AsyncBinaryFile | AsyncTextFile]: ...


def atomic_write(path: PathArg, mode: str = "w", *, encoding: str | None = None,
                 errors: str | None = None, newline: str | None = None,
                 durable: bool = True) -> AtomicWrite[Any]:
    """Replaces the file at `path` as a whole: `async with atomic_write(path) as f`
    writes to a temporary file beside it, renamed over `path` when the block ends
    normally (keeping the replaced file's permission bits, or a new file's default
    ones), after an fsync of the file and before one of the directory when `durable`
    (without it, only the file's data is synced, so that a power cut leaves the old
    content or the new, never an empty file).
    A block that raises or is cancelled leaves `path` as it was and removes the
    temporary file. A symbolic link at `path` is followed: the file it leads to is
    replaced, and the link stays, as a plain write would have written through it."""
    if not isinstance(mode, str):
        raise TypeError(f"atomic_write() argument 'mode' must be str, not {type(mode).__name__}")
    modes = set(mode)
    if "w" not in modes or modes & set("rax") or len(mode) != len(modes) \
            or modes - set("wbt+"):
        raise ValueError(f"atomic_write() needs a write mode ('w' or 'wb', with '+' or 't' "
                         f"as open() takes them), not {mode!r}")
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"expected str, bytes or os.PathLike object, not {type(path).__name__}")
    # The other arguments are checked as open() checks them, before anything is made.
    _open(os.devnull, mode, encoding=encoding, errors=errors, newline=newline)
    return AtomicWrite(path, mode, encoding, errors, newline, durable)
