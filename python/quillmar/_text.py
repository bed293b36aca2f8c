"""The text file object: decoding, encoding and newline handling over a binary file,
with the behaviour of the built-in text file."""
from __future__ import annotations

import codecs
import io
import operator
import os
import re
from asyncio import _get_running_loop
from collections.abc import Iterable
from types import TracebackType
from typing import Any, TypeAlias

from ._base import FileBase
from ._binary import AsyncBinaryFile

#: Where decoded characters came from: the byte position and the decoder's flags to
#: start decoding again there, the bytes fed from there on, and whether the file ended
#: after them (so that the decoder gave out what it held, as at the end of a file).
Snapshot: TypeAlias = "tuple[int, int, bytes, bool]"

_CLOSED = "I/O operation on closed file."
_DETACHED = "underlying buffer has been detached"
_NOT_SEEKABLE = "underlying stream is not seekable"
_CR_OR_LF = re.compile("[\r\n]")
# Codecs whose encoder keeps no state, so that str.encode does its work.
_STATELESS = frozenset({"utf-8", "ascii", "latin-1", "iso8859-1"})
# Codecs whose decoder expects a byte-order mark where it starts; in the state after
# one (flags 0: in this machine's byte order, for utf-16 and utf-32) it expects none.
_BOM = frozenset({"utf-16", "utf-32", "utf-8-sig"})


class AsyncTextFile(FileBase[str]):
    """A file opened in a text mode. `tell()` returns an opaque cookie that `seek()`
    accepts; `seek(0)` and `seek(0, 2)` go to the start and the end."""

    def __init__(self, binary: AsyncBinaryFile, mode: str, encoding: str, errors: str,
                 newline: str | None, *, position: int, chunk_size: int,
                 line_buffering: bool = False) -> None:
        super().__init__()
        self._bin = binary
        self._mode = mode
        self._encoding = encoding
        self._errors = errors
        self._chunk_size = chunk_size
        self._line_buffering = line_buffering
        self._readuniversal = newline is None or newline == ""
        self._readtranslate = newline is None
        self._readnl = newline or "\n"
        self._writenl = newline or os.linesep
        # What a write replaces "\n" with, when it replaces it.
        self._write_nl = self._writenl if newline != "" and self._writenl != "\n" else None
        # The one line ending readline looks for, where there is only one.
        self._line_end = "\n" if self._readtranslate or newline == "\n" else None
        self._decoder: Any = None
        self._fresh_flags = 0
        # Whether the decoder starts out expecting a byte-order mark.
        self._expects_bom = False
        # The codec, where each string has one encoding that decodes back to it and the
        # decoder keeps no state but a "\r" held back, so that tell() can encode the
        # characters read to count their bytes.
        self._plain: str | None = None
        if binary._readable:
            decoder: Any = codecs.getincrementaldecoder(encoding)(errors)
            if self._readuniversal:
                decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
            self._decoder = decoder
            self._fresh_flags = decoder.getstate()[1]
            name = codecs.lookup(encoding).name
            self._expects_bom = name in _BOM
            self._plain = name if name in _STATELESS else None
        self._encoder: codecs.IncrementalEncoder | None = None
        self._codec: str | None = None
        # Whether the encoder starts with a byte-order mark; while its state is not 0, its
        # next write does.
        self._writes_bom = False
        if binary._writable:
            self._encoder = codecs.getincrementalencoder(encoding)(errors)
            if position != 0:           # no byte-order mark in the middle of a file
                self._encoder.setstate(0)
            name = codecs.lookup(encoding).name
            self._codec = name if name in _STATELESS else None
            self._writes_bom = name in _BOM
        # Characters decoded and not yet returned: self._decoded[self._dpos:].
        self._decoded = ""
        self._dpos = 0
        # Where self._decoded came from: the byte position and decoder flags to restart
        # decoding, and the bytes fed from there. While it is set, the binary file is
        # past those bytes, ahead of this file's position.
        self._snapshot: Snapshot | None = None
        # A point of self._snapshot's bytes where decoding can start again, found by an
        # earlier tell(): (offset among the bytes fed, the decoder's flags there, how
        # many of self._decoded come before it). Lines are read forward, so the next
        # tell() decodes only from here, not from the start of the chunk.
        self._mark: tuple[int, int, int] | None = None
        # Characters of earlier chunks not returned yet, which come before
        # self._decoded[self._dpos:] (the start of a line that goes on in this chunk),
        # and where the first of them is: (snapshot, index among the characters decoded
        # from it, how many there were).
        self._carry = ""
        self._carry_from: tuple[Snapshot, int, int] | None = None
        # The decoder may hold state from reading, which a write must clear first.
        self._decoder_used = False
        self._detached = False
        self._closed = False
        self._fast_write = False
        self._fast_lines = False
        self._refresh()
        binary._shown_as = repr(self)

    # -- plumbing ----------------------------------------------------------------------

    def _refresh(self) -> None:
        self._hold = self._busy or self._closed or self._detached
        # A line read that finds its "\n" among the decoded characters runs without the
        # turn, where "\n" is the one line ending.
        self._fast_lines = not self._hold and self._line_end is not None and not self._carry
        # A write that only encodes into the binary file's buffer runs without the
        # turn; anything read ahead, or a line buffer to write out, needs it.
        self._fast_write = (not self._hold and self._encoder is not None
                            and self._snapshot is None and not self._decoder_used
                            and not self._line_buffering)

    def _check_open(self) -> None:
        if self._detached:
            raise ValueError(_DETACHED)
        if self._closed or self._bin._closed:
            raise ValueError(_CLOSED)

    def _check_readable(self) -> None:
        self._check_open()
        if self._decoder is None:
            raise io.UnsupportedOperation("not readable")

    def _check_writable(self) -> None:
        self._check_open()
        if self._encoder is None:
            raise io.UnsupportedOperation("not writable")

    def _check_seekable(self) -> None:
        if not self._bin._seekable:
            raise io.UnsupportedOperation(_NOT_SEEKABLE)

    def _forget_decoded(self) -> None:
        self._decoded, self._dpos, self._snapshot, self._mark = "", 0, None, None
        self._carry, self._carry_from = "", None

    def _past_bom(self, position: int) -> None:
        """A byte-order mark only starts a file: a decoder about to decode from any other
        byte in its first state, expecting one, is put in the state after one."""
        if self._expects_bom and position \
                and self._decoder.getstate() == (b"", self._fresh_flags):
            self._decoder.setstate((b"", 0))

    def _available(self) -> int:
        return len(self._carry) + len(self._decoded) - self._dpos

    def _take(self, count: int) -> str:
        """The next `count` characters (as many as there are at most). A caller never
        takes fewer than the carried characters, which a chunk is read on for only when
        the characters wanted go past them."""
        carry, start = self._carry, self._dpos
        end = min(len(self._decoded), start + count - len(carry))
        self._dpos = end
        if carry:
            self._carry, self._carry_from = "", None
            return carry + self._decoded[start:end]
        return self._decoded[start:end]

    def _source(self) -> tuple[Snapshot, int, int]:
        """Where the next character to return came from, for _restart_point."""
        if self._carry_from is not None:
            return self._carry_from
        assert self._snapshot is not None
        return self._snapshot, self._dpos, len(self._decoded)

    async def _more(self) -> bool:
        """Decodes the next chunk of the file after the characters not yet returned;
        False at the end of the file. Nothing changes here until the bytes have come,
        so a cancelled caller loses nothing: they stay read ahead in the binary file."""
        start, data = await self._bin._next_chunk(self._chunk_size)
        self._past_bom(start)
        pending, flags = self._decoder.getstate()
        eof = not data
        text = self._decoder.decode(data, final=eof)
        self._decoder_used = True
        if self._dpos < len(self._decoded):
            assert self._snapshot is not None
            if not self._carry:
                self._carry_from = (self._snapshot, self._dpos, len(self._decoded))
            self._carry += self._decoded[self._dpos:]
        self._snapshot = (start - len(pending), flags, pending + data, eof)
        self._decoded, self._dpos, self._mark = text, 0, None
        return not eof

    def _restart_point(self) -> tuple[int, int, int]:
        """Where decoding can start again to reach this file's position: a byte position
        at which the decoder holds no bytes, its flags there, and how many characters
        to skip from there. The search starts from the point an earlier call found in
        the same chunk, when there is one before the position."""
        snapshot, index, decoded = self._source()
        start, flags, fed, final = snapshot
        at = done = 0
        current = snapshot is self._snapshot
        if current and self._mark is not None and self._mark[2] <= index:
            at, flags, done = self._mark
        skip = index - done
        if skip:
            plain = self._plain
            if current and flags == 0 and plain is not None:
                # Where the characters encode to the very bytes they came from, those
                # bytes decode to them from this clean state and end at a character's
                # end: the point after them is one to start again from, with no flags.
                # (A "\r" they end with was given out, so none is held back there.)
                try:
                    data = self._decoded[done:index].encode(plain)
                except UnicodeEncodeError:
                    data = b""
                if data and fed.startswith(data, at):
                    at, skip = at + len(data), 0
            if skip:
                at, flags, skip = self._walk(fed, at, flags, skip, final,
                                             len(fed) / max(1, decoded))
            if current:
                self._mark = (at, flags, index - skip)
        return start + at, flags, skip

    def _walk(self, fed: bytes, at: int, flags: int, skip: int, final: bool,
              ratio: float) -> tuple[int, int, int]:
        """From offset `at` of `fed`, where the decoder starts with `flags`, to the last
        point at most `skip` characters on where the decoder holds no bytes: its
        offset, the decoder's flags there and the characters left to skip. Guesses
        from `ratio`, the bytes per character (then those of the bytes just decoded),
        come first, each decoded whole; from the last of them the decoder is fed a byte
        at a time. When the file ended after `fed`, the decoder gives out at the end
        what it holds, as it did then."""
        decoder = self._decoder
        # The newline decoder's lowest flag is a "\r" it decoded and holds back. A point
        # is short of the position, or at it with no "\r" held back, so that it is never
        # one past a "\r" still to be read.
        held_cr = 1 if self._readuniversal else 0
        saved = decoder.getstate()
        try:
            step = max(1, int(skip * ratio))
            while skip and step > 0 and at < len(fed):
                step = min(step, len(fed) - at)
                decoder.setstate((b"", flags))
                count = len(decoder.decode(fed[at:at + step]))
                held, now = decoder.getstate()
                if count > skip:
                    step = min(step - 1, step * skip // count)
                elif count == skip and now & held_cr:
                    step -= 1
                elif held:
                    step -= len(held)       # inside a character: end before it
                else:
                    at, flags, skip = at + step, now, skip - count
                    if count:
                        ratio = step / count
                    step = max(1, int(skip * ratio))
            decoder.setstate((b"", flags))
            fed_since = count = 0
            for i in range(at, len(fed)):
                if count >= skip:
                    break
                fed_since += 1
                count += len(decoder.decode(fed[i:i + 1]))
                held, now = decoder.getstate()
                if not held and (count < skip or count == skip and not now & held_cr):
                    at, flags, skip = at + fed_since, now, skip - count
                    fed_since = count = 0
            else:
                # Characters that only the end of the file gave out: once all of them
                # are read, the position is past the bytes they came from.
                if final and count < skip:
                    count += len(decoder.decode(b"", final=True))
                    if count == skip:
                        at, flags, skip = len(fed), decoder.getstate()[1], 0
            return at, flags, skip
        finally:
            decoder.setstate(saved)

    def _cookie(self, position: int, flags: int, skip: int) -> int:
        if skip == 0 and (flags == 0 or position == 0 and flags == self._fresh_flags):
            return position
        return position | (flags << 64) | (skip << 128)

    def _byte_position(self) -> int:
        """The byte where the next character to return starts. A "\\r" that the decoder
        holds back until it has seen the next character ends at its own last byte, not
        inside the character decoded with it."""
        position, flags, skip = self._restart_point()
        (start, _, fed, final), _, _ = self._source()
        decoder = self._decoder
        saved = decoder.getstate()
        try:
            decoder.setstate((b"", flags))
            # The newline decoder's lowest flag is a "\r" it decoded and holds back.
            held_cr = 1 if self._readuniversal else 0
            seen = flags & held_cr
            last = position
            count = 0
            for i in range(position - start, len(fed)):
                if seen >= skip:
                    break
                count += len(decoder.decode(fed[i:i + 1]))
                held, now_flags = decoder.getstate()
                if held:
                    continue
                seen = count + (now_flags & held_cr)
                if seen <= skip:
                    last = start + i + 1
            else:
                # All the characters the end of the file gave out are read: the next
                # one starts past the bytes they came from.
                if final and seen < skip \
                        and count + len(decoder.decode(b"", final=True)) == skip:
                    last = start + len(fed)
            return last
        finally:
            decoder.setstate(saved)

    async def _settle(self) -> None:
        """Puts the binary file at the byte where the next character read would start
        and forgets what is decoded ahead, before a write, a truncate or a close."""
        if self._snapshot is not None:
            byte = self._byte_position()
            self._forget_decoded()
            await self._bin.seek(byte)
        if self._decoder_used:
            self._decoder.reset()
            self._decoder_used = False
        # Where reading left the file, away from its start, a write begins with no
        # byte-order mark: the encoder hears of the position only from a seek otherwise.
        encoder = self._encoder
        if encoder is not None and self._writes_bom and encoder.getstate() \
                and not self._bin._appending and self._bin._seekable \
                and await self._bin.tell() != 0:
            encoder.setstate(0)

    # -- reading -----------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> str:
        """Reads up to `size` characters, or to the end of the file when `size` is
        negative."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        self._check_readable()
        size = -1 if size is None else operator.index(size)
        if 0 <= size <= len(self._decoded) - self._dpos and not (self._hold or self._carry):
            start = self._dpos
            self._dpos += size
            return self._decoded[start:self._dpos]
        await self._enter()
        try:
            self._check_readable()
            if size < 0:
                start, data = await self._bin._next_chunk(-1)
                self._past_bom(start)
                head = self._carry + self._decoded[self._dpos:]
                text: str = head + self._decoder.decode(data, final=True)
                self._forget_decoded()
                self._decoder_used = True
                return text
            while self._available() < size and await self._more():
                pass
            return self._take(size)
        finally:
            self._leave()

    def _find_line_end(self, s: str, start: int, final: bool) -> int:
        """Where the line that starts at `start` ends in `s` (past its line ending), or
        -1 when `s` does not hold all of it and the file goes on."""
        nl = self._line_end
        if nl is not None:
            i = s.find(nl, start)
            return i + 1 if i >= 0 else -1
        if self._readuniversal:
            m = _CR_OR_LF.search(s, start)
            if m is None:
                return -1
            i = m.start()
            if s[i] == "\n":
                return i + 1
            if i + 1 < len(s):
                return i + 2 if s[i + 1] == "\n" else i + 1
            return i + 1 if final else -1     # "\r" or "\r\n": the next chunk says
        if self._readnl == "\r":
            i = s.find("\r", start)
            return i + 1 if i >= 0 else -1
        i = s.find("\r\n", start)
        return i + 2 if i >= 0 else -1

    async def readline(self, size: int | None = -1) -> str:
        """Reads one line, with its line ending, or at most `size` characters."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        limit = -1 if size is None else operator.index(size)
        if self._fast_lines:
            s, start = self._decoded, self._dpos
            end = s.find("\n", start) + 1
            if end and (limit < 0 or end <= start + limit):
                self._dpos = end
                return s[start:end]
        return await self._in_turn(self._readline_held, limit)

    async def _readline_held(self, limit: int) -> str:
        self._check_readable()
        # Even readline(0) decodes a chunk when nothing is decoded, as the built-in's
        # does: its decoding errors and the position after a byte-order mark show.
        final = not self._available() and not await self._more()
        while True:
            s, start, carried = self._decoded, self._dpos, len(self._carry)
            if self._carry.endswith("\r") and self._line_end is None:
                # The "\r" that ended the last chunk: the line ends with it, or with the
                # "\n" after it, once the next character is there.
                if start == len(s) and not final:
                    stop = -1
                elif s.startswith("\n", start):
                    stop = start + 1
                else:
                    stop = start if self._readuniversal else self._find_line_end(s, start, final)
            else:
                stop = self._find_line_end(s, start, final)
            if 0 <= limit and (stop < 0 and carried + len(s) - start >= limit
                               or carried + stop - start > limit):
                stop = start + limit - carried
            if stop < 0 and final:
                stop = len(s)
            if stop >= 0:
                return self._take(carried + stop - start)
            final = not await self._more()

    async def __anext__(self) -> str:
        if self._fast_lines:
            s = self._decoded
            start = self._dpos
            end = s.find("\n", start) + 1
            if end:
                self._dpos = end
                return s[start:end]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # -- writing -----------------------------------------------------------------------

    async def write(self, s: str) -> int:
        """Writes `s`, translating "\\n" as the newline argument says; returns the number
        of characters."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if self._fast_write and type(s) is str:
            text = s if self._write_nl is None else s.replace("\n", self._write_nl)
            codec = self._codec
            data = text.encode(codec, self._errors) if codec is not None \
                else self._encoder.encode(text)  # type: ignore[union-attr]
            if self._bin._buffer_now(data):
                return len(s)
            return await self._write_encoded(s, data)
        return await self._write(s)

    async def _write(self, s: str) -> int:
        return await self._in_turn(self._write_held, s)

    async def _write_held(self, s: str) -> int:
        self._check_writable()
        if not isinstance(s, str):
            raise TypeError(f"write() argument must be str, not {type(s).__name__}")
        await self._settle()
        text = s if self._write_nl is None else s.replace("\n", self._write_nl)
        assert self._encoder is not None
        await self._bin.write(self._encoder.encode(text))
        if self._line_buffering and ("\n" in s or "\r" in s):
            await self._bin.flush()
        return len(s)

    async def _write_encoded(self, s: str, data: bytes) -> int:
        """The rest of a fast write whose bytes did not fit the binary file's buffer."""
        await self._in_turn(self._bin.write, data)
        return len(s)

    async def writelines(self, lines: Iterable[str]) -> None:
        """Writes each string of `lines`, one after the other."""
        self._check_open()
        await self._enter()
        try:
            for line in lines:
                await self._write_held(line)
        finally:
            self._leave()

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to `size` bytes (the current position when None); returns the
        new size."""
        self._check_open()
        return await self._in_turn(self._truncate_held, size)

    async def _truncate_held(self, size: int | None) -> int:
        await self._settled()
        return await self._bin.truncate(size)

    async def _settled(self) -> None:
        """_settle() for a file that may be one that cannot seek, checked as open first.
        Called with the turn."""
        self._check_open()
        if self._bin._seekable:
            await self._settle()

    async def flush(self) -> None:
        """Writes out the text written so far and returns once the kernel has it, as the
        built-in's flush does; it does not wait for the disk: fsync() does."""
        if not self._hold:
            # No call of this file is running: nothing of the text waits to be encoded.
            await self._bin.flush()
            return
        self._check_open()
        await self._enter()
        try:
            self._check_open()
            await self._bin.flush()
        finally:
            self._leave()

    async def fsync(self) -> None:
        """Writes out the text written so far, then makes it durable: an fsync of the
        file through the engine (see AsyncBinaryFile.fsync)."""
        self._check_open()
        await self._in_turn(self._bin._sync, False)

    async def fdatasync(self) -> None:
        """fsync() of the data only, as os.fdatasync does."""
        self._check_open()
        await self._in_turn(self._bin._sync, True)

    # -- position ----------------------------------------------------------------------

    async def tell(self) -> int:
        """An opaque cookie for the current position, for seek()."""
        self._check_open()
        self._check_seekable()
        await self._enter()
        try:
            self._check_open()
            if self._snapshot is None:
                return await self._bin.tell()
            return self._cookie(*self._restart_point())
        finally:
            self._leave()

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Goes to a position tell() returned (whence 0), or to the start or the end."""
        self._check_open()
        cookie = operator.index(cookie)
        self._check_seekable()
        if whence == 1:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
        elif whence == 2:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
        elif whence != 0:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        elif cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        await self._enter()
        try:
            self._check_open()
            if whence == 1:
                cookie = (self._cookie(*self._restart_point()) if self._snapshot is not None
                          else await self._bin.tell())
            elif whence == 2:
                self._forget_decoded()
                position = await self._bin.seek(0, 2)
                if self._decoder is not None:
                    self._decoder.reset()
                    self._decoder_used = False
                self._reset_encoder(position)
                return position
            return await self._seek_cookie(cookie)
        finally:
            self._leave()

    async def _seek_cookie(self, cookie: int) -> int:
        start = cookie & (2**64 - 1)
        flags = (cookie >> 64) & (2**64 - 1)
        skip = cookie >> 128
        self._forget_decoded()
        await self._bin.seek(start)
        if self._decoder is not None:
            if start == 0 and flags in (0, self._fresh_flags):
                self._decoder.reset()
                self._decoder_used = False
            else:
                self._decoder.setstate((b"", flags))
                self._decoder_used = True
                if flags:   # they belong to this position: tell() gives them back
                    self._snapshot = (start, flags, b"", False)
            if skip:
                while self._available() < skip and await self._more():
                    pass
                if self._available() < skip:
                    raise OSError("can't restore logical file position")
                self._take(skip)
        self._reset_encoder(start)
        return cookie

    def _reset_encoder(self, position: int) -> None:
        # Appends land at the end wherever the position is, so a seek there changes
        # nothing about whether the next one starts the file (with a byte-order mark).
        if self._encoder is not None and not self._bin._appending:
            if position == 0:
                self._encoder.reset()
            else:
                self._encoder.setstate(0)

    # -- closing -----------------------------------------------------------------------

    async def close(self) -> None:
        """Closes the file, after the operations called before it; the descriptor is left
        at the file's position."""
        if _get_running_loop() is not self._loop:
            self._move_to_loop()
        if self._detached:
            raise ValueError(_DETACHED)
        if self._closed:
            await self._bin.close()
            return
        try:
            await self._enter()
        except BaseException:
            self._closed = True
            self._refresh()
            await self._bin.close()
            raise
        try:
            # A descriptor the caller keeps is left at this file's position.
            if not self._bin._owns_fd and self._bin._seekable and not self._bin._closed:
                await self._settle()
        finally:
            self._closed = True
            self._forget_decoded()
            self._leave()
            await self._bin.close()

    async def detach(self) -> AsyncBinaryFile:
        """Puts the binary file at this file's position and returns it; this file is
        unusable afterwards."""
        self._check_open()
        return await self._in_turn(self._detach_held)

    async def _detach_held(self) -> AsyncBinaryFile:
        await self._settled()
        self._detached = True
        self._bin._shown_as = None
        return self._bin

    async def __aenter__(self) -> AsyncTextFile:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.close()

    # -- properties --------------------------------------------------------------------

    def _attached(self) -> AsyncBinaryFile:
        if self._detached:
            raise ValueError(_DETACHED)
        return self._bin

    @property
    def buffer(self) -> AsyncBinaryFile:
        return self._attached()

    @property
    def name(self) -> str | bytes | int:
        return self._attached().name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def closed(self) -> bool:
        return self._attached().closed

    @property
    def encoding(self) -> str:
        return self._encoding

    @property
    def errors(self) -> str:
        return self._errors

    @property
    def line_buffering(self) -> bool:
        return self._line_buffering

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        if isinstance(self._decoder, io.IncrementalNewlineDecoder):
            nl: str | tuple[str, ...] | None = self._decoder.newlines
            return nl
        return None

    def fileno(self) -> int:
        return self._attached().fileno()

    def isatty(self) -> bool:
        return self._attached().isatty()

    def readable(self) -> bool:
        return self._attached().readable()

    def writable(self) -> bool:
        return self._attached().writable()

    def seekable(self) -> bool:
        return self._attached().seekable()

    def __repr__(self) -> str:
        name = "" if self._detached else f" name={self.name!r}"
        return (f"<quillmar.AsyncTextFile{name} mode={self._mode!r} "
                f"encoding={self._encoding!r}>")
