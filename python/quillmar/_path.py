"""Path: pathlib.Path with every method that asks the file system a coroutine."""
from __future__ import annotations

import asyncio
import errno
import fnmatch
import io
import os
import pathlib
import posixpath
import re
import stat as _stat
import sys
from collections import deque
from collections.abc import AsyncGenerator, AsyncIterator, Buffer, Callable
from typing import Any, Self, TypeAlias, overload

import _quillmar

from . import os as _qos
from ._binary import AsyncBinaryFile
from ._open import BinaryMode, Opening, TextMode
from ._open import open as _open
from ._text import AsyncTextFile
from .os import path as _qpath

__all__ = ["Path"]

StrPath: TypeAlias = "str | os.PathLike[str]"

_PY313 = sys.version_info >= (3, 13)

# The errors pathlib's predicates take for "no": a missing file, a non-directory in the
# way, a symbolic link loop. Any other error is raised.
_IGNORED_ERRNOS = (errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP)


def _ignored(e: OSError) -> bool:
    return e.errno in _IGNORED_ERRNOS


def _since_313(name: str, argument: str, given: bool) -> None:
    """Python 3.12's pathlib lacks some keyword arguments; refuse them there as it does."""
    if given and not _PY313:
        raise TypeError(f"Path.{name}() got an unexpected keyword argument '{argument}'")


async def _in_thread(func: Callable[..., Any], *args: Any) -> Any:
    """Runs a call that may wait (a user database, a lookup with no engine call behind
    it) on the loop's default executor."""
    return await asyncio.get_running_loop().run_in_executor(None, func, *args)


class Path(pathlib.PurePosixPath):
    """pathlib.Path with coroutines: every method that asks the file system is awaited
    and never waits on the loop's thread; iterdir, glob, rglob and walk are async
    iterators that read directories away from the loop, a batch at a time. The pure
    methods and operators are PurePosixPath's and give Path objects."""

    __slots__ = ()

    # -- attributes --------------------------------------------------------------------

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """os.stat of the path."""
        return await _qos.stat(self, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """os.lstat of the path: a symbolic link's own attributes."""
        return await _qos.lstat(self)

    async def _mode(self, follow_symlinks: bool) -> int | None:
        """The file's mode, or None where pathlib's predicates say "no"."""
        try:
            return (await self.stat(follow_symlinks=follow_symlinks)).st_mode
        except OSError as e:
            if not _ignored(e):
                raise
            return None
        except ValueError:
            return None     # a path the system cannot take

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists (a broken symbolic link does with follow_symlinks off)."""
        return await self._mode(follow_symlinks) is not None

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a directory."""
        _since_313("is_dir", "follow_symlinks", follow_symlinks is not True)
        mode = await self._mode(follow_symlinks)
        return mode is not None and _stat.S_ISDIR(mode)

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a regular file."""
        _since_313("is_file", "follow_symlinks", follow_symlinks is not True)
        mode = await self._mode(follow_symlinks)
        return mode is not None and _stat.S_ISREG(mode)

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        mode = await self._mode(False)
        return mode is not None and _stat.S_ISLNK(mode)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISBLK(mode)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISCHR(mode)

    async def is_fifo(self) -> bool:
        """Whether the path is a FIFO."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISFIFO(mode)

    async def is_socket(self) -> bool:
        """Whether the path is a socket."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISSOCK(mode)

    async def is_mount(self) -> bool:
        """Whether the path is a mount point."""
        return await _qpath.ismount(self)

    async def is_junction(self) -> bool:
        """False: Linux has no junctions."""
        return False

    async def samefile(self, other_path: StrPath) -> bool:
        """Whether both paths name the same file."""
        st = await self.stat()
        other = other_path if isinstance(other_path, Path) else self.with_segments(other_path)
        return os.path.samestat(st, await other.stat())

    async def owner(self, *, follow_symlinks: bool = True) -> str:
        """The name of the file's owner (the user database is asked on a thread, since
        it may be a network service)."""
        _since_313("owner", "follow_symlinks", follow_symlinks is not True)
        import pwd
        uid = (await self.stat(follow_symlinks=follow_symlinks)).st_uid
        name: str = (await _in_thread(pwd.getpwuid, uid)).pw_name
        return name

    async def group(self, *, follow_symlinks: bool = True) -> str:
        """The name of the file's group (asked on a thread, as owner() is)."""
        _since_313("group", "follow_symlinks", follow_symlinks is not True)
        import grp
        gid = (await self.stat(follow_symlinks=follow_symlinks)).st_gid
        name: str = (await _in_thread(grp.getgrgid, gid)).gr_name
        return name

    # -- whole files -------------------------------------------------------------------

    @overload
    def open(self, mode: BinaryMode, buffering: int = -1, encoding: None = None,
             errors: None = None, newline: None = None) -> Opening[AsyncBinaryFile]: ...
    @overload
    def open(self, mode: TextMode = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None,
             newline: str | None = None) -> Opening[AsyncTextFile]: ...
    @overload
    def open(self, mode: str, buffering: int = -1, encoding: str | None = None,
             errors: str | None = None,
             newline: str | None = None) -> Opening[AsyncBinaryFile | AsyncTextFile]: ...

    def open(self, mode: str = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None, newline: str | None = None) -> Opening[Any]:
        """quillmar.open of the path: await it, or use it with `async with`."""
        if "b" not in mode:
            encoding = io.text_encoding(encoding)
        return _open(self, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        """The file's content."""
        async with _open(self, "rb") as f:
            return await f.read()

    async def read_text(self, encoding: str | None = None, errors: str | None = None,
                        newline: str | None = None) -> str:
        """The file's content, decoded."""
        _since_313("read_text", "newline", newline is not None)
        encoding = io.text_encoding(encoding)
        async with _open(self, "r", encoding=encoding, errors=errors, newline=newline) as f:
            return await f.read()

    async def write_bytes(self, data: Buffer) -> int:
        """Replaces the file's content with a bytes-like object; its length."""
        view = memoryview(data)     # refused before the file is emptied
        async with _open(self, "wb") as f:
            return await f.write(view)

    async def write_text(self, data: str, encoding: str | None = None,
                         errors: str | None = None, newline: str | None = None) -> int:
        """Replaces the file's content with text; its length in characters."""
        if not isinstance(data, str):
            raise TypeError(f"data must be str, not {type(data).__name__}")
        encoding = io.text_encoding(encoding)
        async with _open(self, "w", encoding=encoding, errors=errors, newline=newline) as f:
            return await f.write(data)

    # -- changes -----------------------------------------------------------------------

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """Creates the file, or updates its times when it exists and `exist_ok`."""
        if exist_ok:
            try:
                await _in_thread(os.utime, self, None)
            except OSError:
                pass
            else:
                return
        flags = os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC
        if not exist_ok:
            flags |= os.O_EXCL
        raw, _size, _position = await _quillmar.open_file(os.fspath(self), flags, mode)
        await raw.aclose()

    async def mkdir(self, mode: int = 0o777, parents: bool = False,
                    exist_ok: bool = False) -> None:
        """Makes the directory; with `parents`, the missing ones above it too."""
        try:
            await _qos.mkdir(self, mode)
        except FileNotFoundError:
            if not parents or self.parent == self:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # Not only EEXIST: the system may report EACCES or EROFS first.
            if not exist_ok or not await self.is_dir():
                raise

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        """Changes the file's permissions."""
        target = _qos._path("chmod", self)
        try:
            await _quillmar.chmod(target, mode, None, bool(follow_symlinks))
        except OSError as e:
            if not follow_symlinks and e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                # Linux cannot change a symbolic link's own mode; os says so this way.
                raise NotImplementedError(
                    "chmod: follow_symlinks unavailable on this platform") from None
            raise

    async def lchmod(self, mode: int) -> None:
        """chmod of a symbolic link itself."""
        await self.chmod(mode, follow_symlinks=False)

    async def unlink(self, missing_ok: bool = False) -> None:
        """Removes the file; with `missing_ok`, a missing one is no error."""
        try:
            await _qos.unlink(self)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rmdir(self) -> None:
        """Removes the empty directory."""
        await _qos.rmdir(self)

    async def rename(self, target: StrPath) -> Self:
        """Renames the path to `target`; the Path of the target."""
        await _qos.rename(self, target)
        return self.with_segments(target)

    async def replace(self, target: StrPath) -> Self:
        """Renames the path to `target`, replacing what is there; the target's Path."""
        await _qos.replace(self, target)
        return self.with_segments(target)

    async def symlink_to(self, target: StrPath, target_is_directory: bool = False) -> None:
        """Makes the path a symbolic link to `target`."""
        await _qos.symlink(target, self, target_is_directory)

    async def hardlink_to(self, target: StrPath) -> None:
        """Makes the path a hard link to `target`."""
        await _qos.link(target, self)

    async def readlink(self) -> Self:
        """Where the symbolic link points."""
        return self.with_segments(await _qos.readlink(self))

    # -- whole paths -------------------------------------------------------------------

    @classmethod
    async def cwd(cls) -> Self:
        """The working directory. The kernel answers from its own record without asking
        any file system, so this never waits."""
        return cls(os.getcwd())

    async def absolute(self) -> Self:
        """The path made absolute from the working directory, nothing resolved; never
        waits, as cwd() does not."""
        if self.is_absolute():
            return self
        return self.with_segments(os.getcwd(), self)

    async def resolve(self, strict: bool = False) -> Self:
        """The absolute path with every symbolic link resolved, as pathlib resolves it;
        its lookups are made on a thread."""
        resolved = await _in_thread(pathlib.Path(self).resolve, strict)
        return self.with_segments(resolved)

    async def expanduser(self) -> Self:
        """The path with a leading ~ or ~user expanded. The user database, which may be a
        network service, is asked on a thread; a path without ~ is returned at once."""
        first = self.parts[0] if self.parts else ""
        if not first.startswith("~"):
            return self
        if first == "~" and "HOME" in os.environ:
            # The environment answers; nothing to wait for.
            return self.with_segments(pathlib.Path(self).expanduser())
        return self.with_segments(await _in_thread(pathlib.Path(self).expanduser))

    @classmethod
    async def home(cls) -> Self:
        """The user's home directory, as expanduser() finds it."""
        return await cls("~").expanduser()

    if sys.version_info >= (3, 13):
        @classmethod
        def from_uri(cls, uri: str) -> Self:
            """The Path of a 'file:' URI."""
            return cls(pathlib.Path.from_uri(uri))

    # -- directories -------------------------------------------------------------------

    def _child_prefix(self) -> str:
        """What goes before a child's name in the Path of each child pathlib gives."""
        text = str(self)
        return "" if text == "." else text if text.endswith("/") else text + "/"

    async def iterdir(self) -> AsyncGenerator[Self, None]:
        """The entries of the directory, '.' and '..' left out, read away from the loop
        a batch at a time as they are iterated."""
        prefix = self._child_prefix()
        make = self.with_segments
        async with _qos.scandir(self) as entries:
            async for entry in entries:
                yield make(prefix + entry.name)

    async def walk(self, top_down: bool = True,
                   on_error: Callable[[OSError], object] | None = None,
                   follow_symlinks: bool = False
                   ) -> AsyncGenerator[tuple[Self, list[str], list[str]], None]:
        """The tree under the path, as pathlib's walk gives it: (path, directory names,
        other names) for each directory, each read away from the loop. Top-down, the
        directory names may be pruned in place before the walk goes on."""
        sys.audit("pathlib.Path.walk", self, on_error, follow_symlinks)
        stack: list[Any] = [self]
        while stack:
            top = stack.pop()
            if isinstance(top, tuple):
                yield top
                continue
            rows = await _Listing(str(top), top._child_prefix()).finish()
            if isinstance(rows, OSError):
                if on_error is not None:
                    on_error(rows)
                continue
            dirnames: list[str] = []
            filenames: list[str] = []
            followed = await _follow(rows, follow_symlinks)
            for index, entry in enumerate(rows):
                if _is_dir(entry, follow_symlinks, followed, index):
                    dirnames.append(entry.name)
                else:
                    filenames.append(entry.name)
            if top_down:
                yield top, dirnames, filenames
            else:
                stack.append((top, dirnames, filenames))
            prefix = top._child_prefix()
            stack += [top.with_segments(prefix + d) for d in reversed(dirnames)]

    def glob(self, pattern: StrPath, *, case_sensitive: bool | None = None,
             recurse_symlinks: bool = False) -> AsyncGenerator[Self, None]:
        """The paths under this one that match `pattern`, as pathlib's glob finds them,
        the directories read away from the loop, several at a time."""
        sys.audit("pathlib.Path.glob", self, pattern)
        _since_313("glob", "recurse_symlinks", recurse_symlinks is not False)
        if _PY313:
            return self._glob_313(pattern, case_sensitive, recurse_symlinks, False)
        return self._glob_312(pattern, case_sensitive, False)

    def rglob(self, pattern: StrPath, *, case_sensitive: bool | None = None,
              recurse_symlinks: bool = False) -> AsyncGenerator[Self, None]:
        """glob() of the pattern anywhere under the path: '**/' before it."""
        sys.audit("pathlib.Path.rglob", self, pattern)
        _since_313("rglob", "recurse_symlinks", recurse_symlinks is not False)
        if _PY313:
            return self._glob_313(pattern, case_sensitive, recurse_symlinks, True)
        return self._glob_312(pattern, case_sensitive, True)

    def _glob_313(self, pattern: StrPath, case_sensitive: bool | None,
                  recurse_symlinks: bool, recursive: bool) -> AsyncGenerator[Self, None]:
        # The pattern is checked at the call, as 3.13's pathlib checks it.
        raw = pattern if isinstance(pattern, str) else str(self.with_segments(pattern))
        if recursive:
            raw = posixpath.join("**", raw)
        parsed = pathlib.PurePosixPath(raw)
        if parsed.anchor:
            raise NotImplementedError("Non-relative patterns are unsupported")
        parts = list(parsed.parts)
        if not parts:
            raise ValueError(f"Unacceptable pattern: {self.with_segments(raw)!r}")
        if raw[-1] == "/":
            parts.append("")
        steps = _compile_313(parts, case_sensitive, recurse_symlinks)
        return self._select(steps, parts[-1], dedup=False)

    async def _glob_312(self, pattern: StrPath, case_sensitive: bool | None,
                        recursive: bool) -> AsyncGenerator[Self, None]:
        # 3.12's pathlib checks the pattern when the iteration starts.
        text = os.fspath(pattern)
        if not recursive and not text:
            raise ValueError(f"Unacceptable pattern: {pattern!r}")
        parsed = pathlib.PurePosixPath(text)
        if parsed.anchor:
            raise NotImplementedError("Non-relative patterns are unsupported")
        parts = list(parsed.parts)
        if text and text[-1] == "/":
            parts.append("")
        if recursive:
            parts.insert(0, "**")
        steps, dedup = _compile_312(parts, case_sensitive)
        if not await self.is_dir():
            return
        async for path in self._select(steps, None, dedup):
            yield path

    async def _select(self, steps: list[_Step], last: str | None,
                      dedup: bool) -> AsyncGenerator[Self, None]:
        """Runs the compiled pattern from this path. `last` is the pattern's last part
        under 3.13's rules (None under 3.12's), which decides how result strings are
        trimmed, as pathlib trims them."""
        root = str(self)
        run = _Run(steps, root)
        make = self.with_segments
        trim: Callable[[str], str] | None = None
        if last is not None:
            trim = _trimmer(root, last, len(self.anchor))
        seen: set[str] | None = set() if dedup else None
        try:
            async for batch in run.batches():
                for text in batch:
                    if trim is not None:
                        text = trim(text)
                    if seen is not None:
                        if text in seen:
                            continue
                        seen.add(text)
                    yield make(text)
        finally:
            run.close()


def _trimmer(root: str, last: str, anchor_len: int) -> Callable[[str], str]:
    """How 3.13's pathlib turns a selected string into its result: the './' of a glob
    from '.' dropped, and the trailing slash of a pattern ending in '/' or '**'."""
    strip_dot = root == "."

    def trim(text: str) -> str:
        if strip_dot:
            text = text[2:]
        if last == "":
            text = text[:-1]
        elif last == "**" and len(text) > anchor_len and text[-1] == "/":
            text = text[:-1]
        return text
    return trim


# -- pattern compilation -------------------------------------------------------------------

_MAGIC = re.compile(r"[*?[]")
_SPECIAL = ("", ".", "..")

# Step kinds.
_EXISTS, _YIELD, _CONCAT, _WILDCARD, _RECURSIVE = range(5)


class _Step:
    """One part of a compiled pattern.

    _EXISTS: yields the path if it exists (taken as existing when a listing gave it).
    _YIELD: yields the path (3.12's rules, where everything before saw it exist).
    _CONCAT: appends `text` to the path (with a slash first under 3.13's rules, where
        `keep_exists` says whether it may still be taken as existing).
    _WILDCARD: the entries of the directory whose names `match` (None: every one);
        with `dir_only`, only directories, each going on to the next step.
    _RECURSIVE: the path and every directory below it (and with `dir_only` off, every
        entry), those `match` takes going on to the next step (or yielded when it is
        the last). `follow` says whether symbolic links to directories are entered.
    """

    __slots__ = ("kind", "text", "keep_exists", "match", "dir_only", "follow", "py313",
                 "merged")

    def __init__(self, kind: int, *, text: str = "", keep_exists: bool = False,
                 match: Callable[..., Any] | None = None, dir_only: bool = False,
                 follow: bool = False, py313: bool = True) -> None:
        self.kind = kind
        self.text = text
        self.keep_exists = keep_exists
        self.match = match
        self.dir_only = dir_only
        self.follow = follow
        self.py313 = py313
        # A recursive step whose next step is a wildcard over each directory it reaches
        # hands that wildcard the listing it reads itself, so each directory is read
        # once.
        self.merged = False


def _compile_313(parts: list[str], case_sensitive: bool | None,
                 recurse_symlinks: bool) -> list[_Step]:
    """Steps for 3.13's glob: literal parts are joined and their result's existence
    checked at the end (unless a case sensitivity is given, when every part is matched
    against listings), '**' walks without entering symbolic links unless
    `recurse_symlinks`, and a pattern ending in '**' gives files too."""
    import glob as _glob
    pedantic = case_sensitive is not None
    flags = re.NOFLAG if case_sensitive is None or case_sensitive else re.IGNORECASE

    def compile_(pat: str) -> Callable[..., Any]:
        if sys.version_info >= (3, 13):
            regex = _glob.translate(pat, recursive=True, include_hidden=True, seps="/")
        else:   # never reached: 3.12's rules are compiled by _compile_312
            regex = fnmatch.translate(pat)
        return re.compile(regex, flags).match

    rest = parts[::-1]
    steps: list[_Step] = []
    while rest:
        part = rest.pop()
        if part == "**":
            while rest and rest[-1] == "**":
                rest.pop()
            if recurse_symlinks:
                while rest and rest[-1] not in _SPECIAL:
                    part += "/" + rest.pop()
            steps.append(_Step(_RECURSIVE, match=None if part == "**" else compile_(part),
                               dir_only=bool(rest), follow=recurse_symlinks))
        elif part in _SPECIAL:
            steps.append(_Step(_CONCAT, text=part, keep_exists=True))
        elif not pedantic and _MAGIC.search(part) is None:
            while rest and _MAGIC.search(rest[-1]) is None:
                part += "/" + rest.pop()
            steps.append(_Step(_CONCAT, text=part, keep_exists=False))
        else:
            steps.append(_Step(_WILDCARD, match=None if part == "*" else compile_(part),
                               dir_only=bool(rest)))
    steps.append(_Step(_EXISTS))
    _merge(steps)
    return steps


def _compile_312(parts: list[str], case_sensitive: bool | None) -> tuple[list[_Step], bool]:
    """Steps for 3.12's glob: every part but '..' and '**' is matched against listings,
    '**' gives directories only (never entering symbolic links), and results are made
    unique when the pattern has more than one '**'. Also whether to make them so."""
    flags = re.NOFLAG if case_sensitive is None or case_sensitive else re.IGNORECASE
    steps: list[_Step] = []
    dedup = False
    seen_recursive = False
    i = 0
    while i < len(parts):
        part = parts[i]
        if not part:
            break       # a trailing slash: what came before was a directory already
        i += 1
        if part == "**":
            while i < len(parts) and parts[i] == "**":
                i += 1
            if not seen_recursive and "**" in parts[i:]:
                dedup = True
            seen_recursive = True
            steps.append(_Step(_RECURSIVE, py313=False))
        elif part == "..":
            steps.append(_Step(_CONCAT, text="..", py313=False))
        elif "**" in part:
            raise ValueError("Invalid pattern: '**' can only be an entire path component")
        else:
            match = re.compile(fnmatch.translate(part), flags).match
            steps.append(_Step(_WILDCARD, match=match, dir_only=i < len(parts), py313=False))
    steps.append(_Step(_YIELD, py313=False))
    _merge(steps)
    return steps, dedup


def _merge(steps: list[_Step]) -> None:
    for step, following in zip(steps, steps[1:]):
        if step.kind == _RECURSIVE and step.match is None and following.kind == _WILDCARD:
            step.merged = True


# -- running a compiled pattern -----------------------------------------------------------

# Directories read at once: each is read on a worker of the engine while the loop
# matches the entries of those already read.
_WINDOW = 8
# Entries asked for per read: enough that a large directory takes few hand-offs, few
# enough that the loop makes them in a couple of milliseconds.
_BATCH = 2048
# Entries looked at without the loop turning, at most: a tree whose directories are
# read faster than they are matched still lets the loop's other tasks run.
_TURN = 2048


async def _follow(rows: list[Any], follow: bool) -> dict[int, bool] | None:
    """Whether each symbolic link among the entries names a directory, by index, asked
    of the engine for all of them at once (a DirEntry would ask on the loop's thread)."""
    if not follow:
        return None
    links = [i for i, entry in enumerate(rows) if entry.is_symlink()]
    if not links:
        return None
    results = await asyncio.gather(*(_qos.stat(rows[i].path) for i in links),
                                   return_exceptions=True)
    return {i: isinstance(st, os.stat_result) and _stat.S_ISDIR(st.st_mode)
            for i, st in zip(links, results)}


def _is_dir(entry: Any, follow: bool, followed: dict[int, bool] | None, index: int) -> bool:
    """Whether a listed entry is a directory, following a symbolic link or not (the
    links' answers taken from `followed`), False where that cannot be told."""
    if follow and followed is not None and index in followed:
        return followed[index]
    try:
        return bool(entry.is_dir(follow_symlinks=follow))
    except OSError:
        return False


class _Listing:
    """One directory being read: the reader, its read in flight, and what comes of it."""

    __slots__ = ("reader", "future", "rows", "step", "path", "match_pos")

    def __init__(self, path: str, prefix: str, step: int = 0, match_pos: int = 0) -> None:
        self.path = path
        self.step = step
        self.match_pos = match_pos
        self.rows: list[Any] = []
        self.reader: Any = _quillmar.scandir(path, prefix, _qos.DirEntry)
        self.future: asyncio.Future[list[Any]] | None = self.reader.read(_BATCH)

    async def finish(self) -> list[Any] | OSError:
        """Waits for the rest of the listing: its entries, or the error that stopped
        it. The directory is closed either way."""
        try:
            while self.future is not None:
                batch = await self.future
                self.rows += batch
                if len(batch) < _BATCH:
                    self.future = None
                else:
                    self.future = self.reader.read(_BATCH)
        except OSError as e:
            return e
        finally:
            self.close()
        return self.rows

    def close(self) -> None:
        if self.future is not None:
            # Nobody takes the batch being read; its operation still ends, and closes
            # the directory then. An error it already ended with is nobody's either.
            if self.future.done() and not self.future.cancelled():
                self.future.exception()
            self.future.cancel()
            self.future = None
        if self.reader is not None:
            self.reader.close()
            self.reader = None


def _slashed(path: str) -> str:
    """The path with a slash at its end, as 3.13's glob joins names to it."""
    return path if not path or path.endswith("/") else path + "/"


def _prefix(path: str) -> str:
    """What goes before a child's name in the child's path, as 3.12's pathlib joins
    them: nothing for '.'."""
    return "" if path == "." else _slashed(path)


class _Run:
    """A compiled pattern run from a root: up to `_WINDOW` directories are read at once
    and each batch of results is handed out as soon as it is matched. Results come in
    no particular order, as pathlib promises none."""

    def __init__(self, steps: list[_Step], root: str) -> None:
        self.steps = steps
        # What is left to do, last first: (step, path, whether a listing gave the path,
        # where a recursive step's match starts, whether only to read the directory
        # for the recursive step).
        self.todo: list[tuple[int, str, bool, int, bool]] = [(0, root, False, 0, False)]
        self.inflight: deque[_Listing] = deque()
        self.out: list[str] = []
        self.looked = 0

    def close(self) -> None:
        while self.inflight:
            self.inflight.popleft().close()

    async def batches(self) -> AsyncIterator[list[str]]:
        steps = self.steps
        todo = self.todo
        inflight = self.inflight
        while todo or inflight:
            while todo and len(inflight) < _WINDOW:
                await self._enter(*todo.pop())
            if self.out:
                out, self.out = self.out, []
                yield out
            if not inflight:
                continue
            listing = inflight.popleft()
            if listing.future is None or listing.future.done():
                # Read ahead, so the await below would not let the loop turn: it turns
                # here once enough was looked at.
                if self.looked >= _TURN:
                    self.looked = 0
                    await asyncio.sleep(0)
            else:
                self.looked = 0
            rows = await listing.finish()
            if isinstance(rows, OSError):
                continue        # pathlib passes over what it cannot read
            self.looked += len(rows) + 1
            if steps[listing.step].kind == _WILDCARD:
                await self._wildcard(listing.step, rows)
            else:
                await self._recursive_listed(listing.step, rows, listing.match_pos)
            if self.out:
                out, self.out = self.out, []
                yield out

    def _list(self, path: str, step: int, match_pos: int) -> None:
        prefix = _slashed(path) if self.steps[step].py313 else _prefix(path)
        self.inflight.append(_Listing(path, prefix, step, match_pos))

    async def _enter(self, i: int, path: str, exists: bool, match_pos: int,
                     descend: bool) -> None:
        """Applies step `i` to `path`."""
        if descend:
            self._list(path, i, match_pos)
            return
        step = self.steps[i]
        kind = step.kind
        if kind == _EXISTS:
            if not exists:
                try:
                    await _qos.lstat(path)
                except OSError:
                    return
            self.out.append(path)
        elif kind == _YIELD:
            self.out.append(path)
        elif kind == _CONCAT:
            if step.py313:
                self.todo.append((i + 1, _slashed(path) + step.text,
                                  exists and step.keep_exists, 0, False))
            else:
                self.todo.append((i + 1, _prefix(path) + step.text, True, 0, False))
        elif kind == _WILDCARD:
            self._list(path, i, 0)
        else:
            if step.py313:
                path = _slashed(path)
                match_pos = len(path)
                if not step.merged and (step.match is None or step.match(path, match_pos)):
                    self.todo.append((i + 1, path, exists, 0, False))
            elif not step.merged:
                self.todo.append((i + 1, path, True, 0, False))
            self._list(path, i, match_pos)

    async def _wildcard(self, i: int, rows: list[Any]) -> None:
        step = self.steps[i]
        match = step.match
        if match is not None:
            rows = [entry for entry in rows if match(entry.name)]
        if not step.dir_only:
            self.out += [entry.path for entry in rows]
            return
        followed = await _follow(rows, True)
        todo = self.todo
        for index, entry in enumerate(rows):
            if _is_dir(entry, True, followed, index):
                todo.append((i + 1, entry.path, True, 0, False))

    async def _recursive_listed(self, i: int, rows: list[Any], match_pos: int) -> None:
        step = self.steps[i]
        merged = step.merged
        if merged:
            await self._wildcard(i + 1, rows)
        follow = step.follow
        followed = await _follow(rows, follow)
        match = step.match
        dir_only = step.dir_only
        todo = self.todo
        out = self.out
        for index, entry in enumerate(rows):
            is_dir = _is_dir(entry, follow, followed, index)
            if step.py313 and (is_dir or not dir_only) and (
                    match is None or match(entry.path, match_pos)):
                if not dir_only:
                    out.append(entry.path)
                elif not merged:
                    todo.append((i + 1, entry.path, True, 0, False))
            elif not step.py313 and is_dir and not merged:
                todo.append((i + 1, entry.path, True, 0, False))
            if is_dir:
                todo.append((i, entry.path, True, match_pos, True))
