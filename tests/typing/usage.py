"""What a type checker makes of the native module's stub and the package's annotations.
This file is not run: `make typecheck` has mypy check it, where each assert_type must
hold and each `type: ignore` must be needed (strict mode reports unused ones), so a
misuse the types should refuse that they accept fails the check."""
from __future__ import annotations

import asyncio
import os
from typing import assert_type

import _quillmar
import quillmar


async def native_file(path: str) -> None:
    f = _quillmar.AsyncFile(path, "w+b")
    assert_type(f.read(), asyncio.Future[bytes])
    assert_type(await f.read(10), bytes)
    assert_type(await f.write(b"x"), int)
    assert_type(await f.write(memoryview(bytearray(4))), int)
    assert_type(await f.readinto(bytearray(4)), int)
    assert_type(await f.seek(0, 2), int)
    assert_type(await f.tell(), int)
    assert_type(await f.flush(), None)
    assert_type(await f.truncate(0), None)
    assert_type(f.close(), asyncio.Future[None] | None)
    assert_type(f.fileno(), int)
    _quillmar.AsyncFile(3, "rb", owns_fd=True)

    _quillmar.AsyncFile(b"data.bin")  # type: ignore[call-overload]
    f.write("text")  # type: ignore[arg-type]
    f.truncate()  # type: ignore[call-arg]
    f.read(1.5)  # type: ignore[arg-type]


def control_functions() -> None:
    info = quillmar.get_backend_info()
    assert_type(info["backend"], str)
    assert_type(info["is_truly_async"], bool)
    assert_type(_quillmar.get_handle_pool_limits(), tuple[int, int])
    quillmar.configure({"io_worker_count": 2, "io_uring_sqpoll": False})
    quillmar.configure(quillmar.get_config())
    quillmar.configure({"buffer_size": "large"})  # type: ignore[dict-item]
    info["no_such_key"]  # type: ignore[typeddict-item]


async def package_files(path: str) -> None:
    async with quillmar.open(path, "rb") as b:
        assert_type(b, quillmar.AsyncBinaryFile)
        assert_type(await b.read(), bytes)
        assert_type(await b.readline(), bytes)
        assert_type([line async for line in b], list[bytes])
        assert_type(await b.peek(), bytes)
        assert_type(await b.read1(10), bytes)
        assert_type(await b.readinto1(bytearray(4)), int)
        assert_type(await b.readall(), bytes)
        assert_type(b.isatty(), bool)
        await b.write("text")  # type: ignore[arg-type]
        assert_type(await b.detach(), _quillmar.AsyncFile)
    async with quillmar.open(path, "w", encoding="utf-8") as t:
        assert_type(t, quillmar.AsyncTextFile)
        assert_type(await t.write("x"), int)
        assert_type(await t.readlines(), list[str])
        assert_type(t.line_buffering, bool)
        await t.write(b"bytes")  # type: ignore[arg-type]
        t.peek()  # type: ignore[attr-defined]
        assert_type(await t.detach(), quillmar.AsyncBinaryFile)
    mode = "r" if path else "rb"
    assert_type(await quillmar.open(path, mode),
                quillmar.AsyncBinaryFile | quillmar.AsyncTextFile)
    assert_type(await quillmar.read_bytes(path), bytes)
    assert_type(await quillmar.read_text(path), str)
    assert_type(await quillmar.write_bytes(path, bytearray(b"x")), int)


async def file_system_calls(path: str, raw: bytes) -> None:
    import os
    import pathlib

    import quillmar.os
    import quillmar.tempfile

    assert_type(await quillmar.os.stat(path), os.stat_result)
    assert_type(await quillmar.os.stat(3), os.stat_result)
    assert_type(await quillmar.os.listdir(path), list[str])
    assert_type(await quillmar.os.listdir(raw), list[bytes])
    assert_type(await quillmar.os.listdir(), list[str])
    assert_type(await quillmar.os.readlink(pathlib.Path(path)), str)
    assert_type(await quillmar.os.readlink(raw), bytes)
    assert_type(await quillmar.os.access(path, os.R_OK), bool)
    assert_type(await quillmar.os.statvfs(path), os.statvfs_result)
    assert_type(await quillmar.os.path.exists(path), bool)
    assert_type(await quillmar.os.path.getsize(path), int)
    assert_type(await quillmar.os.path.getmtime(path), float)
    with await quillmar.os.scandir(path) as entries:
        for entry in entries:
            assert_type(entry, quillmar.os.DirEntry[str])
            assert_type(entry.stat(follow_symlinks=False), os.stat_result)
            assert_type(entry.is_dir(), bool)
    async for bentry in await quillmar.os.scandir(raw):
        assert_type(bentry.name, bytes)
    async with quillmar.os.scandir(path) as streamed:
        async for sentry in streamed:
            assert_type(sentry, quillmar.os.DirEntry[str])
    await quillmar.os.rename(path, 3)  # type: ignore[arg-type]
    await quillmar.os.stat(path, dir_fd="3")  # type: ignore[arg-type]

    async with quillmar.tempfile.TemporaryFile() as tb:
        assert_type(tb, quillmar.AsyncBinaryFile)
    async with quillmar.tempfile.TemporaryFile("w+") as tt:
        assert_type(tt, quillmar.AsyncTextFile)
    named = await quillmar.tempfile.NamedTemporaryFile("w")
    assert_type(named.file, quillmar.AsyncTextFile)
    await named.close()
    async with quillmar.tempfile.TemporaryDirectory() as directory:
        assert isinstance(directory, str)
    spooled = quillmar.tempfile.SpooledTemporaryFile(10)
    assert_type(await spooled.fileno(), int)


async def paths(name: str) -> None:
    p = quillmar.Path(name)
    assert_type(p / "sub", quillmar.Path)
    assert_type(p.parent, quillmar.Path)
    assert_type(p.with_suffix(".txt"), quillmar.Path)
    assert_type(await p.stat(), os.stat_result)
    assert_type(await p.exists(), bool)
    assert_type(await p.is_dir(follow_symlinks=False), bool)
    assert_type(await p.read_bytes(), bytes)
    assert_type(await p.read_text(encoding="utf-8"), str)
    assert_type(await p.write_text("x", encoding="utf-8"), int)
    assert_type(await p.rename("other"), quillmar.Path)
    assert_type(await p.resolve(), quillmar.Path)
    assert_type(await quillmar.Path.cwd(), quillmar.Path)
    assert_type([c async for c in p.iterdir()], list[quillmar.Path])
    assert_type([c async for c in p.rglob("*.py")], list[quillmar.Path])
    async for top, dirnames, filenames in p.walk():
        assert_type(top, quillmar.Path)
        assert_type(dirnames, list[str])
    async with p.open("rb") as b:
        assert_type(b, quillmar.AsyncBinaryFile)
    async with p.open(encoding="utf-8") as t:
        assert_type(t, quillmar.AsyncTextFile)
    assert_type(os.fspath(p), str)
    p.stat().st_size  # type: ignore[attr-defined]
    await p.rglob("*").aclose()
    for _ in p.glob("*"):  # type: ignore[attr-defined]
        pass


async def durability(path: str) -> None:
    f = _quillmar.AsyncFile(path, "w+b")
    assert_type(await f.fsync(), None)
    assert_type(await f.fsync(datasync=True), None)
    assert_type(await _quillmar.fsync(3, True), None)
    async with quillmar.open(path, "wb") as b, quillmar.open(path, "a") as t:
        assert_type(await b.fsync(), None)
        assert_type(await t.fdatasync(), None)
        assert_type(await quillmar.os.fsync(b), None)
        assert_type(await quillmar.os.fdatasync(t.fileno()), None)
    async with quillmar.atomic_write(path) as text:
        assert_type(text, quillmar.AsyncTextFile)
    async with quillmar.atomic_write(path, "wb", durable=False) as binary:
        assert_type(binary, quillmar.AsyncBinaryFile)
    mode: str = "w"
    async with quillmar.atomic_write(path, mode) as either:
        assert_type(either, quillmar.AsyncBinaryFile | quillmar.AsyncTextFile)
    assert_type(await quillmar.write_bytes(path, b"x", atomic=True), int)
    assert_type(await quillmar.write_text(path, "x", atomic=True), int)
    quillmar.atomic_write(path, 3)  # type: ignore[call-overload]
    await quillmar.os.fsync("path")  # type: ignore[arg-type]


async def ported_from_aiofiles(path: str, dir_fd: int) -> None:
    """The hints a program ported from aiofiles writes, and the arguments it passes."""
    import functools
    import os

    import quillmar.os
    import quillmar.tempfile

    def opening(p: str) -> quillmar.Opening[quillmar.AsyncBinaryFile]:
        return quillmar.open(p, "rb")

    async def first_line(f: quillmar.AsyncBinaryFile | quillmar.AsyncTextFile) -> object:
        return await f.readline()

    async with opening(path) as b:
        await first_line(b)
    assert_type(quillmar.stdout, quillmar.AsyncTextFile)
    assert_type(quillmar.stdin_bytes, quillmar.AsyncBinaryFile)
    assert_type(await quillmar.stdin.readline(), str)
    await quillmar.stderr_bytes.write(b"x")
    await quillmar.stdout.write(b"x")  # type: ignore[arg-type]
    f = await quillmar.open(path, "w", closefd=True,
                            opener=functools.partial(os.open, dir_fd=dir_fd))
    assert_type(f, quillmar.AsyncTextFile)
    quillmar.open(path, loop=None)  # type: ignore[call-overload]
    quillmar.open(path, opener=os.fspath)  # type: ignore[arg-type]
    sized = quillmar.os.wrap(os.path.getsize)
    assert_type(await sized(path), int)
    await sized(3.5)  # type: ignore[arg-type]
    async with quillmar.tempfile.MemoryFile(b"a\n", "r") as m:
        assert_type(m, quillmar.AsyncTextFile)
    async with quillmar.tempfile.MemoryFile() as mb:
        assert_type(mb, quillmar.AsyncBinaryFile)
    quillmar.tempfile.MemoryFile("text")  # type: ignore[call-overload]
    async with quillmar.tempfile.NamedTemporaryFile() as named:
        assert_type(named, quillmar.tempfile.TemporaryFileWrapper[quillmar.AsyncBinaryFile])
        assert_type(named.file, quillmar.AsyncBinaryFile)


async def shutil_calls(path: str, raw: bytes) -> None:
    import pathlib

    import quillmar.shutil

    assert_type(await quillmar.shutil.copyfile(path, "copy"), str)
    assert_type(await quillmar.shutil.copyfile(raw, b"copy"), bytes)
    assert_type(await quillmar.shutil.copyfile(path, pathlib.Path("copy")), pathlib.Path)
    assert_type(await quillmar.shutil.copytree(path, "tree"), str)
    assert_type(await quillmar.shutil.copymode(path, "copy"), None)
    assert_type(await quillmar.shutil.rmtree(path, onexc=lambda *args: None), None)
    assert_type((await quillmar.shutil.disk_usage(path)).free, int)
    await quillmar.shutil.copytree(path, "tree", ignore=quillmar.shutil.ignore_patterns("*.tmp"))
    await quillmar.shutil.copyfile(path, 3)  # type: ignore[type-var]
    await quillmar.shutil.copytree(raw, b"tree")  # type: ignore[arg-type, type-var]
