"""The native module this package wraps, and the one place where its errors become the
built-in file's. Its types come from the stub `_quillmar.pyi` installed beside it."""
from __future__ import annotations

import asyncio
import os
from collections.abc import Callable
from typing import TypeVar

from _quillmar import AsyncFile, adopt_file, open_file

T = TypeVar("T")

#: The native file under each of this package's files.
RawFile = AsyncFile

#: Opens a path with os.open's flags and a creation mode away from the loop: a future of
#: the native file (in the given mode), the file's size and where it starts. A
#: directory is refused.
open_path: Callable[[str | bytes, int, int, str], asyncio.Future[tuple[RawFile, int, int]]]
open_path = open_file

#: A native file over a descriptor, taken away from the loop: a future of the file
#: (starting at the descriptor's offset), its size and that offset; with owns_fd its
#: close closes the descriptor. A directory is refused, and the descriptor left open.
adopt_fd: Callable[[int, str, bool], asyncio.Future[tuple[RawFile, int, int]]]
adopt_fd = adopt_file


def os_error(exc: BaseException) -> BaseException:
    """What the built-in file raises where the native module raised `exc`. The native
    module reports a failed system call with a class and a message of its own (EINVAL
    as a ValueError, ENOTDIR as a FileNotFoundError, "I/O operation failed"); the
    built-in raises the OSError subclass Python gives the errno, with the kernel's
    message. Errors that carry no errno are the built-in's already."""
    args = exc.args
    if (isinstance(exc, (OSError, ValueError)) and len(args) == 2
            and type(args[0]) is int and args[0] > 0):
        return OSError(args[0], os.strerror(args[0]))
    return exc


def result(fut: asyncio.Future[T]) -> T:
    """The result of a done native future, its failure raised as the built-in would."""
    try:
        return fut.result()
    except (OSError, ValueError) as e:
        raise os_error(e) from None


def relay(fut: asyncio.Future[T]) -> asyncio.Future[T]:
    """A future that completes as `fut` does. A caller that is cancelled while it waits
    cancels this one, never `fut`: the native operation runs to its end whatever
    happens to its caller, and its future must stay pending until then, so that a
    close can wait for it."""
    outer: asyncio.Future[T] = fut.get_loop().create_future()

    def done(inner: asyncio.Future[T]) -> None:
        if outer.done():
            if not inner.cancelled():
                inner.exception()       # seen, so that asyncio does not log it
        elif inner.cancelled():
            outer.cancel()
        elif (exc := inner.exception()) is not None:
            outer.set_exception(exc)
        else:
            outer.set_result(inner.result())
    fut.add_done_callback(done)
    return outer


async def outcome(fut: asyncio.Future[T]) -> T:
    """Awaits a native future through relay(); its failure raised as the built-in
    would."""
    try:
        return await relay(fut)
    except (OSError, ValueError) as e:
        raise os_error(e) from None
