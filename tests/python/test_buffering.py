"""Buffered writes of the package's files, as the built-in open does them: a write copies
into the file's buffer and returns; a full buffer goes to the engine in the background
while the next one fills; every other call sees the written bytes as if each write had
reached the kernel at its call; line buffering writes out each line; buffering=0 writes
each write at once; and nothing is lost when a file is dropped unclosed."""
import asyncio
import builtins
import gc
import os
import warnings

import pytest

import quillmar
from quillmar._binary import DEFAULT_BUFFER_SIZE, WRITES_IN_FLIGHT


def _on_disk(path):
    with builtins.open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("buffering, holds", [(-1, True), (16, True), (0, False)],
                         ids=["default", "sixteen", "unbuffered"])
def test_writes_reach_the_file_when_the_buffer_goes_out(tmp_path, run, buffering, holds):
    path = tmp_path / "w.bin"

    async def main():
        async with quillmar.open(path, "w+b", buffering) as f:
            assert await f.write(b"abc") == 3
            assert _on_disk(path) == (b"" if holds else b"abc")
            assert await f.tell() == 3
            await f.seek(1)
            assert await f.read() == b"bc"      # the buffered bytes, written out first
            assert _on_disk(path) == b"abc"
            await f.write(memoryview(b"0123456789")[2:])
            await f.truncate(5)                 # after the write before it
            assert await f.tell() == 11
            await f.write(b"z" * 40)            # over a small buffer: out at once
            await f.seek(0)
            assert await f.read() == b"abc23" + bytes(6) + b"z" * 40
            await f.write(b"tail")
            await f.flush()
            assert _on_disk(path) == b"abc23" + bytes(6) + b"z" * 40 + b"tail"
    run(main)


def test_line_buffering_writes_out_each_line(tmp_path, run):
    path = tmp_path / "lines.txt"

    async def main():
        async with quillmar.open(path, "w", buffering=1) as f:
            assert f.line_buffering
            await f.write("partial")
            assert _on_disk(path) == b""
            await f.write(" line\nnext")
            assert _on_disk(path) == b"partial line\nnext"
            await f.writelines(["a", "b\r"])
            assert _on_disk(path) == b"partial line\nnextab\r"
        async with quillmar.open(path, "w") as g:
            assert not g.line_buffering
            await g.write("line\n")
            assert _on_disk(path) == b""
    run(main)


def test_writes_in_flight_stay_bounded(tmp_path, run):
    """A write that finds the file's full buffers all in flight waits for the oldest:
    however fast the caller writes, at most a few buffers are out at once."""
    path = tmp_path / "big.bin"
    block = os.urandom(DEFAULT_BUFFER_SIZE // 3)

    async def main():
        async with quillmar.open(path, "wb") as f:
            most = 0
            for _ in range(200):
                await f.write(block)
                most = max(most, len(f._writes.running))
            assert most <= WRITES_IN_FLIGHT
        async with quillmar.open(path, "ab") as f:
            await asyncio.gather(*(f.write(block) for _ in range(20)))
    run(main)
    assert _on_disk(path) == block * 220


def test_writes_started_together_keep_call_order_with_other_calls(tmp_path, run):
    path = tmp_path / "together.bin"

    async def main():
        async with quillmar.open(path, "w+b", buffering=8) as f:
            got = await asyncio.gather(f.write(b"abcd"), f.write(b"efghij"), f.seek(2),
                                       f.read(3), f.write(b"XY"), f.tell(), f.seek(0),
                                       f.readline())
            assert got == [4, 6, 2, b"cde", 2, 7, 0, b"abcdeXYhij"]
    run(main)


# Each program leaves a file with bytes still in its buffer and never closes it.
DROPPED = {
    "in-a-task": """
        async def main():
            f = await quillmar.open(path, "wb")
            for i in range(1000):
                await f.write(b"%06d\\n" % i)
            del f
        asyncio.run(main())
    """,
    "at-exit": """
        async def main():
            global f
            f = await quillmar.open(path, "w")
            for i in range(1000):
                await f.write("%06d\\n" % i)
        asyncio.run(main())
    """,
    "loop-closed": """
        async def main():
            f = await quillmar.open(path, "ab")
            for i in range(1000):
                await f.write(b"%06d\\n" % i)
            return f
        f = asyncio.run(main())
        del f
    """,
    "sys-exit": """
        import sys
        async def main():
            f = await quillmar.open(path, "w", buffering=4096)
            for i in range(1000):
                await f.write("%06d\\n" % i)
            sys.exit(0)
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("program", DROPPED.values(), ids=DROPPED.keys())
def test_a_dropped_file_loses_nothing(tmp_path, script, program):
    path = tmp_path / "dropped.txt"
    script("import asyncio, sys\nimport quillmar\npath = sys.argv[1]\n"
           + "\n".join(line[8:] for line in program.splitlines()), path)
    assert _on_disk(path) == b"".join(b"%06d\n" % i for i in range(1000))


@pytest.mark.parametrize("mode, own", [("rb", True), ("wb", True), ("r", True), ("r+b", False)],
                         ids=["read", "write", "text", "caller's-descriptor"])
def test_a_dropped_file_warns_as_the_builtin_does(tmp_path, run, mode, own):
    """An unclosed file that owns its descriptor gives a ResourceWarning naming the file,
    as the built-in's does; one over a descriptor the caller keeps, or a closed one, gives
    none."""
    path = tmp_path / "f"
    path.write_bytes(b"data\n")
    fd = os.open(path, os.O_RDWR)

    def dropped(files):
        """The ResourceWarnings given as the one file of `files` is dropped."""
        shown = repr(files[0])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            files.clear()
            gc.collect()
        return [str(w.message) for w in caught if w.category is ResourceWarning], shown

    async def main():
        try:
            got, shown = dropped([await quillmar.open(path if own else fd, mode,
                                                      owns_fd=own)])
            builtin, builtin_shown = dropped([builtins.open(path if own else fd, mode,
                                                            closefd=own)])
            assert builtin == [f"unclosed file {builtin_shown}"] * own
            assert got == [f"unclosed file {shown}"] * own
            closed = [await quillmar.open(path, mode)]
            await closed[0].close()
            assert dropped(closed)[0] == []
        finally:
            os.close(fd)
    run(main)
