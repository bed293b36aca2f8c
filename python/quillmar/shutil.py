"""The shutil module's copies, moves and removals as coroutines that never wait on the
loop's thread.

Each takes the arguments of its shutil counterpart and returns, or raises, what that
returns or raises (shutil's own exception classes: `Error`, `SameFileError`,
`SpecialFileError`). A file's data moves in the kernel on a worker of the native pool
(copy_file_range, which shares the blocks on file systems that can, such as XFS and
btrfs; sendfile where it cannot; reads and writes as the last resort), with its mode or
its times and extended attributes copied through the same descriptors. `copytree`
copies many files at once, at most `FILES_IN_FLIGHT` at a time; `rmtree` walks the
tree by descriptor, as shutil does, and removes the files of each directory in one
request to a worker.
"""
from __future__ import annotations

import asyncio
import errno as _errno
import inspect
import os as _os
import shutil as _shutil
import stat as _stat
import sys as _sys
from collections.abc import Awaitable, Callable, Iterable
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias, TypeVar

import _quillmar

from . import os as _qos
from .os import path as _qpath

__all__ = [
    "COPY_BUFSIZE", "Error", "FILES_IN_FLIGHT", "SameFileError", "SpecialFileError", "copy",
    "copy2", "copyfile", "copyfileobj", "copymode", "copystat", "copytree", "disk_usage",
    "ignore_patterns", "move", "rmtree",
]

if TYPE_CHECKING:
    StrPath: TypeAlias = "str | _os.PathLike[str]"
    StrOrBytesPath: TypeAlias = "str | bytes | _os.PathLike[str] | _os.PathLike[bytes]"

_PathT = TypeVar("_PathT", bound="str | bytes | _os.PathLike[str] | _os.PathLike[bytes]")
_StrPathT = TypeVar("_StrPathT", bound="str | _os.PathLike[str]")

# shutil's own classes, so that `except shutil.Error` catches ours too.
Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError
ignore_patterns = _shutil.ignore_patterns

#: What copyfileobj reads at a time unless told otherwise, as shutil's.
COPY_BUFSIZE = 64 * 1024
#: How many files copytree (and move, through it) copies at once: enough that the
#: workers never wait for the loop to hand them the next file, few enough that a tree
#: of any size holds little memory and few descriptors.
FILES_IN_FLIGHT = 16

# What the native copy takes besides the data (copy_file's `meta`).
_DATA, _MODE, _STAT = 0, 1, 2
# Why the native copy's checks refused it (its first result).
_SAME_FILE, _SOURCE_FIFO, _TARGET_FIFO = 1, 2, 3


class usage(NamedTuple):  # noqa: N801 - named as shutil's, which shows in its repr
    """disk_usage's result, in bytes."""
    total: int
    used: int
    free: int


async def _maybe(value: Any) -> Any:
    """`value`, awaited when it is awaitable: a callback or a file given by the caller may
    be a coroutine function or a plain one."""
    if inspect.isawaitable(value):
        return await value
    return value


# -- copyfileobj ------------------------------------------------------------------------

async def copyfileobj(fsrc: Any, fdst: Any, length: int = 0) -> None:
    """shutil.copyfileobj: copies `fsrc` from its position to its end onto `fdst`,
    `length` bytes (or characters) at a time. Either side may be a quillmar file, whose
    reads and writes are awaited, or any object with plain `read` and `write` methods
    (a built-in file, io.BytesIO), whose calls are made as they are."""
    if not length:
        length = COPY_BUFSIZE
    read, write = fsrc.read, fdst.write
    while buf := await _maybe(read(length)):
        await _maybe(write(buf))


# -- copying one file -------------------------------------------------------------------

async def _samefile(src: Any, dst: Any) -> bool:
    try:
        return await _qpath.samefile(src, dst)
    except (OSError, ValueError):
        return False


async def _copy(src: Any, dst: Any, follow_symlinks: bool, meta: int, into: bool) -> Any:
    """copyfile (meta _DATA), copy (_MODE) or copy2 (_STAT) of `src` onto `dst`, or into
    the directory `dst` with `into`: the path copied to."""
    src_path, dst_path = _os.fspath(src), _os.fspath(dst)
    if follow_symlinks:
        # The checks, the opening, the copy and its metadata in one request to a worker.
        # Where `dst` is a directory to copy into, the target is known only once the
        # worker has looked: the audit event names it then.
        if not into:
            _audit(src, dst, meta)
        target = dst
        try:
            refusal, went_into = await _quillmar.copy_file(src_path, dst_path, meta, True, into)
        except IsADirectoryError as e:
            error, cause = await _directory_error(e, src_path, dst_path)
            raise error from cause
        if went_into:
            target = _os.path.join(dst, _os.path.basename(src))
        if into:
            _audit(src, target, meta)
        _refuse(refusal, src, target)
        return target
    target = dst
    if into and await _qpath.isdir(dst):
        target = _os.path.join(dst, _os.path.basename(src))
    _audit(src, target, meta)
    if await _samefile(src, target):
        _refuse(_SAME_FILE, src, target)
    for which, fn in ((_SOURCE_FIFO, src), (_TARGET_FIFO, target)):
        try:
            st = await _qos.stat(fn)
        except OSError:
            continue            # most likely it does not exist
        if _stat.S_ISFIFO(st.st_mode):
            _refuse(which, src, target)
    if await _qpath.islink(src):
        await _qos.symlink(await _qos.readlink(src), target)
        if meta != _DATA:
            await _metadata(src, target, meta == _MODE, False)
        return target
    target_path = _os.fspath(target)
    try:
        await _quillmar.copy_file(src_path, target_path, meta, False, False)
    except IsADirectoryError as e:
        error, cause = await _directory_error(e, src_path, target_path)
        raise error from cause
    return target


def _audit(src: Any, dst: Any, meta: int) -> None:
    _sys.audit("shutil.copyfile", src, dst)
    if meta != _DATA:
        _sys.audit("shutil.copymode" if meta == _MODE else "shutil.copystat", src, dst)


def _refuse(refusal: int, src: Any, dst: Any) -> None:
    if refusal == _SAME_FILE:
        raise SameFileError("{!r} and {!r} are the same file".format(src, dst))
    if refusal in (_SOURCE_FIFO, _TARGET_FIFO):
        raise SpecialFileError("`%s` is a named pipe" % (src if refusal == _SOURCE_FIFO else dst))


async def _directory_error(e: IsADirectoryError, src_path: Any,
                           dst_path: Any) -> tuple[OSError, OSError | None]:
    """What shutil.copyfile raises for an IsADirectoryError, and its cause: where the
    target could not be opened because it names a directory that does not exist (a path
    ending in a slash), a FileNotFoundError that says so."""
    if e.filename2 is None and e.filename == src_path:
        return e, None          # the source is a directory: raised as it is
    target = e.filename if e.filename2 is None else e.filename2
    if not await _qpath.exists(target):
        return FileNotFoundError(f"Directory does not exist: {target}"), e
    return e, None


async def copyfile(src: StrOrBytesPath, dst: _PathT, *, follow_symlinks: bool = True) -> _PathT:
    """shutil.copyfile: copies the data of `src` onto `dst` (created, or emptied
    first); with `follow_symlinks` false a symbolic link is copied as a new link.
    Returns `dst`."""
    result: _PathT = await _copy(src, dst, follow_symlinks, _DATA, False)
    return result


async def _metadata(src: Any, dst: Any, mode_only: bool, follow_symlinks: bool) -> None:
    await _quillmar.copy_stat(_os.fspath(src), _os.fspath(dst), mode_only, follow_symlinks)


async def copymode(src: StrOrBytesPath, dst: StrOrBytesPath, *,
                   follow_symlinks: bool = True) -> None:
    """shutil.copymode: gives `dst` the permission bits of `src`. With `follow_symlinks`
    false and both paths symbolic links, nothing is done (Linux cannot set a link's
    bits)."""
    _sys.audit("shutil.copymode", src, dst)
    await _metadata(src, dst, True, follow_symlinks)


async def copystat(src: StrOrBytesPath, dst: StrOrBytesPath, *,
                   follow_symlinks: bool = True) -> None:
    """shutil.copystat: gives `dst` the access and modification times, the extended
    attributes and the permission bits of `src`; of the links themselves where
    `follow_symlinks` is false and both are symbolic links."""
    _sys.audit("shutil.copystat", src, dst)
    await _metadata(src, dst, False, follow_symlinks)


async def copy(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> Any:
    """shutil.copy: the data and the permission bits of `src`, onto `dst` or into the
    directory `dst`. Returns the path copied to."""
    return await _copy(src, dst, follow_symlinks, _MODE, True)


async def copy2(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> Any:
    """shutil.copy2: the data, the times, the extended attributes and the permission bits
    of `src`, onto `dst` or into the directory `dst`. Returns the path copied to."""
    return await _copy(src, dst, follow_symlinks, _STAT, True)


# -- trees --------------------------------------------------------------------------------

async def copytree(src: StrPath, dst: _StrPathT, symlinks: bool = False,
                   ignore: Callable[[str, list[str]], Iterable[str]] | None = None,
                   copy_function: Callable[[str, str], Any] = copy2,
                   ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> _StrPathT:
    """shutil.copytree: copies the directory `src` to `dst` (made with the directories
    above it), its files `FILES_IN_FLIGHT` at a time, and returns `dst`. The failures of
    single entries are gathered and raised together at the end as an `Error`, in the
    order shutil reports them. `copy_function` may be a coroutine function (copy2, the
    default, or copy) or a plain one such as shutil.copy2."""
    _sys.audit("shutil.copytree", src, dst)
    limit = asyncio.Semaphore(FILES_IN_FLIGHT)
    await _copytree(src, dst, symlinks, ignore, copy_function, ignore_dangling_symlinks,
                    dirs_exist_ok, limit)
    return dst


async def _copytree(src: Any, dst: Any, symlinks: bool,
                    ignore: Callable[[str, list[str]], Iterable[str]] | None,
                    copy_function: Callable[[str, str], Any], ignore_dangling_symlinks: bool,
                    dirs_exist_ok: bool, limit: asyncio.Semaphore) -> None:
    with await _qos.scandir(src) as itr:
        entries = list(itr)
    ignored: Iterable[str] = ()
    if ignore is not None:
        ignored = ignore(_os.fspath(src), [x.name for x in entries])
    await _qos.makedirs(dst, exist_ok=dirs_exist_ok)

    def subtree(srcname: str, dstname: str) -> Awaitable[None]:
        return _copytree(srcname, dstname, symlinks, ignore, copy_function,
                         ignore_dangling_symlinks, dirs_exist_ok, limit)

    async def copy_file(srcname: str, dstname: str) -> None:
        async with limit:
            await _maybe(copy_function(srcname, dstname))

    async def one(entry: _qos.DirEntry[Any]) -> list[Any]:
        srcname = _os.path.join(src, entry.name)
        dstname = _os.path.join(dst, entry.name)
        try:
            if entry.is_symlink():
                linkto = await _qos.readlink(srcname)
                if symlinks:
                    await _qos.symlink(linkto, dstname)
                    await copystat(srcname, dstname, follow_symlinks=not symlinks)
                else:
                    # As shutil does, the target is looked for from the working
                    # directory, not from the link's.
                    if ignore_dangling_symlinks and not await _qpath.exists(linkto):
                        return []
                    if await _qpath.isdir(srcname):
                        await subtree(srcname, dstname)
                    else:
                        await copy_file(srcname, dstname)
            elif entry.is_dir():
                await subtree(srcname, dstname)
            else:
                # Raises a SpecialFileError for a FIFO.
                await copy_file(srcname, dstname)
        except Error as err:
            return list(err.args[0])
        except OSError as why:
            return [(srcname, dstname, str(why))]
        return []

    chosen = [entry for entry in entries if entry.name not in ignored]
    errors = [e for found in await asyncio.gather(*map(one, chosen)) for e in found]
    try:
        await copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise Error(errors)


async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False,
                 onerror: Callable[..., Any] | None = None, *,
                 onexc: Callable[..., Any] | None = None, dir_fd: int | None = None) -> None:
    """shutil.rmtree: removes the directory `path` (from `dir_fd` when given) with
    everything in it, through descriptors of each directory as shutil does, so that a
    symbolic link swapped in meanwhile is never followed. Errors go to `onexc(func,
    path, exc)` (or the older `onerror(func, path, exc_info)`) with the os function
    shutil names for them, are passed over with `ignore_errors`, and are raised
    otherwise; a handler may be a coroutine function."""
    _sys.audit("shutil.rmtree", path, dir_fd)
    def ignore(*args: Any) -> None:
        pass

    def delegate(func: Any, failed: Any, exc: BaseException | None) -> Any:
        exc_info = (None, None, None) if exc is None else (type(exc), exc, exc.__traceback__)
        assert onerror is not None
        return onerror(func, failed, exc_info)

    def reraise(*args: Any) -> None:
        raise  # the error being handled

    handler: Callable[..., Any] = (ignore if ignore_errors else onexc if onexc is not None
                                   else delegate if onerror is not None else reraise)

    if isinstance(path, bytes):
        path = _os.fsdecode(path)
    stack: list[tuple[Callable[..., Any], int | None, Any, Any]] = [
        (_os.lstat, dir_fd, path, None)]
    try:
        while stack:
            await _rmtree_step(stack, handler)
    finally:
        # Descriptors still on the stack (a handler raised) are closed.
        while stack:
            func, fd, where, _entry = stack.pop()
            if func is not _os.close:
                continue
            try:
                _os.close(fd)  # type: ignore[arg-type]
            except OSError as err:
                await _maybe(handler(_os.close, where, err))


async def _rmtree_step(stack: list[tuple[Callable[..., Any], int | None, Any, Any]],
                       onexc: Callable[..., Any]) -> None:
    """One step of rmtree's walk, as shutil's: an entry of the stack is a directory to
    open, list and empty (func os.lstat), one to remove (os.rmdir), or a descriptor to
    close (os.close); `path` is what errors name. The func given to onexc is the os
    function shutil names for the step that failed."""
    func, dirfd, path, orig_entry = stack.pop()
    name = path if orig_entry is None else orig_entry.name
    try:
        if func is _os.close:
            # Closing a directory's descriptor writes nothing back: it never waits.
            _os.close(dirfd)  # type: ignore[arg-type]
            return
        if func is _os.rmdir:
            await _qos.rmdir(name, dir_fd=dirfd)
            return
        # The lstat, open, fstat check that the directory opened is the one listed,
        # and not a symbolic link swapped in meanwhile.
        orig_st = await _qos.lstat(name, dir_fd=dirfd)
        func = _os.open
        topfd = await _quillmar.open_descriptor(_os.fspath(name), _os.O_RDONLY | _os.O_NONBLOCK,
                                                0o777, dirfd)
        func = _os.path.islink
        try:
            if not _os.path.samestat(orig_st, await _qos.stat(topfd)):
                raise OSError("Cannot call rmtree on a symbolic link")
            stack.append((_os.rmdir, dirfd, path, orig_entry))
        finally:
            stack.append((_os.close, topfd, path, orig_entry))

        func = _os.scandir
        # One request to a worker lists the directory and removes its files in the
        # listing's order, up to the first failure (a name already gone is none).
        names, dirs, results = await _quillmar.empty_directory(topfd)
        tried = iter(results)
        for at, (entry_name, is_dir) in enumerate(zip(names, dirs)):
            if is_dir:
                stack.append((_os.lstat, topfd, _os.path.join(path, entry_name), _Entry(entry_name)))
                continue
            error = next(tried, None)
            if error is None:
                # The removals stopped at a failure the handler let pass: the rest of
                # the files are removed now, in a request of their own.
                rest = [n for n, d in zip(names[at:], dirs[at:]) if not d]
                results = await _quillmar.unlink_all(topfd, rest)
                tried = iter(results)
                error = next(tried)
            if error and error != _errno.ENOENT:
                try:
                    raise OSError(error, _os.strerror(error), entry_name)
                except OSError as err:
                    await _maybe(onexc(_os.unlink, _os.path.join(path, entry_name), err))
    except FileNotFoundError as err:
        if orig_entry is None or func is _os.close:
            err.filename = path
            await _maybe(onexc(func, path, err))
    except OSError as err:
        err.filename = path
        await _maybe(onexc(func, path, err))


# -- moving -------------------------------------------------------------------------------

class _Entry(NamedTuple):
    """A directory's entry on rmtree's stack: what errors name it by."""
    name: str


def _basename(path: Any) -> Any:
    """os.path.basename of a path less its trailing slashes."""
    path = _os.fspath(path)
    sep: Any = b"/" if isinstance(path, bytes) else "/"
    return _os.path.basename(path.rstrip(sep))


def _destinsrc(src: Any, dst: Any) -> bool:
    src = _os.path.abspath(src)
    dst = _os.path.abspath(dst)
    sep: Any = b"/" if isinstance(src, bytes) else "/"
    if not src.endswith(sep):
        src += sep
    if not dst.endswith(sep):
        dst += sep
    return bool(dst.startswith(src))


async def move(src: StrPath, dst: StrPath, copy_function: Callable[[str, str], Any] = copy2) -> Any:
    """shutil.move: renames `src` to `dst`, or into the directory `dst`; across file
    systems copies it (a directory with copytree, its links as links) and removes the
    original. Returns the path moved to."""
    _sys.audit("shutil.move", src, dst)
    real_dst: Any = dst
    if await _qpath.isdir(dst):
        same = await _samefile(src, dst)
        # Since 3.13 a link to the directory itself is moved into it.
        if same and (_sys.version_info < (3, 13) or not await _qpath.islink(src)):
            # Perhaps a file system that ignores case: the rename is made anyway.
            await _qos.rename(src, dst)
            return None
        real_dst = _os.path.join(dst, _basename(src))
        if await _qpath.exists(real_dst):
            raise Error("Destination path '%s' already exists" % real_dst)
    try:
        await _qos.rename(src, real_dst)
    except OSError:
        if await _qpath.islink(src):
            linkto = await _qos.readlink(src)
            await _qos.symlink(linkto, real_dst)
            await _qos.unlink(src)
        elif await _qpath.isdir(src):
            if _destinsrc(src, dst):
                raise Error("Cannot move a directory '%s' into itself '%s'." % (src, dst)) from None
            await copytree(src, real_dst, copy_function=copy_function, symlinks=True)
            await rmtree(src)
        else:
            await _maybe(copy_function(src, real_dst))      # type: ignore[arg-type]
            await _qos.unlink(src)
    return real_dst


async def disk_usage(path: StrOrBytesPath | int) -> usage:
    """shutil.disk_usage: the total, used and free bytes of the file system of `path`, a
    named tuple (total, used, free)."""
    st = await _qos.statvfs(path)
    free = st.f_bavail * st.f_frsize
    total = st.f_blocks * st.f_frsize
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    return usage(total, used, free)
