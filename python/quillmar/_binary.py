"""The binary file object: coroutines over the native file, with the file's own
read-ahead (line reads, text reads, peek and read1) and write buffer."""
from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
import warnings
from asyncio import _get_running_loop
from collections import deque
from collections.abc import Buffer, Iterable
from types import TracebackType
from typing import Any, TypeVar

from ._base import FileBase
from ._native import RawFile, os_error, outcome, relay, result

T = TypeVar("T")

#: How many bytes a file reads ahead and buffers for writes unless `buffering` says
#: otherwise (see bench/README.md for the measurement behind it).
DEFAULT_BUFFER_SIZE = 64 * 1024
#: Full write buffers a file keeps in flight in the background; a write that would start
#: one more waits for the oldest to land first.
WRITES_IN_FLIGHT = 2

_CLOSED = "I/O operation on closed file."
_DETACHED = "raw stream has been detached"
_OFFSET_MAX = 2**63 - 1
# Positions up to here are valid on every file system; beyond, the file system's own
# limit decides, so a seek there asks the kernel as the built-in file's seek does.
_POSITION_SAFE = 2**31
# Kernel errors raised by the package itself, as the built-in raises them.
_EINVAL = errno.EINVAL
_ESPIPE = errno.ESPIPE


def _kernel_error(code: int) -> OSError:
    return OSError(code, os.strerror(code))


def _bytes_view(data: object) -> memoryview:
    """A byte view of a write's argument, refused as the built-in file refuses it."""
    if isinstance(data, str):
        raise TypeError("a bytes-like object is required, not 'str'")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("a bytes-like object is required, not "
                        f"'{type(data).__name__}'") from None
    if not view.c_contiguous:
        # The built-in file takes a plain buffer, which such a view cannot give.
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view if view.format == "B" and view.ndim == 1 else view.cast("B")


class _Writes:
    """The writes a file has handed to the engine to run in the background: those in
    flight, oldest first; the ranges that did not land; and the first error that no
    call of the file has raised yet. Kept apart from the file, so that a file dropped
    while its writes run can be collected (and hand over its last buffer)."""

    __slots__ = ("_raw", "running", "unlanded", "error", "failed", "retries")

    def __init__(self, raw: RawFile) -> None:
        self._raw = raw
        # (future, bytes, offset) of each write in flight; the offset is None in append
        # mode, where the kernel picks it.
        self.running: deque[tuple[asyncio.Future[int], Buffer, int | None]] = deque()
        # (offset, bytes): a write that failed or landed short, to be written again by
        # the next write, flush or close.
        self.unlanded: list[tuple[int | None, Buffer]] = []
        self.error: BaseException | None = None
        # Whether `unlanded` or `error` holds anything: the one test of a fast write.
        self.failed = False
        # How often settle() wrote again what had not landed.
        self.retries = 0

    def start(self, data: Buffer, offset: int | None) -> None:
        """Hands `data` to the engine, which reserves its range at once. `data` must
        not change until the write lands: it is written again if the write fails."""
        fut = self._raw.write(data)
        self.running.append((fut, data, offset))
        fut.add_done_callback(self._landed)

    def _landed(self, _: asyncio.Future[int]) -> None:
        self.reap()

    def reap(self) -> None:
        """Takes the outcomes of the oldest writes that have ended, in call order."""
        running = self.running
        while running and running[0][0].done():
            fut, data, offset = running.popleft()
            if fut.cancelled():
                continue
            exc = fut.exception()
            if exc is not None:
                self.unlanded.append((offset, data))
                if self.error is None:
                    self.error = os_error(exc)
                self.failed = True
                continue
            count = fut.result()
            view = memoryview(data)
            if count < view.nbytes:
                # The engine ends a write short only where the kernel failed it after
                # some bytes: writing the rest again finds the kernel's error.
                self.unlanded.append((None if offset is None else offset + count,
                                      view[count:]))
                self.failed = True

    async def _wait_oldest(self) -> None:
        try:
            await relay(self.running[0][0])
        except Exception:       # noqa: BLE001 - taken by reap()
            pass
        self.reap()

    async def ease(self) -> None:
        """Waits while more writes than allowed are in flight (the back-pressure). A
        failure is left to the next call, as this one's bytes are handed over already."""
        self.reap()
        while len(self.running) > WRITES_IN_FLIGHT:
            await self._wait_oldest()

    async def drain(self) -> None:
        """Waits for every write in flight."""
        self.reap()
        while self.running:
            await self._wait_oldest()

    async def settle(self, *, drain: bool) -> None:
        """Raises what earlier background writes left to report: the first error not
        raised yet, or else the error of writing once more what did not land. With
        `drain`, waits for every write in flight first; an error waits for them too, so
        that one report covers every write that was out when it is raised."""
        self.reap()
        if drain or self.error is not None:
            await self.drain()
        if self.error is None and self.unlanded:
            self.retries += 1
            retry, self.unlanded = self.unlanded, []
            for offset, data in retry:
                if offset is None:
                    self.start(data, None)
                else:
                    back = result(self._raw.tell())
                    self._raw.seek(offset)
                    try:
                        self.start(data, offset)
                    finally:
                        self._raw.seek(back)
            await self.drain()
        error, self.error = self.error, None
        self.failed = bool(self.unlanded)
        if error is not None:
            raise error


class AsyncBinaryFile(FileBase[bytes]):
    """A file opened in a binary mode. The methods that do I/O are coroutines and return
    what the built-in binary file's methods return."""

    def __init__(self, raw: RawFile, name: str | bytes | int, mode: str, *, readable: bool,
                 writable: bool, appending: bool, seekable: bool = True, owns_fd: bool = True,
                 chunk_size: int = DEFAULT_BUFFER_SIZE, buffer_size: int = 0) -> None:
        super().__init__()
        self._raw = raw
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._appending = appending
        self._seekable = seekable
        # Where the kernel picks the offset of a write (append mode, a pipe): a write
        # that did not land is written again there, not at an offset of ours.
        self._kernel_offset = appending or not seekable
        self._owns_fd = owns_fd
        self._chunk_size = chunk_size
        # Writes are copied into the write buffer when this is not 0.
        self._buffer_size = buffer_size if writable else 0
        # The read-ahead: bytes read from the file and not yet returned,
        # self._rbuf[self._rpos:]. The native position is past them, and past the range
        # of the read that adds to them when one is in flight (`_fill`, started where
        # the native position was `_fill_start`). It belongs to the file: whatever a
        # cancelled call read ahead is there for the next one.
        self._rbuf = b""
        self._rpos = 0
        self._fill: asyncio.Future[bytes] | None = None
        self._fill_start = 0
        # The write buffer: bytes written and not yet handed to the engine, to be
        # written at `_wstart` (at the end in append mode); the native position is
        # still at `_wstart`. The file never holds read-ahead and written bytes at once.
        self._wbuf = bytearray()
        self._wstart = 0
        self._writes = _Writes(raw)
        # Writes of their own (as large as the buffer, or unbuffered) still in flight:
        # their callers await them, and a flush waits for them too, so that it returns
        # once the kernel has every byte written before it.
        self._direct: set[asyncio.Future[int]] = set()
        # Native futures of operations the file started for itself (its read-ahead,
        # writes of writelines and flush) not yet completed: close waits for them, so
        # that the native close has no work in flight to wait for.
        self._pending: set[asyncio.Future[Any]] = set()
        self._closed = False
        self._detached = False
        self._close_done: asyncio.Future[None] | None = None
        # How a dropped file is named in its warning: the text file over this one, while
        # there is one, names itself.
        self._shown_as: str | None = None
        self._refresh()

    # -- plumbing ----------------------------------------------------------------------

    def _refresh(self) -> None:
        # The fast paths (a read, a seek, a write into the buffer) run only while no
        # operation has the turn, no read ahead is in flight, and the file is open and
        # seekable; on a pipe or a socket every operation takes the turn.
        self._hold = (self._busy or self._fill is not None or self._closed
                      or self._detached or not self._seekable)

    def _untrack(self, fut: asyncio.Future[Any]) -> None:
        self._pending.discard(fut)
        if not fut.cancelled():
            fut.exception()             # seen, so that asyncio does not log it

    def _track(self, fut: asyncio.Future[T]) -> asyncio.Future[T]:
        if not fut.done():
            self._pending.add(fut)
            fut.add_done_callback(self._untrack)
        return fut

    async def _wait(self, fut: asyncio.Future[T]) -> T:
        """The result of a native future, awaited as it is (a future in between would
        cost the caller one more turn of the loop). A caller cancelled meanwhile cancels
        the future, not the operation, which runs to its end unseen: the engine's close,
        made off the loop, waits for it."""
        if fut.done():
            return result(fut)
        try:
            return await fut
        except (OSError, ValueError) as e:
            raise os_error(e) from None

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED)
        if self._detached:
            raise ValueError(_DETACHED)

    def _check_readable(self, what: str = "read") -> None:
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation(what)

    def _check_writable(self, what: str = "write") -> None:
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation(what)

    def _check_seekable(self) -> None:
        if not self._seekable:
            raise io.UnsupportedOperation("File or stream is not seekable.")

    def _unread(self) -> int:
        return len(self._rbuf) - self._rpos

    def _take(self, size: int) -> bytes:
        """Up to `size` bytes of the read-ahead (all of it when `size` is negative)."""
        buf, start = self._rbuf, self._rpos
        end = len(buf) if size < 0 else min(len(buf), start + size)
        if end == len(buf):
            self._rbuf, self._rpos = b"", 0
            return buf if start == 0 else buf[start:]
        self._rpos = end
        return buf[start:end]

    def _native_position(self) -> int:
        # Native seek and tell answer at the call. A file that cannot seek has no
        # position to ask for: it is read and written at the kernel's offset.
        return result(self._raw.tell()) if self._seekable else 0

    def _position(self) -> int:
        """The file's position: the native one, less what is read ahead, plus what is
        buffered for writing. In append mode the buffer is handed over first: where its
        bytes land is the end of the file when they reach it."""
        if self._appending and self._wbuf:
            self._handoff()
        if self._fill is not None:
            return self._fill_start - self._unread()
        return self._native_position() - self._unread() + len(self._wbuf)

    def _handoff(self) -> None:
        """Hands the write buffer to the engine, which reserves its range at once, so
        that what runs after sees the bytes as if each write had reached the kernel at
        its call. Where the kernel picks the offset (append mode, a pipe), the buffer
        waits instead while a write is out or one failed: a failed write is written
        again at the end, so what was written after it must not land before it does;
        `_hand_over` waits for that."""
        data = self._wbuf
        if data:
            if self._kernel_offset:
                writes = self._writes
                writes.reap()
                if writes.running or writes.failed:
                    return
            self._wbuf = bytearray()
            self._writes.start(data, None if self._kernel_offset else self._wstart)

    async def _hand_over(self) -> None:
        """Hands the write buffer to the engine, first waiting, where the kernel picks
        the offset, for the write out and for what failed to be written again (raising
        the error not reported yet, with the buffer kept). Called with the turn."""
        if self._kernel_offset and self._wbuf:
            await self._writes.drain()
            if self._writes.failed:
                await self._writes.settle(drain=False)
        self._handoff()

    def _drop_readahead(self) -> None:
        """Puts the native position back where the file is and forgets the read-ahead
        (a read ahead in flight runs on, unused)."""
        if self._fill is not None or self._rbuf:
            position = self._position()
            self._rbuf, self._rpos = b"", 0
            self._fill = None
            self._raw.seek(position)

    def _start_fill(self, size: int) -> asyncio.Future[bytes]:
        self._fill_start = self._native_position()
        fill = self._fill = self._track(self._raw.read(size))
        self._refresh()
        return fill

    async def _absorb(self) -> int:
        """Waits for the read ahead in flight and adds its bytes to the read-ahead;
        returns their number (0 at the end of the file). If it failed, the native
        position goes back to where it started, so the next read tries those bytes
        again. Called with the turn."""
        fill = self._fill
        assert fill is not None
        try:
            data = result(fill) if fill.done() else await outcome(fill)
        except asyncio.CancelledError:
            raise
        except BaseException:
            if self._fill is fill:
                self._fill = None
                if self._seekable:
                    self._raw.seek(self._fill_start)
                self._refresh()
            raise
        if self._fill is not fill:
            return 0
        self._fill = None
        if self._rpos < len(self._rbuf):
            self._rbuf = self._rbuf[self._rpos:] + data
        else:
            self._rbuf = data
        self._rpos = 0
        self._refresh()
        return len(data)

    async def _read_ahead(self, size: int) -> int:
        """Reads up to `size` more bytes into the read-ahead (to the end of the file
        when `size` is negative); returns how many came (0 at the end). Called with the
        turn; a cancelled caller leaves the bytes for the next read."""
        if self._fill is not None:
            return await self._absorb()
        self._start_fill(size)
        got = await self._absorb()
        if size < 0 and not self._seekable:
            # A stream's read gives what has come so far: the end is where one gives
            # nothing.
            while True:
                self._start_fill(-1)
                more = await self._absorb()
                if not more:
                    break
                got += more
        return got

    async def _next_chunk(self, size: int) -> tuple[int, bytes]:
        """What a text file decodes next: the position and up to `size` bytes of the
        read-ahead, read ahead first when there is none (to the end when `size` is
        negative). Bytes a cancelled caller did not receive stay read ahead."""
        return await self._in_turn(self._next_chunk_held, size)

    async def _next_chunk_held(self, size: int) -> tuple[int, bytes]:
        if size < 0:
            self._check_readable()
            await self._hand_over()
            await self._read_ahead(-1)
        else:
            await self._ahead("read", size)
        return self._position(), self._take(size)

    # -- reading -----------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> bytes:
        """Reads up to `size` bytes, or to the end of the file when `size` is negative."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if not (self._hold or self._rbuf or self._wbuf) and self._readable \
                and type(size) is int:
            fut = self._raw.read(size)
            if fut.done():
                return result(fut)
            return await self._wait(fut)
        return await self._read(size)

    async def _read(self, size: int | None) -> bytes:
        self._check_readable()
        size = -1 if size is None else operator.index(size)
        await self._enter()
        try:
            self._check_readable()
            await self._hand_over()
            if self._fill is not None:
                await self._absorb()
            if 0 <= size <= self._unread():
                return self._take(size)
            if self._unread() or not self._seekable:
                # What is read ahead comes first; the rest is read ahead too, so a
                # cancelled call loses none of it.
                if size < 0:
                    await self._read_ahead(-1)
                else:
                    while self._unread() < size \
                            and await self._read_ahead(size - self._unread()):
                        pass
                return self._take(size)
            fut = self._raw.read(size)
        finally:
            self._leave()
        return await self._wait(fut)

    async def readall(self) -> bytes:
        """Reads to the end of the file."""
        return await self.read()

    async def read1(self, size: int | None = -1) -> bytes:
        """Reads up to `size` bytes with at most one read of the file: what is read ahead
        if there is any, else one read (of the read-ahead's size when `size` is
        negative or smaller)."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        self._check_readable("read1")
        size = -1 if size is None else operator.index(size)
        if size == 0:
            return b""
        return await self._in_turn(self._read1_held, size)

    async def _read1_held(self, size: int) -> bytes:
        await self._ahead("read1", max(size, self._chunk_size))
        return self._take(size)

    async def _ahead(self, what: str, size: int) -> None:
        """Makes sure there is something read ahead, unless at the end of the file: one
        read of up to `size` bytes when there is nothing. Called with the turn."""
        self._check_readable(what)
        await self._hand_over()
        if self._fill is not None:
            await self._absorb()
        if not self._unread():
            await self._read_ahead(size)

    async def peek(self, size: int = 0) -> bytes:
        """The bytes read ahead, without moving the position; when there are none, one
        read of the file first. Gives at least one byte unless at the end of the file."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        self._check_readable("peek")
        operator.index(size)
        return await self._in_turn(self._peek_held)

    async def _peek_held(self) -> bytes:
        await self._ahead("peek", self._chunk_size)
        return self._rbuf[self._rpos:]

    async def readinto(self, buffer: Buffer) -> int:
        """Fills `buffer` from the file; returns the number of bytes read (0 at the end)."""
        return await self._readinto(buffer, False)

    async def readinto1(self, buffer: Buffer) -> int:
        """Fills `buffer` with at most one read of the file, as read1 does."""
        return await self._readinto(buffer, True)

    async def _readinto(self, buffer: Buffer, once: bool) -> int:
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        self._check_readable("read1" if once else "read")
        view = memoryview(buffer)
        if view.readonly:
            raise TypeError("readinto() argument must be read-write bytes-like object")
        view = view.cast("B")
        if not (once or self._hold or self._rbuf or self._wbuf):
            return await self._wait(self._raw.readinto(view))
        data = await (self.read1(len(view)) if once else self._read(len(view)))
        view[:len(data)] = data
        return len(data)

    async def readline(self, size: int | None = -1) -> bytes:
        """Reads one line, up to and including b"\\n", or at most `size` bytes."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        limit = -1 if size is None else operator.index(size)
        if limit == 0:
            self._check_open()
            return b""
        if not self._hold and self._rbuf:
            end = self._rbuf.find(b"\n", self._rpos)
            if end >= 0 and (limit < 0 or end < self._rpos + limit):
                return self._take(end + 1 - self._rpos)
        return await self._in_turn(self._readline_held, limit)

    async def _readline_held(self, limit: int) -> bytes:
        self._check_readable()
        await self._hand_over()
        scanned = 0
        while True:
            if self._fill is not None:
                await self._absorb()
            buf, start = self._rbuf, self._rpos
            end = buf.find(b"\n", start + scanned)
            count = end + 1 - start if end >= 0 else -1
            if 0 <= limit and (count < 0 and len(buf) - start >= limit or count > limit):
                count = limit
            if count >= 0:
                return self._take(count)
            scanned = len(buf) - start
            if not await self._read_ahead(self._chunk_size):
                return self._take(-1)

    # -- writing -----------------------------------------------------------------------

    def _buffer_now(self, data: bytes) -> bool:
        """Copies `data` into the write buffer if that needs nothing else first; the
        fast path of a write, for the text file."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if self._hold or self._rbuf or self._writes.failed:
            return False
        wbuf = self._wbuf
        if len(wbuf) + len(data) >= self._buffer_size:
            return False
        if not wbuf:
            self._wstart = self._native_position()
        wbuf += data
        return True

    async def write(self, data: Buffer) -> int:
        """Writes a bytes-like object; returns the number of bytes written."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if type(data) is bytes and not (self._hold or self._rbuf or self._writes.failed):
            wbuf = self._wbuf
            size = len(data)
            if len(wbuf) + size < self._buffer_size:
                if not wbuf:
                    self._wstart = self._native_position()
                wbuf += data
                return size
            if size >= self._buffer_size and self._writable and not self._kernel_offset:
                self._handoff()
                self._wstart = self._native_position()
                return await self._write_through(memoryview(data), self._write_direct(data))
        return await self._write(data)

    async def _write(self, data: Buffer) -> int:
        self._check_writable()
        view = _bytes_view(data)
        if self._kernel_offset and view.nbytes >= self._buffer_size \
                and (self._wbuf or self._writes.running or self._writes.failed):
            # A write of its own goes out once what was written before it has landed,
            # where the kernel picks the offset.
            await self._enter()
            try:
                self._check_writable()
                await self._writes.settle(drain=True)
                self._handoff()
                await self._writes.settle(drain=True)
                fut = self._put(view)
            finally:
                self._leave()
            assert fut is not None
            return await self._write_through(view, fut)
        if self._hold or self._rbuf or self._writes.failed:
            await self._enter()
            try:
                self._check_writable()
                await self._writes.settle(drain=False)
                self._drop_readahead()
                fut = self._put(view)
            finally:
                self._leave()
        else:
            fut = self._put(view)
        if fut is not None:
            return await self._write_through(view, fut)
        writes = self._writes
        writes.reap()
        if len(writes.running) > WRITES_IN_FLIGHT:
            await writes.ease()
        if self._kernel_offset and len(self._wbuf) >= WRITES_IN_FLIGHT * self._buffer_size:
            # The buffer holds what waits for the write out: past this much, the caller
            # waits for it to land (the back-pressure of this mode).
            await writes.drain()
            self._handoff()
        return view.nbytes

    def _put(self, view: memoryview) -> asyncio.Future[int] | None:
        """Writes `view` at the position: into the write buffer, which goes to the engine
        in the background once full; or, when it is as large as the buffer or writes are
        unbuffered, as a write of its own after what is buffered, whose future it
        returns. Such a write has nothing to overlap with, so its caller waits for it,
        as the built-in's does."""
        size = self._buffer_size
        wbuf = self._wbuf
        if view.nbytes < size:
            if not wbuf:
                self._wstart = self._native_position()
            wbuf += view
            if len(wbuf) >= size:
                self._handoff()
            return None
        self._handoff()
        self._wstart = self._native_position()
        return self._write_direct(view)

    def _write_direct(self, data: Buffer) -> asyncio.Future[int]:
        """Starts a write of its own, which a flush waits for while it is in flight."""
        fut = self._raw.write(data)
        if not fut.done():
            direct = self._direct
            direct.add(fut)
            fut.add_done_callback(direct.discard)
        return fut

    async def _write_through(self, view: memoryview, fut: asyncio.Future[int]) -> int:
        """Waits for a write of its own that `_put` started at `_wstart`. Where the
        kernel failed it, the position is left where the bytes that landed end, and a
        write that landed short is finished, so that the caller gets all of it or the
        kernel's error, as from the built-in's write."""
        start, size = self._wstart, view.nbytes
        done = 0
        while True:
            try:
                count = await self._wait(fut)
            except OSError:
                self._back_to(start + done, start + size)
                raise
            done += count
            if done >= size or not count:
                return done
            if not self._buffer_size:
                # Unbuffered, a write is one write of the kernel, whose short count the
                # built-in's raw file returns as it is.
                self._back_to(done + start, start + size)
                return done
            self._back_to(start + done, start + size)
            fut = self._write_direct(view[done:])

    def _back_to(self, position: int, reserved: int) -> None:
        """Moves the native position back to `position` from `reserved`, where a write
        left it, unless a later call has moved it since."""
        if not self._kernel_offset and self._native_position() == reserved:
            self._raw.seek(position)

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Writes each bytes-like object of `lines`, one after the other."""
        self._check_open()
        futures = []
        await self._enter()
        try:
            for i, line in enumerate(lines):
                self._check_writable()
                view = _bytes_view(line)
                if i == 0:
                    await self._writes.settle(drain=False)
                    self._drop_readahead()
                if self._kernel_offset and view.nbytes >= self._buffer_size:
                    await self._writes.settle(drain=True)
                    self._handoff()
                    await self._writes.settle(drain=True)
                fut = self._put(view)
                if fut is not None:
                    futures.append(self._track(fut))
        finally:
            self._leave()
        for fut in futures:
            await self._wait(fut)
        await self._writes.ease()

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to `size` bytes (the current position when None); the position
        is unchanged. Returns the new size."""
        self._check_writable("truncate")
        if size is not None:
            size = operator.index(size)
        await self._enter()
        try:
            self._check_writable("truncate")
            await self._hand_over()
            if size is None and not self._seekable:
                raise _kernel_error(_ESPIPE)
            position = self._position() if self._seekable else 0
            size = position if size is None else size
            if size < 0:
                raise _kernel_error(_EINVAL)
            await self._writes.settle(drain=False)
            self._drop_readahead()
            await self._wait(self._raw.truncate(size))
            if size < position:     # the native file clamps its position to the new size
                self._raw.seek(position)
            return size
        finally:
            self._leave()

    async def flush(self) -> None:
        """Writes out the write buffer and returns once the kernel has every byte written
        so far, as the built-in's flush does: other processes see them, a crash of the
        program does not lose them. It does not wait for the disk; fsync() does."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        writes = self._writes
        if self._hold or writes.failed or writes.running or self._direct \
                or not self._writable:
            self._check_open()
            if self._writable:
                await self._write_out()
            return
        # Nothing is in flight and nothing failed (a log flushing each line): the buffer
        # goes out as one write, awaited here without taking the turn; what is called
        # meanwhile goes after it, as the engine reserved its range already.
        data = self._wbuf
        if not data:
            return
        self._wbuf = bytearray()
        writes.start(data, None if self._kernel_offset else self._wstart)
        fut = writes.running[-1][0]
        if not fut.done():
            try:
                await relay(fut)
            except Exception:   # noqa: BLE001 - taken by reap(), raised below
                pass
        writes.reap()
        if writes.failed:
            await self._write_out()

    async def _write_out(self) -> None:
        """Hands over the write buffer and waits until every write has landed, raising
        the error of one that did not (flush, and the line buffering of text files)."""
        await self._enter()
        try:
            self._check_open()
            await self._hand_over()
            await self._writes.settle(drain=True)
        finally:
            self._leave()
        if self._direct:
            # Their callers take their outcomes; here they are only waited for.
            await asyncio.wait(set(self._direct))

    async def fsync(self) -> None:
        """Writes out the write buffer, then makes everything written so far durable: an
        fsync of the file through the engine, after every write called before it has
        landed. Raises what os.fsync raises for the file's descriptor (EINVAL where it
        cannot be synced: a pipe, /dev/null)."""
        await self._sync(False)

    async def fdatasync(self) -> None:
        """fsync() of the data only, and of the attributes that reading it back needs
        (the size), as os.fdatasync does: an fdatasync of the file through the engine."""
        await self._sync(True)

    async def _sync(self, datasync: bool) -> None:
        self._check_open()
        await self._enter()
        try:
            self._check_open()
            writes = self._writes
            if self._writable:
                await self._hand_over()
            # The native sync runs once every write and truncate called before it has
            # ended, the buffer just handed over included, without a trip through the
            # loop in between.
            fut = self._track(self._raw.fsync(datasync))
            if self._writable:
                retries = writes.retries
                await writes.settle(drain=True)
                if writes.retries != retries:
                    # What had not landed was written again after the sync: one more
                    # covers it.
                    await self._wait(fut)
                    fut = self._track(self._raw.fsync(datasync))
        finally:
            self._leave()
        await self._wait(fut)

    # -- position ----------------------------------------------------------------------

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves to `offset` relative to the start (0), the current position (1) or the end
        (2), or to the next data (os.SEEK_DATA) or hole (os.SEEK_HOLE) at or after
        `offset`; returns the new position."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if whence == 0 and not (self._hold or self._rbuf or self._wbuf) \
                and type(offset) is int and 0 <= offset < _POSITION_SAFE:
            return result(self._raw.seek(offset))
        return await self._seek(offset, whence)

    async def _seek(self, offset: int, whence: int) -> int:
        if whence not in (0, 1, 2, os.SEEK_DATA, os.SEEK_HOLE):
            raise ValueError(f"whence value {whence} unsupported")
        self._check_open()
        offset = operator.index(offset)
        if not -2**63 <= offset <= _OFFSET_MAX:
            raise ValueError("cannot fit 'int' into an offset-sized integer")
        self._check_seekable()
        await self._enter()
        try:
            self._check_open()
            if whence > 2:
                return await self._seek_data(offset, whence)
            if whence == 0:
                target = offset
            elif whence == 1:
                target = self._position() + offset
            else:
                await self._hand_over()
                back = self._native_position()
                target = result(self._raw.seek(0, 2)) + offset
                self._raw.seek(back)
            if not 0 <= target <= _OFFSET_MAX:
                raise _kernel_error(_EINVAL)
            if target >= _POSITION_SAFE:
                os.lseek(self._raw.fileno(), target, os.SEEK_SET)
            await self._hand_over()
            self._rbuf, self._rpos = b"", 0
            self._fill = None
            return result(self._raw.seek(target))
        finally:
            self._leave()

    async def _seek_data(self, offset: int, whence: int) -> int:
        # The kernel knows where the data and the holes are once every write has
        # reached it; asking may read the file's metadata, so it is asked off the loop.
        await self._hand_over()
        await self._writes.settle(drain=True)
        fd = self._raw.fileno()
        target = await asyncio.get_running_loop().run_in_executor(
            None, os.lseek, fd, offset, whence)
        self._rbuf, self._rpos = b"", 0
        self._fill = None
        return result(self._raw.seek(target))

    async def tell(self) -> int:
        """The current position."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if not (self._hold or self._rbuf or self._wbuf):
            return result(self._raw.tell())
        self._check_open()
        if not self._seekable:
            raise _kernel_error(_ESPIPE)
        await self._enter()
        try:
            self._check_open()
            return self._position()
        finally:
            self._leave()

    # -- closing -----------------------------------------------------------------------

    async def close(self) -> None:
        """Closes the file once the operations called before it are done: writes out the
        write buffer and waits for every write, raising the error of one that did not
        land. The descriptor is left at the file's position. Closing again does
        nothing."""
        loop = _get_running_loop()
        if loop is not self._loop:
            self._move_to_loop()
        if self._close_done is not None:
            await asyncio.shield(self._close_done)
            return
        if self._closed:
            return
        if self._detached:
            raise ValueError(_DETACHED)
        writes = self._writes
        if not (self._hold or self._wbuf or self._pending or writes.running or writes.failed
                or self._rbuf and not self._owns_fd) and loop is not None:
            # Nothing to write out, wait for or put back: the native close starts now,
            # and usually ends before it returns, with nothing else run meanwhile.
            self._closed = True
            self._refresh()
            self._rbuf, self._rpos = b"", 0
            fut = self._raw.aclose()
            if fut.done():
                return fut.result()
            done = self._close_done = loop.create_future()
            try:
                await fut
            finally:
                done.set_result(None)
            return None
        done = self._close_done = asyncio.get_running_loop().create_future()
        error: BaseException | None = None
        entered = False
        try:
            try:
                await self._enter()
                entered = True
            finally:
                # Closed even when the wait for the turn was cancelled.
                self._closed = True
                self._refresh()
                self._handoff()
            try:
                await self._writes.settle(drain=True)
                if self._wbuf:      # held back behind a failed write, written again now
                    self._handoff()
                    await self._writes.settle(drain=True)
            except Exception as e:          # raised once the file is closed
                error = e
            if self._seekable and not self._owns_fd:
                # A descriptor the caller keeps is left at this file's position.
                self._drop_readahead()
            await self._writes.drain()
            if self._pending:
                await asyncio.wait(set(self._pending))
        finally:
            if entered:
                self._leave()
            self._rbuf, self._rpos = b"", 0
            try:
                # The descriptor is closed away from the loop: the engine's close waits
                # for operations still running (a cancelled caller's may be), and a
                # close may flush the file to its server, or wait for it.
                await self._raw.aclose()
            finally:
                done.set_result(None)
        if error is not None:
            raise error

    async def detach(self) -> RawFile:
        """Writes out the write buffer and waits for every write, puts the native file at
        this file's position, and returns it; this file is unusable afterwards."""
        self._check_open()
        await self._enter()
        try:
            self._check_open()
            await self._hand_over()
            await self._writes.settle(drain=True)
            if self._fill is not None:
                await self._absorb()
            if self._seekable:
                self._drop_readahead()
            self._detached = True
            return self._raw
        finally:
            self._leave()

    def __del__(self) -> None:
        # A file dropped unclosed hands its write buffer to the engine, which finishes
        # the writes it has been given; without a running loop to take the write, the
        # bytes are written here and now, as nothing is waiting on this thread.
        try:
            if self._closed or self._detached:
                return
            if self._owns_fd:
                # As the built-in file warns of a descriptor it owns and was not closed.
                warnings.warn(f"unclosed file {self._shown_as or repr(self)}",
                              ResourceWarning, stacklevel=2, source=self)
            data = self._wbuf
            if not data:
                return
            self._wbuf = bytearray()
            try:
                self._writes.start(data, None if self._kernel_offset else self._wstart)
            except Exception:
                fd = self._raw.fileno()
                view = memoryview(data)
                while view:
                    n = (os.write(fd, view) if self._kernel_offset
                         else os.pwrite(fd, view, self._wstart))
                    view = view[n:]
                    self._wstart += n
        except Exception:       # noqa: BLE001 - nothing can be reported from here
            pass

    async def __aenter__(self) -> AsyncBinaryFile:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    # -- properties --------------------------------------------------------------------

    @property
    def name(self) -> str | bytes | int:
        if self._detached:
            raise ValueError(_DETACHED)
        return self._name

    @property
    def mode(self) -> str:
        if self._detached:
            raise ValueError(_DETACHED)
        return self._mode

    @property
    def closed(self) -> bool:
        if self._detached:
            raise ValueError(_DETACHED)
        return self._closed

    def fileno(self) -> int:
        self._check_open()
        return self._raw.fileno()

    def isatty(self) -> bool:
        self._check_open()
        return os.isatty(self._raw.fileno())

    def readable(self) -> bool:
        self._check_open()
        return self._readable

    def writable(self) -> bool:
        self._check_open()
        return self._writable

    def seekable(self) -> bool:
        self._check_open()
        return self._seekable

    def __repr__(self) -> str:
        if self._detached:
            return "<quillmar.AsyncBinaryFile (detached)>"
        return f"<quillmar.AsyncBinaryFile name={self._name!r} mode={self._mode!r}>"
