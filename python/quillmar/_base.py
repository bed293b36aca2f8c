"""What the binary and the text file objects share: the turn that runs their operations
one at a time in call order where they need the file's buffers, and line iteration."""
from __future__ import annotations

import asyncio
import operator
from asyncio import _get_running_loop
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any, Generic, TypeVar

_Line = TypeVar("_Line", str, bytes)
T = TypeVar("T")


class FileBase(Generic[_Line]):
    """The turn of a file object, `readlines` and `async for`.

    An operation that must wait for something while it uses the file's buffers (a read
    ahead in flight, a full write buffer, a seek that must wait for writes) takes the
    turn first, and later operations of the file wait for it in call order. While the
    turn is taken or a subclass needs it for another reason, `_hold` is true, and the
    operations that would otherwise finish at once without the turn take it too; that
    keeps call order among all of them. Subclasses keep `_hold` up to date in
    `_refresh`, which runs whenever the turn changes hands."""

    def __init__(self) -> None:
        self._busy = False
        self._waiters: deque[asyncio.Future[None]] = deque()
        self._hold = False
        # The loop of the file's last call: its buffers and its futures belong to it
        # until it is closed. Each call compares it with the running loop, which is
        # cheap; moving to another loop is the rare case, in `_move_to_loop`.
        self._loop = _get_running_loop()

    def _refresh(self) -> None:
        """Recomputes `_hold` from `_busy` and the subclass's own state."""
        raise NotImplementedError

    def _move_to_loop(self) -> None:
        """Moves the file to the running loop, or refuses the call with RuntimeError
        while the loop of its last call is not closed: that loop may be running it on
        another thread, or have its work in flight, and the native file stays bound to
        it (its futures are that loop's) until it is closed."""
        loop = _get_running_loop()
        old = self._loop
        if loop is None or loop is old:
            return
        if old is not None and not old.is_closed():
            raise RuntimeError(f"{self!r} belongs to the event loop {old!r}, which is not "
                               f"closed; it cannot be used from another loop ({loop!r})")
        self._loop = loop

    async def _enter(self) -> None:
        """Takes the turn, after the operations that took or asked for it earlier."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if not self._busy:
            self._busy = True
            self._refresh()
            return
        waiter = asyncio.get_running_loop().create_future()
        self._waiters.append(waiter)
        try:
            await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled():
                self._leave()           # handed the turn just as it was cancelled
            elif waiter in self._waiters:
                # A turn that changed hands since the cancellation has dropped the
                # cancelled waiter already.
                self._waiters.remove(waiter)
            raise

    async def _in_turn(self, held: Callable[..., Awaitable[T]], *args: Any) -> T:
        """Runs `held(*args)` with the turn taken."""
        await self._enter()
        try:
            return await held(*args)
        finally:
            self._leave()

    def _leave(self) -> None:
        """Hands the turn to the next waiting operation, or frees it."""
        waiters = self._waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                self._refresh()
                return
        self._busy = False
        self._refresh()

    async def readline(self, size: int | None = -1) -> _Line:
        raise NotImplementedError

    async def _readline_held(self, limit: int) -> _Line:
        """readline() with the turn taken."""
        raise NotImplementedError

    def _check_open(self) -> None:
        raise NotImplementedError

    async def readlines(self, hint: int | None = -1) -> list[_Line]:
        """Reads lines until the end, or until their total length exceeds `hint` bytes
        or characters."""
        limit = -1 if hint is None else operator.index(hint)
        self._check_open()
        return await self._in_turn(self._readlines_held, limit)

    async def _readlines_held(self, limit: int) -> list[_Line]:
        lines: list[_Line] = []
        total = 0
        while line := await self._readline_held(-1):
            lines.append(line)
            total += len(line)
            if 0 < limit < total:
                break
        return lines

    def __aiter__(self) -> AsyncIterator[_Line]:
        self._check_open()
        return self

    async def __anext__(self) -> _Line:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line
