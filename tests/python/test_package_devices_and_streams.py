"""Files that are not regular files, against the built-in open: pipes, FIFOs, sockets,
terminals, /proc files whose size the kernel reports as 0, and endless devices. The
package reads them as the built-in does, in order at the kernel's offset where they
cannot seek; seekable() is False there and seek and tell raise what the built-in
raises."""
import asyncio
import builtins
import io
import os
import socket
import threading

import pytest

import quillmar


class _Streams:
    """Descriptors of each kind that cannot seek, by name: make(kind) gives (read end,
    write end); close(fd) closes one before the test ends, which closes the rest."""

    def __init__(self, directory):
        self._directory = directory
        self._open = set()

    def __call__(self, kind):
        if kind == "pipe":
            pair = os.pipe()
        elif kind == "socket":
            a, b = socket.socketpair()
            pair = (a.detach(), b.detach())
        else:
            path = self._directory / f"fifo{len(self._open)}"
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(path, os.O_WRONLY)
            os.set_blocking(reader, True)
            pair = (reader, writer)
        self._open.update(pair)
        return pair

    def close(self, fd):
        self._open.discard(fd)
        os.close(fd)

    def close_all(self):
        while self._open:
            os.close(self._open.pop())


@pytest.fixture
def streams(tmp_path):
    made = _Streams(tmp_path)
    yield made
    made.close_all()


def _outcome(call):
    try:
        return call()
    except Exception as e:      # noqa: BLE001 - compared with ours
        return type(e), e.errno if isinstance(e, OSError) and e.errno else str(e)


async def _our_outcome(call):
    try:
        return await call()
    except Exception as e:      # noqa: BLE001 - compared with theirs
        return type(e), e.errno if isinstance(e, OSError) and e.errno else str(e)


@pytest.mark.parametrize("kind", ["pipe", "socket", "fifo"])
@pytest.mark.parametrize("mode", ["rb", "wb", "r", "w"])
def test_files_that_cannot_seek_say_so(streams, run, kind, mode):
    reader, writer = streams(kind)
    fd = reader if "r" in mode else writer
    with builtins.open(fd, mode, closefd=False) as f:
        expected = [f.seekable(), _outcome(f.tell), _outcome(lambda: f.seek(0)),
                    _outcome(lambda: f.seek(0, 2))]

    async def main():
        async with quillmar.open(fd, mode, owns_fd=False) as f:
            assert [f.seekable(), await _our_outcome(f.tell),
                    await _our_outcome(lambda: f.seek(0)),
                    await _our_outcome(lambda: f.seek(0, 2))] == expected
    run(main)
    assert expected[0] is False


@pytest.mark.parametrize("mode", ["r+b", "w+", "a+b"])
def test_update_modes_need_a_file_that_can_seek(streams, run, mode):
    reader, _ = streams("socket")
    with pytest.raises(io.UnsupportedOperation) as theirs:
        builtins.open(reader, mode, closefd=False)

    async def main():
        with pytest.raises(io.UnsupportedOperation) as ours:
            await quillmar.open(reader, mode, owns_fd=False)
        assert str(ours.value) == str(theirs.value)
    run(main)
    os.fstat(reader)            # left open


def test_flush_of_a_stream_writes_out_without_syncing(streams, run):
    """A pipe cannot be synced (fsync gives EINVAL); flush writes out all the same, as
    the built-in's does."""
    reader, writer = streams("pipe")

    async def main():
        async with quillmar.open(writer, "w", owns_fd=False) as f:
            await f.write("line\n")
            await f.flush()
            assert os.read(reader, 100) == b"line\n"
    run(main)


@pytest.mark.parametrize("path, mode", [("/proc/version", "r"), ("/proc/self/cmdline", "rb"),
                                        ("/proc/sys/kernel/ostype", "r")])
def test_files_the_kernel_reports_empty_read_whole(run, path, mode):
    with builtins.open(path, mode) as f:
        expected = f.read()

    async def main():
        async with quillmar.open(path, mode) as f:
            assert await f.read() == expected
        async with quillmar.open(path, mode) as f:
            assert [line async for line in f] == expected.splitlines(keepends=True)
        assert expected
    run(main)


def test_endless_devices_read_as_asked(run):
    async def main():
        async with quillmar.open("/dev/zero", "rb") as f:
            assert await f.read(100) == bytes(100)
            assert await f.readline(10) == bytes(10)
        async with quillmar.open("/dev/urandom", "rb") as f:
            assert len(await f.read(16)) == 16
    run(main)


@pytest.mark.parametrize("kind", ["pipe", "socket", "fifo"])
def test_streams_read_and_write_as_builtin(streams, run, kind):
    """Reads come in order from the kernel's offset: read(n) waits for n bytes or the
    end, readline for a line; writes go out in order, and close writes out the rest."""
    reader, writer = streams(kind)

    def feed():
        for piece in (b"first li", b"ne\nsec", b"ond\n", b"tail"):
            os.write(writer, piece)
        streams.close(writer)

    async def main():
        async with quillmar.open(reader, "rb", owns_fd=False) as f:
            assert await f.read(5) == b"first"
            assert await f.readline() == b" line\n"
            assert await f.readline() == b"second\n"
            assert await f.read() == b"tail"
            assert await f.read() == b""
    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        run(main)
    finally:
        feeder.join()
    out_reader, out_writer = streams(kind)

    async def write():
        async with quillmar.open(out_writer, "w", owns_fd=False) as f:
            await f.write("one\n")
            await f.writelines(["two\n", "three\n"])
    run(write)
    streams.close(out_writer)
    with builtins.open(out_reader, "rb", closefd=False) as f:
        assert f.read() == b"one\ntwo\nthree\n"


# A FIFO opened by its path, side by side with the built-in open: the open waits for a
# writer that came first (a shell already waiting in its own open) or comes later, the
# file reads what the writer wrote, and seekable, seek and tell answer as the built-in's.
# A fresh interpreter, so that a hang shows as a timeout.
FIFO_BY_PATH_PROGRAM = """
import asyncio, builtins, os, subprocess, sys, time
import quillmar
path, loop_kind, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
factory = None
if loop_kind == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop

def writer(first=True):
    proc = subprocess.Popen(["sh", "-c", 'echo hi > "$0"', path])
    for _ in range(2_000 if first else 0):
        with open(f"/proc/{proc.pid}/wchan") as f:
            if f.read() == "wait_for_partner":
                break
        time.sleep(0.001)
    return proc

def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e), getattr(e, "errno", None)

async def our_outcome(call):
    try:
        return await call()
    except Exception as e:
        return type(e), getattr(e, "errno", None)

def positions(f):
    return [f.seekable(), outcome(f.tell), outcome(lambda: f.seek(0)),
            outcome(lambda: f.seek(0, 2))]

async def our_positions(f):
    return [f.seekable(), await our_outcome(f.tell), await our_outcome(lambda: f.seek(0)),
            await our_outcome(lambda: f.seek(0, 2))]

async def main():
    for i in range(rounds):
        mode = "rb" if i % 2 else "r"
        proc = writer()
        with builtins.open(path, mode) as f:
            expected = [f.read(), positions(f)]
        assert proc.wait() == 0
        proc = writer()
        async with quillmar.open(path, mode) as f:
            assert [await f.read(), await our_positions(f)] == expected
        assert proc.wait() == 0
    opening = asyncio.ensure_future(quillmar.open(path, "rb"))
    for _ in range(20):
        await asyncio.sleep(0)
    assert not opening.done()            # no writer yet
    proc = writer(first=False)
    async with await opening as f:
        assert await f.read() == b"hi\\n"
    assert proc.wait() == 0

with asyncio.Runner(loop_factory=factory) as runner:
    runner.run(main())
print("ok")
"""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_fifo_opened_by_path_reads_as_builtin(script, tmp_path, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = tmp_path / "fifo"
    os.mkfifo(path)
    proc = script(FIFO_BY_PATH_PROGRAM, path, loop_kind, 20, timeout=120)
    assert proc.stdout.strip() == "ok"
