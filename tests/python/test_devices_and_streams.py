"""Files whose size the kernel does not report (procfs, sysfs, devices) and descriptors
it does not seek (pipes, FIFOs, sockets), side by side with the built-in file: read to
the kernel's end of file, written in full, and refused a position as the kernel
refuses it."""
import asyncio
import errno
import os
import socket
import threading

import pytest

import _quillmar

AF = _quillmar.AsyncFile


def _builtin_read(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


# Files of the kernel's own file systems: reported as empty (procfs) or as a page
# (sysfs), with a few bytes in them.
KERNEL_FILES = [path for path in ("/proc/version", "/proc/self/cmdline",
                                  "/proc/sys/kernel/ostype", "/sys/devices/system/cpu/online")
                if os.path.exists(path)]


@pytest.mark.parametrize("path", KERNEL_FILES)
def test_kernel_files_read_to_their_end(run, path):
    expected = _builtin_read(path)
    assert expected and os.stat(path).st_size != len(expected)

    async def main():
        f = AF(path, "rb")
        assert await f.read() == expected
        assert await f.tell() == len(expected)
        assert await f.read() == b""
        await f.seek(0)
        chunks = []
        while chunk := await f.read(7):
            chunks.append(chunk)
        assert b"".join(chunks) == expected
        assert await f.seek(0, 2) == 0 if path.startswith("/proc") else 4096
        await f.seek(2)
        buffer = bytearray(len(expected) + 10)
        assert await f.readinto(buffer) == len(expected) - 2
        assert bytes(buffer[:len(expected) - 2]) == expected[2:]
        await f.close()
    run(main)


def test_devices_read_and_write_as_the_kernel_serves_them(run):
    async def main():
        zero = AF("/dev/zero", "rb")
        assert await zero.read(10) == bytes(10)
        assert await zero.seek(100) == 0          # it seeks, and keeps its offset at 0
        buffer = bytearray(b"x" * 8)
        assert await zero.readinto(buffer) == 8 and buffer == bytes(8)
        await zero.close()
        random = AF("/dev/urandom", "rb")
        first, second = await random.read(32), await random.read(32)
        assert len(first) == len(second) == 32 and first != second
        await random.close()
        null = AF("/dev/null", "r+b")
        assert await null.write(b"gone") == 4
        assert await null.read() == b""
        await null.close()
    run(main)


@pytest.mark.parametrize("path", ["/dev/zero", "/dev/null", "/dev/full"])
def test_devices_seek_where_their_driver_puts_them(run, path):
    # The built-in file's seek asks lseek, whose answer a device's driver gives.
    seeks = [(100, 0), (5, 1), (-3, 2), (-5, 0), (0, 1), (2**62, 1)]
    with open(path, "rb", buffering=0) as builtin:
        expected = [builtin.seek(offset, whence) for offset, whence in seeks] + [builtin.tell()]

    async def main():
        f = AF(path, "rb")
        got = [await f.seek(offset, whence) for offset, whence in seeks] + [await f.tell()]
        assert await f.read(3) == (bytes(3) if path != "/dev/null" else b"")
        await f.close()
        return got
    assert run(main) == expected


def test_a_kernel_file_that_refuses_pwrite_is_written_as_the_builtin_file_writes_it(run):
    # /proc/self/comm seeks, yet refuses pwrite (ESPIPE); the built-in file's write works.
    path = "/proc/self/comm"
    with open(path, "rb") as f:
        before = f.read()
    try:
        with open(path, "r+b", buffering=0) as builtin:
            assert builtin.write(b"qm-builtin") == 10

        async def main():
            f = AF(path, "r+b")
            assert await f.write(b"qm-ours") == 7
            await f.close()
        run(main)
        with open(path, "rb") as f:
            assert f.read() == b"qm-ours\n"
    finally:
        with open(path, "wb") as f:
            f.write(before.rstrip(b"\n"))


async def _refuse_positions(f):
    for call in (lambda: f.seek(0), lambda: f.seek(0, 2), lambda: f.tell()):
        with pytest.raises(OSError) as info:
            await call()
        assert info.value.errno == errno.ESPIPE


def test_pipe_is_read_and_written_in_order_at_the_kernels_offset(run):
    data = os.urandom(300_000)        # several times what the pipe holds

    async def main():
        r, w = os.pipe()
        reader, writer = AF(r, "rb", True), AF(w, "wb", True)
        written = writer.write(data)  # the kernel takes it a part at a time
        first = await reader.read(len(data))
        assert 0 < len(first) < len(data) and data.startswith(first)
        reads = [reader.read(1000) for _ in range(3)]
        rest = reader.read()              # to the end of file, after the three
        parts = await asyncio.gather(*reads)
        assert all(0 < len(part) <= 1000 for part in parts)
        assert await written == len(data)
        await writer.close()              # the end of file the last read waits for
        assert first + b"".join(parts) + await rest == data
        assert await reader.read(10) == b""
        await _refuse_positions(reader)
        with open(r, "rb", buffering=0, closefd=False) as builtin:
            with pytest.raises(OSError) as info:
                builtin.tell()
            assert info.value.errno == errno.ESPIPE
        await reader.close()
    run(main)


def test_socket_is_read_and_written_at_the_kernels_offset(run):
    async def main():
        ours, theirs = socket.socketpair()
        with ours, theirs:
            f = AF(ours.fileno(), "r+b", False)
            assert await f.write(b"hello") == 5
            assert theirs.recv(10) == b"hello"
            theirs.sendall(b"world")
            assert await f.read(100) == b"world"   # what one read gives
            buffer = bytearray(10)
            reading = f.readinto(buffer)
            theirs.sendall(b"again")
            assert await reading == 5 and buffer[:5] == b"again"
            await _refuse_positions(f)
            theirs.shutdown(socket.SHUT_WR)
            assert await f.read() == b""
            await f.close()
    run(main)


# Opening either end of a FIFO waits until the other end is opened: with the GIL given
# up meanwhile, another thread of the process can do that. A fresh interpreter, so that
# a deadlock shows as a timeout.
FIFO_PROGRAM = """
import asyncio, os, sys, threading
import _quillmar
path, loop_kind = sys.argv[1], sys.argv[2]
factory = None
if loop_kind == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop
data = os.urandom(200_000)
opened = {}

def open_writer():
    opened["writer"] = _quillmar.AsyncFile(path, "wb")

thread = threading.Thread(target=open_writer)
thread.start()
reader = _quillmar.AsyncFile(path, "rb")
thread.join()
writer = opened["writer"]

async def main():
    written = writer.write(data)
    first = await reader.read(len(data))
    assert 0 < len(first) < len(data)
    rest = reader.read()
    assert await written == len(data)
    await writer.close()
    assert first + await rest == data
    await reader.close()

with asyncio.Runner(loop_factory=factory) as runner:
    runner.run(main())
print("ok")
"""


@pytest.mark.threads
@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_fifo_ends_opened_by_two_threads_carry_the_data(script, tmp_path, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = tmp_path / "fifo"
    os.mkfifo(path)
    proc = script(FIFO_PROGRAM, path, loop_kind, timeout=60)
    assert proc.stdout.strip() == "ok"


# A FIFO opened by its path for reading, as the built-in open opens it: the open waits
# for a writer, whether the writer came first (a shell already waiting in its own open)
# or comes later, and the file reads what the writer wrote and refuses a position, as
# the kernel refuses it. A fresh interpreter, so that a hang shows as a timeout.
FIFO_BY_PATH_PROGRAM = """
import asyncio, errno, os, subprocess, sys, time
import _quillmar
path, loop_kind, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
factory = None
if loop_kind == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop

def writer():
    return subprocess.Popen(["sh", "-c", 'echo hi > "$0"', path])

def waiting_in_its_open(proc):
    for _ in range(2_000):
        with open(f"/proc/{proc.pid}/wchan") as f:
            if f.read() == "wait_for_partner":
                return
        time.sleep(0.001)

async def read_and_close(opening, proc):
    f, _, _ = await opening
    assert await f.read() == b"hi\\n"
    for call in (lambda: f.seek(0), lambda: f.seek(0, 2), f.tell):
        try:
            await call()
        except OSError as e:
            assert e.errno == errno.ESPIPE, e
        else:
            raise AssertionError("a FIFO has no position")
    await f.close()
    assert proc.wait() == 0

async def main():
    for _ in range(rounds):
        proc = writer()
        waiting_in_its_open(proc)
        await read_and_close(_quillmar.open_file(path, os.O_RDONLY), proc)
    opening = asyncio.ensure_future(_quillmar.open_file(path, os.O_RDONLY))
    for _ in range(20):
        await asyncio.sleep(0)
    assert not opening.done()            # no writer yet
    await read_and_close(opening, writer())

with asyncio.Runner(loop_factory=factory) as runner:
    runner.run(main())
print("ok")
"""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_fifo_opened_by_path_waits_for_its_writer(script, tmp_path, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = tmp_path / "fifo"
    os.mkfifo(path)
    proc = script(FIFO_BY_PATH_PROGRAM, path, loop_kind, 20, timeout=120)
    assert proc.stdout.strip() == "ok"
