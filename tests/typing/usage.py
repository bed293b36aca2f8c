"""What a type checker makes of the native module's stub and the package's annotations.
This file is not run: `make typecheck` has mypy check it, where each assert_type must
hold and each `type: ignore` must be needed (strict mode reports unused ones), so a
misuse the types should refuse that they accept fails the check."""
from __future__ import annotations

import asyncio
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
