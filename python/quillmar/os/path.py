"""The os.path functions that ask the file system, as coroutines that never wait on the
loop's thread. Each takes the arguments of its os.path counterpart and returns, or
raises, what that returns or raises."""
from __future__ import annotations

import operator as _operator
import os as _os
import stat as _stat
from typing import Any, AnyStr, TypeAlias

import _quillmar

import quillmar.os as _qos

__all__ = [
    "abspath", "exists", "getatime", "getctime", "getmtime", "getsize", "isdir", "isfile",
    "islink", "ismount", "lexists", "samefile", "sameopenfile",
]

StrOrBytesPath: TypeAlias = "str | bytes | _os.PathLike[str] | _os.PathLike[bytes]"
FileDescriptorOrPath: TypeAlias = "int | StrOrBytesPath"


async def exists(path: FileDescriptorOrPath) -> bool:
    """Whether the path (or descriptor) exists; False for a broken symbolic link."""
    try:
        await _qos.stat(path)
    except (OSError, ValueError):
        return False
    return True


async def lexists(path: StrOrBytesPath) -> bool:
    """Whether the path exists; True for a broken symbolic link. A descriptor is refused
    with TypeError, as os.path.lexists refuses it."""
    try:
        await _qos.lstat(path)
    except (OSError, ValueError):
        return False
    return True


async def _mode_is(path: FileDescriptorOrPath, test: int) -> bool:
    try:
        st = await _qos.stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_IFMT(st.st_mode) == test


async def isfile(path: FileDescriptorOrPath) -> bool:
    """Whether the path is a regular file, following symbolic links."""
    return await _mode_is(path, _stat.S_IFREG)


async def isdir(path: FileDescriptorOrPath) -> bool:
    """Whether the path is a directory, following symbolic links."""
    return await _mode_is(path, _stat.S_IFDIR)


async def islink(path: StrOrBytesPath) -> bool:
    """Whether the path is a symbolic link."""
    try:
        st = await _qos.lstat(path)
    except (OSError, ValueError, AttributeError):
        return False
    return _stat.S_ISLNK(st.st_mode)


async def ismount(path: StrOrBytesPath) -> bool:
    """Whether the path is a mount point: its parent is on another device, or is the
    path itself (the root)."""
    try:
        s1 = await _qos.lstat(path)
    except (OSError, ValueError):
        return False
    if _stat.S_ISLNK(s1.st_mode):
        return False  # a symbolic link is never a mount point
    name = _os.fspath(path)
    parent = _os.path.join(name, b"..") if isinstance(name, bytes) else _os.path.join(name, "..")
    try:
        s2 = await _qos.lstat(parent)
    except OSError:
        try:
            s2 = await _qos.lstat(await _realpath(parent))
        except OSError:
            return False
    return s1.st_dev != s2.st_dev or s1.st_ino == s2.st_ino


async def _realpath(filename: str | bytes) -> str | bytes:
    """os.path.realpath: the path with every symbolic link resolved, its lookups made
    away from the loop."""
    # str or bytes throughout, as `filename` is.
    sep: Any = b"/" if isinstance(filename, bytes) else "/"
    curdir: Any = b"." if isinstance(filename, bytes) else "."
    pardir = curdir + curdir
    rest: list[Any] = filename.split(sep)[::-1]
    path: Any = sep if filename.startswith(sep) else (
        _os.getcwdb() if isinstance(filename, bytes) else _os.getcwd())
    # Symbolic links to their resolved targets; None while one is being resolved, which
    # tells a loop.
    seen: dict[Any, Any] = {}
    while rest:
        name = rest.pop()
        if name is None:
            seen[rest.pop()] = path
            continue
        if not name or name == curdir:
            continue
        if name == pardir:
            path = path[:path.rindex(sep)] or sep
            continue
        newpath = path + name if path == sep else path + sep + name
        try:
            st = await _qos.lstat(newpath)
            if not _stat.S_ISLNK(st.st_mode):
                path = newpath
                continue
            if newpath in seen:
                path = newpath if seen[newpath] is None else seen[newpath]
                continue
            target: Any = await _qos.readlink(newpath)
        except OSError:
            path = newpath
            continue
        seen[newpath] = None
        if target.startswith(sep):
            path = sep
        rest.append(newpath)
        rest.append(None)
        rest.extend(target.split(sep)[::-1])
    result: str | bytes = path
    return result


async def getsize(filename: FileDescriptorOrPath) -> int:
    """The size of the file, in bytes."""
    return (await _qos.stat(filename)).st_size


async def getatime(filename: FileDescriptorOrPath) -> float:
    """When the file was last accessed, in seconds since the epoch."""
    return (await _qos.stat(filename)).st_atime


async def getmtime(filename: FileDescriptorOrPath) -> float:
    """When the file was last modified, in seconds since the epoch."""
    return (await _qos.stat(filename)).st_mtime


async def getctime(filename: FileDescriptorOrPath) -> float:
    """When the file's metadata last changed, in seconds since the epoch."""
    return (await _qos.stat(filename)).st_ctime


async def samefile(f1: FileDescriptorOrPath, f2: FileDescriptorOrPath) -> bool:
    """Whether both paths name the same file (device and inode)."""
    return _os.path.samestat(await _qos.stat(f1), await _qos.stat(f2))


async def _fstat(fd: int) -> _os.stat_result:
    """os.fstat: the descriptor taken as a C int, and errors that name no file."""
    number = _operator.index(fd)
    if not -2**31 <= number < 2**31:
        raise OverflowError("Python int too large to convert to C int")
    try:
        return await _quillmar.stat(number, None, True)
    except OSError as e:
        raise OSError(e.errno, e.strerror) from None


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """Whether both open descriptors are of the same file."""
    return _os.path.samestat(await _fstat(fp1), await _fstat(fp2))


async def abspath(path: AnyStr | _os.PathLike[AnyStr]) -> AnyStr:
    """os.path.abspath: made from the working directory, whose path the kernel knows
    without asking any file system, so this never waits."""
    return _os.path.abspath(path)
