"""Opening and closing away from the loop, where they can go wrong: FIFOs whose open
waits for the other end, an open cancelled while it waits, directories, descriptors that
are not open, and a close that fails. The suite runs once per engine."""
import asyncio
import errno
import fcntl
import os

import pytest

import quillmar
import quillmar.os


def _open_descriptors():
    return set(os.listdir("/proc/self/fd"))


async def _warm_up(path):
    """Starts what the engine keeps open for the loop (its ring, its eventfds), so that
    the descriptors counted afterwards are the files' alone."""
    await quillmar.read_bytes(__file__)
    await quillmar.os.rename(path, path)


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


async def _await(awaitable):
    return await awaitable


@pytest.mark.parametrize("mode, other_end", [("rb", os.O_WRONLY), ("wb", os.O_RDONLY)],
                         ids=["reading", "writing"])
def test_a_fifo_open_waits_for_the_other_end(fifo, run, mode, other_end):
    async def main():
        await _warm_up(fifo)
        before = _open_descriptors()
        opening = asyncio.create_task(_await(quillmar.open(fifo, mode)))
        await asyncio.sleep(0.3)
        assert not opening.done(), "the open did not wait for the other end, as the built-in waits"
        other = os.open(fifo, other_end | os.O_NONBLOCK)
        try:
            f = await asyncio.wait_for(opening, 10)
            # A blocking end, connected to the other one.
            assert fcntl.fcntl(f.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK == 0
            sender, receiver = (other, f.fileno()) if mode == "rb" else (f.fileno(), other)
            os.write(sender, b"through")
            assert os.read(receiver, 100) == b"through"
            await f.close()
        finally:
            os.close(other)
        assert _open_descriptors() == before
    run(main)


def test_an_open_cancelled_while_it_waits_leaves_no_descriptor(fifo, run):
    async def main():
        await _warm_up(fifo)
        before = _open_descriptors()
        opening = asyncio.create_task(_await(quillmar.open(fifo, "rb")))
        await asyncio.sleep(0.3)
        opening.cancel()
        with pytest.raises(asyncio.CancelledError):
            await opening
        # The open still ends, once a writer comes; what it opened is closed then.
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            for _ in range(200):
                if _open_descriptors() == before | {str(writer)}:
                    break
                await asyncio.sleep(0.05)
            assert _open_descriptors() == before | {str(writer)}
        finally:
            os.close(writer)
    run(main)


def test_directories_and_closed_descriptors_fail_as_the_built_in_open_fails(tmp_path, run):
    directory = os.open(tmp_path, os.O_RDONLY)
    errors = []
    for call in (lambda: open(tmp_path, "rb"), lambda: open(directory, "rb", closefd=False),
                 lambda: open(999_999, "rb")):
        with pytest.raises(OSError) as info:
            call()
        errors.append((type(info.value), info.value.errno, info.value.filename))

    async def main():
        got = []
        for call in (lambda: quillmar.open(tmp_path, "rb"),
                     lambda: quillmar.open(directory, "rb", owns_fd=False),
                     lambda: quillmar.open(999_999, "rb")):
            with pytest.raises(OSError) as info:
                await call()
            got.append((type(info.value), info.value.errno, info.value.filename))
        return got
    try:
        got = run(main)
        os.fstat(directory)  # the caller's descriptor is left open
    finally:
        os.close(directory)
    # The built-in open names a path as given; quillmar, like os, names it as a str.
    assert [(kind, code, str(name) if name is not None else None)
            for kind, code, name in errors] == [
        (kind, code, str(name) if name is not None else None) for kind, code, name in got]


def test_a_failing_close_raises_as_the_built_in_close_raises(fuse, run):
    fs = fuse()
    path = fs.create("f", b"data")
    fs.fail("f", "flush", count=1)
    f = open(path, "rb")
    with pytest.raises(OSError) as theirs:
        f.close()
    fs.fail("f", "flush", count=1)

    async def main():
        f = await quillmar.open(path, "rb")
        with pytest.raises(OSError) as ours:
            await f.close()
        assert f.closed
        await f.close()                       # closing again does nothing
        return ours.value
    ours = run(main)
    assert (type(ours), ours.errno) == (type(theirs.value), theirs.value.errno) == (OSError,
                                                                                    errno.EIO)
