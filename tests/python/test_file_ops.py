"""AsyncFile operations end to end: results, positions, modes and every failure."""
import asyncio
import errno
import os

import pytest

import _quillmar
from conftest import URING, descriptor_closed, thread_engine_only

AF = _quillmar.AsyncFile
TEN = b"0123456789"


def test_reads_follow_position(make_file, run):
    async def main():
        f = AF(make_file(TEN), "rb")
        assert await f.read(4) == b"0123"
        assert await f.tell() == 4
        assert await f.read(-1) == b"456789"
        assert await f.read(-1) == b""
        assert await f.read(0) == b""
        assert await f.seek(100) == 100
        assert await f.read(5) == b""
        await f.close()
    run(main)


@pytest.mark.threads
def test_unawaited_operations_get_consecutive_ranges(make_file, run):
    path = make_file()

    async def main():
        f = AF(path, "w+b")
        first, second = f.write(b"abc"), f.write(b"def")
        assert await f.tell() == 6                     # reserved at the call
        assert (await first, await second) == (3, 3)
        assert await f.seek(0) == 0
        chunks = [f.read(2) for _ in range(3)]
        assert await asyncio.gather(*chunks) == [b"ab", b"cd", b"ef"]
        await f.close()
    run(main)
    with open(path, "rb") as f:
        assert f.read() == b"abcdef"


@pytest.mark.threads
def test_many_concurrent_operations_keep_their_data(make_file, run):
    blocks = [bytes([i]) * 4096 for i in range(256)]
    path = make_file()

    async def main():
        f = AF(path, "w+b")
        assert await asyncio.gather(*(f.write(b) for b in blocks)) == [4096] * 256
        await f.seek(0)
        assert await asyncio.gather(*(f.read(4096) for _ in blocks)) == blocks
        await f.close()
    run(main)


def test_write_variants_and_buffer_reuse(make_file, run):
    path = make_file()

    async def main():
        f = AF(path, "wb")
        assert await f.write(b"") == 0
        assert await f.tell() == 0
        data = bytearray(b"abc")
        pending = f.write(data)
        data.extend(b"xyz" * 1000)                      # resized right after the call
        data[0:3] = b"!!!"
        assert await pending == 3
        assert await f.write(memoryview(b"defg")[1:]) == 3
        await f.close()
    run(main)
    with open(path, "rb") as f:
        assert f.read() == b"abcefg"


@pytest.mark.parametrize("size", [1, 65536, 65537, 3 * 2**20])
def test_sizes_around_the_buffer_limit(make_file, run, size):
    # Up to buffer_size the memory comes from the pool, above it from the heap.
    data = os.urandom(size)
    path = make_file()

    async def main():
        f = AF(path, "w+b")
        assert await f.write(data) == size
        await f.seek(0)
        assert await f.read() == data
        await f.seek(0)
        buf = bytearray(size + 10)
        assert await f.readinto(buf) == size
        assert bytes(buf[:size]) == data
        await f.close()
    run(main)


def test_direct_writes_from_aligned_memory_work_as_the_builtin_files_do(tmp_path, run):
    # O_DIRECT takes only aligned memory: the engine's copy of the caller's buffer must be
    # aligned as that buffer was, from the pool (up to buffer_size) and from the heap.
    import mmap
    memory = mmap.mmap(-1, 2**17 + 4096)
    memory.write(os.urandom(len(memory)))
    view = memoryview(memory)
    # (where in a page, size); the refused ones last, since a write that fails leaves the
    # engine's position past it, where the built-in file's stays.
    writes = [(0, 4096), (512, 4096), (0, 2**17), (512, 2**17), (1, 4096), (4095, 2**17)]
    paths = tmp_path / "builtin", tmp_path / "ours"
    try:
        fds = [os.open(p, os.O_RDWR | os.O_CREAT | os.O_DIRECT, 0o644) for p in paths]
    except OSError as e:
        pytest.skip(f"no O_DIRECT here: {e}")

    def written(write, at, n):
        try:
            return write(view[at:at + n])
        except OSError as e:
            return e.errno

    async def main():
        f = AF(fds[1], "r+b")
        got = []
        for at, n in writes:
            try:
                got.append(await f.write(view[at:at + n]))
            except (OSError, ValueError) as e:  # the engine reports EINVAL as ValueError
                got.append(e.args[0])
        await f.close()
        return got
    try:
        with open(fds[0], "r+b", buffering=0, closefd=False) as builtin:
            expected = [written(builtin.write, at, n) for at, n in writes]
        got = run(main)
    finally:
        view.release()
        memory.close()
        for fd in fds:
            os.close(fd)
    assert got == expected
    assert expected == [4096, 4096, 2**17, 2**17, errno.EINVAL, errno.EINVAL]
    assert paths[1].read_bytes() == paths[0].read_bytes()


def test_small_buffer_size_setting(make_file, run):
    _quillmar.configure({"buffer_size": 16, "buffer_pool_max": 1})
    data = os.urandom(1000)

    async def main():
        f = AF(make_file(data), "rb")
        assert await asyncio.gather(*(f.read(10) for _ in range(100))) == [
            data[i:i + 10] for i in range(0, 1000, 10)]
        await f.close()
    run(main)
    _quillmar.drain_buffer_pool()


def test_readinto(make_file, run):
    async def main():
        f = AF(make_file(TEN), "rb")
        assert await f.readinto(bytearray()) == 0
        buf = bytearray(4)
        assert await f.readinto(buf) == 4 and buf == b"0123"
        view = memoryview(bytearray(100))
        assert await f.readinto(view[10:]) == 6
        assert bytes(view[10:16]) == b"456789"
        assert await f.readinto(bytearray(3)) == 0          # at end of file
        await f.close()
    run(main)


def test_seek_and_tell(make_file, run):
    async def main():
        f = AF(make_file(TEN), "rb")
        assert await f.seek(10) == 10
        assert await f.seek(5, 1) == 15
        assert await f.seek(-3, 2) == 7
        assert await f.read() == b"789"
        await f.close()
    run(main)


def test_truncate(make_file, run):
    path = make_file(TEN)

    async def main():
        f = AF(path, "r+b")
        await f.seek(10)
        assert await f.truncate(20) is None
        assert await f.tell() == 10
        assert await f.truncate(3) is None
        assert await f.tell() == 3
        await f.close()
    run(main)
    assert os.path.getsize(path) == 3


@pytest.mark.parametrize("mode, start, expected", [
    ("ab", 10, TEN + b"xy"),
    ("a+", 10, TEN + b"xy"),
    ("wa", 0, b"xy"),          # truncates, then writes at the size seen at the call
    ("r+b", 0, b"xy23456789"),
    ("wb", 0, b"xy"),
    ("w+", 0, b"xy"),
])
def test_open_modes(make_file, run, mode, start, expected):
    path = make_file(TEN)

    async def main():
        f = AF(path, mode)
        assert await f.tell() == start
        assert await f.write(b"xy") == 2
        await f.close()
    run(main)
    with open(path, "rb") as f:
        assert f.read() == expected


def test_append_follows_other_writers(make_file, run):
    path = make_file(TEN)

    async def main():
        f = AF(path, "ab")
        with open(path, "r+b") as other:
            other.truncate(50)
        assert await f.write(b"12345") == 5
        assert await f.tell() == 55
        await f.close()
    run(main)
    assert os.path.getsize(path) == 55


def test_exclusive_create(make_file, tmp_path, run):
    with pytest.raises(FileExistsError) as info:
        AF(make_file(b"x"), "xb")
    assert info.value.errno == errno.EEXIST
    path = str(tmp_path / "new.bin")

    async def main():
        f = AF(path, "x")
        await f.write(b"new")
        await f.close()
    run(main)
    assert open(path, "rb").read() == b"new"
    assert os.stat(path).st_mode & 0o777 == 0o644 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("mode, message", [
    ("", "Invalid mode: missing mode character"),
    ("b", "Invalid mode: missing mode character"),
    ("+", "Invalid mode: missing mode character"),
    ("xw", "Invalid mode: cannot combine x and w"),
])
def test_bad_modes(tmp_path, mode, message):
    path = tmp_path / "never.bin"
    with pytest.raises(ValueError, match=f"^{message}$"):
        AF(str(path), mode)
    assert not path.exists()
    with pytest.raises(ValueError, match=f"^{message}$"):
        AF(0, mode)


def test_descriptor_modes_never_create_or_reopen(make_file, run):
    fd = os.open(make_file(TEN), os.O_RDONLY)

    async def main():
        f = AF(fd, "x", False)          # accepted on any descriptor, nothing is created
        assert await f.tell() == 0
        g = AF(fd, "a", False)          # append starts at the file's size
        assert await g.tell() == 10
        await f.close()
        await g.close()
    run(main)
    os.close(fd)


def test_append_on_unusable_descriptor_starts_at_zero(run):
    async def main():
        f = AF(987654, "a", False)
        assert await f.tell() == 0
        f._close_impl()
    run(main)


def test_closed_file(make_file, run):
    async def main():
        f = AF(make_file(TEN), "r+b")
        fd = f.fileno()
        assert await f.close() is None
        assert descriptor_closed(fd)
        # The ring engine keeps reporting the number it had.
        assert f.fileno() == (fd if URING else -1)
        for call in (lambda: f.read(), lambda: f.write(b"x"), lambda: f.readinto(bytearray(1)),
                     lambda: f.truncate(1)):
            with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
                await call()
        with pytest.raises(OSError, match="^flush on closed file$") as info:
            await f.flush()
        assert type(info.value) is OSError and info.value.errno is None
        assert await f.tell() == 0
        assert await f.seek(0) == 0
        assert await f.close() is None          # closing again is harmless
    run(main)


def test_close_outside_a_loop_returns_none(make_file):
    f = AF(make_file(TEN))
    fd = f.fileno()
    assert f.close() is None
    assert descriptor_closed(fd)


def test_operations_outside_a_loop_raise(make_file):
    f = AF(make_file(TEN))
    for call in (f.read, f.flush, f.tell, lambda: f.write(b"x"), lambda: f.seek(0),
                 lambda: f.truncate(0), lambda: f.readinto(bytearray(1))):
        with pytest.raises(ValueError, match="^No running event loop$"):
            call()
    f.close()


def test_adopted_descriptor_stays_open(make_file, run):
    fd = os.open(make_file(TEN), os.O_RDONLY)

    async def main():
        f = AF(fd, "rb", False)
        assert await f.read(2) == b"01"
        await f.close()
        assert f.fileno() == fd
    run(main)
    assert os.pread(fd, 2, 0) == b"01"
    os.close(fd)


@pytest.mark.parametrize("mode, flags, steps", [
    ("rb", os.O_RDONLY, [("read", 4)]),
    ("r+b", os.O_RDWR, [("read", 3), ("write", b"XY"), ("seek", 1, 1)]),
    ("r+b", os.O_RDWR, [("seek", 0, 2), ("write", b"tail")]),
    ("r+b", os.O_RDWR, [("seek", 30)]),
], ids=["read", "read-write-seek", "write-at-end", "past-the-end"])
def test_descriptor_kept_by_the_caller_is_left_at_the_files_position(make_file, run, mode,
                                                                    flags, steps):
    # As the built-in file over a descriptor it does not close leaves it: its offset
    # where the file's reads, writes and seeks left the position.
    def play(path, f):
        for name, *args in steps:
            yield getattr(f, name)(*args)

    builtin_path, our_path = make_file(TEN), make_file(TEN)
    fd = os.open(builtin_path, flags)
    with open(fd, mode, buffering=0, closefd=False) as f:
        for _ in play(builtin_path, f):
            pass
    expected = os.lseek(fd, 0, os.SEEK_CUR)
    os.close(fd)

    fd = os.open(our_path, flags)

    async def main():
        f = AF(fd, mode, False)
        for step in play(our_path, f):
            await step
        await f.close()
    run(main)
    assert os.lseek(fd, 0, os.SEEK_CUR) == expected
    os.close(fd)
    assert open(our_path, "rb").read() == open(builtin_path, "rb").read()


def test_owned_descriptor_is_closed(make_file, run):
    fd = os.open(make_file(TEN), os.O_RDONLY)

    async def main():
        f = AF(fd, "rb", True)
        await f.close()
    run(main)
    with pytest.raises(OSError):
        os.fstat(fd)


def test_dropping_an_unclosed_file_closes_it(make_file, run):
    fd = os.open(make_file(TEN), os.O_RDONLY)

    async def main():
        f = AF(fd, "rb", True)
        assert await f.read(1) == b"0"
        del f
    run(main)
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.parametrize("call, exc, err, message", [
    (lambda f: f.seek(0, 3), ValueError, None, "Invalid whence value"),
    (lambda f: f.truncate(-1), ValueError, None, "negative size not allowed"),
    (lambda f: f.readinto(b"immutable"), ValueError, None, "readinto() requires a writable buffer"),
    (lambda f: f.readinto(None), ValueError, None, "readinto() requires a writable buffer"),
], ids=["whence", "negative-truncate", "readonly-buffer", "no-buffer"])
def test_argument_failures_on_the_future(make_file, run, call, exc, err, message):
    async def main():
        f = AF(make_file(TEN), "r+b")
        future = call(f)
        assert isinstance(future, asyncio.Future)
        with pytest.raises(exc) as info:
            await future
        assert type(info.value) is exc and str(info.value) == message
        assert await f.tell() == 0
        await f.close()
    run(main)


# Reads to the end and seeks from it ask the kernel for the end (fstat); the worker-pool
# engine syncs on a worker, the ring engine with a ring request.
@pytest.mark.parametrize("call, message, ring_message", [
    (lambda f: f.read(), "fstat failed", "fstat failed"),
    (lambda f: f.readinto(bytearray(4)), "fstat failed", "fstat failed"),
    (lambda f: f.seek(0, 2), "fstat failed", "fstat failed"),
    (lambda f: f.truncate(0), "truncate failed", "truncate failed"),
    (lambda f: f.flush(), "fsync failed", "I/O operation failed"),
])
def test_system_call_failures(run, call, message, ring_message):
    # A descriptor number that is not open makes every system call fail with EBADF.
    if URING:
        message = ring_message

    async def main():
        f = AF(876543, "rb", False)
        with pytest.raises(OSError) as info:
            await call(f)
        assert type(info.value) is OSError
        assert info.value.errno == errno.EBADF and info.value.strerror == message
        f._close_impl()
    run(main)


def test_append_write_fstat_failure(run):
    async def main():
        f = AF(876543, "ab", False)
        with pytest.raises(OSError, match="fstat failed") as info:
            await f.write(b"x")
        assert info.value.errno == errno.EBADF
        assert await f.tell() == 0
        f._close_impl()
    run(main)


def test_truncate_read_only_descriptor(make_file, run):
    async def main():
        f = AF(make_file(TEN), "rb")
        with pytest.raises(OSError, match="truncate failed") as info:
            await f.truncate(1)
        assert type(info.value) is OSError and info.value.errno in (errno.EINVAL, errno.EBADF)
        await f.close()
    run(main)


@pytest.mark.parametrize("call, exc, err", [
    (lambda f: f.read(10), OSError, errno.EISDIR),
    (lambda f: f.readinto(bytearray(10)), OSError, errno.EISDIR),
])
def test_worker_failures_use_the_errno_class(tmp_path, run, call, exc, err):
    async def main():
        fd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
        f = AF(fd, "rb", True)
        with pytest.raises(exc) as info:
            await call(f)
        assert info.value.errno == err and info.value.strerror == "I/O operation failed"
        # A failure on the worker comes after the position advanced at submission.
        assert await f.tell() > 0
        await f.close()
    run(main)


def test_worker_write_failure_maps_errno(make_file, run):
    async def main():
        f = AF(make_file(TEN), "rb")          # writing to a read-only descriptor: EBADF
        with pytest.raises(OSError) as info:
            await f.write(b"abc")
        assert type(info.value) is OSError
        assert info.value.errno == errno.EBADF and info.value.strerror == "I/O operation failed"
        await f.close()
    run(main)


def test_flush_resolves_none(make_file, run):
    async def main():
        f = AF(make_file(), "wb")
        await f.write(b"data")
        assert await f.flush() is None
        await f.close()
    run(main)


def test_config_applies_to_files_opened_afterwards(make_file, run):
    path = make_file(b"x" * 100)

    async def main():
        before = AF(path, "rb")
        _quillmar.configure({"buffer_size": 1})
        after = AF(path, "rb")
        assert await before.read() == await after.read() == b"x" * 100
        await before.close()
        await after.close()
    run(main)
