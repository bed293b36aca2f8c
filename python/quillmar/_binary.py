"""The binary file object: coroutines over the native file, with a read-ahead buffer
for line reads."""
from __future__ import annotations

import asyncio
import errno
import io
import operator
from collections.abc import Buffer, Iterable
from types import TracebackType
from typing import Any, TypeVar

from ._lines import LineReading
from ._native import RawFile

T = TypeVar("T")

DEFAULT_CHUNK_SIZE = 64 * 1024

_CLOSED = "I/O operation on closed file."


def _invalid_argument() -> OSError:
    return OSError(errno.EINVAL, "Invalid argument")


class AsyncBinaryFile(LineReading[bytes]):
    """A file opened in a binary mode. The methods that do I/O are coroutines and return
    what the built-in binary file's methods return."""

    def __init__(self, raw: RawFile, name: str | bytes | int, mode: str, *, readable: bool,
                 writable: bool, appending: bool, chunk_size: int = DEFAULT_CHUNK_SIZE) -> None:
        self._raw = raw
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._appending = appending
        self._chunk_size = chunk_size
        # Bytes read ahead by readline and not yet returned: self._buf[self._bpos:]. The
        # native position is past them.
        self._buf = b""
        self._bpos = 0
        # Native futures this file handed out that have not completed; close waits for
        # them so that the native close never has work in flight to wait for.
        self._pending: set[asyncio.Future[Any]] = set()
        self._closed = False
        self._close_done: asyncio.Future[None] | None = None

    # -- plumbing ----------------------------------------------------------------------

    def _track(self, fut: asyncio.Future[T]) -> asyncio.Future[T]:
        if not fut.done():
            self._pending.add(fut)
            fut.add_done_callback(self._pending.discard)
        return fut

    async def _io(self, fut: asyncio.Future[T]) -> T:
        if fut.done():
            return fut.result()
        self._track(fut)
        # Shielded: a cancelled caller leaves the operation to finish, still tracked.
        return await asyncio.shield(fut)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED)

    def _check_readable(self) -> None:
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation("read")

    def _check_writable(self, what: str = "write") -> None:
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation(what)

    def _unread(self) -> int:
        return len(self._buf) - self._bpos

    def _take_buffered(self, limit: int | None = None) -> bytes:
        end = len(self._buf) if limit is None else min(len(self._buf), self._bpos + limit)
        data = self._buf[self._bpos:end]
        self._bpos = end
        if self._bpos == len(self._buf):
            self._buf, self._bpos = b"", 0
        return data

    async def _drop_readahead(self) -> None:
        """Moves the native position back over the bytes read ahead and forgets them."""
        unread = self._unread()
        self._buf, self._bpos = b"", 0
        if unread:
            await self._io(self._raw.seek(-unread, 1))

    async def _read_chunk(self, size: int) -> bytes:
        """One native read of up to `size` bytes, after what is read ahead."""
        if self._unread():
            return self._take_buffered(size)
        return await self._io(self._raw.read(size))

    # -- reading -----------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> bytes:
        """Reads up to `size` bytes, or to the end of the file when `size` is negative."""
        self._check_readable()
        size = -1 if size is None else operator.index(size)
        if size < 0:
            head = self._take_buffered()
            rest = await self._io(self._raw.read())
            return head + rest if head else rest
        if self._unread() >= size:
            return self._take_buffered(size)
        parts = [self._take_buffered()]
        need = size - len(parts[0])
        while need > 0:
            chunk = await self._io(self._raw.read(need))
            if not chunk:
                break
            parts.append(chunk)
            need -= len(chunk)
        return b"".join(parts)

    async def readinto(self, buffer: Buffer) -> int:
        """Fills `buffer` from the file; returns the number of bytes read (0 at the end)."""
        self._check_readable()
        view = memoryview(buffer).cast("B")
        if view.readonly:
            raise TypeError("readinto() argument must be read-write bytes-like object")
        head = self._take_buffered(len(view))
        n = len(head)
        view[:n] = head
        while n < len(view):
            got = await self._io(self._raw.readinto(view[n:]))
            if not got:
                break
            n += got
        return n

    async def readline(self, size: int | None = -1) -> bytes:
        """Reads one line, up to and including b"\\n", or at most `size` bytes."""
        self._check_readable()
        limit = -1 if size is None else operator.index(size)
        if limit == 0:
            return b""
        parts: list[bytes] = []
        total = 0
        while True:
            buf, start = self._buf, self._bpos
            end = buf.find(b"\n", start)
            stop = end + 1 if end >= 0 else len(buf)
            done = end >= 0
            if 0 <= limit <= total + stop - start:
                stop = start + limit - total
                done = True
            parts.append(buf[start:stop])
            total += stop - start
            self._bpos = stop
            if done:
                break
            chunk = await self._io(self._raw.read(self._chunk_size))
            if not chunk:
                self._buf, self._bpos = b"", 0
                break
            self._buf, self._bpos = chunk, 0
        return b"".join(parts)

    # -- writing -----------------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Writes a bytes-like object; returns the number of bytes written."""
        self._check_writable()
        if isinstance(data, str):
            raise TypeError("a bytes-like object is required, not 'str'")
        await self._drop_readahead()
        return await self._io(self._raw.write(data))

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Writes each bytes-like object of `lines`, one after the other."""
        self._check_writable()
        await self._drop_readahead()
        futures = []
        for line in lines:
            if isinstance(line, str):
                raise TypeError("a bytes-like object is required, not 'str'")
            futures.append(self._track(self._raw.write(line)))
        for fut in futures:
            await self._io(fut)

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to `size` bytes (the current position when None); the position
        is unchanged. Returns the new size."""
        self._check_writable("truncate")
        pos = await self.tell()
        size = pos if size is None else operator.index(size)
        if size < 0:
            raise _invalid_argument()
        await self._drop_readahead()
        await self._io(self._raw.truncate(size))
        if size < pos:          # the native file clamps its position to the new size
            await self._io(self._raw.seek(pos))
        return size

    async def flush(self) -> None:
        """Makes the data written so far durable: this is an fsync of the file, not only a
        hand-over to the kernel."""
        self._check_open()
        if self._writable:
            await self._io(self._raw.flush())

    # -- position ----------------------------------------------------------------------

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves to `offset` relative to the start (0), the current position (1) or the end
        (2); returns the new position."""
        self._check_open()
        offset = operator.index(offset)
        if whence == 0:
            if offset < 0:
                raise _invalid_argument()
            self._buf, self._bpos = b"", 0
            return await self._io(self._raw.seek(offset, 0))
        if whence == 1:
            if offset >= 0:
                unread = self._unread()
                self._buf, self._bpos = b"", 0
                return await self._io(self._raw.seek(offset - unread, 1))
            target = await self.tell() + offset
            if target < 0:
                raise _invalid_argument()
            self._buf, self._bpos = b"", 0
            return await self._io(self._raw.seek(target, 0))
        if whence == 2:
            self._buf, self._bpos = b"", 0
            if offset >= 0:
                return await self._io(self._raw.seek(offset, 2))
            pos = await self._io(self._raw.tell())
            end = await self._io(self._raw.seek(0, 2))
            if end + offset < 0:
                await self._io(self._raw.seek(pos, 0))
                raise _invalid_argument()
            return await self._io(self._raw.seek(end + offset, 0))
        raise ValueError(f"whence value {whence} unsupported")

    async def tell(self) -> int:
        """The current position."""
        self._check_open()
        return await self._io(self._raw.tell()) - self._unread()

    # -- closing -----------------------------------------------------------------------

    async def close(self) -> None:
        """Closes the file, after the operations it has in flight have finished. Closing
        again does nothing."""
        if self._close_done is not None:
            await asyncio.shield(self._close_done)
            return
        if self._closed:
            return
        self._closed = True
        self._close_done = asyncio.get_running_loop().create_future()
        try:
            if self._pending:
                await asyncio.wait(set(self._pending))
        finally:
            self._buf, self._bpos = b"", 0
            try:
                # The descriptor is closed away from the loop: a close may flush the
                # file to its server, or wait for it.
                await self._raw.aclose()
            finally:
                self._close_done.set_result(None)

    async def __aenter__(self) -> AsyncBinaryFile:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    # -- properties --------------------------------------------------------------------

    @property
    def name(self) -> str | bytes | int:
        return self._name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def closed(self) -> bool:
        return self._closed

    def fileno(self) -> int:
        self._check_open()
        return self._raw.fileno()

    def readable(self) -> bool:
        self._check_open()
        return self._readable

    def writable(self) -> bool:
        self._check_open()
        return self._writable

    def seekable(self) -> bool:
        self._check_open()
        return True

    def __repr__(self) -> str:
        return f"<quillmar.AsyncBinaryFile name={self._name!r} mode={self._mode!r}>"
