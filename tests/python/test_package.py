"""The quillmar package: files that behave like the built-in open's, with coroutines."""
from __future__ import annotations

import asyncio
import builtins
import codecs
import errno
import io
import itertools
import os
import pathlib
import random
import re
import threading
from collections.abc import AsyncIterable, Awaitable, Callable, Iterator
from typing import Any, Literal, TypeVar

import pytest

import _quillmar
import quillmar

TEXT = "first line\nsecond\r\nthird\rfourth ünïcödé €\n\nlast without end"
# Small read sizes, so that lines and multi-byte characters straddle the internal reads.
BUFFERINGS = [-1, 3, 7]

T = TypeVar("T")
# The conftest fixtures, as these tests use them.
Run = Callable[[Callable[[], Awaitable[None]]], None]
MakeFile = Callable[[bytes], str]
SparseFile = Callable[[int], str]
PathArg = str | bytes | pathlib.Path


async def collect_lines(f: AsyncIterable[T]) -> list[T]:
    return [line async for line in f]


@pytest.mark.parametrize("buffering", BUFFERINGS)
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "latin-1"])
@pytest.mark.parametrize("newline", [None, "", "\n", "\r\n"])
def test_text_round_trip_matches_builtin(tmp_path: pathlib.Path, run: Run, encoding: str,
                                         newline: str | None, buffering: int) -> None:
    text = TEXT if encoding != "latin-1" else TEXT.replace("€", "E")
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    with builtins.open(theirs, "w", encoding=encoding, newline=newline) as f:
        f.write(text)
        f.writelines(["a\n", "b"])
    with builtins.open(theirs, encoding=encoding, newline=newline) as f:
        expected_lines = f.readlines()
    with builtins.open(theirs, encoding=encoding, newline=newline) as f:
        expected_parts = [f.read(5), f.readline(), f.readline(4), f.read()]

    async def main() -> None:
        async with quillmar.open(ours, "w", buffering, encoding, newline=newline) as f:
            assert await f.write(text) == len(text)
            await f.writelines(["a\n", "b"])
        async with quillmar.open(ours, "r", buffering, encoding, newline=newline) as f:
            assert await collect_lines(f) == expected_lines
            assert await f.read() == ""
        async with quillmar.open(ours, encoding=encoding, newline=newline,
                                 buffering=buffering) as f:
            assert [await f.read(5), await f.readline(), await f.readline(4),
                    await f.read()] == expected_parts
    run(main)
    assert ours.read_bytes() == theirs.read_bytes()


# Each step runs on the built-in file and on ours, from the same content; the results
# and the file's content afterwards must agree.
BINARY_STEPS: list[tuple[Any, ...]] = [
    ("readline",), ("readline", 3), ("tell",), ("read", 4), ("readinto", 6), ("seek", -4, 1),
    ("lines",), ("seek", -4, 2), ("read",), ("truncate", 8), ("tell",), ("seek", 0),
    ("readline",), ("truncate",), ("readlines",), ("writelines", [b"ab", b"cd", b"\nz"]),
    ("seek", 0), ("readlines",), ("seek", 3), ("readline", -1), ("write", b"XY"),
    ("tell",), ("seek", 2, 1), ("read", 1000), ("readinto", 2), ("flush",),
]


def builtin_step(f: io.BufferedRandom, name: str, *args: Any) -> Any:
    if name == "lines":
        return list(f)
    if name == "readinto":
        buf = bytearray(args[0])
        return f.readinto(buf), bytes(buf)
    return getattr(f, name)(*args)


async def our_step(f: quillmar.AsyncBinaryFile, name: str, *args: Any) -> Any:
    if name == "lines":
        return await collect_lines(f)
    if name == "readinto":
        buf = bytearray(args[0])
        return await f.readinto(buf), bytes(buf)
    return await getattr(f, name)(*args)


@pytest.mark.parametrize("buffering", BUFFERINGS)
def test_binary_steps_match_builtin(tmp_path: pathlib.Path, run: Run, buffering: int) -> None:
    data = b"".join(b"line %d " % i + b"x" * (i * 5) + b"\n" for i in range(30)) + b"tail"
    ours, theirs = tmp_path / "ours.bin", tmp_path / "theirs.bin"
    ours.write_bytes(data)
    theirs.write_bytes(data)
    with builtins.open(theirs, "r+b") as f:
        expected = [builtin_step(f, *step) for step in BINARY_STEPS]

    async def main() -> None:
        async with quillmar.open(ours, "r+b", buffering) as f:
            assert [await our_step(f, *step) for step in BINARY_STEPS] == expected
            assert (f.name, f.mode, f.closed) == (str(ours), "rb+", False)
        assert f.closed
    run(main)
    assert ours.read_bytes() == theirs.read_bytes()


def test_lines_longer_than_the_read_size(tmp_path: pathlib.Path, run: Run) -> None:
    long = "é" * 5000 + "\r\n"
    path = tmp_path / "long.txt"
    path.write_bytes((long * 3).encode())

    async def main() -> None:
        async with quillmar.open(path, newline="", buffering=64) as f:
            assert await f.readlines() == [long] * 3
        async with quillmar.open(path, "rb", buffering=64) as f:
            assert await f.readline() == long.encode()
            assert await f.read(2) == "é".encode()
    run(main)


def test_text_tell_and_seek_round_trip(tmp_path: pathlib.Path, run: Run) -> None:
    path = tmp_path / "text.txt"
    with builtins.open(path, "w", encoding="utf-16", newline="") as f:
        f.write("ab\r\ncd€\ref\n" * 5)

    async def main() -> None:
        async with quillmar.open(path, "r+", 5, "utf-16") as f:
            seen: list[tuple[int, str]] = []
            while True:
                cookie = await f.tell()
                char = await f.read(1)
                if not char:
                    break
                seen.append((cookie, char))
            assert "".join(c for _, c in seen) == "ab\ncd€\nef\n" * 5
            for cookie, char in reversed(seen):
                assert await f.seek(cookie) == cookie
                assert await f.read(1) == char
            await f.seek(seen[4][0])
            await f.write("X")                  # written where the reading stopped
            assert await f.seek(0, 2) == path.stat().st_size
            assert await f.write("!") == 1
            assert await f.seek(0) == 0
            assert (await f.read()).startswith("ab\ncX€")
    run(main)
    assert path.read_text(encoding="utf-16").endswith("!")


@pytest.mark.parametrize("mode", ["w", "wb"])
def test_writes_started_together_land_in_call_order(tmp_path: pathlib.Path, run: Run,
                                                     mode: str) -> None:
    path = tmp_path / "together"

    def data(s: str) -> Any:
        return s if "b" not in mode else s.encode()

    async def main() -> None:
        async with quillmar.open(path, mode) as f:
            await asyncio.gather(f.write(data("aaa")), f.write(data("bb")))
            assert await f.tell() == 5
            await f.seek(await f.tell())
            await f.write(data("X"))
    run(main)
    assert path.read_bytes() == b"aaabbX"


def test_append_and_exclusive_modes(tmp_path: pathlib.Path, run: Run) -> None:
    path = tmp_path / "a.txt"
    path.write_text("start\n")

    async def main() -> None:
        async with quillmar.open(path, "a", encoding="utf-16") as f:
            await f.write("more\n")
        with pytest.raises(FileExistsError):
            await quillmar.open(path, "x")
        async with quillmar.open(tmp_path / "new.bin", "xb") as f:
            assert await f.write(b"new") == 3
    run(main)
    # No byte-order mark in the middle of the file.
    assert path.read_bytes() == b"start\n" + "more\n".encode("utf-16-le")
    assert (tmp_path / "new.bin").read_bytes() == b"new"


def test_descriptors(tmp_path: pathlib.Path, run: Run) -> None:
    path = tmp_path / "fd.bin"
    path.write_bytes(b"0123456789")
    fd = os.open(path, os.O_RDWR)
    os.lseek(fd, 4, os.SEEK_SET)

    async def main() -> None:
        async with quillmar.open(fd, "rb", owns_fd=False) as f:
            assert f.name == fd and f.fileno() == fd
            assert await f.read(2) == b"45"     # from the descriptor's offset
        # The first left the offset where its reads ended, as the built-in file does.
        async with quillmar.open(fd, "rb") as f:
            assert await f.read() == b"6789"
    run(main)
    with pytest.raises(OSError):
        os.fstat(fd)


MODE_ERRORS = ["rw", "rr", "r+b+", "", "b", "t+", "bt", "U", "rU", "wx", "xa", "q",
               "\udcff", "r\udcff", "r\0"]
ARGUMENT_ERRORS: list[dict[str, Any]] = [
    dict(mode="rb", encoding="utf-8"), dict(mode="rb", errors="strict"),
    dict(mode="rb", newline=""), dict(mode="w", newline="x"), dict(mode="w", newline=5),
    dict(mode="w", buffering=0), dict(mode="w", encoding="no-such-codec"),
    dict(mode="w", encoding=5), dict(mode="w", encoding="base64"),
    dict(mode="x", encoding="rot13"), dict(mode="a", encoding="hex"),
    dict(mode="w+", encoding="zlib_codec"),
    # str arguments that UTF-8 cannot encode, or that hold a NUL.
    dict(mode="w", errors="\udcff"), dict(mode="w", newline="\udcff"),
    dict(mode="rb", encoding="\udcff"),
]


@pytest.mark.parametrize("kwargs", [dict(mode=m) for m in MODE_ERRORS] + ARGUMENT_ERRORS,
                         ids=lambda kw: repr(kw))
def test_bad_arguments_match_builtin_and_create_nothing(tmp_path: pathlib.Path,
                                                         kwargs: dict[str, Any]) -> None:
    path = tmp_path / "never.txt"
    with pytest.raises(Exception) as theirs:
        builtins.open(path, **kwargs)
    path.unlink(missing_ok=True)        # the built-in open checks some only after opening
    with pytest.raises(type(theirs.value)) as ours:
        quillmar.open(path, **kwargs)
    assert str(ours.value) == str(theirs.value)
    assert not path.exists()


def test_negative_descriptor_is_refused_at_the_call() -> None:
    with pytest.raises(ValueError) as theirs:
        builtins.open(-1)
    with pytest.raises(ValueError) as ours:
        quillmar.open(-1)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("make_path, mode, exc", [
    (lambda d: str(d / "missing"), "r", FileNotFoundError),
    (lambda d: os.fsencode(d / "missing"), "rb", FileNotFoundError),
    (lambda d: d / "missing" / "x", "w", FileNotFoundError),
    (lambda d: str(d), "r", IsADirectoryError),
    (lambda d: str(d), "w", IsADirectoryError),
], ids=["missing", "missing-bytes", "missing-parent", "directory-read", "directory-write"])
def test_open_failures_match_builtin(tmp_path: pathlib.Path, run: Run,
                                     make_path: Callable[[pathlib.Path], PathArg], mode: str,
                                     exc: type[OSError]) -> None:
    path = make_path(tmp_path)
    with pytest.raises(exc) as theirs:
        builtins.open(path, mode)

    async def main() -> None:
        with pytest.raises(exc) as ours:
            await quillmar.open(path, mode)
        assert (ours.value.errno, ours.value.strerror, ours.value.filename) == (
            theirs.value.errno, theirs.value.strerror, theirs.value.filename)
        with pytest.raises(exc):
            async with quillmar.open(path, mode):
                pass
    run(main)


@pytest.mark.parametrize("mode, call, exc, message", [
    ("wb", lambda f: f.read(), io.UnsupportedOperation, "read"),
    ("wb", lambda f: f.readline(), io.UnsupportedOperation, "read"),
    ("rb", lambda f: f.write(b"x"), io.UnsupportedOperation, "write"),
    ("rb", lambda f: f.truncate(), io.UnsupportedOperation, "truncate"),
    ("r+b", lambda f: f.write("x"), TypeError, "a bytes-like object is required, not 'str'"),
    ("r+b", lambda f: f.write(memoryview(b"abcdef")[::2]), BufferError,
     "memoryview: underlying buffer is not C-contiguous"),
    ("r+b", lambda f: f.writelines([memoryview(b"abcdef")[::2]]), BufferError,
     "memoryview: underlying buffer is not C-contiguous"),
    ("rb", lambda f: f.seek(-1), OSError, "[Errno 22] Invalid argument"),
    ("rb", lambda f: f.seek(-20, 1), OSError, "[Errno 22] Invalid argument"),
    ("rb", lambda f: f.seek(-20, 2), OSError, "[Errno 22] Invalid argument"),
    ("rb", lambda f: f.seek(0, 7), ValueError, "whence value 7 unsupported"),
    ("w", lambda f: f.read(), io.UnsupportedOperation, "not readable"),
    ("r", lambda f: f.write("x"), io.UnsupportedOperation, "not writable"),
    ("w", lambda f: f.write(b"x"), TypeError, "write() argument must be str, not bytes"),
    ("r", lambda f: f.seek(1, 1), io.UnsupportedOperation, "can't do nonzero cur-relative seeks"),
    ("r", lambda f: f.seek(1, 2), io.UnsupportedOperation, "can't do nonzero end-relative seeks"),
    ("r", lambda f: f.seek(-1), ValueError, "negative seek position -1"),
    ("r", lambda f: f.seek(0, 5), ValueError, "invalid whence (5, should be 0, 1 or 2)"),
])
def test_method_errors_match_builtin(make_file: MakeFile, run: Run, mode: str,
                                     call: Callable[[Any], Any], exc: type[Exception],
                                     message: str) -> None:
    path = make_file(b"0123456789")
    with builtins.open(path, mode) as f:
        with pytest.raises(exc, match=f"^{re.escape(message)}$"):
            call(f)

    async def main() -> None:
        async with quillmar.open(path, mode) as f:
            with pytest.raises(exc) as info:
                await call(f)
            assert str(info.value) == message
            assert await f.tell() == 0          # nothing moved
    run(main)


@pytest.mark.parametrize("mode", ["rb", "r+"])
def test_closed_file(make_file: MakeFile, run: Run, mode: str) -> None:
    async def main() -> None:
        f = await quillmar.open(make_file(b"data"), mode)
        assert await f.close() is None  # type: ignore[func-returns-value]
        assert f.closed
        # The empty str written to either kind of file: the closed file is reported first.
        for call in (lambda: f.read(), lambda: f.readline(),
                     lambda: f.write(f"x"[:0]),  # type: ignore[arg-type]
                     lambda: f.seek(0), lambda: f.tell(), lambda: f.flush(),
                     lambda: f.truncate(0), lambda: f.fileno()):
            with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
                result = call()
                if asyncio.iscoroutine(result):
                    await result
        assert await f.close() is None  # type: ignore[func-returns-value]
    run(main)


def test_block_leaves_file_closed_on_error_and_cancellation(make_file: MakeFile,
                                                            sparse_file: SparseFile,
                                                            run: Run) -> None:
    path = make_file(b"data")

    async def main() -> None:
        with pytest.raises(KeyError):
            async with quillmar.open(path, "rb") as f:
                raise KeyError
        assert f.closed

        files: list[quillmar.AsyncBinaryFile] = []
        started = asyncio.Event()

        async def reader() -> None:
            # Reads big enough to still be in flight when the task is cancelled.
            async with quillmar.open(sparse_file(64 << 20), "rb") as g:
                files.append(g)
                started.set()
                while True:
                    await g.read(16 << 20)
                    await g.seek(0)

        task = asyncio.create_task(reader())
        await started.wait()
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert files[0].closed and not files[0]._pending
    run(main)


def test_helpers(tmp_path: pathlib.Path, run: Run) -> None:
    async def main() -> None:
        path = tmp_path / "h.txt"
        assert await quillmar.write_text(path, "a\nb€", encoding="utf-16") == 4
        assert await quillmar.read_text(path, encoding="utf-16") == "a\nb€"
        assert await quillmar.read_bytes(str(path)) == "a\nb€".encode("utf-16")
        assert await quillmar.write_bytes(path, bytearray(b"x\r\ny")) == 4
        assert await quillmar.read_text(path) == "x\ny"
        with pytest.raises(TypeError):
            await quillmar.write_text(path, b"bytes")  # type: ignore[arg-type]
        with pytest.raises(FileNotFoundError):
            await quillmar.read_bytes(tmp_path / "missing")
    run(main)
    assert quillmar.get_backend_info is _quillmar.get_backend_info


LINES = b"".join(b"line %05d\n" % i for i in range(20000))


def test_calls_started_together_see_the_read_ahead_in_call_order(
        cold_file: MakeFile, run: Run) -> None:
    async def main() -> None:
        async with quillmar.open(cold_file(LINES), "rb") as f:
            assert list(await asyncio.gather(f.readline(), f.readline(), f.read(5),
                                             f.readline(), f.tell())) == [
                b"line 00000\n", b"line 00001\n", b"line ", b"00002\n", 33]
        path = cold_file(LINES)
        async with quillmar.open(path, "r+b") as f:
            assert list(await asyncio.gather(f.readline(), f.write(b"XXXX"),
                                             f.readline())) == [
                b"line 00000\n", 4, b" 00001\n"]
        with builtins.open(path, "rb") as check:
            assert check.read(23) == b"line 00000\nXXXX 00001\nl"
    run(main)


CALLS_ON_ANOTHER_LOOP: dict[str, Callable[[Any], Awaitable[Any]]] = {
    "read": lambda f: f.read(10), "readline": lambda f: f.readline(),
    "seek": lambda f: f.seek(3), "tell": lambda f: f.tell(),
    "small-write": lambda f: f.write(b"x" if "b" in f.mode else "x"),
    "large-write": lambda f: f.write(b"x" * 100_000 if "b" in f.mode else "x" * 100_000),
    "flush": lambda f: f.flush(), "truncate": lambda f: f.truncate(2),
    "lines": lambda f: anext(aiter(f)), "close": lambda f: f.close(),
}


@pytest.mark.threads
@pytest.mark.parametrize("mode", ["r+b", "r+"])
def test_a_file_is_refused_on_a_second_running_loop(make_file: MakeFile, mode: str) -> None:
    """A file whose loop runs on another thread refuses every call from a loop of this
    thread with a RuntimeError naming its loop, before anything changes; once its loop is
    closed, the next loop takes it over."""
    path = make_file(b"0123456789\nabc\n")
    first = asyncio.new_event_loop()
    thread = threading.Thread(target=first.run_forever)
    thread.start()
    try:
        async def opened() -> Any:
            return await quillmar.open(path, mode)
        f = asyncio.run_coroutine_threadsafe(opened(), first).result(10)

        async def refused() -> None:
            for call in CALLS_ON_ANOTHER_LOOP.values():
                with pytest.raises(RuntimeError, match=re.escape(repr(first))):
                    await call(f)
        asyncio.run(refused())

        async def unchanged() -> Any:
            return await f.tell(), await f.read(), f.closed
        expected = (0, "0123456789\nabc\n" if mode == "r+" else b"0123456789\nabc\n", False)
        assert asyncio.run_coroutine_threadsafe(unchanged(), first).result(10) == expected
    finally:
        first.call_soon_threadsafe(first.stop)
        thread.join(10)
        first.close()

    async def taken_over() -> None:
        await f.seek(0)
        assert await f.readline() in (b"0123456789\n", "0123456789\n")
        await f.close()
    asyncio.run(taken_over())


def test_a_file_moves_between_successive_runs(make_file: MakeFile) -> None:
    path = make_file(b"")

    async def start() -> Any:
        f = await quillmar.open(path, "w+b", buffering=4)
        await f.write(b"abc")
        return f
    f = asyncio.run(start())

    async def go_on() -> None:
        await f.write(b"defgh")
        await f.seek(0)
        assert await f.read() == b"abcdefgh"
        await f.close()
    asyncio.run(go_on())


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_tasks_sharing_async_for_get_every_line_once(cold_file: MakeFile, run: Run,
                                                      mode: str) -> None:
    path = cold_file(LINES)
    expected: list[Any] = LINES.splitlines(keepends=True)
    if mode == "r":
        expected = [line.decode() for line in expected]

    async def main() -> None:
        async with quillmar.open(path, mode, buffering=4096) as f:
            async def take() -> list[Any]:
                got: list[Any] = []
                async for line in f:
                    got.append(line)
                    await asyncio.sleep(0)
                return got
            first, second = await asyncio.gather(take(), take())
        assert first and second
        assert sorted(first + second) == sorted(expected)
    run(main)


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_cancelled_line_reads_lose_nothing(cold_file: MakeFile, evicted: Callable[[str], None],
                                           run: Run, mode: str) -> None:
    """A line read cancelled while its read of the file is in flight leaves the bytes to
    the next read: `async for` under a timeout that keeps firing returns every line."""
    path = cold_file(LINES)
    expected: list[Any] = LINES.splitlines(keepends=True)
    if mode == "r":
        expected = [line.decode() for line in expected]

    async def main() -> None:
        async with quillmar.open(path, mode) as f:
            task = asyncio.ensure_future(f.readline())
            await asyncio.sleep(0)
            task.cancel()
            # A read the kernel answered at once (the page cache kept the file after all)
            # lets the line finish before the cancel: then the line is the task's.
            first: list[Any] = []
            try:
                first.append(await task)
            except asyncio.CancelledError:
                pass
            assert first + [await f.readline()] == expected[:len(first) + 1]
        got: list[Any] = []
        cancelled = 0
        async with quillmar.open(path, mode, buffering=4096) as f:
            lines = aiter(f)
            while True:
                if len(got) % 200 == 0:
                    evicted(path)
                try:
                    async with asyncio.timeout(0):
                        got.append(await anext(lines))
                except TimeoutError:
                    cancelled += 1
                except StopAsyncIteration:
                    break
        assert got == expected
        assert cancelled > 0
    run(main)


def test_a_waiter_cancelled_as_the_turn_moves_on_raises_cancelled(tmp_path: pathlib.Path,
                                                                  run: Run) -> None:
    """A call cancelled while it waits for the turn, when the turn passes over it before
    its task runs again, raises CancelledError and the next waiter gets the turn. The
    lines given to writelines cancel the waiter while writelines has the turn, and it
    hands the turn on before the cancelled task runs."""
    path = tmp_path / "f"
    path.write_bytes(b"one\ntwo\n")

    async def main() -> None:
        f = await quillmar.open(path, "r+b")
        # The seek waits off the loop with the turn taken, so the calls below queue up.
        holder = asyncio.ensure_future(f.seek(0, os.SEEK_DATA))
        await asyncio.sleep(0)
        waiters: list[asyncio.Future[Any]] = []

        def lines() -> Any:
            waiters[1].cancel()
            yield b""

        waiters += [asyncio.ensure_future(f.writelines(lines())),
                    asyncio.ensure_future(f.readline()), asyncio.ensure_future(f.readline())]
        outcomes = await asyncio.wait_for(
            asyncio.gather(holder, *waiters, return_exceptions=True), 10)
        assert outcomes[:2] == [0, None]
        assert isinstance(outcomes[2], asyncio.CancelledError), outcomes
        assert outcomes[3] == b"one\n"
        assert await asyncio.wait_for(f.readline(), 10) == b"two\n"
        await asyncio.wait_for(f.close(), 10)
    run(main)


@pytest.mark.parametrize("seed", range(4))
def test_line_reads_cancelled_at_random_points_raise_cancelled(run: Run, seed: int) -> None:
    """Two tasks read a pipe with `async for` while two others cancel half of their line
    reads after a random number of loop turns: every cancelled call raises
    CancelledError, and the lines are each returned once."""
    rng = random.Random(seed)
    expected = [b"%04d\n" % i for i in range(400)]

    async def main() -> None:
        r, w = os.pipe()
        f = await quillmar.open(r, "rb", buffering=16)
        got: list[bytes] = []
        cancelled = 0

        async def feed() -> None:
            for i in range(0, len(expected), 10):
                os.write(w, b"".join(expected[i:i + 10]))
                for _ in range(rng.randrange(4)):
                    await asyncio.sleep(0)
            os.close(w)

        async def iterate() -> None:
            async for line in f:
                got.append(line)
                await asyncio.sleep(0)

        async def cancel_reads() -> None:
            nonlocal cancelled
            while True:
                call = asyncio.ensure_future(f.readline())
                for _ in range(rng.randrange(4)):
                    await asyncio.sleep(0)
                if rng.random() < 0.5:
                    call.cancel()
                try:
                    line = await call
                except asyncio.CancelledError:
                    if asyncio.current_task().cancelling():   # type: ignore[union-attr]
                        raise
                    cancelled += 1
                    continue
                if not line:
                    return
                got.append(line)

        await asyncio.wait_for(asyncio.gather(feed(), iterate(), iterate(), cancel_reads(),
                                              cancel_reads()), 60)
        await asyncio.wait_for(f.close(), 10)
        assert sorted(got) == expected
        assert cancelled
    run(main)


@pytest.mark.parametrize("buffering", [-1, 2, 3])
@pytest.mark.parametrize("encoding, text", [("utf-16-le", "ab\rcd\n"), ("utf-8", "ab\réé\n")])
@pytest.mark.parametrize("newline", [None, ""])
def test_text_position_after_a_lone_cr(tmp_path: pathlib.Path, run: Run, encoding: str,
                                       text: str, newline: str | None, buffering: int) -> None:
    """A "\\r" is decoded together with the character after it; the position after the
    line it ends is the "\\r"'s end, not inside that character."""
    path = tmp_path / "cr.txt"
    data = text.encode(encoding)
    end = len("ab\r".encode(encoding))

    async def main() -> None:
        path.write_bytes(data)
        async with quillmar.open(path, "r+", buffering, encoding, newline=newline) as f:
            assert await f.readline() == ("ab\n" if newline is None else "ab\r")
            assert await f.truncate() == end
        assert path.read_bytes() == data[:end]
        path.write_bytes(data)
        async with quillmar.open(path, "r+", buffering, encoding, newline=newline) as f:
            await f.readline()
            assert await f.write("é") == 1      # as wide as the character it replaces
            assert await f.read() == text[4:]
        assert path.read_bytes() == (text[:3] + "é" + text[4:]).encode(encoding)
    run(main)


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "utf-8-sig"])
def test_position_zero_with_a_byte_order_mark(tmp_path: pathlib.Path, run: Run,
                                              encoding: str) -> None:
    path = tmp_path / "bom.txt"

    async def main() -> None:
        for _ in range(2):      # the usual header check, on a new file, then on an old one
            async with quillmar.open(path, "a+", encoding=encoding) as f:
                if await f.tell() == 0:
                    await f.write("header\n")
                await f.seek(0)
                await f.write("row\n")
        async with quillmar.open(path, "w+", encoding=encoding) as g:
            assert (await g.tell(), await g.read(), await g.tell()) == (0, "", 0)
        async with quillmar.open(path, "r+", encoding=encoding) as g:
            assert await g.tell() == 0      # nothing read yet: no byte-order mark in it
    run(main)
    with builtins.open(path, encoding=encoding) as check:
        assert check.read() == ""
    path.write_text("header\nrow\nrow\n", encoding=encoding)
    with builtins.open(path, encoding=encoding) as theirs:
        expected = [theirs.read(1), theirs.tell(), theirs.readline(), theirs.tell()]

    async def again() -> None:
        async with quillmar.open(path, "r+", encoding=encoding) as f:
            start = await f.tell()
            assert [await f.read(1), await f.tell(), await f.readline(),
                    await f.tell()] == expected
            assert start == await f.seek(start) == await f.tell() == 0
            await f.write("H")              # at the start: the mark is written again
    run(again)
    assert path.read_text(encoding=encoding) == "Header\nrow\nrow\n"


@pytest.mark.parametrize("buffering", [-1, 2])
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16-le"])
@pytest.mark.parametrize("newline", [None, ""])
def test_text_position_between_carriage_returns(tmp_path: pathlib.Path, run: Run,
                                               encoding: str, newline: str | None,
                                               buffering: int) -> None:
    """Each "\r" of a run is held back until the next one comes: the position after the
    second of three is before the third, which is still to be read."""
    path = tmp_path / "cr.txt"

    async def main() -> None:
        path.write_bytes("a\r\r\r\nb".encode(encoding))
        async with quillmar.open(path, "r+", buffering, encoding, newline=newline) as f:
            assert await f.read(3) == ("a\n\n" if newline is None else "a\r\r")
            await f.write("X")
        assert path.read_bytes() == "a\r\rX\nb".encode(encoding)
    run(main)


@pytest.mark.parametrize("buffering", [-1, 3])
@pytest.mark.parametrize("data, encoding, errors", [
    (b"log\n\xe2\x82", "utf-8", "replace"),
    (b"log\n\xe2\x82", "utf-8", "backslashreplace"),
    ("log\n".encode("utf-16-le") + b"x", "utf-16-le", "replace"),
])
def test_text_position_after_an_undecodable_end(tmp_path: pathlib.Path, run: Run,
                                                data: bytes, encoding: str, errors: str,
                                                buffering: int) -> None:
    """The characters the decoder gives out for the bytes it held only once the file
    ends are read from those bytes: the position after them is past them."""
    path = tmp_path / "tail.txt"
    path.write_bytes(data)
    with builtins.open(path, "r+", encoding=encoding, errors=errors) as theirs:
        expected = [theirs.read(100), theirs.truncate(), theirs.write("Z")]
    expected.append(path.read_bytes())

    async def main() -> None:
        path.write_bytes(data)
        async with quillmar.open(path, "r+", buffering, encoding, errors) as f:
            got = [await f.read(100), await f.truncate(), await f.write("Z")]
            assert await f.seek(await f.tell()) == len(data) + len("Z".encode(encoding))
        assert got + [path.read_bytes()] == expected
    run(main)


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "utf-8-sig"])
def test_text_write_after_reading_from_the_start_has_no_byte_order_mark(
        tmp_path: pathlib.Path, run: Run, encoding: str) -> None:
    """A write where reading left the file, after a read or a truncate, puts no
    byte-order mark in the middle of the file (the built-in's does: its encoder is
    only told it is away from the start by a seek)."""
    path = tmp_path / "bom.txt"

    async def main() -> None:
        path.write_text("ab\n", encoding=encoding)
        async with quillmar.open(path, "r+", encoding=encoding) as f:
            assert await f.read() == "ab\n"
            await f.write("c")
        assert path.read_bytes() == "ab\nc".encode(encoding)
        async with quillmar.open(path, "r+", encoding=encoding) as f:
            assert await f.read(1) == "a"
            await f.truncate()
            await f.write("Z")
        assert path.read_bytes() == "aZ".encode(encoding)
    run(main)


# utf-8-sig's decoder takes a mark where it expects one and reads on without one: the
# line appended starts with the character a mark is made of, which must be kept.
@pytest.mark.parametrize("encoding, line", [("utf-16", "two\n"), ("utf-32", "two\n"),
                                            ("utf-8-sig", "\ufefftwo\n")])
@pytest.mark.parametrize("mode", ["r+", "a+", "w+"])
def test_text_position_past_a_byte_order_mark(tmp_path: pathlib.Path, run: Run,
                                              encoding: str, line: str,
                                              mode: Literal["r+", "a+", "w+"]) -> None:
    """A position away from the start of a file expects no byte-order mark: a reader
    that keeps its position at the end (after seek(0, 2) in r+, from the open in a+,
    after its own write in w+) reads back the lines another writer appends."""
    path = tmp_path / "log.txt"

    def append(line: str) -> None:
        with builtins.open(path, "a", encoding=encoding) as other:
            other.write(line)

    path.write_text("one\n", encoding=encoding)
    with builtins.open(path, mode, encoding=encoding) as theirs:
        if mode == "r+":
            theirs.seek(0, 2)
        elif mode == "w+":
            theirs.write("one\n")
            theirs.flush()
        expected = [theirs.readline()]
        position = theirs.tell()
        append(line)
        theirs.seek(position)
        expected.append(theirs.readline())
    assert expected == ["", line]

    async def main() -> None:
        path.write_text("one\n", encoding=encoding)
        async with quillmar.open(path, mode, encoding=encoding) as f:
            if mode == "r+":
                await f.seek(0, 2)
            elif mode == "w+":
                await f.write("one\n")
                await f.flush()
            got = [await f.readline()]
            position = await f.tell()
            append(line)
            await f.seek(position)
            got.append(await f.readline())
            assert got == expected
            # Without the round trip through tell() too, where the built-in's decoder
            # expects a mark again after seek(0, 2) and fails on the line.
            await f.seek(0, 2)
            append("three\n")
            assert await f.readline() == "three\n"
    run(main)


class _CountingDecoder(codecs.BufferedIncrementalDecoder):
    """utf-8's incremental decoder, counting the bytes it is given to decode."""
    fed = 0

    def _buffer_decode(self, input: Any, errors: str, final: bool) -> tuple[str, int]:
        _CountingDecoder.fed += len(input)
        return codecs.utf_8_decode(input, errors, final)


@pytest.fixture
def counting_codec() -> Iterator[str]:
    """The name of a codec that is utf-8 with _CountingDecoder as its decoder."""
    utf8 = codecs.lookup("utf-8")
    info = codecs.CodecInfo(utf8.encode, utf8.decode, name="counting-utf-8",
                            incrementalencoder=utf8.incrementalencoder,
                            incrementaldecoder=_CountingDecoder)

    def search(name: str) -> codecs.CodecInfo | None:
        return info if name == "counting_utf_8" else None
    codecs.register(search)
    yield "counting-utf-8"
    codecs.unregister(search)


def test_text_tell_after_each_line_decodes_only_the_line(tmp_path: pathlib.Path, run: Run,
                                                         counting_codec: str) -> None:
    """tell() after each line of a large read-ahead decodes on from where the last one
    got to, not again from the start of what was read: a position costs what its line
    does, whatever the buffer size."""
    path = tmp_path / "lines.txt"
    lines = [f"{i:04d} {'é' * (i % 5)}{'x' * (i % 40)}\n" for i in range(1000)]
    path.write_text("".join(lines), encoding="utf-8")
    ends = list(itertools.accumulate(len(line.encode()) for line in lines))

    async def main() -> None:
        _CountingDecoder.fed = 0
        async with quillmar.open(path, buffering=1 << 20, encoding=counting_codec) as f:
            told = []
            for line in lines:
                assert await f.readline() == line
                told.append(await f.tell())
        assert told == ends
        assert _CountingDecoder.fed < 8 * ends[-1]
    run(main)


def test_kernel_errors_are_the_builtin_oserrors(tmp_path: pathlib.Path, run: Run) -> None:
    """A failed system call raises the OSError (or subclass) Python gives its errno, with
    the kernel's message, on either engine: fsync of /dev/null (EINVAL), an O_DIRECT read
    into a length the device cannot take."""
    path = tmp_path / "direct.bin"
    path.write_bytes(bytes(8192))
    try:
        direct = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError:
        direct = -1                 # a file system without O_DIRECT

    def check(info: pytest.ExceptionInfo[OSError], code: int) -> None:
        assert type(info.value) is OSError
        assert info.value.args == (code, os.strerror(code))

    async def main() -> None:
        async with quillmar.open(os.devnull, "wb") as f:
            await f.write(b"x")
            await f.flush()
            with pytest.raises(OSError) as info:
                await f.fsync()
            check(info, errno.EINVAL)
        if direct >= 0:
            with builtins.open(direct, "rb", buffering=0, closefd=False) as theirs, \
                    pytest.raises(OSError) as expected:
                theirs.read(100)
            async with quillmar.open(direct, "rb", buffering=0) as g:
                with pytest.raises(OSError) as info:
                    await g.read(100)
            check(info, expected.value.errno or 0)
    run(main)


@pytest.mark.parametrize("hint", [-1, 0, 1, 5, 6, 7, 12, 13, 100])
def test_readlines_hint_matches_builtin(tmp_path: pathlib.Path, run: Run, hint: int) -> None:
    path = tmp_path / "lines.txt"
    path.write_bytes(b"abcde\n" * 4)
    with builtins.open(path, "rb") as b, builtins.open(path) as t:
        expected = (b.readlines(hint), t.readlines(hint))

    async def main() -> None:
        async with quillmar.open(path, "rb") as b, quillmar.open(path) as t:
            assert (await b.readlines(hint), await t.readlines(hint)) == expected
    run(main)


@pytest.mark.parametrize("buffering", [2, 3, 5])
def test_lines_do_not_merge_over_chunks_that_decode_to_nothing(tmp_path: pathlib.Path,
                                                               run: Run, buffering: int) -> None:
    path = tmp_path / "cr.txt"
    path.write_bytes("xy\r\r€\n\r".encode())

    async def main() -> None:
        async with quillmar.open(path, newline="", buffering=buffering) as f:
            assert [line async for line in f] == ["xy\r", "\r", "€\n", "\r"]
    run(main)


def test_one_opening_is_entered_by_one_block_at_a_time(make_file: MakeFile, run: Run) -> None:
    path = make_file(b"data")
    descriptors = len(os.listdir("/proc/self/fd"))

    async def main() -> None:
        opening = quillmar.open(path, "rb")
        entered = asyncio.Event()

        async def first() -> None:
            async with opening as f:
                entered.set()
                await asyncio.sleep(0.01)
                assert await f.read() == b"data"

        async def second() -> None:
            await entered.wait()
            with pytest.raises(RuntimeError):
                async with opening:
                    pass
        await asyncio.gather(first(), second())
        async with opening as g:            # and again once the first block is done
            assert await g.read() == b"data"
    run(main)
    assert len(os.listdir("/proc/self/fd")) == descriptors


def _failure(e: Exception) -> tuple[type[Exception], object]:
    """What must agree about a failure: its type, and its errno or else its message."""
    return type(e), e.errno if isinstance(e, OSError) and e.errno else str(e)


def _outcome(call: Callable[[], Any]) -> Any:
    """The built-in file's result of `call`, or its failure."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - compared with ours
        return _failure(e)


async def _our_outcome(call: Callable[[], Awaitable[Any]]) -> Any:
    """The package file's result of `call`, or its failure."""
    try:
        return await call()
    except Exception as e:  # noqa: BLE001 - compared with the built-in's
        return _failure(e)


SEEKS: list[tuple[int, int]] = [
    (2**63 - 1, 0), (2**63, 0), (-1, 0), (2**64, 0), (-2**63, 0), (-2**64, 0), (2**40, 0),
    (2**62, 1), (-100, 1), (2**63 - 1, 2), (-5, 2), (-100, 2), (0, 5),
]


@pytest.mark.parametrize("offset, whence", SEEKS)
@pytest.mark.parametrize("mode", ["rb", "r+b"])
def test_seek_ranges_match_builtin(tmp_path: pathlib.Path, run: Run, mode: str, offset: int,
                                   whence: int) -> None:
    path = tmp_path / "seek.bin"
    path.write_bytes(b"0123456789")

    with builtins.open(path, mode) as f:
        f.seek(8)
        expected = [_outcome(lambda: f.seek(offset, whence)), f.tell()]

    async def main() -> None:
        async with quillmar.open(path, mode) as f:
            await f.seek(8)
            assert [await _our_outcome(lambda: f.seek(offset, whence)),
                    await f.tell()] == expected
    run(main)


def test_seek_data_and_hole_match_builtin(tmp_path: pathlib.Path, run: Run) -> None:
    path = tmp_path / "sparse.bin"
    with builtins.open(path, "wb") as w:
        w.write(b"d" * 4096)
        w.seek(1 << 20)
        w.write(b"e" * 4096)
    size = path.stat().st_size
    cases = [(offset, whence) for offset in (0, 10, 4096, 8192, 1 << 20, size - 1, size)
             for whence in (os.SEEK_DATA, os.SEEK_HOLE)]

    def outcome(f: io.BufferedRandom, offset: int, whence: int) -> Any:
        try:
            return f.seek(offset, whence), f.tell()
        except OSError as e:
            return e.errno

    with builtins.open(path, "r+b") as f:
        expected = [outcome(f, *case) for case in cases]

    async def main() -> None:
        async with quillmar.open(path, "r+b") as f:
            await f.write(b"D")         # buffered: the kernel sees it before it is asked
            got: list[Any] = []
            for offset, whence in cases:
                try:
                    got.append((await f.seek(offset, whence), await f.tell()))
                except OSError as e:
                    got.append(e.errno)
            assert got == expected
    run(main)


def test_adopted_descriptor_is_left_at_the_file_position(tmp_path: pathlib.Path,
                                                          run: Run) -> None:
    path = tmp_path / "fd.txt"
    path.write_bytes(b"header\nbody\n")
    fd = os.open(path, os.O_RDWR)

    async def main() -> None:
        async with quillmar.open(fd, "rb", owns_fd=False) as f:
            assert await f.readline() == b"header\n"
        assert os.read(fd, 4) == b"body"
        async with quillmar.open(fd, "r+", owns_fd=False) as t:
            assert await t.read(1) == "\n"
            await t.write("tail")           # buffered until the close
        assert os.lseek(fd, 0, os.SEEK_CUR) == path.stat().st_size == 16
    try:
        run(main)
    finally:
        os.close(fd)


@pytest.mark.parametrize("mode", ["rb", "wb", "ab", "r+b", "r", "w", "a", "r+"])
def test_empty_calls_match_builtin(tmp_path: pathlib.Path, run: Run, mode: str) -> None:
    path = tmp_path / "empty"
    path.write_bytes(b"abc\n")

    with builtins.open(path, mode) as f:
        expected = [_outcome(lambda: f.readline(0)), _outcome(lambda: f.writelines([])),
                    _outcome(lambda: f.readlines(0))]

    async def main() -> None:
        async with quillmar.open(path, mode) as f:
            assert [await _our_outcome(lambda: f.readline(0)),
                    await _our_outcome(lambda: f.writelines([])),
                    await _our_outcome(lambda: f.readlines(0))] == expected
    run(main)


def test_text_writelines_writes_until_the_bad_item(tmp_path: pathlib.Path, run: Run) -> None:
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    with builtins.open(theirs, "w") as f, pytest.raises(TypeError) as expected:
        f.writelines(["ab", b"cd", "ef"])  # type: ignore[list-item]

    async def main() -> None:
        async with quillmar.open(ours, "w") as f:
            with pytest.raises(TypeError) as info:
                await f.writelines(["ab", b"cd", "ef"])  # type: ignore[list-item]
            assert str(info.value) == str(expected.value)
    run(main)
    assert ours.read_bytes() == theirs.read_bytes() == b"ab"


# Steps of the buffered reader's own methods. read1 and peek may give more or fewer
# bytes than the built-in's (their reads ahead differ in size); what they give must be
# the bytes at the position, and the built-in file is moved over as many.
READER_STEPS: list[tuple[Any, ...]] = [
    ("peek",), ("read1", 3), ("readline",), ("peek", 1), ("read1",), ("readinto1", 5),
    ("read1", 0), ("readall",), ("read1",), ("peek",), ("readinto1", 4), ("seek", 7),
    ("readinto1", 6), ("read", 3), ("read1", 100_000), ("seek", 2), ("readall",),
]


def _reader_step(f: io.BufferedReader, step: tuple[Any, ...], ours: Any) -> Any:
    name, *args = step
    if name in ("read1", "peek"):
        if not ours:
            return getattr(f, name)(*args)[:0] if name == "peek" else f.read1(*args)
        got = f.read(len(ours))
        if name == "peek":
            f.seek(-len(got), 1)
        return got
    if name == "readinto1":
        buf = bytearray(args[0])
        return f.readinto1(buf), bytes(buf)
    if name == "readall":
        return f.read()
    return getattr(f, name)(*args)


@pytest.mark.parametrize("buffering", BUFFERINGS)
def test_reader_methods_match_builtin(tmp_path: pathlib.Path, run: Run, buffering: int) -> None:
    path = tmp_path / "reader.bin"
    path.write_bytes(b"".join(b"%d:" % i + b"x" * i + b"\n" for i in range(40)))

    async def main() -> None:
        with builtins.open(path, "rb") as theirs:
            async with quillmar.open(path, "rb", buffering) as f:
                for step in READER_STEPS:
                    name, *args = step
                    if name == "readinto1":
                        buf = bytearray(args[0])
                        got: Any = (await f.readinto1(buf), bytes(buf))
                    else:
                        got = await getattr(f, name)(*args)
                    assert got == _reader_step(theirs, step, got), step
                    if name in ("read1", "peek"):
                        assert got or step == ("read1", 0) or not theirs.peek(1)
                assert not f.isatty()
    run(main)


def test_isatty_and_line_buffering_on_a_terminal(run: Run) -> None:
    leader, follower = os.openpty()
    try:
        with builtins.open(follower, "w", closefd=False) as theirs:
            expected = (theirs.isatty(), theirs.line_buffering, theirs.seekable())

        async def main() -> None:
            async with quillmar.open(follower, "w", owns_fd=False) as f:
                assert (f.isatty(), f.line_buffering, f.seekable()) == expected
                assert f.buffer.isatty()
        run(main)
        assert expected == (True, True, False)
    finally:
        os.close(leader)
        os.close(follower)


def test_detach_leaves_the_layer_below_at_the_position(tmp_path: pathlib.Path,
                                                       run: Run) -> None:
    path = tmp_path / "detach.txt"
    path.write_bytes(b"first\nsecond\nthird\n")

    async def main() -> None:
        text = await quillmar.open(path, "r+")
        assert await text.readline() == "first\n"
        await text.write("S")                   # buffered in the binary file
        binary = await text.detach()
        assert isinstance(binary, quillmar.AsyncBinaryFile)
        assert await binary.readline() == b"econd\n"
        calls: tuple[Callable[[], Any], ...] = (text.read, text.tell, text.flush, text.close,
                                                text.fileno)
        for call in calls:
            with pytest.raises(ValueError, match="^underlying buffer has been detached$"):
                result = call()
                if asyncio.iscoroutine(result):
                    await result
        with pytest.raises(ValueError, match="^underlying buffer has been detached$"):
            text.closed
        raw = await binary.detach()
        assert isinstance(raw, _quillmar.AsyncFile)
        assert await raw.read() == b"third\n"
        calls = (binary.read, binary.tell, binary.close, binary.fileno, binary.detach)
        for call in calls:
            with pytest.raises(ValueError, match="^raw stream has been detached$"):
                result = call()
                if asyncio.iscoroutine(result):
                    await result
        closed = raw.close()
        assert closed is not None
        await closed
    run(main)
    assert path.read_bytes() == b"first\nSecond\nthird\n"
