#!/usr/bin/env python3
"""A long random run of _quillmar, every byte written checked at the end.

Several threads each run event loops one after another (asyncio's own or uvloop's). On
each loop a few tasks pick files at random and read, readinto, write, seek, tell, flush,
truncate and close them: some operations are awaited one by one, some are started
together and gathered, some are cancelled or given a timeout too short to wait for.
Files are opened by path and over descriptors that the module owns or that the caller
keeps, and many outlive the loop they were first used on. Some files are closed with
operations still running and a close timeout so short that the work goes on after the
close; the descriptor number is then reused at once for a sentinel file that no late
work may touch. Meanwhile child processes run the same work while another of their
threads calls cleanup() at random moments.

What is written is predictable. A file is either a row of fixed-size records written at
their places, or a log that is only appended to. A record's bytes follow from its file,
its place and its generation, and carry a header and a checksum. For every place the
model keeps the writes whose record may still be there: a write counts as landed from
the moment its future resolved (or a flush issued after it resolved), and a landed write
hides every write that had landed before it was issued. A write whose outcome was never
seen (cancelled, timed out, or cut off by its close) may or may not have landed. A read
is checked wherever no write could have been running while it ran; when a file is
closed and everything it started has ended, its bytes are read back with plain os calls
and checked whole. Appends must sit at the offsets they reserved, in call order.

The last line counts what was done:

    stress: 1234567 operations, 987654321 bytes verified, 0 faults

Faults are described above it, with the seed that repeats the run's choices, and make
the exit status 1.

    python tools/stress.py --seconds 60 --loop uvloop
    python tools/no_uring.py tools/stress.py --seconds 60     # the worker-pool engine
"""
import argparse
import asyncio
import bisect
import collections
import faulthandler
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

import _quillmar

AF = _quillmar.AsyncFile
ENGINE = _quillmar.get_backend_info()["backend"]
URING = ENGINE == "io_uring"

# A file closed normally waits this long for its operations, so that afterwards nothing
# of it is running; such a close that takes longer than SLOW_CLOSE seconds means some
# operation never ended. A step that takes longer than HANG_SECONDS counts as a hang.
LONG_CLOSE_MS = 20_000
SLOW_CLOSE = 5.0
HANG_SECONDS = 60.0
# The closes that let work go on after them.
SHORT_CLOSE_MS = (1, 1, 2, 5)

MASK64 = 2**64 - 1
CLOSED = ("I/O operation on closed file.",)
FAILED = "I/O operation failed"

HEADER = struct.Struct("<4sIIIIIQ")   # magic, file, place, generation, length, crc32, 0
PATTERN_SIZE = 4 << 20
SLOT_SIZES = (256, 512, 1000, 4096, 4096, 8192, 65536, 70000)
LOG_LIMIT = 2 << 20                    # a log longer than this starts again empty


class Interrupted:
    """The outcome of an operation whose future was cancelled or timed out."""


INTERRUPTED = Interrupted()


class Patterns:
    """Record contents: slices of one random block, chosen by the record's identity, under
    a header that names it and carries the payload's checksum."""

    def __init__(self, seed):
        self.block = memoryview(random.Random(seed).randbytes(PATTERN_SIZE))
        self.zeros = {}

    def record(self, magic, file_id, place, gen, length):
        n = length - HEADER.size
        key = ((file_id * 1_000_003 + place) * 1_000_033 + gen) * 0x9E3779B97F4A7C15
        start = (key >> 17) % (PATTERN_SIZE - n)
        payload = self.block[start:start + n]
        return HEADER.pack(magic, file_id, place, gen, length, zlib.crc32(payload), 0) + payload

    def zero(self, length):
        z = self.zeros.get(length)
        if z is None:
            z = self.zeros[length] = bytes(length)
        return z


class Write:
    """One write of a model: when it was issued and, once known, when it had landed."""
    __slots__ = ("gen", "issue", "done", "start", "end")

    def __init__(self, gen, issue, done, start, end):
        self.gen, self.issue, self.done, self.start, self.end = gen, issue, done, start, end

    def __repr__(self):
        state = "unseen" if self.done is None else f"landed by {self.done}"
        return f"gen {self.gen} [{self.start}, {self.end}) issued at {self.issue}, {state}"


class Extent:
    """Bounds on a file's size. The last cut (a truncate, or the check after a close)
    fixed it; writes issued since may only raise it, and writes still unseen at the cut
    may land after it."""

    def __init__(self, size, now):
        self.cut(size, now, ())

    def cut(self, size, now, unseen):
        self.cut_issue, self.cut_size = now, size
        self.landed_end = self.issued_end = 0
        self.straddlers = [w.end for w in unseen]

    def issued(self, w):
        self.issued_end = max(self.issued_end, w.end)

    def landed(self, w):
        if w.issue > self.cut_issue:
            self.landed_end = max(self.landed_end, w.end)

    def bounds(self):
        lo = max(self.cut_size, self.landed_end)
        hi = max(self.cut_size, self.issued_end, max(self.straddlers, default=0))
        return lo, hi


class Model:
    """What one path must hold: the writes issued to it and what is known of them."""
    broken = False      # a write failed: until the next check, sizes cannot be foreseen

    def __init__(self, ctx, file_id, path):
        self.ctx, self.file_id, self.path = ctx, file_id, path
        self.unseen = set()
        self.extent = Extent(0, 0)
        self.trail = collections.deque(maxlen=24)   # recent operations, for fault reports
        self.writes = {}                            # gen -> Write, since the last check

    def note(self, text):
        self.trail.append(f"{self.ctx.clock}: {text}")

    def landed(self, w, now):
        if w.done is None:
            w.done = now
            self.unseen.discard(w)
            self.extent.landed(w)

    def flushed(self, flush_issue, now):
        """A flush resolved: every write issued before it has landed."""
        for w in [w for w in self.unseen if w.issue < flush_issue]:
            self.landed(w, now)

    def fault(self, text):
        self.ctx.fault(f"{self.kind} file {self.file_id} ({self.path}): {text}\n"
                       f"    recent operations:\n      " + "\n      ".join(self.trail))


class SlotModel(Model):
    """A file of `count` records of `size` bytes, each written whole at its place."""
    kind = "record"

    def __init__(self, ctx, file_id, path, size, count):
        super().__init__(ctx, file_id, path)
        self.size, self.count = size, count
        self.gen = 1
        self.hist = {}          # place -> [Write]; a place without one holds zeros
        prefill = ctx.rng.randrange(count + 1)
        with open(path, "wb") as f:
            for place in range(prefill):
                f.write(self.image(place, 1))
        for place in range(prefill):
            self.hist[place] = [Write(1, 0, 0, place * size, (place + 1) * size)]
        self.extent = Extent(prefill * size, 0)
        self.gen = 2

    def image(self, place, gen):
        if gen == 0:
            return self.ctx.patterns.zero(self.size)
        return self.ctx.patterns.record(b"QREC", self.file_id, place, gen, self.size)

    def span(self, first, n, gen):
        return b"".join(self.image(p, gen) for p in range(first, first + n))

    def candidates(self, place):
        events = self.hist.get(place)
        if events is None:
            return [ZERO_EVENT]
        newest = max(e.issue for e in events if e.done is not None)
        keep = [e for e in events if e.done is None or e.done >= newest]
        if len(keep) != len(events):
            self.hist[place] = keep
        return keep

    def write_issued(self, first, n, now):
        w = Write(self.gen, now, None, first * self.size, (first + n) * self.size)
        self.gen += 1
        for place in range(first, first + n):
            if place in self.hist:
                self.candidates(place)      # keeps the list short
            self.hist.setdefault(place, [ZERO_EVENT]).append(w)
        self.unseen.add(w)
        self.extent.issued(w)
        self.writes[w.gen] = w
        self.note(f"write {w}")
        return w

    def write_failed(self, w):
        self.unseen.discard(w)
        for place in range(w.start // self.size, w.end // self.size):
            events = self.hist.get(place, [])
            if w in events:
                events.remove(w)

    def truncated(self, length, now):
        first = length // self.size
        for place, events in self.hist.items():
            if place >= first:
                events.append(Write(0, now, now, place * self.size, (place + 1) * self.size))
        self.extent.cut(length, now, self.unseen)
        self.note(f"truncate to {length}")

    def emptied(self, now):
        """The file was cut to nothing with nothing of it running (opened with 'w')."""
        size = self.size
        self.hist = {p: [Write(0, now, now, p * size, (p + 1) * size)] for p in self.hist}
        self.unseen.clear()
        self.writes.clear()
        self.extent = Extent(0, now)

    def describe(self, place, piece, offset):
        """What a wrong piece of a place holds, as far as it can be told."""
        if piece == self.ctx.patterns.zero(len(piece)):
            return "zeros"
        if offset == 0 and len(piece) >= HEADER.size:
            magic, fid, where, gen, length, _, _ = HEADER.unpack_from(piece)
            return f"a header of {magic!r} file {fid} place {where} generation {gen} length {length}"
        for gen in range(1, self.gen):
            if self.image(place, gen)[offset:offset + len(piece)] == piece:
                return f"generation {gen} ({self.writes.get(gen, 'settled before')})"
        return "bytes of no record of this place"

    def verify(self, start, data, issued_at):
        """Checks the bytes a read issued at `issued_at` returned from `start`; returns how
        many could be checked."""
        checked = 0
        size = self.size
        end = start + len(data)
        place = start // size
        while place * size < end:
            lo = max(start, place * size)
            hi = min(end, (place + 1) * size)
            piece = data[lo - start:hi - start]
            cands = self.candidates(place)
            if all(e.done is not None and e.done < issued_at for e in cands):
                offset = lo - place * size
                matches = [e for e in cands
                           if self.image(place, e.gen)[offset:offset + len(piece)] == piece]
                if not matches:
                    self.fault(f"a read issued at {issued_at} found at place {place} bytes "
                               f"[{offset}, {offset + len(piece)}) holding "
                               f"{self.describe(place, piece, offset)}; expected one of {cands}")
                    return checked
                if len(matches) == 1 and len(cands) > 1:
                    self.hist[place] = matches
                    self.note(f"a read issued at {issued_at} found place {place} holding "
                              f"{matches[0]}")
                checked += len(piece)
            place += 1
        return checked

    def settle(self, data, now):
        """Checks the whole file once nothing of it runs; then what it holds is known."""
        size = self.size
        length = len(data)
        lo, hi = self.extent.bounds()
        if not lo <= length <= hi or length % size:
            self.fault(f"the file is {length} bytes long; expected a multiple of {size} "
                       f"within [{lo}, {hi}]")
        top = max(-(-length // size), max(self.hist, default=-1) + 1)
        settled = {}
        zero = self.ctx.patterns.zero(size)
        for place in range(top):
            piece = data[place * size:(place + 1) * size]
            cands = self.candidates(place)
            if len(piece) < size:
                # Past the end of the file a place reads as zeros.
                if piece != zero[:len(piece)]:
                    self.fault(f"place {place} is cut short at the end of the file")
                    continue
                piece = zero
            found = None
            for e in cands:
                if piece == self.image(place, e.gen)[:len(piece)]:
                    found = e.gen
                    break
            if found is None:
                self.fault(f"place {place} holds {self.describe(place, piece, 0)}; "
                           f"expected one of {cands}")
                found = self.identify(place, piece)
            settled[place] = [Write(found, now, now, place * size, (place + 1) * size)]
        self.hist = settled
        self.unseen.clear()
        self.writes.clear()
        self.extent = Extent(length, now)
        self.note(f"checked {length} bytes after the close")
        return length

    def identify(self, place, piece):
        """The generation a wrong place holds, so that checking goes on from it."""
        if piece == self.ctx.patterns.zero(len(piece)):
            return 0
        if len(piece) >= HEADER.size:
            return HEADER.unpack_from(piece)[3]
        return 0


ZERO_EVENT = Write(0, 0, 0, 0, 0)


class Rec:
    """One record of a log, at the offset its append reserved. A hole (seq -1) is the
    range of an append that never landed; it reads as zeros."""
    __slots__ = ("seq", "off", "n", "w")

    def __init__(self, seq, off, n, w):
        self.seq, self.off, self.n, self.w = seq, off, n, w


class LogModel(Model):
    """A file only appended to; each append reserves the range after the last one."""
    kind = "log"

    def __init__(self, ctx, file_id, path):
        super().__init__(ctx, file_id, path)
        open(path, "wb").close()
        self.recs, self.offs = [], []
        self.seq = 0
        self.end = 0            # where the next append goes
        self.since = 0          # the first record not checked after a close
        self.broken = False     # an append failed: offsets can no longer be foreseen

    def restart(self, now):
        """Empties the file, with nothing of it running."""
        os.truncate(self.path, 0)
        self.recs, self.offs = [], []
        self.end = self.since = 0
        self.unseen.clear()
        self.extent = Extent(0, now)
        self.note("emptied")

    def image(self, rec):
        if rec.seq < 0:
            return self.ctx.patterns.zero(rec.n)
        return self.ctx.patterns.record(b"QLOG", self.file_id, rec.seq, 1, rec.n)

    def append_issued(self, lengths, now):
        start = self.end
        w = Write(self.seq, now, None, start, start + sum(lengths))
        recs = []
        for n in lengths:
            rec = Rec(self.seq, self.end, n, w)
            self.seq += 1
            self.end += n
            recs.append(rec)
            self.recs.append(rec)
            self.offs.append(rec.off)
        self.unseen.add(w)
        self.extent.issued(w)
        self.note(f"append of {len(lengths)} records {w}")
        return w, recs

    def write_failed(self, w):
        self.unseen.discard(w)
        self.broken = True

    def verify(self, start, data, issued_at):
        if self.broken:
            return 0
        checked = 0
        end = start + len(data)
        i = max(0, bisect.bisect_right(self.offs, start) - 1)
        while i < len(self.recs) and self.recs[i].off < end:
            rec = self.recs[i]
            i += 1
            lo, hi = max(start, rec.off), min(end, rec.off + rec.n)
            if lo >= hi:
                continue
            if rec.w.done is None or rec.w.done >= issued_at:
                continue
            piece = data[lo - start:hi - start]
            offset = lo - rec.off
            if self.image(rec)[offset:offset + len(piece)] != piece:
                self.fault(f"a read issued at {issued_at} found in record {rec.seq} at "
                           f"{rec.off} (bytes [{offset}, {offset + len(piece)}) of {rec.n}) "
                           f"{self.describe(piece, offset)}; its append: {rec.w}")
                return checked
            checked += len(piece)
        return checked

    def describe(self, piece, offset):
        if piece == self.ctx.patterns.zero(len(piece)):
            return "zeros"
        if offset == 0 and len(piece) >= HEADER.size:
            magic, fid, seq, _, length, _, _ = HEADER.unpack_from(piece)
            return f"a header of {magic!r} file {fid} record {seq} length {length}"
        return "other bytes"

    def settle(self, data, now):
        length = len(data)
        if self.broken:
            self.recs, self.offs, self.since = [], [], 0
            self.end, self.broken = length, False
            self.unseen.clear()
            self.extent = Extent(length, now)
            return 0
        lo, hi = self.extent.bounds()
        first = self.recs[self.since].off if self.since < len(self.recs) else self.end
        if not lo <= length <= hi:
            self.fault(f"the log is {length} bytes long; expected within [{lo}, {hi}]")
        ends = {first} | {rec.off + rec.n for rec in self.recs[self.since:]}
        if length not in ends:
            self.fault(f"the log ends at {length}, inside a record")
        kept = self.recs[:self.since]
        for rec in self.recs[self.since:]:
            region = data[rec.off:rec.off + rec.n]
            if region == self.image(rec):
                rec.w = Write(rec.seq, now, now, rec.off, rec.off + rec.n)
                kept.append(rec)
                continue
            if rec.w.done is None and region == self.ctx.patterns.zero(len(region)):
                if rec.off < length:       # a hole before records that did land
                    kept.append(Rec(-1, rec.off, min(rec.n, length - rec.off),
                                    Write(-1, now, now, rec.off, rec.off + rec.n)))
                continue
            self.fault(f"record {rec.seq} at {rec.off} ({rec.n} bytes) holds "
                       f"{self.describe(region, 0)}; its append: {rec.w}")
            kept.append(rec)
            rec.w = Write(rec.seq, now, now, rec.off, rec.off + rec.n)
        self.recs = kept
        self.offs = [rec.off for rec in kept]
        self.since = len(kept)
        self.end = length
        self.unseen.clear()
        self.extent = Extent(length, now)
        self.note(f"checked {length - first} bytes after the close")
        return max(0, length - first)


class Session:
    """One AsyncFile over a model's path."""

    def __init__(self, model, af, how, mode, number, keep_fd, short):
        self.model, self.af, self.how, self.mode = model, af, how, mode
        self.number = number        # what fileno() gives while the file is open
        self.keep_fd = keep_fd      # a descriptor the caller closes after the file
        self.short = short          # closes without waiting for its work
        self.closed = False
        self.pos = model.end if isinstance(model, LogModel) else 0
        self.log = isinstance(model, LogModel)
        self.issued = collections.deque(maxlen=64)     # recent operations, for fault reports
        self.interrupted = False    # an operation was cancelled or timed out


class Pending:
    __slots__ = ("fut", "check", "label", "cut", "session", "since", "loop")

    def __init__(self, fut, check, label):
        self.fut, self.check, self.label = fut, check, label
        self.cut = None     # the session, when its close may cut the operation off
        self.session = None
        self.since = 0.0
        self.loop = 0

    def __repr__(self):
        s = self.session
        where = "" if s is None else (
            f" on {s.model.kind} file {s.model.file_id} ({s.how}, {s.mode!r}"
            f"{', short close' if s.short else ''}{', closed' if s.closed else ''})")
        return f"{self.label}{where}, waited {time.monotonic() - self.since:.1f} s: {self.fut!r}"


def error_is(e, kind, args):
    return type(e) is kind and e.args == args


class Totals:
    """Counts and faults of the whole process."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stats = collections.Counter()
        self.faults = 0

    def add(self, stats):
        with self.lock:
            self.stats.update(stats)

    def fault(self, text, count=1):
        with self.lock:
            self.faults += count
            print(f"stress: fault: {text}", flush=True)


class Worker:
    """One thread: event loops one after another, each with a few tasks at work on the
    thread's files."""

    def __init__(self, index, args, totals, patterns, directory, deadline, stop):
        self.index, self.args, self.totals = index, args, totals
        self.patterns, self.directory = patterns, directory
        self.deadline, self.stop = deadline, stop
        self.rng = random.Random(f"{args.seed}:{index}")
        self.clock = 0
        self.loops = 0
        self.stats = collections.Counter()
        self.files = []             # the current session of every file
        self.limbo = []             # (model, due): files closed with work maybe running
        self.sentinels = []         # (descriptor, path, bytes, due, reused)
        self.busy = {}              # task -> when its current step began
        self.waiting = set()        # the operations being waited for
        self.next_id = index * 1_000_000
        self.thread = threading.Thread(target=self.main, name=f"stress-{index}", daemon=True)

    # Bookkeeping

    def now(self):
        self.clock += 1
        return self.clock

    def fault(self, text):
        self.totals.fault(f"[thread {self.index}, seed {self.args.seed}] {text}")

    def op(self, n=1):
        self.stats["operations"] += n

    def loop_factory(self):
        kind = self.args.loop
        if kind == "mixed":
            kind = self.rng.choice(("asyncio", "uvloop"))
        if kind == "uvloop":
            import uvloop
            return uvloop.new_event_loop
        return None

    # Files

    def new_model(self, log):
        self.next_id += 1
        path = os.path.join(self.directory, f"t{self.index}-{self.next_id}.bin")
        if log:
            return LogModel(self, self.next_id, path)
        size = self.rng.choice(SLOT_SIZES)
        count = self.rng.randint(4, 24) if size > 8192 else self.rng.randint(8, 96)
        return SlotModel(self, self.next_id, path, size, count)

    def open_session(self, model):
        """Opens `model`'s path one of the ways a program may: by path, or over a
        descriptor that the module then owns or that the caller keeps."""
        rng = self.rng
        if model.kind == "log" and model.end > LOG_LIMIT:
            model.restart(self.now())
        how = rng.choice(("path", "path", "own", "keep"))
        short = rng.random() < self.args.late_share
        log = model.kind == "log"
        number = keep_fd = None
        if log:
            # O_APPEND makes the kernel place each append: the module then lets them
            # through one at a time; without it the module places them itself.
            flags = os.O_RDWR | (os.O_APPEND if rng.random() < 0.5 else 0)
            mode = rng.choice(("a+b", "a+b", "ab")) if how == "path" else rng.choice(("a+b", "ab", "a"))
        else:
            flags = os.O_RDWR
            if how == "path":
                mode = "r+b" if rng.random() < 0.93 else "w+b"
                if mode == "w+b":
                    model.emptied(self.now())
            else:
                mode = rng.choice(("r+b", "rb", "wb", "w+b"))
        if how != "path":
            number = os.open(model.path, flags)
            if how == "keep":
                keep_fd = number
        timeout = rng.choice(SHORT_CLOSE_MS) if short else LONG_CLOSE_MS
        try:
            with CONSTRUCTION:
                _quillmar.configure({"close_timeout_ms": timeout})
                if how == "path":
                    af = AF(model.path, mode)
                else:
                    af = AF(number, mode, how == "own")
        except Exception:
            if how != "path":
                os.close(number)
            raise
        self.op()
        if how == "path":
            number = af.fileno()
        model.note(f"opened by {how} with {mode!r}{' (short close)' if short else ''}")
        self.stats["opens"] += 1
        return Session(model, af, how, mode, number, keep_fd, short)

    def place_session(self, index, model):
        self.files[index] = self.open_session(model)

    # Operations. Each returns Pending records; the check runs when the outcome is seen.

    def issue_seek(self, s, offset, whence=0):
        fut = s.af.seek(offset, whence)
        self.op()
        if whence in (0, 1):
            base = 0 if whence == 0 else s.pos
            target = None if base is None else base + offset
            # A position before the start is refused, as lseek refuses it, and the
            # position stays.
            refused = target is not None and target < 0
            if not refused:
                s.pos = target
            label = f"seek({offset})" if whence == 0 else f"seek({offset}, 1) at {base}"

            def check(out):
                if isinstance(out, Interrupted):
                    return
                if refused:
                    if not error_is(out, ValueError, (22, FAILED)):
                        s.model.fault(f"{label} gave {out!r}, expected EINVAL")
                elif target is not None and out != target:
                    s.model.fault(f"{label} gave {out!r}")
            return Pending(fut, check, label)
        lo, hi = s.model.extent.bounds()
        s.pos = None
        was_closed = s.closed
        # The position is known once the seek has answered, which it does at the call.
        if fut.done() and not fut.cancelled() and fut.exception() is None:
            s.pos = fut.result()

        def check(out):
            if isinstance(out, Interrupted):
                return
            if was_closed:
                if not error_is(out, ValueError, CLOSED):
                    s.model.fault(f"seek({offset}, 2) on a closed file gave {out!r}")
                return
            if isinstance(out, BaseException):
                s.model.fault(f"seek({offset}, 2) raised {out!r}")
            elif not was_closed and not s.model.broken and not lo + offset <= out <= hi + offset:
                s.model.fault(f"seek({offset}, 2) gave {out}, expected within "
                              f"[{lo + offset}, {hi + offset}]")
        return Pending(fut, check, f"seek({offset}, 2)")

    def issue_tell(self, s):
        fut = s.af.tell()
        self.op()
        expected = None if s.pos is None else s.pos & MASK64
        if expected is None and fut.done() and fut.exception() is None:
            s.pos = fut.result()

        def check(out):
            if isinstance(out, Interrupted):
                return
            if expected is not None and out != expected and not s.model.broken:
                s.model.fault(f"tell() gave {out!r}, expected {expected}")
        return [Pending(fut, check, "tell()")]

    def payload(self, data):
        """The bytes of a write as one of the objects a program may pass, and what to do
        to that object once write() has returned (it must have copied the bytes)."""
        r = self.rng.random()
        if r < 0.5:
            return data, None
        if r < 0.75:
            buf = bytearray(data)
            return buf, lambda: buf.__setitem__(slice(None), b"\xee" * len(buf))
        pad = self.rng.randrange(1, 64)
        buf = bytearray(pad) + bytearray(data) + bytearray(pad)
        view = memoryview(buf)[pad:pad + len(data)]
        return view, lambda: buf.__setitem__(slice(None), b"\xee" * len(buf))

    def issue_write(self, s):
        m = s.model
        rng = self.rng
        pending = []
        if s.closed:
            fut = s.af.write(b"x" * rng.randint(1, 100))
            self.op()

            def check_closed(out):
                if out is not INTERRUPTED and not error_is(out, ValueError, CLOSED):
                    m.fault(f"write on a closed file gave {out!r}")
            return [Pending(fut, check_closed, "write (closed)")]
        if s.log:
            lengths = [HEADER.size + (rng.randint(0, 3000) if rng.random() < 0.9
                                      else rng.randint(60000, 300000))
                       for _ in range(rng.choice((1, 1, 2, 3)))]
            w, recs = m.append_issued(lengths, self.now())
            data = b"".join(m.image(rec) for rec in recs)
        else:
            n = min(m.count, rng.choice((1, 1, 1, 2, 2, 3, 4)))
            first = rng.randrange(m.count - n + 1)
            if s.pos != first * m.size or rng.random() < 0.7:
                pending.append(self.issue_seek(s, first * m.size))
            w = m.write_issued(first, n, self.now())
            data = m.span(first, n, w.gen)
        obj, spoil = self.payload(data)
        fut = s.af.write(obj)
        self.op()
        if spoil:
            spoil()
        s.pos = w.end
        length = len(data)

        def check(out):
            if isinstance(out, Interrupted):
                self.stats["writes unseen"] += 1
                return
            if out != length:
                m.fault(f"write {w} gave {out!r}, expected {length}")
                m.write_failed(w)
                return
            m.landed(w, self.now())
        pending.append(Pending(fut, check, f"write {w}"))
        if s.log and rng.random() < 0.3:
            pending.extend(self.issue_tell(s))
        return pending

    def issue_read(self, s, into=False):
        m = s.model
        rng = self.rng
        pending = []
        lo, hi = m.extent.bounds()
        span = max(hi, 1)
        if s.log:
            unit = 4096
            start = rng.choice(m.offs) if m.offs and rng.random() < 0.5 else rng.randrange(span + 1)
        else:
            unit = m.size
            start = rng.randrange(-(-span // unit) + 1) * unit
            if rng.random() < 0.4:
                start += rng.randrange(unit)
        if s.pos is not None and 0 <= s.pos and rng.random() < 0.3:
            start = s.pos
        else:
            pending.append(self.issue_seek(s, start))
        r = rng.random()
        if into:
            n = rng.randint(0, 3 * unit)
        elif r < 0.05:
            n = 0
        elif r < 0.12 and hi - start < (4 << 20):
            n = -1
        else:
            n = rng.randint(1, 3 * unit)
        issued_at = self.now()
        was_closed = s.closed
        guard = b"\xa5" * 16
        if into:
            raw = bytearray(guard) + bytearray(n) + bytearray(guard)
            target = memoryview(raw)[16:16 + n] if rng.random() < 0.5 else None
            if target is None:
                raw = bytearray(n)
                target = raw
            fut = s.af.readinto(target)
        else:
            fut = s.af.read(n)
        self.op()
        wanted = (1 << 62) if n < 0 else n
        planned_lo = max(0, min(wanted, lo - start))
        planned_hi = max(0, min(wanted, hi - start))
        if not was_closed:
            s.pos = start + planned_lo if planned_lo == planned_hi else None
        label = f"{'readinto' if into else 'read'}({n}) at {start}"

        def check(out):
            if into and isinstance(raw, bytearray) and len(raw) == n + 32:
                if raw[:16] != guard or raw[16 + n:] != guard:
                    m.fault(f"{label} wrote outside the memory it was given")
            if isinstance(out, Interrupted):
                return
            if was_closed:
                if not error_is(out, ValueError, CLOSED):
                    m.fault(f"{label} on a closed file gave {out!r}")
                return
            if s.log and s.mode == "ab" and s.how == "path":
                # Opened for writing only: the kernel refuses a read that is issued.
                refused = type(out) is OSError and out.errno == 9
                nothing = out in (b"", 0) and planned_lo == 0
                if not (refused or nothing):
                    m.fault(f"{label} on a write-only file gave {out!r}")
                return
            if isinstance(out, BaseException):
                m.fault(f"{label} raised {out!r}")
                return
            if into:
                if type(out) is not int or not 0 <= out <= n:
                    m.fault(f"{label} gave {out!r}")
                    return
                data = bytes(target[:out])
            else:
                data = out
            if not isinstance(data, bytes):
                m.fault(f"{label} gave {type(data).__name__}")
                return
            # A truncate issued after the read may run first and leave less to read.
            low = 0 if m.extent.cut_issue > issued_at else planned_lo
            if not low <= len(data) <= planned_hi and not m.broken:
                m.fault(f"{label} gave {len(data)} bytes, expected within "
                        f"[{low}, {planned_hi}]")
                return
            self.stats["bytes verified"] += m.verify(start, data, issued_at)
        pending.append(Pending(fut, check, label))
        return pending

    def issue_flush(self, s):
        m = s.model
        fut = s.af.flush()
        self.op()
        issued_at = self.now()
        was_closed = s.closed

        def check(out):
            if isinstance(out, Interrupted):
                return
            if was_closed:
                if not error_is(out, OSError, ("flush on closed file",)):
                    m.fault(f"flush on a closed file gave {out!r}")
                return
            if out is not None:
                m.fault(f"flush issued at {issued_at} gave {out!r}")
                return
            m.flushed(issued_at, self.now())
        m.note(f"flush at {issued_at}")
        return [Pending(fut, check, "flush()")]

    def issue_truncate(self, s):
        m = s.model
        length = self.rng.randint(0, m.count) * m.size
        fut = s.af.truncate(length)
        self.op()
        was_closed = s.closed
        if not was_closed:
            m.truncated(length, self.now())
            if s.pos is not None and (s.pos & MASK64) > length:
                s.pos = length

        def check(out):
            if isinstance(out, Interrupted):
                return
            if was_closed:
                if not error_is(out, ValueError, CLOSED):
                    m.fault(f"truncate on a closed file gave {out!r}")
            elif out is not None:
                m.fault(f"truncate({length}) gave {out!r}")
        return [Pending(fut, check, f"truncate({length})")]

    def issue_negative(self, s):
        """A position before the start: the seek is refused and the position stays."""
        back = self.rng.randint(1, 5000)
        pending = [self.issue_seek(s, -back, self.rng.choice((0, 1)))]
        pending.extend(self.issue_tell(s))
        return pending

    def check_fileno(self, s):
        number = s.af.fileno()
        self.op()
        if not s.closed:
            expected = s.number
        elif s.how != "keep" and not URING:
            expected = -1
        else:
            expected = s.number
        if number != expected:
            s.model.fault(f"fileno() gave {number}, expected {expected} ({s.how}, "
                          f"{'closed' if s.closed else 'open'})")

    def issue_any(self, s):
        pending = self.issue_one(s)
        for p in pending:
            p.session = s
            p.loop = self.loops
            s.issued.append(p)
            if s.short and not s.closed:
                p.cut = s
        return pending

    def issue_one(self, s):
        rng = self.rng
        r = rng.random()
        if r < 0.36:
            return self.issue_write(s)
        if r < 0.58:
            return self.issue_read(s)
        if r < 0.68:
            return self.issue_read(s, into=True)
        if r < 0.74:
            return [self.issue_seek(s, rng.randrange(0, 1 << 20))]
        if r < 0.77 and s.pos is not None and s.pos >= 0:
            return [self.issue_seek(s, rng.randint(-s.pos, 1 << 16), 1)]
        if r < 0.80:
            return [self.issue_seek(s, rng.choice((0, 0, 100)), 2)]
        if r < 0.84:
            return self.issue_tell(s)
        if r < 0.91:
            return self.issue_flush(s)
        if r < 0.95 and not s.log:
            return self.issue_truncate(s)
        if r < 0.96:
            return self.issue_negative(s)
        self.check_fileno(s)
        return []

    # Seeing outcomes

    async def observe(self, p, how):
        """Waits for one operation as `how` says and hands its outcome to its check."""
        fut = p.fut
        p.since = time.monotonic()
        self.waiting.add(p)
        if p.session is not None:
            p.label += f" ({how})"
        try:
            if how == "await":
                out = await fut
            elif how == "cancel":
                fut.cancel()
                out = await fut
            elif how == "timeout":
                out = await asyncio.wait_for(fut, self.rng.choice((0, 1e-5, 1e-4, 1e-3)))
            else:   # a task awaiting it is cancelled after a turn or two of the loop
                task = asyncio.ensure_future(self.wait(fut))
                for _ in range(self.rng.randint(0, 2)):
                    await asyncio.sleep(0)
                task.cancel()
                out = await task
        except (asyncio.CancelledError, TimeoutError):
            out = INTERRUPTED
            self.stats["interrupted"] += 1
            # A task cancelled before it ever ran left the future alone: it goes too.
            fut.cancel()
        except Exception as e:      # noqa: BLE001 - the check decides
            out = e
        self.waiting.discard(p)
        if fut.done() and not fut.cancelled():
            fut.exception()         # seen, also when the task awaiting it was cancelled first
        if out is INTERRUPTED and p.session is not None:
            p.session.interrupted = True
        if p.cut is not None and p.cut.closed and type(out) is OSError and out.errno == 9:
            # Still queued when a close that does not wait took the descriptor away.
            out = INTERRUPTED
            self.stats["cut off by their close"] += 1
        p.check(out)

    @staticmethod
    async def wait(fut):
        return await fut

    def how(self):
        r = self.rng.random()
        if r < 0.8:
            return "await"
        return ("cancel", "timeout", "task")[int((r - 0.8) * 15)]

    async def finish(self, pending, hows=None):
        if not pending:
            return
        if hows is None:
            hows = [self.how() for _ in pending]
        if len(pending) == 1:
            await self.observe(pending[0], hows[0])
        else:
            await asyncio.gather(*(self.observe(p, h) for p, h in zip(pending, hows)))

    # Steps

    def pick(self):
        return self.rng.randrange(len(self.files))

    async def step(self):
        rng = self.rng
        r = rng.random()
        if r < 0.40:
            s = self.files[self.pick()]
            pending = self.issue_any(s)
            await self.finish(pending, ["await"] * len(pending))
        elif r < 0.78:
            # Mostly on one file, so that its operations run at the same time.
            pending = []
            base = self.files[self.pick()]
            for _ in range(rng.randint(2, 8)):
                s = base if rng.random() < 0.7 else self.files[self.pick()]
                pending.extend(self.issue_any(s))
            await self.finish(pending)
        elif r < 0.86:
            await self.close_step(self.pick())
        elif r < 0.90:
            await asyncio.sleep(rng.choice((0, 0, 0.0005, 0.002)))
        else:
            s = self.files[self.pick()]
            pending = self.issue_any(s)
            await self.finish(pending, ["cancel" if rng.random() < 0.5 else "task"
                                        for _ in pending])
        self.check_sentinels()
        self.check_limbo()

    async def close_step(self, index):
        """Closes a file while operations on it (and on others) are running, checks
        what the close leaves, and opens the file again."""
        rng = self.rng
        s = self.files[index]
        pending = []
        for _ in range(rng.randint(0, 6)):
            pending.extend(self.issue_any(s if rng.random() < 0.7 else self.files[self.pick()]))
        running = any(not p.fut.done() for p in pending)
        await self.close_session(index, s)
        self.stats["closes with work running"] += running
        for _ in range(rng.randint(0, 2)):
            pending.extend(self.issue_any(s))
        await self.finish(pending)

    async def close_session(self, index, s, reopen=True):
        """Closes `s`; its file is checked at once, or, when its work may go on after the
        close, once the run is over. `index` names its place among the thread's files."""
        if s.closed:
            return
        started = time.monotonic()
        fut = s.af.close()
        took = time.monotonic() - started
        self.op()
        s.closed = True
        m = s.model
        m.note(f"close, which took {took:.3f} s")
        if not s.short and took > SLOW_CLOSE:
            m.fault(f"close() on loop {self.loops} took {took:.1f} s: operations of the file "
                    f"did not end. Its recent operations, by the loop they were issued on:\n"
                    + "\n".join(f"      loop {p.loop}: {p.label}: {p.fut!r}" for p in s.issued))
        self.stats["closes"] += 1
        if not (asyncio.isfuture(fut) and fut.done() and fut.result() is None):
            m.fault(f"close() gave {fut!r}")
        if s.keep_fd is not None:
            os.close(s.keep_fd)
        if s.short:
            # Work may still be running; the number it was given is taken at once by a
            # file that nothing of ours may touch.
            self.open_sentinel(s.number)
            self.limbo.append((m, time.monotonic() + 1.0))
            if reopen and self.files[index] is s:
                self.place_session(index, self.new_model(m.kind == "log"))
            return
        with open(m.path, "rb") as f:
            data = f.read()
        self.stats["bytes verified"] += m.settle(data, self.now())
        if reopen and self.files[index] is s:
            self.place_session(index, m)

    def open_sentinel(self, number):
        path = os.path.join(self.directory, f"sentinel{self.index}-{self.now()}.bin")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        data = self.patterns.record(b"QSEN", self.index, self.clock & 0xFFFFFFFF, 0, 16384)
        os.pwrite(fd, data, 0)
        self.sentinels.append((fd, path, data, time.monotonic() + self.rng.uniform(0.02, 0.3),
                               fd == number))

    def check_sentinels(self, everything=False):
        now = time.monotonic()
        keep = []
        for entry in self.sentinels:
            fd, path, data, due, reused = entry
            if not everything and due > now:
                keep.append(entry)
                continue
            found = os.pread(fd, len(data) + 1, 0)
            if found != data:
                self.fault(f"the sentinel {path} on descriptor {fd}{' (reused)' if reused else ''} "
                           f"was changed: {len(found)} bytes, "
                           f"{'same' if found[:len(data)] == data else 'other'} contents")
            os.close(fd)
            os.unlink(path)
            self.stats["bytes verified"] += len(data)
            self.stats["descriptors reused"] += reused
        self.sentinels = keep

    def check_limbo(self, everything=False):
        """Checks the files closed with work still running once that work is over: it
        gets a while to end, and a file must read the same twice."""
        now = time.monotonic()
        keep = []
        for m, due in self.limbo:
            if not everything and due > now:
                keep.append((m, due))
                continue
            for _ in range(20):
                with open(m.path, "rb") as f:
                    first = f.read()
                time.sleep(0.01)
                with open(m.path, "rb") as f:
                    second = f.read()
                if first == second:
                    break
                time.sleep(0.2)
            else:
                m.fault("the file kept changing long after its close")
            self.stats["bytes verified"] += m.settle(second, self.now())
            self.stats["files checked after late work"] += 1
            os.unlink(m.path)
        self.limbo = keep

    async def actor(self, name, deadline):
        while time.monotonic() < deadline and not self.stop.is_set():
            self.busy[name] = time.monotonic()
            await self.step()
        self.busy.pop(name, None)

    async def round(self, deadline):
        actors = [self.actor(f"task {i}", deadline) for i in range(self.args.tasks)]
        await asyncio.gather(*actors)
        # Some files are closed on this loop; the rest go on on the next one, a few with
        # cancelled operations still running as this loop closes.
        self.busy["round end"] = time.monotonic()
        for index, s in enumerate(list(self.files)):
            r = self.rng.random()
            if r < 0.25:
                await self.close_session(index, s)
            elif r < 0.4:
                pending = self.issue_any(s)
                await self.finish(pending, ["cancel"] * len(pending))
        self.busy.pop("round end", None)

    async def last_round(self):
        self.busy["shutdown"] = time.monotonic()
        for index, s in enumerate(list(self.files)):
            await self.close_session(index, s, reopen=False)
        self.busy.pop("shutdown", None)

    def main(self):
        try:
            for i in range(self.args.files + self.args.logs):
                self.files.append(self.open_session(self.new_model(i >= self.args.files)))
            while time.monotonic() < self.deadline and not self.stop.is_set():
                until = min(self.deadline, time.monotonic() + self.rng.uniform(0.2, 2.5))
                with asyncio.Runner(loop_factory=self.loop_factory()) as runner:
                    runner.run(self.round(until))
                self.stats["loops"] += 1
                self.loops += 1
            with asyncio.Runner(loop_factory=self.loop_factory()) as runner:
                runner.run(self.last_round())
            self.check_sentinels(everything=True)
            time.sleep(0.5)
            self.check_limbo(everything=True)
        except Exception:
            self.fault("the thread failed:\n" + traceback.format_exc())
        finally:
            self.busy.clear()


CONSTRUCTION = threading.Lock()


def run_children(args, deadline, totals, stop, directory):
    """Child processes one after another, each doing the same work while its main
    thread calls cleanup() at random moments."""
    rng = random.Random(f"{args.seed}:children")
    while not stop.is_set() and deadline - time.monotonic() > 1.5:
        seconds = min(deadline - time.monotonic() - 0.5, rng.uniform(2, 6))
        seed = rng.randrange(1 << 32)
        command = [sys.executable, os.path.abspath(__file__), "--child", "--seconds",
                   f"{seconds:.2f}", "--seed", str(seed), "--loop", args.loop,
                   "--threads", "2", "--tasks", str(args.tasks), "--files", str(args.files),
                   "--logs", str(args.logs), "--dir", directory]
        try:
            proc = subprocess.run(command, capture_output=True, text=True,
                                  timeout=seconds + 2 * HANG_SECONDS + 30)
        except subprocess.TimeoutExpired as e:
            totals.fault(f"a child (seed {seed}) hung:\n{e.stdout or ''}\n{e.stderr or ''}")
            continue
        last = proc.stdout.strip().splitlines()[-1:] or [""]
        try:
            report = json.loads(last[0])
        except ValueError:
            report = None
        faults = 0
        if report is not None:
            faults = report["stats"].pop("faults", 0)
            totals.add(report["stats"])
            totals.add({"children": 1})
        if proc.returncode != 0 or report is None or faults:
            totals.fault(f"a child failed (status {proc.returncode}); run it again with\n"
                         f"    {' '.join(command)}\n{proc.stdout[-6000:]}\n{proc.stderr[-6000:]}",
                         count=max(1, faults))
        elif proc.stderr.strip():
            totals.fault(f"a child (seed {seed}) printed:\n{proc.stderr[-4000:]}")


def call_cleanup(args, deadline, stop, totals, rng):
    while time.monotonic() < deadline and not stop.is_set():
        time.sleep(rng.choice((0.001, 0.01, 0.05, 0.2, 0.5)) * rng.random())
        _quillmar.cleanup()
        totals.add({"cleanups": 1})


def watch(workers, totals, stop, until):
    """Waits for the threads; a step that takes far too long is a hang: every thread's
    stack is printed and the process ends."""
    while any(w.thread.is_alive() for w in workers):
        for w in workers:
            for name, since in list(w.busy.items()):
                if time.monotonic() - since > HANG_SECONDS:
                    waiting = "\n    ".join(map(repr, list(w.waiting)))
                    totals.fault(f"[thread {w.index}, seed {w.args.seed}] {name} has been stuck "
                                 f"for {HANG_SECONDS:.0f} s, waiting for\n    {waiting}\n"
                                 f"the stacks of every thread follow")
                    faulthandler.dump_traceback(file=sys.stdout, all_threads=True)
                    return False
        if time.monotonic() > until:
            totals.fault("the threads did not end")
            faulthandler.dump_traceback(file=sys.stdout, all_threads=True)
            return False
        time.sleep(0.2)
    return True


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--loop", choices=("asyncio", "uvloop", "mixed"), default="asyncio")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--threads", type=int, default=3, help="threads, each running its loops")
    p.add_argument("--tasks", type=int, default=3, help="tasks at work on each loop")
    p.add_argument("--files", type=int, default=6, help="record files per thread")
    p.add_argument("--logs", type=int, default=2, help="logs per thread")
    p.add_argument("--late-share", type=float, default=0.15,
                   help="share of files whose close does not wait for their work")
    p.add_argument("--no-children", action="store_true",
                   help="no child processes calling cleanup()")
    p.add_argument("--dir", help="where the files go (a new temporary directory by default)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.seed is None:
        args.seed = random.randrange(1 << 32)
    return args


def main(argv=None):
    args = parse_args(argv)
    # A crash prints the Python stack of every thread before the process dies.
    faulthandler.enable()
    started = time.monotonic()
    deadline = started + args.seconds
    directory = tempfile.mkdtemp(prefix="stress-", dir=args.dir)
    patterns = Patterns(args.seed)
    totals = Totals()
    stop = threading.Event()
    workers = [Worker(i, args, totals, patterns, directory, deadline, stop)
               for i in range(args.threads)]
    for w in workers:
        w.thread.start()
    helpers = []
    if args.child:
        helper = threading.Thread(target=call_cleanup, daemon=True,
                                  args=(args, deadline, stop, totals, random.Random(args.seed)))
    elif not args.no_children:
        helper = threading.Thread(target=run_children, daemon=True,
                                  args=(args, deadline, totals, stop, directory))
    else:
        helper = None
    if helper is not None:
        helper.start()
        helpers.append(helper)
    ended = watch(workers, totals, stop, deadline + 4 * HANG_SECONDS)
    stop.set()
    for h in helpers:
        h.join(timeout=None if ended else 1)
    for w in workers:
        totals.add(w.stats)
    stats = totals.stats
    faults = totals.faults
    shutil.rmtree(directory, ignore_errors=True)
    if args.child:
        stats["faults"] = faults
        print(json.dumps({"stats": dict(stats)}))
        sys.stdout.flush()
        os._exit(0 if ended and not faults else 1)
    print(f"stress: {ENGINE} engine, {args.loop} loops, {args.threads} threads, "
          f"{time.monotonic() - started:.0f} s, seed {args.seed}: {stats['loops']} loops, "
          f"{stats['opens']} opens, {stats['closes']} closes "
          f"({stats['closes with work running']} with work running), "
          f"{stats['interrupted']} cancelled or timed out, "
          f"{stats['descriptors reused']} descriptors reused, {stats['children']} children, "
          f"{stats['cleanups']} cleanups")
    print(f"stress: {stats['operations']} operations, {stats['bytes verified']} bytes verified, "
          f"{faults} faults", flush=True)
    if not ended:
        os._exit(1)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
