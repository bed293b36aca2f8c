"""Injected faults: requests of a FUSE file system of our own that fail, stall or come
back short, an ext4 whose disk (a loop device over a file of that FUSE file system)
fails, and a tiny tmpfs that runs out of space. The caller must see the kernel's
answers as they are: every failure an OSError with the kernel's errno, every success
byte for byte, a count that says what landed, nothing left pending and nothing blocking
the loop.

Files of a FUSE file system are served by the worker pool even where io_uring works:
the ring would run their direct reads inline, waiting for the server inside the
submission, and continues their short reads from the wrong offset. The ext4 and tmpfs
files are served by the engine of the process, the ring included."""
import asyncio
import errno
import json
import os
import random
import shutil
import subprocess
import threading
import time

import pytest

import _quillmar
import quillmar
from conftest import (REFUSED, URING, Ticker, assert_turns_while_held, descriptor_closed,
                      resident_fraction, rings_fdinfo)
from faultfs import MS_NOATIME, detach, mount, mounted, syncfs

AF = _quillmar.AsyncFile

CHUNK = 4096
COUNT = 8
DATA = random.Random(5).randbytes(CHUNK * COUNT)
BLOCKS = [DATA[i * CHUNK:(i + 1) * CHUNK] for i in range(COUNT)]
# Far beyond any answer the file systems here give: only a hang reaches it.
HANG = 20


async def _settle(future):
    """The future's result, or the OSError it failed with; a hang fails the test."""
    try:
        return await asyncio.wait_for(future, HANG)
    except TimeoutError:       # an OSError too: told apart first
        pytest.fail(f"an operation did not finish within {HANG} s")
    except OSError as e:
        return e


def _errno_of(outcome, expected):
    """The errno of a failed outcome, after checking that it is a plain OSError (the
    class the errors of these tests map to) carrying exactly that errno."""
    assert type(outcome) is OSError, repr(outcome)
    assert outcome.errno == expected, repr(outcome)
    return outcome.errno


async def _closed_and_released(fs, f, name):
    """Closes `f` and waits until the file system has seen the last handle go."""
    await asyncio.wait_for(f.close(), HANG)
    deadline = time.monotonic() + HANG
    while fs.stats(name)["handles"] != 0:
        assert time.monotonic() < deadline, "the file's handle was never released"
        await asyncio.sleep(0.01)


# -- EIO from the file system -------------------------------------------------------

# What a call of each kind asks the file system for.
REQUEST = {"read": "read", "readinto": "read", "write": "write", "append": "write",
           "flush": "fsync"}
READS = ("read", "readinto")
# Which requests fail: (requests let through first, then how many fail; None: all).
FAULTS = {"once": (2, 1), "from-third": (2, None), "always": (0, None)}


def _start(f, op, i):
    """Starts the i-th call of a run of `op` calls and returns its future together with
    the check of a successful result."""
    if op == "read":
        return f.read(CHUNK), lambda got: got == BLOCKS[i]
    if op == "readinto":
        buffer = bytearray(CHUNK)
        return f.readinto(buffer), lambda got: got == CHUNK and buffer == BLOCKS[i]
    if op in ("write", "append"):
        return f.write(BLOCKS[i]), lambda got: got == CHUNK
    return f.flush(), lambda got: got is None


def _file_for(fs, op, name):
    """A file on `fs` ready for `op`: holding DATA for reads, empty otherwise."""
    path = fs.create(name, DATA if op in READS else b"")
    return AF(path, {"read": "rb", "readinto": "rb", "append": "ab"}.get(op, "r+b"))


def _written(op, outcomes):
    """What a run of writes of BLOCKS leaves on the file system: each block that was
    reported written, in its place (zeros where a write failed, nothing past the last
    block that landed), or one after the other for appends."""
    landed = [i for i, ok in enumerate(outcomes) if ok]
    if op == "append":
        return b"".join(BLOCKS[i] for i in landed)
    content = bytearray(CHUNK * (landed[-1] + 1 if landed else 0))
    for i in landed:
        content[i * CHUNK:(i + 1) * CHUNK] = BLOCKS[i]
    return bytes(content)


SEQUENCES = [
    *[pytest.param(op, fault, True, id=f"{op}-{fault}-direct")
      for op in ("read", "readinto", "write", "append", "flush")
      for fault in ("once", "from-third")],
    # Through the page cache, writes still go out at once, so they fail the same way.
    *[pytest.param("write", fault, False, id=f"write-{fault}-cached")
      for fault in ("once", "from-third")],
    # The page cache reads ahead, and retries a page whose read-ahead failed, so only a
    # file system that fails every read shows the caller a failure at a known call.
    *[pytest.param(op, "always", False, id=f"{op}-always-cached") for op in ("read", "readinto")],
]


@pytest.mark.parametrize("op, fault, direct_io", SEQUENCES)
def test_eio_in_a_run_of_calls_fails_exactly_the_faulted_calls(fuse, run, op, fault, direct_io):
    fs = fuse(direct_io)
    after, count = FAULTS[fault]
    faulted = [after <= i and (count is None or i < after + count) for i in range(COUNT)]

    async def main():
        f = _file_for(fs, op, "f")
        fs.fail("f", REQUEST[op], after=after, count=count)
        outcomes = []
        for i in range(COUNT):
            future, check = _start(f, op, i)
            got = await _settle(future)
            if faulted[i]:
                _errno_of(got, errno.EIO)
            else:
                assert check(got), f"call {i}: {got!r}"
            outcomes.append(not faulted[i])
        if direct_io:
            # One request per call: each failure reported, none retried or hidden.
            stats = fs.stats("f")
            assert stats["requests"][REQUEST[op]] == COUNT
            assert stats["failed"][REQUEST[op]] == faulted.count(True)
        if REQUEST[op] == "write":
            assert fs.contents("f") == _written(op, outcomes)
        await _closed_and_released(fs, f, "f")
    run(main)


@pytest.mark.parametrize("fault", ["once", "always"])
@pytest.mark.parametrize("op", ["read", "readinto", "write", "append"])
def test_eio_among_concurrent_calls_touches_only_the_faulted_ones(fuse, run, op, fault):
    fs = fuse()
    after, count = FAULTS[fault]

    async def main():
        faulty, clean = _file_for(fs, op, "faulty"), _file_for(fs, op, "clean")
        fs.fail("faulty", REQUEST[op], after=after, count=count)
        # Issued without awaiting, interleaved over the two files: each call's range is
        # planned when it is made, so the i-th call of a file owns block i (appends
        # land in call order).
        started = [(_start(faulty, op, i), _start(clean, op, i)) for i in range(COUNT)]
        # A flush issued after writes waits for them, failed ones included.
        flushes = [f.flush() for f in (faulty, clean)] if op not in READS else []
        settled = await asyncio.gather(*[_settle(fut) for pair in started for fut, _ in pair])
        for flushed in flushes:
            assert await _settle(flushed) is None
        results = {"faulty": [], "clean": []}
        for i, pair in enumerate(started):
            for name, (_, check), got in zip(("faulty", "clean"), pair, settled[2 * i:2 * i + 2]):
                if isinstance(got, BaseException):
                    _errno_of(got, errno.EIO)
                    results[name].append(False)
                else:
                    assert check(got), f"{name} call {i}: {got!r}"
                    results[name].append(True)
        assert all(results["clean"])
        failures = results["faulty"].count(False)
        assert failures == (COUNT if count is None else count)
        assert fs.stats("faulty")["failed"][REQUEST[op]] == failures
        if op not in READS:
            assert fs.contents("faulty") == _written(op, results["faulty"])
            assert fs.contents("clean") == DATA
        await _closed_and_released(fs, faulty, "faulty")
        await _closed_and_released(fs, clean, "clean")
    run(main)


LARGE = 3 * 1024 * 1024 + 1000


@pytest.mark.parametrize("op", ["read", "readinto", "write"])
def test_eio_after_part_of_a_large_transfer_reports_the_part_that_moved(fuse, run, op):
    # The kernel splits the transfer into requests of at most 1 MiB; the first one
    # passes and every later one fails, so the call moves a part and then meets EIO.
    fs = fuse()
    data = random.Random(7).randbytes(LARGE)

    async def main():
        path = fs.create("f", data if op in READS else b"")
        f = AF(path, "rb" if op in READS else "r+b")
        fs.fail("f", REQUEST[op], after=1, count=None)
        if op == "read":
            got = await _settle(f.read(LARGE))
            assert isinstance(got, bytes), repr(got)
            moved = len(got)
            assert got == data[:moved]
        elif op == "readinto":
            buffer = bytearray(LARGE)
            moved = await _settle(f.readinto(buffer))
            assert isinstance(moved, int), repr(moved)
            assert buffer[:moved] == data[:moved]
        else:
            moved = await _settle(f.write(data))
            assert isinstance(moved, int), repr(moved)
            assert fs.contents("f") == data[:moved]
        assert 0 < moved < LARGE
        assert fs.stats("f")["failed"][REQUEST[op]] >= 1
        await _closed_and_released(fs, f, "f")
    run(main)


@pytest.mark.parametrize("op", ["read", "readinto", "package"])
def test_reads_the_file_system_answers_short_are_completed(fuse, run, op):
    fs = fuse()
    data = os.urandom(50_000)
    path = fs.create("f", data)
    fs.shorten_reads("f", 3_000)

    async def main():
        if op == "package":
            async with quillmar.open(path, "rb") as f:
                got = [await f.read(20_000), await f.read(20_000), await f.read(20_000)]
                assert b"".join(got) == data and len(got[0]) == 20_000
            return
        f = AF(path, "rb")
        for _ in range(2):      # the second time, the reads are started together
            await f.seek(0)
            if op == "read":
                parts = await asyncio.gather(*(f.read(20_000) for _ in range(3)))
            else:
                bufs = [bytearray(20_000) for _ in range(3)]
                counts = await asyncio.gather(*(f.readinto(b) for b in bufs))
                parts = [bytes(b[:n]) for b, n in zip(bufs, counts)]
            assert [len(p) for p in parts] == [20_000, 20_000, 10_000]
            assert b"".join(parts) == data
        await _closed_and_released(fs, f, "f")
    run(main)


@pytest.mark.parametrize("count", [1, None], ids=["once", "always"])
def test_eio_on_open_is_raised_at_the_call(fuse, count):
    fs = fuse()
    path = fs.create("f", DATA)
    fs.fail("f", "open", count=count)
    with pytest.raises(OSError) as info:
        AF(path, "rb")
    assert type(info.value) is OSError
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        errno.EIO, "Failed to open file", path)
    # One request: a refused open is not tried again behind the caller's back.
    assert fs.stats("f")["requests"]["open"] == 1
    assert fs.stats("f")["handles"] == 0


@pytest.mark.parametrize("buffering", [CHUNK + 1, 0], ids=["background", "each-call"])
@pytest.mark.parametrize("fault", ["once", "from-third"])
def test_eio_of_a_write_through_the_package_loses_nothing_reported(fuse, run, fault,
                                                                   buffering):
    """Through the package, a buffer of two blocks is written in the background: the
    write the file system fails is raised by a later write or by the close, whose own
    bytes it does not take, and its bytes are written again by the call after.
    Unbuffered, the failed write raises itself and leaves the position where it began.
    Either way the file holds exactly what the calls that returned wrote, in order."""
    fs = fuse()
    after, count = FAULTS[fault]
    path = fs.create("f")

    async def main():
        f = await quillmar.open(path, "wb", buffering=buffering)
        fs.fail("f", "write", after=after, count=count)
        taken = []
        for block in BLOCKS:
            try:
                assert await asyncio.wait_for(f.write(block), HANG) == CHUNK
                taken.append(block)
            except OSError as e:
                _errno_of(e, errno.EIO)
                if count is None:
                    break
        if len(taken) == COUNT:         # no write came after the failure: the close says it
            with pytest.raises(OSError) as info:
                await asyncio.wait_for(f.close(), HANG)
            _errno_of(info.value, errno.EIO)
        else:
            fs.fail("f", "write", count=0)
            await asyncio.wait_for(f.close(), HANG)
            assert fs.contents("f") == b"".join(taken)
        assert fs.stats("f")["failed"]["write"] >= 1
    run(main)


def test_appends_after_a_failed_background_write_land_after_it(fuse, run):
    """In append mode, what is written after a buffer that failed in the background
    lands after that buffer's bytes, once they are written again: the file holds the
    records the calls took, in call order, none split."""
    fs = fuse()
    path = fs.create("f")
    records = [b"%04d:" % i + bytes([65 + i % 26]) * 700 + b"\n" for i in range(60)]

    async def main():
        f = await quillmar.open(path, "ab", buffering=CHUNK)
        fs.fail("f", "write", after=2)
        taken = []
        for record in records:
            try:
                assert await asyncio.wait_for(f.write(record), HANG) == len(record)
                taken.append(record)
            except OSError as e:
                _errno_of(e, errno.EIO)
        for _ in range(2):          # the first may raise what is not reported yet
            try:
                await asyncio.wait_for(f.flush(), HANG)
                break
            except OSError as e:
                _errno_of(e, errno.EIO)
        await asyncio.wait_for(f.close(), HANG)
        assert fs.contents("f") == b"".join(taken)
        assert fs.stats("f")["failed"]["write"] >= 1
    run(main)


# -- requests that stall ------------------------------------------------------------

# How long each stalled request of the in-process tests takes: long enough that a call
# or a close that waits for it stands out from one that does not.
STALL = 2.0
CLOSE_TIMEOUT_MS = 200


def _none_answered(fs):
    """Whether the file system still holds every request it held back: a call that
    returns while this is so did not wait for any of them."""
    return all(answered is None for _, _, answered in fs.stalls())


STALLS = [
    *[pytest.param(op, True, id=f"{op}-direct") for op in ("read", "readinto", "write", "flush")],
    *[pytest.param(op, False, id=f"{op}-cached") for op in ("read", "readinto", "write", "flush")],
]


@pytest.mark.parametrize("op, direct_io", STALLS)
def test_stalled_request_holds_neither_the_loop_nor_close(fuse, run, op, direct_io):
    _quillmar.configure({"close_timeout_ms": CLOSE_TIMEOUT_MS})
    fs = fuse(direct_io)

    async def main():
        f = _file_for(fs, op, "slow")
        fs.create("quick", DATA)
        fs.delay("slow", REQUEST[op], STALL)
        ticker = Ticker()
        await asyncio.sleep(0.05)
        stalled, check = _start(f, op, 0)
        assert _none_answered(fs), "the call waited for the file system"

        # Another file of the same file system is served meanwhile, on the same loop.
        other = AF(fs.path("quick"), "rb")
        assert await asyncio.wait_for(other.read(CHUNK), HANG) == BLOCKS[0]
        await _closed_and_released(fs, other, "quick")
        assert not stalled.done()

        await asyncio.wait_for(f.close(), HANG)
        assert _none_answered(fs), "the close waited for the stalled request"
        assert not stalled.done()

        # The request was in the kernel before the close: it still completes, and its
        # future is resolved with what it did.
        got = await _settle(stalled)
        assert check(got), repr(got)
        if op == "write":
            assert fs.contents("slow") == BLOCKS[0]
        ticker.stop()
        assert assert_turns_while_held(ticker.ticks, fs, ticker.started, ticker.stopped) > 0
        deadline = time.monotonic() + HANG
        while fs.stats("slow")["handles"] != 0:
            assert time.monotonic() < deadline, "the file's handle was never released"
            await asyncio.sleep(0.01)
    run(main)


@pytest.mark.threads
@pytest.mark.parametrize("request_name", ["open", "flush"])
def test_a_stalled_open_or_close_lets_the_other_threads_run(fuse, request_name):
    # The constructor's open and the close's close wait for the file system with the
    # GIL given up: a thread that only needs the interpreter keeps ticking meanwhile.
    fs = fuse()
    path = fs.create("slow", DATA)
    fs.delay("slow", request_name, 1.5)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    began = time.monotonic()
    f = AF(path, "rb")
    f._close_impl()
    ended = time.monotonic()
    time.sleep(0.05)
    stop.set()
    ticker.join()
    assert ended - began > 1.4, f"the {request_name} was not stalled ({ended - began:.2f} s)"
    assert assert_turns_while_held(ticks, fs, began, ended) > 0


def test_close_after_a_cancelled_stalled_read_holds_no_loop(fuse, run):
    """Through the package, a read whose caller is cancelled while the file system
    stalls it runs on in the engine; the close that follows returns while the file
    system still holds it, and holds no loop."""
    fs = fuse()
    path = fs.create("slow", DATA)

    async def main():
        async with quillmar.open(path, "rb", buffering=0) as f:
            fs.delay("slow", "read", STALL)
            reader = asyncio.create_task(f.read(CHUNK))
            await asyncio.sleep(0.1)
            reader.cancel()
            with pytest.raises(asyncio.CancelledError):
                await reader
        assert f.closed
        # The file system still holds the read (if it has it yet): nothing waited for
        # it, on the loop or elsewhere.
        assert _none_answered(fs), "the close waited for the stalled read"
    run(main)


EXIT_PROGRAM = """
import asyncio, json, sys, time
import _quillmar

path, timeout_ms = sys.argv[1], int(sys.argv[2])
_quillmar.configure({"close_timeout_ms": timeout_ms})
# The times of the program's steps and of its loop's turns, on the clock the file
# system records its requests on: the test tells from them whether anything waited
# for the stalled read.
times = {"ticks": []}


async def main():
    async def tick():
        while True:
            times["ticks"].append(time.monotonic())
            await asyncio.sleep(0.01)

    ticker = asyncio.create_task(tick())
    f = _quillmar.AsyncFile(path, "rb")
    stalled = f.read(4096)
    times["read_returned"] = time.monotonic()
    await asyncio.sleep(0.2)
    await f.close()
    times["close_returned"] = time.monotonic()
    await asyncio.sleep(0.5)
    assert not stalled.done()
    ticker.cancel()
    # The loop ends with the read still in the file system.

asyncio.run(main())
print(json.dumps(times), flush=True)
"""


def test_read_stalled_for_thirty_seconds_leaves_close_loop_and_exit_clean(fuse, script):
    # Through the page cache, where both engines hand the read to a thread; the direct
    # read is covered above, with its fault on the ring.
    fs = fuse(direct_io=False)
    path = fs.create("slow", DATA)
    fs.delay("slow", "read", 30)
    proc = script(EXIT_PROGRAM, path, CLOSE_TIMEOUT_MS, timeout=120)
    # The exit waits for the engine's threads, the one still in the read included; a
    # hang there would show as the script's timeout.
    assert proc.stderr == ""
    times = json.loads(proc.stdout)
    [(_, arrived, answered)] = fs.stalls()
    assert answered is not None and arrived < times["close_returned"]
    # The read, the close and the loop's turns all came while the file system held the
    # read: none of them waited for it, however slow the machine.
    assert times["read_returned"] < answered
    assert times["close_returned"] < answered
    assert any(times["close_returned"] < t < answered for t in times["ticks"])


# -- ENOSPC from a full tmpfs -------------------------------------------------------

def _check_landed(path, calls, outcomes):
    """Each write's outcome is the count that landed or ENOSPC, and the file holds
    exactly the bytes the counts report, at their offsets, and nothing else.
    `calls` are (offset, data) pairs."""
    with open(path, "rb") as check:
        disk = check.read()
    expected = bytearray()
    for (offset, data), got in zip(calls, outcomes):
        if isinstance(got, BaseException):
            _errno_of(got, errno.ENOSPC)
            continue
        assert 0 <= got <= len(data), got
        if got == 0:
            continue
        end = offset + got
        if len(expected) < end:
            expected.extend(bytes(end - len(expected)))
        expected[offset:end] = data[:got]
    assert disk == bytes(expected)


def _pattern(seed, size):
    return random.Random(seed).randbytes(size)


async def _reads_back_as_on_disk(f, path):
    """The file reads back through the engine as it is on disk; then it closes."""
    await f.seek(0)
    with open(path, "rb") as check:
        assert await _settle(f.read()) == check.read()
    await asyncio.wait_for(f.close(), HANG)


@pytest.mark.parametrize("first, size", [(0, 100_000), (1000, 100_000), (0, 40_000)],
                         ids=["larger-than-space", "unaligned", "then-full"])
def test_write_beyond_free_space_reports_what_landed(tiny_tmpfs, run, first, size):
    path = str(tiny_tmpfs / "f")

    async def main():
        f = AF(path, "w+b")
        calls = []
        outcomes = []
        if first:
            calls.append((0, b"h" * first))
            outcomes.append(await _settle(f.write(calls[-1][1])))
        # Written until the space is gone: the write that fills it lands short, and
        # every write after it fails with nothing written.
        for seed in range(4):
            data = _pattern(seed, size)
            calls.append((await f.tell(), data))
            outcomes.append(await _settle(f.write(data)))
        assert any(isinstance(o, int) and o < size for o in outcomes), outcomes
        assert isinstance(outcomes[-1], OSError)
        _check_landed(path, calls, outcomes)
        await _reads_back_as_on_disk(f, path)
    run(main)


@pytest.mark.parametrize("size", [4096, 3000, 20_000], ids=["pages", "unaligned", "large"])
def test_concurrent_writes_past_free_space_report_what_landed(tiny_tmpfs, run, size):
    path = str(tiny_tmpfs / "f")
    count = 2 * 64 * 1024 // size + 2

    async def main():
        f = AF(path, "w+b")
        calls = [(i * size, _pattern(i, size)) for i in range(count)]
        outcomes = await asyncio.gather(*[_settle(f.write(data)) for _, data in calls])
        assert any(isinstance(o, OSError) for o in outcomes), outcomes
        _check_landed(path, calls, outcomes)
        await _reads_back_as_on_disk(f, path)
    run(main)


@pytest.mark.parametrize("concurrent", [False, True], ids=["awaited", "concurrent"])
def test_appends_past_free_space_land_in_order_as_reported(tiny_tmpfs, run, concurrent):
    path = str(tiny_tmpfs / "f")
    blocks = [_pattern(i, 3000) for i in range(30)]

    async def main():
        f = AF(path, "ab")
        if concurrent:
            outcomes = await asyncio.gather(*[_settle(f.write(b)) for b in blocks])
        else:
            outcomes = [await _settle(f.write(b)) for b in blocks]
        assert any(isinstance(o, OSError) for o in outcomes), outcomes
        landed = b""
        for block, got in zip(blocks, outcomes):
            if isinstance(got, BaseException):
                _errno_of(got, errno.ENOSPC)
            else:
                assert 0 <= got <= len(block), got
                landed += block[:got]
        with open(path, "rb") as check:
            assert check.read() == landed
        await asyncio.wait_for(f.close(), HANG)
    run(main)


@pytest.mark.parametrize("mode", ["wb", "ab"])
@pytest.mark.parametrize("buffering", [1024, 4096])
def test_buffered_writes_past_free_space_raise_at_the_next_call(tiny_tmpfs, run, buffering,
                                                                mode):
    """Through the package: a full buffer that lands short in the background is raised
    as ENOSPC by the next call, which writes its bytes again; until space comes back
    every write, flush and close raises it. Once it comes back, nothing written by a
    call that returned is missing, and in append mode too every line is where its call
    put it, none split. (The buffers are small, so that what did not land fits in the
    space that comes back.)"""
    path, filler = tiny_tmpfs / "f", tiny_tmpfs / "filler"
    filler.write_bytes(b"x" * 16384)

    def line(i):
        return b"%015d\n" % i

    async def main():
        f = await quillmar.open(path, mode, buffering)
        written = 0
        with pytest.raises(OSError) as info:
            while True:
                await asyncio.wait_for(f.write(line(written)), HANG)
                written += 1
        _errno_of(info.value, errno.ENOSPC)
        assert written * len(line(0)) > 16384
        _errno_of(await _settle(f.flush()), errno.ENOSPC)
        _errno_of(await _settle(f.write(line(written))), errno.ENOSPC)
        filler.unlink()
        await asyncio.wait_for(f.flush(), HANG)
        await asyncio.wait_for(f.close(), HANG)
        assert path.read_bytes() == b"".join(line(i) for i in range(written))
    run(main)


def test_unbuffered_write_past_free_space_returns_the_short_count_as_the_builtin(
        tiny_tmpfs, run):
    """With buffering=0 a write the kernel ends short at ENOSPC returns the count that
    landed and leaves the position after it, as the built-in raw file's does; the next
    write raises ENOSPC."""
    path = tiny_tmpfs / "f"
    data = _pattern(2, 100_000)
    with open(path, "wb", buffering=0) as f:
        expected = f.write(data), f.tell()
        with pytest.raises(OSError) as info:
            f.write(data)
        _errno_of(info.value, errno.ENOSPC)
    path.unlink()
    assert 0 < expected[0] < len(data)

    async def main():
        f = await quillmar.open(path, "wb", buffering=0)
        assert (await f.write(data), await f.tell()) == expected
        _errno_of(await _settle(f.write(data)), errno.ENOSPC)
        await asyncio.wait_for(f.close(), HANG)
        assert path.read_bytes() == data[:expected[0]]
    run(main)


def test_close_past_free_space_raises_and_keeps_what_landed(tiny_tmpfs, run):
    path = tiny_tmpfs / "f"
    data = _pattern(1, 100_000)

    async def main():
        f = await quillmar.open(path, "wb")
        assert await f.write(data[:50_000]) == 50_000     # in the buffer, or going out
        assert await f.write(data[50_000:]) == 50_000
        with pytest.raises(OSError) as info:
            await asyncio.wait_for(f.close(), HANG)
        _errno_of(info.value, errno.ENOSPC)
        assert f.closed
        landed = path.read_bytes()
        assert len(landed) < len(data) and data.startswith(landed.rstrip(b"\0"))
    run(main)


# -- EIO from the disk under an ext4 ------------------------------------------------
#
# Files of a FUSE file system never reach the ring, but a disk made of one does: an
# ext4 on a loop device whose backing file lives on faultfs. The ext4 is a file system
# the ring serves (src/engine/create_backend.cpp routes by its statfs magic, 0xEF53),
# and a failed request for the backing file fails the loop device's block I/O, so the
# ext4's data reads and its writeback fail with EIO, through io_uring in the ring pass
# and through the worker pool under tools/no_uring.py.

# Big enough for mkfs, small enough to live in the server's memory.
IMAGE_SIZE = 16 * 1024 * 1024
# Without a journal a failed write costs only the data and the inode written with it: a
# journal write that failed would abort the journal and force the file system read-only
# whatever `errors=` says. Every inode table is written now, so no thread of the file
# system writes to the disk later on its own; nothing is discarded through FUSE.
MKFS = ["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal",
        "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"]
# Errors are counted, not acted on (mounted with MS_NOATIME too, so that reads do not
# dirty the inode with access times).
EXT4_OPTIONS = "errors=continue"
TOOL_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def _tool(name):
    """The full path of a system tool, or a skip when it is not installed."""
    found = shutil.which(name, path=TOOL_PATH)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def _system(*args):
    """Runs a system tool without the sanitizer runtime this process may have preloaded
    (the tools are not under test); returns the finished process."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["PATH"] = TOOL_PATH
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=HANG)



def ring_tails():
    """The submission tail of each io_uring ring open in this process, by descriptor,
    from its fdinfo: how many requests it has been given."""
    return {fd: int(fields["SqTail"]) for fd, fields in rings_fdinfo().items()}


def ring_requests_since(tails):
    """How many requests the rings of this process were given since `tails` was taken
    (a ring set up since counts from 0)."""
    # A ring of an earlier loop may have closed since and its number gone to a new one.
    return sum(tail - tails.get(fd, 0) if tail >= tails.get(fd, 0) else tail
               for fd, tail in ring_tails().items())


class Disk:
    """An ext4 mounted at `root` on a loop device backed by the faultfs file `image`."""

    image = "img"

    def __init__(self, fs, root):
        self.fs, self.root = fs, root

    def fail(self, request, after=0, count=1):
        """Fails the backing file's `request` ("read" or "write") requests as
        FaultFS.fail does; `count=0` ends the failures."""
        self.fs.fail(self.image, request, after=after, count=count)

    def failed(self, request):
        return self.fs.stats(self.image)["failed"][request]

    def cold_file(self, name, data):
        """A file holding `data`, written out with everything else the file system
        kept dirty, and evicted from the page cache: its reads go to the disk, and
        nothing but the test's own calls writes to it."""
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        syncfs(self.root)
        evict(path)
        return path


def evict(path, offset=0):
    """Drops `path`'s pages from `offset` on from the page cache (they must be clean),
    checked with mincore."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, offset, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    kept = offset / os.path.getsize(path)
    assert resident_fraction(path) <= kept, "the file's pages stayed in the page cache"


@pytest.fixture
def ext4_on_fuse(fuse, tmp_path):
    """An ext4 on a loop device whose backing file is on faultfs (`Disk`). Torn down in
    reverse order whatever the test did: the disk healed, the ext4 unmounted lazily (so
    that it goes even while something still uses it), the loop device detached, and the
    backing file released before faultfs goes."""
    if os.geteuid() != 0:
        pytest.skip("loop devices and mounts need root")
    if not os.path.exists("/dev/loop-control"):
        pytest.skip("no /dev/loop-control: loop devices are not available")
    losetup, mkfs = _tool("losetup"), _tool("mkfs.ext4")
    fs = fuse(direct_io=True)
    image = fs.create(Disk.image)
    os.truncate(image, IMAGE_SIZE)
    # Direct I/O from the loop device: every block request is a request of faultfs,
    # with no page cache of the backing file in between to answer or absorb it.
    attached = _system(losetup, "-f", "--show", "--direct-io=on", image)
    if attached.returncode != 0:
        pytest.skip(f"no loop device could be attached here: {attached.stderr.strip()}")
    device = attached.stdout.strip()
    root = tmp_path / "ext4"
    root.mkdir()
    try:
        made = _system(mkfs, *MKFS[1:], device)
        assert made.returncode == 0, made.stderr
        try:
            mount(device, root, "ext4", EXT4_OPTIONS, MS_NOATIME)
        except OSError as e:
            if e.errno in REFUSED:
                pytest.skip(f"an ext4 on a loop device cannot be mounted here: {e}")
            raise
        try:
            yield Disk(fs, str(root))
        finally:
            try:
                # The unmount writes the superblock: it goes out to a healthy disk.
                fs.fail(Disk.image, "write", count=0)
                fs.fail(Disk.image, "read", count=0)
            finally:
                detach(root)
    finally:
        detached = _system(losetup, "-d", device)
        assert detached.returncode == 0, detached.stderr
    # The loop device lets go of its backing file once the ext4 is gone.
    deadline = time.monotonic() + HANG
    while fs.stats(Disk.image)["handles"] != 0:
        assert time.monotonic() < deadline, f"{device} still holds the backing file"
        time.sleep(0.01)


def _eio(outcome, message):
    """Checks that `outcome` is the plain OSError for EIO with `message`."""
    _errno_of(outcome, errno.EIO)
    assert outcome.strerror == message, repr(outcome)


FAILED = "I/O operation failed"
# The worker pool names a failed fsync; the ring reports it like any other request.
FLUSH_FAILED = FAILED if URING else "fsync failed"


def _served_by_the_engine(tails, calls):
    """Checks that the process's engine served the calls since `tails`: at least one
    ring request per call in the ring pass, no ring at all under the worker pool."""
    if URING:
        assert ring_requests_since(tails) >= calls, "the ext4 file was not served by the ring"
    else:
        assert ring_tails() == {}


# How many of the disk's read requests fail once the test starts failing them (None:
# all), and which calls of a run over the file then fail. The page cache reads the
# whole small file ahead in one request and, when that fails, reads the page the call
# needs once more on its own: one failure is hidden by that retry, two fail the first
# call and no other (later calls find their pages missing and read them afresh).
DISK_READ_FAULTS = {"always": (None, range(COUNT)), "once": (1, ()), "twice": (2, (0,))}


@pytest.mark.parametrize("fault, together", [("always", False), ("always", True),
                                             ("once", False), ("twice", False)],
                         ids=["always", "always-together", "once", "twice"])
@pytest.mark.parametrize("op", READS)
def test_eio_reading_evicted_ext4_data_fails_the_reads_it_reaches(ext4_on_fuse, run, op,
                                                                   fault, together):
    """Reads of an ext4 file whose pages are not cached go to the disk: a read the
    disk fails is the caller's EIO, and every other read is byte-exact. With the disk
    healthy again the same file reads back exactly: no failed page was kept."""
    disk = ext4_on_fuse
    path = disk.cold_file("f", DATA)
    count, failing = DISK_READ_FAULTS[fault]

    async def main():
        f = AF(path, "rb")
        await f.tell()      # binds the file: its loop's ring exists before the count
        tails = ring_tails()
        disk.fail("read", count=count)
        started = [_start(f, op, i) for i in range(COUNT)] if together else []
        for i in range(COUNT):
            future, check = started[i] if together else _start(f, op, i)
            got = await _settle(future)
            if i in failing:
                _eio(got, FAILED)
            else:
                assert check(got), f"call {i}: {got!r}"
        failed = disk.failed("read")
        assert failed == count if count else failed >= 1
        _served_by_the_engine(tails, COUNT)

        disk.fail("read", count=0)
        await f.seek(0)
        for i in range(COUNT):
            future, check = _start(f, op, i)
            got = await _settle(future)
            assert check(got), f"call {i} after the disk healed: {got!r}"
        fd = f.fileno()
        await asyncio.wait_for(f.close(), HANG)
        assert descriptor_closed(fd)
    run(main)


@pytest.mark.parametrize("op", READS)
def test_eio_past_the_cached_part_of_an_ext4_read_reports_the_part_that_moved(ext4_on_fuse,
                                                                              run, op):
    """A read whose first half is in the page cache and whose second half is on a disk
    that fails every read moves the first half and stops there: the call reports what
    moved, as a read that meets an error after some data does, on both engines."""
    disk = ext4_on_fuse
    path = disk.cold_file("f", DATA)
    half = len(DATA) // 2
    with open(path, "rb") as warm:
        assert warm.read() == DATA
    evict(path, half)
    assert resident_fraction(path) == 0.5

    async def main():
        f = AF(path, "rb")
        await f.tell()      # binds the file: its loop's ring exists before the count
        tails = ring_tails()
        disk.fail("read", count=None)
        if op == "read":
            got = await _settle(f.read(len(DATA)))
            assert got == DATA[:half], repr(got)[:80]
        else:
            buffer = bytearray(len(DATA))
            assert await _settle(f.readinto(buffer)) == half
            assert buffer[:half] == DATA[:half]
        # The position is where the data ended, as after a plain read that came back
        # short; the next call starts there and meets the failing disk.
        assert await f.tell() == half
        _eio(await _settle(f.read(CHUNK)), FAILED)
        _served_by_the_engine(tails, 2)
        fd = f.fileno()
        await asyncio.wait_for(f.close(), HANG)
        assert descriptor_closed(fd)
    run(main)


# Overwritten in place, so that writeback allocates nothing and touches no block but
# the data's and the inode's.
NEW = random.Random(11).randbytes(2 * CHUNK)


def test_eio_at_writeback_fails_the_fsync_of_buffered_writes(ext4_on_fuse, run):
    """Through the package: fsync writes out the buffer, then syncs; the sync meets the
    failing disk and raises its EIO as os.fsync raises it."""
    disk = ext4_on_fuse
    path = disk.cold_file("f", DATA)

    async def main():
        async with quillmar.open(path, "r+b") as f:
            await f.read(1)             # binds the file: its loop's ring exists before the count
            tails = ring_tails()
            disk.fail("write", count=1)
            await f.seek(0)
            assert await f.write(NEW) == len(NEW)
            with pytest.raises(OSError) as info:
                await asyncio.wait_for(f.fsync(), HANG)
            assert info.value.args == (errno.EIO, os.strerror(errno.EIO))
            assert type(info.value) is OSError
            _served_by_the_engine(tails, 2)
            disk.fail("write", count=0)
    run(main)


@pytest.mark.parametrize("together", [False, True], ids=["awaited", "together"])
@pytest.mark.parametrize("fault", ["once", "always"])
def test_eio_at_writeback_fails_the_flush(ext4_on_fuse, run, fault, together):
    """Writes land in the page cache and succeed; the flush that writes them out to a
    failing disk fails with EIO. Issued together with the write, the flush waits for it,
    so it is the flush that meets the failure, not a later one.

    What the next flush reports follows Linux: a writeback error is reported once to
    each file description open when it happened. With one failed disk write (the
    data's), the next flush writes the inode fine and succeeds: the bytes are gone from
    the disk, and only the first flush could say so. With every disk write failing,
    the next flush fails too, on the inode's own write. Another AsyncFile open on the
    same file meanwhile is told once as well. Writing the bytes again lands them."""
    disk = ext4_on_fuse
    path = disk.cold_file("f", DATA)

    async def main():
        f = AF(path, "r+b")
        other = AF(path, "rb")
        await f.tell()      # binds the file: its loop's ring exists before the count
        tails = ring_tails()
        disk.fail("write", count=1 if fault == "once" else None)
        if together:
            wrote, flushed = f.write(NEW), f.flush()
            wrote, flushed = await _settle(wrote), await _settle(flushed)
        else:
            wrote = await _settle(f.write(NEW))
            flushed = await _settle(f.flush())
        assert wrote == len(NEW)
        _eio(flushed, FLUSH_FAILED)
        again = await _settle(f.flush())
        if fault == "once":
            assert again is None
        else:
            _eio(again, FLUSH_FAILED)
        # The data's write, then also the inode's when every write fails.
        failed = disk.failed("write")
        assert failed == 1 if fault == "once" else failed >= 2
        _served_by_the_engine(tails, 3)

        disk.fail("write", count=0)
        _eio(await _settle(other.flush()), FLUSH_FAILED)
        assert await _settle(other.flush()) is None
        evict(path)
        with open(path, "rb") as check:
            assert check.read() == DATA, "the failed writeback reached the disk"

        await f.seek(0)
        assert await _settle(f.write(NEW)) == len(NEW)
        assert await _settle(f.flush()) is None
        evict(path)
        assert await _settle(other.read()) == NEW + DATA[len(NEW):]
        for done in (f, other):
            fd = done.fileno()
            await asyncio.wait_for(done.close(), HANG)
            assert descriptor_closed(fd)
    run(main)


# Ctrl-C while the exit waits for a read stalled in the file system, against the same
# program reading through asyncio.to_thread: the interrupt ends the wait, with the
# traceback and the exit status of an interrupted CPython.
INTERRUPTED_EXIT_PROGRAM = """
import asyncio, os, sys
import quillmar
path, how = sys.argv[1], sys.argv[2]

async def main():
    if how == "ours":
        f = await quillmar.open(path, "rb", buffering=0)
        stalled = asyncio.ensure_future(f.read(4096))
    else:
        fd = os.open(path, os.O_RDONLY)
        stalled = asyncio.ensure_future(asyncio.to_thread(os.read, fd, 4096))
    await asyncio.sleep(0.2)
    print("exiting", flush=True)         # the read is stalled; the exit waits for it

asyncio.run(main())
"""


def test_interrupt_while_exit_waits_for_a_stalled_read_ends_it(fuse, tmp_path):
    import signal
    import sys
    fs = fuse(direct_io=False)
    path = fs.create("slow", DATA)
    # Short enough for the control, whose exit goes on waiting for its thread after
    # the interrupt, to end well within HANG.
    fs.delay("slow", "read", 5)
    program = tmp_path / "interrupted_exit.py"
    program.write_text(INTERRUPTED_EXIT_PROGRAM)
    outcomes = {}
    for how in ("to_thread", "ours"):
        # A suite started in the background of a shell inherits SIGINT ignored, and an
        # interpreter that starts with it ignored never raises KeyboardInterrupt.
        proc = subprocess.Popen([sys.executable, str(program), path, how], text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        assert proc.stdout.readline() == "exiting\n"
        time.sleep(1)                    # for the exit to start waiting
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=HANG)
        outcomes[how] = proc.returncode, err.strip().splitlines()[-1:]
        print(how, proc.returncode, err)
    assert outcomes["ours"] == outcomes["to_thread"]
    assert outcomes["ours"][1] == ["KeyboardInterrupt"]
