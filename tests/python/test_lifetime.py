"""Safety around closing, dropping and shutting down, and transfers of any size."""
import asyncio
import gc
import os

import pytest

import _quillmar
from conftest import thread_engine_only

AF = _quillmar.AsyncFile


@pytest.mark.parametrize("mode", ["rb", "wb", "ab"])
def test_path_with_nul_is_refused(tmp_path, mode):
    safe = tmp_path / "safe.txt"
    safe.write_bytes(b"keep")
    with pytest.raises(ValueError, match="embedded null"):
        AF(str(safe) + "\0.jpg", mode)
    with pytest.raises(ValueError, match="embedded null"):
        AF(str(tmp_path / "new.txt") + "\0", mode)
    assert safe.read_bytes() == b"keep"
    assert not (tmp_path / "new.txt").exists()


def _hold_worker(busy_path):
    """Starts a long read on the only worker; returns its future."""
    f = AF(busy_path, "rb")
    return f, f.read()


@pytest.mark.threads
@thread_engine_only
def test_dropped_file_outlives_its_queued_operations(cold_file, sparse_file, single_worker, run):
    # The close wait times out while the reads are still queued; the file's memory must
    # stay valid until they have run (AddressSanitizer builds check this directly), and
    # they run on the file's descriptor, which they keep open until then.
    # The file is cold, so that its reads cannot be served at once from the page cache.
    _quillmar.configure({"close_timeout_ms": 1})
    # Reads over 1 MiB always go to a worker, never to the loop's own cached read.
    path = cold_file(b"0123456789" * (1 << 18))

    async def main():
        busy, busy_read = _hold_worker(sparse_file(256 * 2**20))
        f = AF(path, "rb")
        queued = [f.read(2 << 20), f.readinto(bytearray(2 << 20)), f.flush()]
        del f
        gc.collect()
        assert await asyncio.gather(*queued) == [(b"0123456789" * (1 << 18))[:2 << 20],
                                                  (10 << 18) - (2 << 20), None]
        assert len(await busy_read) == 256 * 2**20
        await busy.close()
    run(main)


@pytest.mark.threads
@thread_engine_only
@pytest.mark.parametrize("op", ["read", "readinto", "write", "flush"])
def test_queued_calls_after_close_never_touch_the_reused_number(make_file, cold_file, sparse_file,
                                                             single_worker, run, op):
    _quillmar.configure({"close_timeout_ms": 1})
    # Reads over 1 MiB always go to a worker, never to the loop's own cached read.
    mine = cold_file(b"mine" * (1 << 19))
    theirs = make_file(b"theirs" * 4)

    async def main():
        busy, busy_read = _hold_worker(sparse_file(256 * 2**20))
        fd = os.open(mine, os.O_RDWR)
        f = AF(fd, "r+b", False)
        if op == "flush":
            queued = f.flush()
        elif op == "write":
            queued = f.write(b"XXXX")
        elif op == "read":
            queued = f.read()
        else:
            queued = f.readinto(bytearray(2 << 20))
        f._close_impl()
        # The caller closes its descriptor and the number is reused at once.
        os.close(fd)
        reused = os.open(theirs, os.O_RDWR)
        try:
            assert reused == fd
            # The queued call runs later on the file's own duplicate, which it kept
            # open: on the file it was made for, never on the reused number.
            result = await queued
        finally:
            os.close(reused)
        await busy_read
        await busy.close()
        return result
    result = run(main)
    assert open(theirs, "rb").read() == b"theirs" * 4
    expected = {"flush": None, "write": 4, "read": b"mine" * (1 << 19), "readinto": 2 << 20}
    assert result == expected[op]
    assert open(mine, "rb").read() == (b"XXXX" if op == "write" else b"mine") + b"mine" * ((1 << 19) - 1)


@pytest.mark.threads
def test_flush_waits_for_earlier_writes(make_file, run):
    path = make_file()
    big = os.urandom(32 * 2**20)

    async def main():
        f = AF(path, "wb")
        writes = [f.write(big), f.write(b"tail")]
        flushed = f.flush()
        later = f.write(b"!")                 # issued after the flush: not waited for
        await flushed
        assert all(w.done() for w in writes)
        assert os.path.getsize(path) >= len(big) + 4
        await later
        assert await f.flush() is None        # nothing outstanding: syncs at once
        await f.close()
    run(main)
    assert open(path, "rb").read() == big + b"tail!"


def test_flush_after_failed_write_still_resolves(run, make_file):
    async def main():
        f = AF(make_file(b"ro"), "rb")
        w = f.write(b"x")                     # fails on the worker: read-only descriptor
        fl = f.flush()
        with pytest.raises(OSError):
            await w
        assert await fl is None
        await f.close()
    run(main)


@pytest.fixture
def memory_dir(tmp_path):
    """A directory in memory when the machine has one: big sparse files read fast there."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        import tempfile
        with tempfile.TemporaryDirectory(dir=shm) as d:
            yield d
    else:
        yield str(tmp_path)


def test_transfers_past_the_kernel_limit_complete(memory_dir, run):
    # One read call moves at most 0x7ffff000 bytes; a larger transfer is continued.
    limit = 0x7FFFF000
    size = limit + 8192 + 5
    path = os.path.join(memory_dir, "big.bin")
    with open(path, "wb") as f:
        f.write(b"head")
        f.seek(limit - 2)
        f.write(b"seam")
        f.seek(size - 4)
        f.write(b"tail")

    def check(data):
        assert len(data) == size
        assert data[:4] == b"head" and data[-4:] == b"tail"
        assert data[limit - 2:limit + 2] == b"seam"

    async def main():
        f = AF(path, "rb")
        buf = bytearray(size)
        assert await f.readinto(buf) == size
        check(buf)
        del buf
        await f.seek(0)
        data = await f.read(-1)
        check(data)
        del data
        assert await f.tell() == size
        assert await f.read() == b""
        await f.close()
    run(main)


def test_short_read_at_end_of_file_stays_short(make_file, run):
    path = make_file(b"x" * 100)

    async def main():
        f = AF(path, "rb")
        pending = f.read(100)                 # planned against a size of 100
        os.truncate(path, 40)
        data = await pending
        assert 40 <= len(data) <= 100 and set(data) <= {ord("x")}
        await f.close()
    run(main)


@pytest.mark.threads
def test_files_keep_working_across_cleanup(make_file, run):
    path = make_file(b"abcdef")

    async def main():
        before = AF(path, "rb")
        assert await before.read(2) == b"ab"
        _quillmar.cleanup()
        # Bound before the cleanup: still served, through the batcher it holds.
        assert await before.read(2) == b"cd"
        after = AF(path, "rb")
        assert await after.read(3) == b"abc"
        _quillmar.cleanup()
        assert await asyncio.gather(before.read(2), after.read(3)) == [b"ef", b"def"]
        await before.close()
        await after.close()
    run(main)
    run(main)                                 # a new loop after cleanup


@pytest.mark.threads
def test_cleanup_while_operations_complete(make_file, run):
    path = make_file(os.urandom(1 << 20))

    async def main():
        f = AF(path, "rb")
        pending = [f.read(4096) for _ in range(200)]
        _quillmar.cleanup()                   # joins workers that may need the GIL
        # Tasks the stopped pool left queued run once the next operation restarts it.
        pending.append(f.read(4096))
        results = await asyncio.gather(*pending)
        assert sum(map(len, results)) == 201 * 4096
        await f.close()
    run(main)


@pytest.mark.threads
def test_close_waits_for_outstanding_operations(make_file, run):
    path = make_file()
    data = os.urandom(8 * 2**20)

    async def main():
        f = AF(path, "wb")
        pending = [f.write(data) for _ in range(4)]
        await f.close()                       # waits (bounded) for the writes
        assert [await p for p in pending] == [len(data)] * 4
    run(main)
    assert os.path.getsize(path) == 4 * len(data)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A tmpfs of its own (512 MiB), whose free blocks nothing else changes."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    import faultfs
    mountpoint = tmp_path / "memory"
    mountpoint.mkdir()
    faultfs.mount_tmpfs(mountpoint, 512 << 20)
    yield str(mountpoint)
    faultfs.detach(mountpoint)


def test_closing_a_removed_large_file_leaves_the_loop_free(small_tmpfs, run):
    # The last close of a file no name leads to frees all its blocks, which takes tens of
    # milliseconds for a few hundred MiB: the loop keeps its turns while they are freed.
    # A close that freed them on the loop's thread has done so before the loop turns
    # again.
    import quillmar
    path = os.path.join(small_tmpfs, "big.bin")
    empty = os.statvfs(small_tmpfs).f_bfree

    async def main():
        f = await quillmar.open(path, "wb")
        os.posix_fallocate(f.fileno(), 0, 384 << 20)
        os.unlink(path)
        closed = asyncio.ensure_future(f.close())
        turns = 0

        async def freed():
            nonlocal turns
            while os.statvfs(small_tmpfs).f_bfree < empty:
                await asyncio.sleep(0)
                turns += 1
        await asyncio.wait_for(freed(), 60)
        await asyncio.wait_for(closed, 60)
        return turns
    turns = run(main)
    assert turns >= 5, f"the loop had {turns} turns while the file was freed"


@pytest.mark.threads
def test_exit_with_operations_in_flight_is_clean(sparse_file, tmp_path):
    # Workers still completing when the interpreter exits must not take the process down.
    import subprocess
    import sys
    script = tmp_path / "exit_early.py"
    script.write_text(f"""
import asyncio, _quillmar
async def main():
    files = [_quillmar.AsyncFile({sparse_file(64 << 20)!r}, "rb") for _ in range(8)]
    global pending
    pending = [f.read() for f in files] + [f.read(4096) for f in files for _ in range(100)]
    await asyncio.sleep(0)
asyncio.run(main())
""")
    for _ in range(3):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr
