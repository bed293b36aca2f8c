import asyncio
import errno
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _quillmar
from faultfs import FaultFS, detach, mount_tmpfs, mounted


def pytest_report_header(config):
    return f"_quillmar engine: {_quillmar.get_backend_info()['backend']}"


@pytest.fixture(autouse=True)
def fresh_config():
    """Every test starts and ends with the default settings."""
    _quillmar.reset_config()
    yield
    _quillmar.reset_config()


def _loop_factories():
    factories = [pytest.param(None, id="asyncio")]
    try:
        import uvloop
    except ImportError:
        factories.append(pytest.param(None, id="uvloop",
                                      marks=pytest.mark.skip(reason="uvloop is not installed")))
    else:
        factories.append(pytest.param(uvloop.new_event_loop, id="uvloop"))
    return factories


@pytest.fixture(params=_loop_factories())
def run(request):
    """Runs a coroutine function to completion on a fresh event loop: asyncio's own, and
    uvloop's."""
    def runner(coro_fn, *args):
        with asyncio.Runner(loop_factory=request.param) as r:
            return r.run(coro_fn(*args))
    return runner


@pytest.fixture
def make_file(tmp_path):
    """Creates a file with the given content and returns its path as a str."""
    counter = iter(range(1_000_000))

    def make(content=b"", name=None):
        path = tmp_path / (name or f"file{next(counter)}.bin")
        path.write_bytes(content)
        return str(path)
    return make


@pytest.fixture
def single_worker():
    """Restarts the worker pool with one worker, so that tasks can be held in its queue."""
    _quillmar.cleanup()
    _quillmar.configure({"io_worker_count": 1})
    yield
    _quillmar.cleanup()


@pytest.fixture
def sparse_file(tmp_path):
    """A file of the given size that takes no disk space, for reads that keep a worker busy."""
    def make(size):
        path = tmp_path / f"sparse{size}.bin"
        with open(path, "wb") as f:
            f.truncate(size)
        return str(path)
    return make


ENGINE = _quillmar.get_backend_info()["backend"]
URING = ENGINE == "io_uring"
# Tests of the worker pool's own mechanics (a worker held busy, its queue).
thread_engine_only = pytest.mark.skipif(URING, reason="worker-pool mechanics")
# Tests of what only the ring has (its settings, its inline completions).
uring_only = pytest.mark.skipif(not URING, reason="io_uring engine paths")


def descriptor_closed(fd):
    """Whether `fd` is no longer open in this process."""
    try:
        os.fstat(fd)
    except OSError:
        return True
    return False


def engine_expected():
    return os.environ.get("QUILLMAR_EXPECT_ENGINE")


@pytest.fixture
def script(tmp_path):
    """Runs Python source in a fresh interpreter with this one's environment (so the
    sanitizer runtime and the seccomp filter carry over); a hang shows as a timeout and
    a crash as its status. Returns the finished process; asserts it exited with 0."""
    def runner(source, *args, timeout=60, env=None):
        path = tmp_path / "script.py"
        path.write_text(textwrap.dedent(source))
        full_env = dict(os.environ, **(env or {}))
        proc = subprocess.run([sys.executable, str(path), *map(str, args)], capture_output=True,
                              text=True, timeout=timeout, env=full_env)
        assert proc.returncode == 0, f"status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
        return proc
    return runner


def rings_fdinfo():
    """The fdinfo fields of each io_uring ring open in this process, by descriptor."""
    rings = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") != "anon_inode:[io_uring]":
                continue
            with open(f"/proc/self/fdinfo/{name}") as info:
                rings[name] = dict(line.split(":", 1) for line in info if ":" in line)
        except OSError:
            continue        # closed meanwhile
    return rings


def under_asan():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_fraction(path):
    """The share of `path`'s pages that are in the page cache (mincore)."""
    import ctypes
    import mmap
    size = os.path.getsize(path)
    if size == 0:
        return 0.0
    page = os.sysconf("SC_PAGE_SIZE")
    pages = (size + page - 1) // page
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    fd = os.open(path, os.O_RDONLY)
    try:
        addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed")
        try:
            vec = ctypes.create_string_buffer(pages)
            if libc.mincore(addr, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore failed")
            return sum(b & 1 for b in vec.raw) / pages
        finally:
            libc.munmap(addr, size)
    finally:
        os.close(fd)


def evict(path):
    """Drops the file's pages from the page cache (where the file system lets them go),
    so that its next reads go to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


@pytest.fixture
def cold_file(make_file):
    """A file whose pages are not in the page cache, checked with mincore; reads of it
    go to the disk. Skips where the file system keeps everything in memory."""
    def make(content):
        path = make_file(content)
        evict(path)
        if resident_fraction(path) > 0:
            pytest.skip("the file's pages could not be evicted here")
        return path
    return make


@pytest.fixture
def evicted():
    """evict(), for tests that drop a file's pages again as they read it."""
    return evict


class Ticker:
    """A task that ticks every 10 ms and keeps the time of each tick: a call that holds
    the loop shows as no tick while it lasts."""

    def __init__(self):
        self.started = time.monotonic()
        self.stopped = None
        self.ticks = []
        self._task = asyncio.create_task(self._run())

    async def _run(self):
        while True:
            await asyncio.sleep(0.01)
            self.ticks.append(time.monotonic())

    def stop(self):
        self._task.cancel()
        self.stopped = time.monotonic()


def assert_turns_while_held(ticks, fs, since, until):
    """Asserts that `ticks` (the times of a loop's or a thread's turns, taken from
    `since` to `until`) include one while the file system held each delayed request
    that it answered meanwhile. A loop or thread that waited for such a request
    takes no turn from its arrival to its answer, however busy the machine; one that
    did not wait takes turns all along. Returns the number of such requests."""
    held = [(kind, arrived, answered) for kind, arrived, answered in fs.stalls()
            if answered is not None and since < arrived and answered < until]
    for kind, arrived, answered in held:
        turns = sum(1 for t in ticks if arrived < t < answered)
        assert turns > 0, f"no turn while the file system held the {kind} request"
    return len(held)


class Turns:
    """A task that takes a turn at every pass of its loop and counts the work done
    between two of its turns: whoever does the work adds one to `ops` per operation
    completed, on this loop's thread or another. Work that holds the loop (or the
    interpreter) shows as all of it done between two turns, however fast the machine.
    `between` lists the work done between two turns where there was any."""

    def __init__(self):
        self.ops = 0
        self.turns = 0
        self.between = []
        self._seen = 0
        self._task = asyncio.ensure_future(self._run())

    @property
    def most(self):
        return max(self.between, default=0)

    def _turn(self):
        if self.ops != self._seen:
            self.between.append(self.ops - self._seen)
        self._seen = self.ops

    async def _run(self):
        while True:
            await asyncio.sleep(0)
            self.turns += 1
            self._turn()

    def stop(self):
        """Ends the task; work done since its last turn counts too."""
        self._task.cancel()
        self._turn()


# Mount errors that mean this machine does not let us mount at all.
REFUSED = (errno.EPERM, errno.EACCES, errno.ENODEV, errno.ENOENT)


@pytest.fixture
def fuse(tmp_path):
    """Mounts fault-injecting FUSE file systems under tmp_path (`fuse(direct_io=...,
    cache_entries=...)`, see faultfs.py), each unmounted, with its server stopped, when
    the test ends."""
    if os.geteuid() != 0:
        pytest.skip("mounting a FUSE file system needs root")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    systems = []

    def mount(direct_io=True, cache_entries=False):
        mountpoint = tmp_path / f"fuse{len(systems)}"
        mountpoint.mkdir()
        try:
            fs = FaultFS(mountpoint, direct_io, cache_entries)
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
