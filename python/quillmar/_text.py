"""The text file object: decoding, encoding and newline handling over a binary file,
with the behaviour of the built-in text file."""
from __future__ import annotations

import codecs
import io
import operator
import os
import re
from collections.abc import Iterable
from types import TracebackType
from typing import Any

from ._binary import AsyncBinaryFile
from ._lines import LineReading

_CLOSED = "I/O operation on closed file."
_CR_OR_LF = re.compile("[\r\n]")


class AsyncTextFile(LineReading[str]):
    """A file opened in a text mode. `tell()` returns an opaque cookie that `seek()`
    accepts; `seek(0)` and `seek(0, 2)` go to the start and the end."""

    def __init__(self, binary: AsyncBinaryFile, mode: str, encoding: str, errors: str,
                 newline: str | None, *, position: int, chunk_size: int) -> None:
        self._bin = binary
        self._mode = mode
        self._encoding = encoding
        self._errors = errors
        self._chunk_size = chunk_size
        self._readuniversal = newline is None or newline == ""
        self._readtranslate = newline is None
        self._readnl = newline or "\n"
        self._writetranslate = newline != ""
        self._writenl = newline or os.linesep
        self._decoder: Any = None
        if binary._readable:
            decoder: Any = codecs.getincrementaldecoder(encoding)(errors)
            if self._readuniversal:
                decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
            self._decoder = decoder
        self._encoder: codecs.IncrementalEncoder | None = None
        if binary._writable:
            self._encoder = codecs.getincrementalencoder(encoding)(errors)
            if position != 0:           # no byte-order mark in the middle of a file
                self._encoder.setstate(0)
        # The byte position of the binary file, when it is known.
        self._byte_pos: int | None = position
        # Characters decoded and not yet returned: self._decoded[self._dpos:].
        self._decoded = ""
        self._dpos = 0
        # Where self._decoded came from: the byte position and decoder flags to restart
        # decoding, and the bytes fed from there.
        self._snapshot: tuple[int, int, bytes] | None = None

    # -- plumbing ----------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._bin._closed:
            raise ValueError(_CLOSED)

    def _check_readable(self) -> None:
        self._check_open()
        if self._decoder is None:
            raise io.UnsupportedOperation("not readable")

    def _check_writable(self) -> None:
        self._check_open()
        if self._encoder is None:
            raise io.UnsupportedOperation("not writable")

    async def _position(self) -> int:
        if self._byte_pos is None:
            self._byte_pos = await self._bin.tell()
        return self._byte_pos

    def _forget_decoded(self) -> None:
        self._decoded, self._dpos, self._snapshot = "", 0, None

    async def _read_chunk(self) -> bool:
        """Decodes the next chunk of the file into self._decoded; False at the end."""
        start = await self._position()
        pending, flags = self._decoder.getstate()
        data = await self._bin._read_chunk(self._chunk_size)
        eof = not data
        self._decoded = self._decoder.decode(data, final=eof)
        self._dpos = 0
        self._snapshot = (start - len(pending), flags, pending + data)
        self._byte_pos = start + len(data)
        return not eof

    async def _settle(self) -> None:
        """Puts the binary file at the byte where the next character read would start and
        forgets what is decoded ahead, before a write or a truncate."""
        if self._snapshot is None:
            return
        start, flags, data = self._snapshot
        skip = self._dpos
        byte = start
        if skip:
            decoder = self._decoder
            decoder.setstate((b"", flags))
            count = 0
            byte = start + len(data)
            for i in range(len(data)):
                count += len(decoder.decode(data[i:i + 1]))
                if count >= skip:
                    # A byte that released more than the characters wanted (a held "\r"
                    # and what follows it) belongs after the position.
                    byte = start + i + (1 if count == skip else 0)
                    break
        self._forget_decoded()
        self._decoder.reset()
        await self._bin.seek(byte)
        self._byte_pos = byte

    # -- reading -----------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> str:
        """Reads up to `size` characters, or to the end of the file when `size` is
        negative."""
        self._check_readable()
        size = -1 if size is None else operator.index(size)
        if size < 0:
            head = self._decoded[self._dpos:]
            data = await self._bin.read()
            text: str = head + self._decoder.decode(data, final=True)
            self._forget_decoded()
            self._byte_pos = None
            return text
        parts: list[str] = []
        need = size
        while need > 0:
            avail = len(self._decoded) - self._dpos
            if avail:
                take = min(avail, need)
                parts.append(self._decoded[self._dpos:self._dpos + take])
                self._dpos += take
                need -= take
            elif not await self._read_chunk() and not self._decoded:
                break
        return "".join(parts)

    def _find_line_end(self, s: str, start: int) -> tuple[int, bool, bool]:
        """Where the line that starts at `start` ends in `s`: (stop, complete, a "\\r"
        that may be the first half of "\\r\\n" ends `s`)."""
        if self._readtranslate or (not self._readuniversal and self._readnl == "\n"):
            i = s.find("\n", start)
            return (i + 1, True, False) if i >= 0 else (len(s), False, False)
        if self._readuniversal:
            m = _CR_OR_LF.search(s, start)
            if m is None:
                return len(s), False, False
            i = m.start()
            if s[i] == "\n":
                return i + 1, True, False
            if i + 1 < len(s):
                return (i + 2 if s[i + 1] == "\n" else i + 1), True, False
            return i + 1, False, True
        if self._readnl == "\r":
            i = s.find("\r", start)
            return (i + 1, True, False) if i >= 0 else (len(s), False, False)
        i = s.find("\r\n", start)
        if i >= 0:
            return i + 2, True, False
        return len(s), False, len(s) > start and s.endswith("\r")

    async def readline(self, size: int | None = -1) -> str:
        """Reads one line, with its line ending, or at most `size` characters."""
        self._check_readable()
        limit = -1 if size is None else operator.index(size)
        if limit == 0:
            return ""
        parts: list[str] = []
        total = 0
        held_cr = False
        while True:
            s, start = self._decoded, self._dpos
            if held_cr and start < len(s):
                held_cr = False
                if s[start] == "\n":
                    parts.append("\n")
                    self._dpos = start + 1
                    break
                if self._readuniversal:     # a lone "\r" ended the line
                    break
            stop, done, held_cr = self._find_line_end(s, start)
            if 0 <= limit <= total + stop - start:
                stop = start + limit - total
                done, held_cr = True, False
            parts.append(s[start:stop])
            total += stop - start
            self._dpos = stop
            if done:
                break
            if not await self._read_chunk() and not self._decoded:
                break
        return "".join(parts)

    # -- writing -----------------------------------------------------------------------

    async def write(self, s: str) -> int:
        """Writes `s`, translating "\\n" as the newline argument says; returns the number
        of characters."""
        self._check_writable()
        if not isinstance(s, str):
            raise TypeError(f"write() argument must be str, not {type(s).__name__}")
        length = len(s)
        if self._writetranslate and self._writenl != "\n":
            s = s.replace("\n", self._writenl)
        await self._settle()
        assert self._encoder is not None
        data = self._encoder.encode(s)
        # The native file reserves the bytes when the write is called, before this
        # coroutine first waits; the position is moved past them at the same moment, so
        # writes running together each start where the one called before them ends.
        pos = self._byte_pos
        self._byte_pos = None if pos is None or self._bin._appending else pos + len(data)
        await self._bin.write(data)
        if self._decoder is not None:
            self._decoder.reset()
        return length

    async def writelines(self, lines: Iterable[str]) -> None:
        """Writes each string of `lines`, one after the other."""
        self._check_writable()
        await self.write("".join(lines))

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to `size` bytes (the current position when None); returns the
        new size."""
        self._check_open()
        await self._settle()
        return await self._bin.truncate(size)

    async def flush(self) -> None:
        """Makes the text written so far durable: this is an fsync of the file."""
        self._check_open()
        await self._bin.flush()

    # -- position ----------------------------------------------------------------------

    async def tell(self) -> int:
        """An opaque cookie for the current position, for seek()."""
        self._check_open()
        if self._snapshot is None:
            return await self._position()
        start, flags, _ = self._snapshot
        return start | (flags << 64) | (self._dpos << 128)

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Goes to a position tell() returned (whence 0), or to the start or the end."""
        self._check_open()
        cookie = operator.index(cookie)
        if whence == 1:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            cookie = await self.tell()
        elif whence == 2:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            self._forget_decoded()
            position = await self._bin.seek(0, 2)
            self._byte_pos = position
            if self._decoder is not None:
                self._decoder.reset()
            self._reset_encoder(position)
            return position
        elif whence != 0:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        start = cookie & (2**64 - 1)
        flags = (cookie >> 64) & (2**64 - 1)
        skip = cookie >> 128
        self._forget_decoded()
        await self._bin.seek(start)
        self._byte_pos = start
        if self._decoder is not None:
            if cookie == 0:
                self._decoder.reset()
            else:
                self._decoder.setstate((b"", flags))
            if skip:
                await self._read_chunk()
                # The chunk that produced the cookie may have started with bytes the
                # decoder held back from the one before: read on until the characters
                # are there again.
                while len(self._decoded) < skip:
                    more = await self._bin._read_chunk(self._chunk_size)
                    assert self._snapshot is not None and self._byte_pos is not None
                    first, first_flags, fed = self._snapshot
                    self._snapshot = (first, first_flags, fed + more)
                    self._byte_pos += len(more)
                    self._decoded += self._decoder.decode(more, final=not more)
                    if not more:
                        break
                if len(self._decoded) < skip:
                    raise OSError("can't restore logical file position")
                self._dpos = skip
        self._reset_encoder(cookie)
        return cookie

    def _reset_encoder(self, position: int) -> None:
        if self._encoder is not None:
            if position == 0:
                self._encoder.reset()
            else:
                self._encoder.setstate(0)

    # -- closing -----------------------------------------------------------------------

    async def close(self) -> None:
        """Closes the file, after the operations it has in flight have finished."""
        self._forget_decoded()
        await self._bin.close()

    async def __aenter__(self) -> AsyncTextFile:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    # -- properties --------------------------------------------------------------------

    @property
    def buffer(self) -> AsyncBinaryFile:
        return self._bin

    @property
    def name(self) -> str | bytes | int:
        return self._bin.name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def closed(self) -> bool:
        return self._bin.closed

    @property
    def encoding(self) -> str:
        return self._encoding

    @property
    def errors(self) -> str:
        return self._errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        if isinstance(self._decoder, io.IncrementalNewlineDecoder):
            nl: str | tuple[str, ...] | None = self._decoder.newlines
            return nl
        return None

    def fileno(self) -> int:
        return self._bin.fileno()

    def readable(self) -> bool:
        return self._bin.readable()

    def writable(self) -> bool:
        return self._bin.writable()

    def seekable(self) -> bool:
        return self._bin.seekable()

    def __repr__(self) -> str:
        return (f"<quillmar.AsyncTextFile name={self.name!r} mode={self._mode!r} "
                f"encoding={self._encoding!r}>")
