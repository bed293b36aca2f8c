"""A file system whose server stalls one kind of request for 2 s: opening, closing,
truncating, describing, renaming, removing and listing must leave the loop free (a
task ticking every 10 ms ticks while the server holds the request), other files must be
served meanwhile, and the stalled call must end with the right result. faultfs.py is the file system; the suite
runs once per engine."""
import asyncio
import time

import pytest

import _quillmar
import faultfs
import quillmar
import quillmar.os
from conftest import Ticker, assert_turns_while_held, uring_only

STALL = 2.0
# Far beyond any answer the file system gives: only a hang reaches it.
HANG = 20
DATA = b"stalled " * 512
QUICK = b"quick " * 100


async def _while_stalled(fs, action, other, *, stalls=True):
    """Runs the coroutine `action` while a ticker watches the loop and `other()` is
    served; returns what `action` returned. The loop must tick while the server holds
    each request it stalls."""
    ticker = Ticker()
    await asyncio.sleep(0.05)
    began = time.monotonic()
    task = asyncio.create_task(action)
    await asyncio.sleep(0.2)
    if stalls:
        assert not task.done(), "the call did not meet the stalled request"
    await asyncio.wait_for(other(), HANG)
    if stalls:
        # Served while the server still held every request it stalls, whatever the
        # machine's speed.
        assert all(answered is None for *_, answered in fs.stalls()), \
            "the other file was not served while the call waited"
        assert not task.done(), "the other file was not served while the call waited"
    result = await asyncio.wait_for(task, HANG)
    took = time.monotonic() - began
    ticker.stop()
    held = assert_turns_while_held(ticker.ticks, fs, ticker.started, ticker.stopped)
    if stalls:
        assert took >= STALL * 0.9, f"the call took {took:.2f} s"
        assert held > 0, "no request was held back while the call ran"
    return result


def _other_file(fs):
    """A file of the same file system, opened, read, closed and described."""
    path = fs.create("quick", QUICK)

    async def serve():
        async with quillmar.open(path, "rb") as f:
            assert await f.read() == QUICK
        assert (await quillmar.os.stat(path)).st_size == len(QUICK)
    return serve


async def _handles_released(fs, name):
    deadline = time.monotonic() + HANG
    while fs.stats(name)["handles"] != 0:
        assert time.monotonic() < deadline, "the file's handle was never released"
        await asyncio.sleep(0.05)


# Each case: the request stalled, and a coroutine function (fs, slow path, other) that
# starts the call, waits through the stall and checks the outcome.

async def _open(fs, path, other):
    # Looked up once first, so that where the kernel may cache the name, it has.
    await quillmar.os.stat(path)
    fs.delay("slow", "open", STALL)
    got = await _while_stalled(fs, quillmar.read_bytes(path), other)
    assert got == DATA


async def _close_flushing(fs, path, other):
    f = await quillmar.open(path, "rb")
    fs.delay("slow", "flush", STALL)
    assert await _while_stalled(fs, f.close(), other) is None
    assert f.closed
    await _handles_released(fs, "slow")


async def _close_releasing(fs, path, other):
    # The kernel sends the release without waiting for its answer: the close returns at
    # once.
    f = await quillmar.open(path, "rb")
    fs.delay("slow", "release", STALL)
    assert await _while_stalled(fs, f.close(), other, stalls=False) is None
    await _handles_released(fs, "slow")


async def _truncate(fs, path, other):
    f = await quillmar.open(path, "r+b")
    fs.delay("slow", "setattr", STALL)
    assert await _while_stalled(fs, f.truncate(10), other) == 10
    assert fs.contents("slow") == DATA[:10]
    assert await f.read() == DATA[:10]
    await f.close()


async def _stat(fs, path, other):
    st = await _while_stalled(fs, quillmar.os.stat(path), other)
    assert st.st_size == len(DATA)


async def _open_describing(fs, path, other):
    # Opening asks for the file's attributes after the open itself.
    got = await _while_stalled(fs, quillmar.read_bytes(path), other)
    assert got == DATA


async def _rename(fs, path, other):
    await _while_stalled(fs, quillmar.os.rename(path, fs.path("renamed")), other)
    assert await quillmar.os.listdir(fs.mountpoint) == ["renamed"]


async def _unlink(fs, path, other):
    await _while_stalled(fs, quillmar.os.remove(path), other)
    assert await quillmar.os.listdir(fs.mountpoint) == []


async def _listdir(fs, path, other):
    fs.create("second", QUICK)
    names = await _while_stalled(fs, quillmar.os.listdir(fs.mountpoint), other)
    assert sorted(names) == ["second", "slow"]


async def _scandir(fs, path, other):
    fs.create("second", QUICK)
    async def read_whole():
        return await quillmar.os.scandir(fs.mountpoint)
    with await _while_stalled(fs, read_whole(), other) as entries:
        found = {e.name: (e.is_file(), e.stat().st_size) for e in entries}
    assert found == {"second": (True, len(QUICK)), "slow": (True, len(DATA))}


# A stalled unlink, rename or readdir holds its directory in the kernel, where every
# other lookup of that directory waits too (plain system calls on threads wait as
# long): the other file of those cases is on a second mount.
CASES = [
    # (stalled request on "slow" (None: the case sets its own), the case, kernel
    # caching, the other file on a mount of its own)
    pytest.param(None, _open, False, False, id="open"),
    # With names cached by the kernel, an open tried from the caches gets as far as the
    # file system's own open, which waits for the server: it must not be tried on the
    # loop's thread.
    pytest.param(None, _open, True, False, id="open-cached-names"),
    pytest.param(None, _close_flushing, False, False, id="close-flush"),
    pytest.param(None, _close_releasing, False, False, id="close-release"),
    pytest.param(None, _truncate, False, False, id="truncate-setattr"),
    pytest.param("getattr", _stat, False, False, id="stat-getattr"),
    pytest.param("getattr", _open_describing, False, False, id="open-getattr"),
    pytest.param("rename", _rename, False, True, id="rename"),
    pytest.param("unlink", _unlink, False, True, id="unlink"),
    pytest.param("readdir", _listdir, False, True, id="listdir-readdir"),
    pytest.param("readdir", _scandir, False, True, id="scandir-readdir"),
]


@pytest.mark.parametrize("request_name, case, cache_entries, apart", CASES)
def test_a_stalled_request_leaves_the_loop_free(fuse, run, request_name, case, cache_entries,
                                                apart):
    fs = fuse(cache_entries=cache_entries)
    path = fs.create("slow", DATA)
    other = _other_file(fuse() if apart else fs)

    async def main():
        if request_name is not None:
            fs.delay("." if request_name == "readdir" else "slow", request_name, STALL)
        await case(fs, path, other)
    run(main)


@pytest.fixture
def overlay(fuse, tmp_path):
    """An overlay whose lower layer is a FUSE file system of faultfs.py (its upper layer
    on the local disk); returns the FUSE file system and the overlay's mount point. The
    kernel keeps the FUSE file system's names, as most let it: a lookup through the
    overlay is then served from the caches, and only the lower layer's open waits."""
    fs = fuse(cache_entries=True)
    for name in ("upper", "work", "merged"):
        (tmp_path / name).mkdir()
    merged = str(tmp_path / "merged")
    try:
        faultfs.mount("overlay", merged, "overlay",
                      f"lowerdir={fs.mountpoint},upperdir={tmp_path / 'upper'},"
                      f"workdir={tmp_path / 'work'}")
    except OSError as e:
        pytest.skip(f"no overlay over FUSE here: {e}")
    yield fs, merged
    faultfs.detach(merged)


async def _turns_while(action, written):
    """Awaits the coroutine `action` while another task writes one byte at a time to the
    native file `written` (through the same ring, or the pool); returns the times of its
    writes, and those of the start and the end."""
    turns = []

    async def tick():
        while True:
            await written.write(b"x")
            turns.append(time.monotonic())
            await asyncio.sleep(0.005)
    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0.05)
    began = time.monotonic()
    await asyncio.wait_for(action, HANG)
    ended = time.monotonic()
    ticker.cancel()
    return turns, began, ended


@pytest.mark.parametrize("polled", [False, pytest.param(True, marks=uring_only)],
                         ids=["unpolled", "polled"])
@pytest.mark.parametrize("stalled", ["open", "flush"])
def test_a_stalled_lower_layer_of_an_overlay_leaves_the_loop_free(overlay, tmp_path, run,
                                                                  stalled, polled):
    # The overlay itself answers at once, but it passes opens and closes to its layers,
    # which wait here for the stalled FUSE server: neither the loop, nor the polling
    # thread that every polled ring shares, may wait with it. A loop held for the stall
    # gets no turns while the server holds the request; a free one gets them all along.
    fs, merged = overlay
    fs.create("slow", DATA)
    path = f"{merged}/slow"
    _quillmar.configure({"io_uring_sqpoll": polled})

    async def main():
        written = _quillmar.AsyncFile(str(tmp_path / "ticks"), "wb")
        await quillmar.os.stat(path)
        if stalled == "open":
            fs.delay("slow", "open", STALL)
            async def action():
                async with quillmar.open(path, "rb") as f:
                    assert await f.read() == DATA
        else:
            f = await quillmar.open(path, "rb")
            fs.delay("slow", "flush", STALL)
            action = f.close
        turns = await _turns_while(action(), written)
        await written.close()
        return turns
    try:
        turns, began, ended = run(main)
    finally:
        _quillmar.cleanup()
    assert assert_turns_while_held(turns, fs, began, ended) > 0, "nothing was held back"
