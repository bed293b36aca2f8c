"""Injected faults: requests of a FUSE file system of our own that fail, stall or come
back short, and a tiny tmpfs that runs out of space. The caller must see the kernel's
answers as they are: every failure an OSError with the kernel's errno, every success
byte for byte, a count that says what landed, nothing left pending and nothing blocking
the loop.

Files of a FUSE file system are served by the worker pool even where io_uring works:
the ring would run their direct reads inline, waiting for the server inside the
submission, and continues their short reads from the wrong offset. The tmpfs files are
served by the engine of the process, the ring included."""
import asyncio
import errno
import os
import random
import time

import pytest

import _quillmar
import quillmar
from conftest import URING
from faultfs import FaultFS, detach, mount_tmpfs, mounted

AF = _quillmar.AsyncFile

CHUNK = 4096
COUNT = 8
DATA = random.Random(5).randbytes(CHUNK * COUNT)
BLOCKS = [DATA[i * CHUNK:(i + 1) * CHUNK] for i in range(COUNT)]
# Far beyond any answer the file systems here give: only a hang reaches it.
HANG = 20
# Mount errors that mean this machine does not let us mount at all.
REFUSED = (errno.EPERM, errno.EACCES, errno.ENODEV, errno.ENOENT)


@pytest.fixture
def fuse(tmp_path):
    """Mounts fault-injecting FUSE file systems under tmp_path (`fuse(direct_io=...)`),
    each unmounted, with its server stopped, when the test ends."""
    if os.geteuid() != 0:
        pytest.skip("mounting a FUSE file system needs root")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    systems = []

    def mount(direct_io=True):
        mountpoint = tmp_path / f"fuse{len(systems)}"
        mountpoint.mkdir()
        try:
            fs = FaultFS(mountpoint, direct_io)
        except OSError as e:
            if e.errno in REFUSED:
                pytest.skip(f"FUSE cannot be mounted here: {e}")
            raise
        systems.append(fs)
        return fs

    yield mount
    for fs in systems:
        fs.close()
        assert not mounted(fs.mountpoint)


@pytest.fixture
def tiny_tmpfs(tmp_path):
    """A 64 KiB tmpfs: sixteen pages of file data, then ENOSPC."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mountpoint = tmp_path / "tiny"
    mountpoint.mkdir()
    try:
        mount_tmpfs(mountpoint, 64 * 1024)
    except OSError as e:
        if e.errno in REFUSED:
            pytest.skip(f"a tmpfs cannot be mounted here: {e}")
        raise
    yield mountpoint
    detach(mountpoint)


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


# -- requests that stall ------------------------------------------------------------

# How long each stalled request of the in-process tests takes: long enough that a call
# or a close that waits for it stands out from one that does not.
STALL = 2.0
CLOSE_TIMEOUT_MS = 200
# What a close may take beyond its bounded wait, and still be told from one that waited
# for the stalled request.
CLOSE_SLACK = 0.8

STALLS = [
    *[pytest.param(op, True, id=f"{op}-direct") for op in ("read", "readinto", "write", "flush")],
    *[pytest.param(op, False, id=f"{op}-cached") for op in ("read", "readinto", "write", "flush")],
]


class _Ticker:
    """A task that ticks every 10 ms and keeps the longest gap between two of its ticks:
    a call that holds the loop shows as a gap as long as the call."""

    def __init__(self):
        self.longest = 0.0
        self._task = asyncio.create_task(self._run())

    async def _run(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    def stop(self):
        self._task.cancel()


@pytest.mark.parametrize("op, direct_io", STALLS)
def test_stalled_request_holds_neither_the_loop_nor_close(fuse, run, op, direct_io):
    _quillmar.configure({"close_timeout_ms": CLOSE_TIMEOUT_MS})
    fs = fuse(direct_io)

    async def main():
        f = _file_for(fs, op, "slow")
        fs.create("quick", DATA)
        fs.delay("slow", REQUEST[op], STALL)
        ticker = _Ticker()
        await asyncio.sleep(0.05)
        began = time.monotonic()
        stalled, check = _start(f, op, 0)
        assert time.monotonic() - began < STALL / 2, "the call waited for the file system"

        # Another file of the same file system is served meanwhile, on the same loop.
        other = AF(fs.path("quick"), "rb")
        assert await asyncio.wait_for(other.read(CHUNK), HANG) == BLOCKS[0]
        await _closed_and_released(fs, other, "quick")
        assert not stalled.done()

        began = time.monotonic()
        await asyncio.wait_for(f.close(), HANG)
        took = time.monotonic() - began
        assert took < CLOSE_TIMEOUT_MS / 1000 + CLOSE_SLACK, f"close took {took:.2f} s"
        assert not stalled.done()

        # The request was in the kernel before the close: it still completes, and its
        # future is resolved with what it did.
        got = await _settle(stalled)
        assert check(got), repr(got)
        if op == "write":
            assert fs.contents("slow") == BLOCKS[0]
        ticker.stop()
        assert ticker.longest < STALL / 2, f"the loop was held for {ticker.longest:.2f} s"
        deadline = time.monotonic() + HANG
        while fs.stats("slow")["handles"] != 0:
            assert time.monotonic() < deadline, "the file's handle was never released"
            await asyncio.sleep(0.01)
    run(main)


EXIT_PROGRAM = """
import asyncio, sys, time
import _quillmar

path, timeout_ms = sys.argv[1], int(sys.argv[2])
_quillmar.configure({"close_timeout_ms": timeout_ms})


async def main():
    longest = 0.0

    async def tick():
        nonlocal longest
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            longest, last = max(longest, now - last), now

    ticker = asyncio.create_task(tick())
    f = _quillmar.AsyncFile(path, "rb")
    began = time.monotonic()
    stalled = f.read(4096)
    assert time.monotonic() - began < 1, "the read waited for the file system"
    await asyncio.sleep(0.2)
    began = time.monotonic()
    await f.close()
    took = time.monotonic() - began
    assert took < timeout_ms / 1000 + 1, f"close took {took:.2f} s"
    await asyncio.sleep(0.5)
    assert longest < 1, f"the loop was held for {longest:.2f} s"
    assert not stalled.done()
    ticker.cancel()
    # The loop ends with the read still in the file system.

asyncio.run(main())
print("done", flush=True)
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
    assert proc.stdout.strip() == "done"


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
        # The file reads back through the engine as it is on disk.
        await f.seek(0)
        with open(path, "rb") as check:
            assert await _settle(f.read()) == check.read()
        await asyncio.wait_for(f.close(), HANG)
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
        await f.seek(0)
        with open(path, "rb") as check:
            assert await _settle(f.read()) == check.read()
        await asyncio.wait_for(f.close(), HANG)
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
