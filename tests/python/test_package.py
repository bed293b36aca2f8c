"""The quillmar package: files that behave like the built-in open's, with coroutines."""
from __future__ import annotations

import asyncio
import builtins
import io
import os
import pathlib
import re
from collections.abc import AsyncIterable, Awaitable, Callable
from typing import Any, TypeVar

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


MODE_ERRORS = ["rw", "rr", "r+b+", "", "b", "t+", "bt", "U", "rU", "wx", "xa", "q"]
ARGUMENT_ERRORS: list[dict[str, Any]] = [
    dict(mode="rb", encoding="utf-8"), dict(mode="rb", errors="strict"),
    dict(mode="rb", newline=""), dict(mode="w", newline="x"), dict(mode="w", newline=5),
    dict(mode="w", buffering=0), dict(mode="w", encoding="no-such-codec"),
    dict(mode="w", encoding=5),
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
