"""Other writers of the same file, appends, holes, failures before an operation is
issued, closing under long calls, and positions at the edges of the 64-bit range."""
import asyncio
import errno
import hashlib
import os
import time

import pytest

import _quillmar
from conftest import URING, under_asan

AF = _quillmar.AsyncFile
BLOCK = 4096


def _blocks(count):
    return [bytes([65 + i]) * BLOCK for i in range(count)]


def _open_for_append(path, how):
    if how == "path ab":
        return AF(path, "ab")
    if how == "path wa":
        # Truncates, then appends without O_APPEND.
        return AF(path, "wa")
    flags = os.O_WRONLY | (os.O_APPEND if how == "adopted O_APPEND" else 0)
    return AF(os.open(path, flags), "ab", True)


@pytest.mark.threads
@pytest.mark.parametrize("how", ["path ab", "path wa", "adopted ab", "adopted O_APPEND"])
def test_unawaited_appends_land_in_call_order(make_file, run, how):
    head = b"" if how == "path wa" else b"head"

    async def main(path):
        f = _open_for_append(path, how)
        blocks = _blocks(8)
        counts = await asyncio.gather(*[f.write(b) for b in blocks])
        assert counts == [BLOCK] * 8
        assert await f.tell() == len(head) + 8 * BLOCK
        await f.close()
        with open(path, "rb") as check:
            assert check.read() == head + b"".join(blocks)

    # Several rounds: the order the workers run the writes in varies between them.
    for _ in range(20):
        run(main, make_file(b"head"))


# Another writer changes the file between the calls of ours: the same steps on the
# built-in file (unbuffered) and on ours give the same results and leave the same file.
# ("other", ...) steps are the other writer's: an append, or a truncate.
OTHER_WRITERS = {
    "append, then read, seek to the end and write": ("r+b", b"one\n", [
        ("other", "append", b"two\n"), ("read", -1), ("seek", 0, 2), ("write", b"three\n"),
        ("tell",)]),
    "append seen by a read that reaches the end": ("r+b", b"0123456789", [
        ("read", 4), ("other", "append", b"abcdef"), ("read", 100), ("read", 1)]),
    "truncate under an open file": ("r+b", bytes(range(100)), [
        ("other", "truncate", 10), ("read", 50), ("tell",), ("write", b"X"), ("seek", 0, 2)]),
    "truncate after a seek to the end": ("r+b", b"x" * 50, [
        ("seek", 0, 2), ("other", "truncate", 20), ("seek", -5, 2), ("read", 10),
        ("write", b"Y"), ("tell",)]),
    "append mode reads back its own last append": ("a+b", b"mine", [
        ("write", b"A"), ("other", "append", b"other"), ("write", b"B"), ("tell",),
        ("seek", 0), ("read", -1), ("seek", -1, 2), ("read", 5)]),
}


def _other(path, how, arg):
    if how == "append":
        with open(path, "ab") as other:
            other.write(arg)
    else:
        os.truncate(path, arg)


@pytest.mark.parametrize("mode, content, steps", OTHER_WRITERS.values(), ids=OTHER_WRITERS)
def test_other_writers_are_seen_as_the_builtin_file_sees_them(make_file, run, mode, content,
                                                               steps):
    builtin_path, our_path = make_file(content), make_file(content)
    expected = []
    with open(builtin_path, mode, buffering=0) as f:
        for name, *args in steps:
            expected.append(_other(builtin_path, *args) if name == "other"
                            else getattr(f, name)(*args))

    async def main():
        f = AF(our_path, mode)
        got = []
        for name, *args in steps:
            got.append(_other(our_path, *args) if name == "other"
                       else await getattr(f, name)(*args))
        await f.close()
        return got
    assert run(main) == expected
    with open(builtin_path, "rb") as b, open(our_path, "rb") as o:
        assert o.read() == b.read()


def test_adopted_append_descriptor_writes_after_other_writers(make_file, run):
    # Append mode over a descriptor opened without O_APPEND: each write goes where the
    # kernel says the file ends at the call, never over another writer's bytes.
    path = make_file(b"head")

    async def main():
        f = AF(os.open(path, os.O_WRONLY), "ab", True)
        assert await f.write(b"XX") == 2
        with open(path, "ab") as other:
            other.write(b"other")
        assert await f.write(b"YY") == 2
        assert await f.tell() == 13
        await f.close()
    run(main)
    assert open(path, "rb").read() == b"headXXotherYY"


@pytest.mark.threads
def test_read_of_a_hole_waits_for_the_write_that_makes_it(make_file, run):
    # The read is called after a write that extends the file past it: run one by one, it
    # reads the hole the write leaves (zeros), not an end of file before the write lands.
    path = make_file()

    async def main():
        for _ in range(20):
            f = AF(path, "w+b")
            await f.seek(4096)
            writing = f.write(b"x" * (8 << 20))
            await f.seek(0)
            assert await f.read(4096) == bytes(4096)
            assert await f.read(10) == b"x" * 10
            assert await writing == 8 << 20
            await f.close()
    run(main)


def test_appends_follow_awaited_ones_and_other_writers(make_file, run):
    async def main(path):
        f = AF(path, "ab")
        assert await f.write(b"1" * 10) == 10
        with open(path, "ab") as other:
            other.write(b"o" * 5)
        await asyncio.gather(f.write(b"2" * 3), f.write(b"3" * 3))
        assert await f.tell() == 4 + 10 + 5 + 6
        await f.close()
        assert open(path, "rb").read() == b"head" + b"1" * 10 + b"o" * 5 + b"222333"
    run(main, make_file(b"head"))


@pytest.fixture
def huge(tmp_path):
    """What no allocation can serve: a 1 TiB sparse file and a 1 TiB mapping that
    reserves nothing. Needs the kernel's heuristic overcommit, which refuses a single
    allocation of that size (the sanitizer's allocator is told to return null too)."""
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() != "0":
            pytest.skip("needs heuristic overcommit")
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(2**40)
    return str(path)


def test_operations_that_fail_before_issue_leave_no_trace(script, huge, tmp_path):
    env = None
    if under_asan():
        # The sanitizer's allocator returns null as the system's would, and its warning
        # about the refused size goes to a log of this test's own, read below.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
               + f":allocator_may_return_null=1:log_path={tmp_path}/asan"}
    script("""
        import asyncio, mmap, sys
        import _quillmar
        path = sys.argv[1]
        # Named by the mmap module only from Python 3.13 on; Linux's value.
        NORESERVE = getattr(mmap, "MAP_NORESERVE", 0x4000)

        async def main():
            f = _quillmar.AsyncFile(path, "r+b")
            # The copy of a 1 TiB write cannot be made: the caller's buffer must be
            # released all the same, so that it can be resized or closed.
            mm = mmap.mmap(-1, 2**40, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | NORESERVE)
            try:
                f.write(mm)
            except MemoryError:
                pass
            else:
                raise AssertionError("write of 1 TiB did not fail")
            mm.close()                       # BufferError while a view is exported
            # A read whose result cannot be allocated leaves the position alone.
            try:
                f.read()
            except MemoryError:
                pass
            else:
                raise AssertionError("read of 1 TiB did not fail")
            assert await f.tell() == 0
            assert await f.read(3) == bytes(3)
            await f.close()
        asyncio.run(main())
        print("ok")
    """, huge, env=env)
    for report in tmp_path.glob("asan.*"):
        for line in report.read_text().splitlines():
            assert "failed to allocate" in line, line


@pytest.mark.parametrize("owns", [True, False])
def test_closed_file_makes_no_call_on_its_descriptor_number(make_file, run, owns):
    small = make_file(b"0123456789")
    big = make_file(b"x" * 1000)

    async def main():
        fd = os.open(small, os.O_RDONLY)
        f = AF(fd, "rb", owns)
        assert await f.read(2) == b"01"
        await f.close()
        if not owns:
            os.close(fd)
        reused = os.open(big, os.O_RDONLY)   # takes the number the file had
        try:
            assert reused == fd
            assert await f.tell() == 2
            assert await f.seek(5) == 5
            with pytest.raises(ValueError, match="closed file"):
                await f.seek(0, 2)
            assert os.pread(reused, 3, 0) == b"xxx"
        finally:
            os.close(reused)
    run(main)


@pytest.mark.threads
@pytest.mark.parametrize("owns", [True, False])
def test_close_returns_while_a_call_is_in_the_kernel(sparse_file, make_file, run, owns):
    # A fresh 512 MiB buffer takes the kernel a long while to fill (every page is
    # faulted in on the way), far longer than the close may wait.
    _quillmar.configure({"close_timeout_ms": 20})
    path = sparse_file(512 * 2**20)
    other = make_file(b"other" * 10)

    async def main():
        fd = os.open(path, os.O_RDONLY)
        f = AF(fd, "rb", owns)
        buf = bytearray(512 * 2**20)
        pending = f.readinto(buf)
        await asyncio.sleep(0.05)             # let the worker enter the call
        started = time.monotonic()
        await f.close()
        closed_in = time.monotonic() - started
        assert not pending.done(), "the read ended before the close: nothing was shown"
        if not owns:
            os.close(fd)
        reused = os.open(other, os.O_RDWR)
        try:
            assert await pending == 512 * 2**20
            # The read's own time is the measure: a close that waited for it would take
            # most of it, and leave next to nothing of it after its return.
            read_on = time.monotonic() - started - closed_in
            assert closed_in < read_on, (closed_in, read_on)
            assert os.pread(reused, 50, 0) == b"other" * 10
        finally:
            os.close(reused)
        if owns:
            # Our descriptor stayed open, so its number was not reused, until its last
            # call ended.
            assert reused != fd
            with pytest.raises(OSError) as info:
                os.fstat(fd)
            assert info.value.errno == errno.EBADF
    run(main)


@pytest.mark.threads
@pytest.mark.parametrize("owns", [True, False])
def test_work_held_behind_a_running_call_still_runs_after_the_close(sparse_file, make_file,
                                                                    run, owns):
    # A write from a fresh 512 MiB buffer holds the kernel far longer than the close
    # waits; the truncate and the read called after it wait for it, and run on the
    # file's descriptor once it ends, though the close has returned by then.
    _quillmar.configure({"close_timeout_ms": 20})
    path = make_file(b"")

    async def main():
        fd = os.open(path, os.O_RDWR)
        f = AF(fd, "r+b", owns)
        write = f.write(bytes(512 * 2**20))
        truncate = f.truncate(100)
        await f.seek(0)
        read = f.read(10)
        await f.close()
        if write.done():
            # A slowed build (the sanitizers) can finish the write within the close's wait.
            pytest.skip("the write ended before the close: nothing would be shown")
        if not owns:
            os.close(fd)
        assert await write == 512 * 2**20
        assert await truncate is None
        assert await read == bytes(10)
    run(main)
    assert os.path.getsize(path) == 100


@pytest.mark.parametrize("offset, whence", [
    (-1, 0), (-2**63, 0), (-11, 2), (-4, 1), (2**63 - 3, 1), (2**63 - 10, 2)])
def test_positions_at_the_edges_fail_as_the_kernel_would(make_file, run, offset, whence):
    # Before the start or past the largest offset: refused as lseek refuses them, and the
    # position stays where it was.
    path = make_file(b"0123456789")

    async def main():
        f = AF(path, "r+b")
        assert await f.seek(3) == 3
        with pytest.raises(ValueError) as info:
            await f.seek(offset, whence)
        assert info.value.args == (errno.EINVAL, "I/O operation failed")
        assert await f.tell() == 3
        assert await f.seek(2**63 - 1) == 2**63 - 1
        with pytest.raises(OSError) as info:
            await f.write(b"x")
        assert info.value.errno == errno.EFBIG
        assert await f.tell() == 2**63 - 1
        assert await f.read() == await f.read(1) == b""
        await f.close()
    run(main)
    with open(path, "rb") as f:
        with pytest.raises(OSError) as info:
            f.seek(3)
            f.seek(offset, whence)
        assert info.value.errno == errno.EINVAL and f.tell() == 3


@pytest.mark.parametrize("ending", ["caller cancelled", "loop closed"])
def test_bytes_written_without_a_copy_stay_alive_until_they_land(tmp_path, ending):
    # A write of a bytes object keeps the object, not a copy of it, until the kernel has
    # taken the bytes: the caller drops its reference at once, and its task is
    # cancelled or its loop closed while the write runs. Large enough to run away from
    # the loop's thread; freed early, the file would get whatever took the memory (and
    # the sanitizer build reports the use after free).
    path = str(tmp_path / "out.bin")
    f = AF(path, "wb")
    data = os.urandom(8 << 20)
    digest = hashlib.sha256(data).digest()

    async def start():
        task = asyncio.ensure_future(f.write(data))
        await asyncio.sleep(0)
        if ending == "caller cancelled":
            # Usually still running; a busy machine may have let it land already.
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(start())
    del data
    loop.close()
    f.close()       # waits for the write in flight
    with open(path, "rb") as written:
        assert hashlib.sha256(written.read()).digest() == digest
