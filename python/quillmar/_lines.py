"""Line iteration shared by the binary and the text file objects."""
from __future__ import annotations

import operator
from collections.abc import AsyncIterator
from typing import Generic, TypeVar

_Line = TypeVar("_Line", str, bytes)


class LineReading(Generic[_Line]):
    """`readlines` and `async for`, built on the file's own `readline` and open check."""

    async def readline(self, size: int | None = -1) -> _Line:
        raise NotImplementedError

    def _check_open(self) -> None:
        raise NotImplementedError

    async def readlines(self, hint: int | None = -1) -> list[_Line]:
        """Reads lines until the end, or until they hold `hint` bytes or characters."""
        limit = -1 if hint is None else operator.index(hint)
        lines: list[_Line] = []
        total = 0
        while line := await self.readline():
            lines.append(line)
            total += len(line)
            if 0 < limit <= total:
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
