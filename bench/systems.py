"""The systems under comparison, each doing file I/O the way its own users would.

Every system provides the same handful of operations, written out as a user of that
library writes them, so that no system pays for a shared adapter layer in its hot
loop:

    open_read(path) / open_write(path) / close(handle)
    rand_loop(handle, offsets, stop)        -> ops     random 4 KiB reads until `stop`
    rand_latency(handle, offsets, stop, out) -> ops    same, appending each latency (ns)
    seq_read(handle, max_ops)               -> (ops, bytes)   1 MiB reads until EOF
    seq_readinto(handle, buf, max_ops)      -> (ops, bytes)
    seq_write(handle, chunk, count)         -> ops     64 KiB writes
    submit_reads(handles, count)            -> list of awaitables, all outstanding

and, for the workloads through a library's own `open` (W, L, T, S, O) and its file-system
calls (M):

    write_lines(path, lines, stop)          -> lines   text lines, one awaited write each
    flushed_lines(path, lines, stop)        -> lines   the same, each line flushed (a log)
    synced_writes(path, chunk, count)       -> writes  64 KiB writes, each made durable
    atomic_replace(path, data, count)       -> files   a small file replaced whole, durably
    read_lines(path, stop)                  -> lines   a text file, line by line
    tell_lines(path, stop)                  -> lines   the same by readline, tell() after each
    write_files(paths, data, concurrency)   -> files   open, write, close
    read_files(paths, size, concurrency)    -> bytes   open, read `size` bytes, close
    fs_calls(pairs, concurrency)            -> files   stat, rename, unlink
    scandir(path)                           -> entries each entry of a directory, is_dir() asked
    rglob(path)                             -> paths   the .py files under a directory, by
                                                       the library's Path.rglob

and for the shutil workloads (K, P, R), with shutil's functions or their counterparts:

    copy_big(src, dst)                      -> None    copyfile, then an fsync of the copy
    copy_tree(src, dst)                     -> None    copytree
    remove_tree(path)                       -> None    rmtree

`stop` is a perf_counter() time after which a line loop gives up (the driver then
extrapolates its time); `concurrency` coroutines share out the files.

A random read is "seek, then read" for the libraries that keep a file position
(_quillmar, aiofiles, anyio) and a positioned read for those that offer one
(os.pread through an executor, aiofile). The synchronous system has the same methods
as plain functions; sync-future makes the same calls on the loop thread and hands
each result back through a loop future.
"""
import asyncio
import functools
import importlib
import io
import os
import shutil
import tempfile
from dataclasses import dataclass
from time import perf_counter, perf_counter_ns

READ_SIZE = 4096
SEQ_CHUNK = 1 << 20
WRITE_CHUNK = 64 << 10
TEXT_ENCODING = "utf-8"

if hasattr(os, "readinto"):          # Python 3.14+
    def _fd_readinto(fd):
        return functools.partial(os.readinto, fd)
else:
    def _fd_readinto(fd):
        return io.FileIO(fd, "rb", closefd=False).readinto


def replace_durably(path, data):
    """The blocking recipe for replacing a file whole: a temporary file beside it,
    written and synced, renamed over it, and the directory synced."""
    directory = os.path.dirname(path) or "."
    fd, temporary = tempfile.mkstemp(dir=directory)
    try:
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(fd)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def _fsync_path(path):
    """An fsync of the file at `path`: what makes a copy durable."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Unsupported(Exception):
    """The library has no way to do this operation."""


def _stopped(n, stop):
    # A clock read every 256 lines keeps the check off the cost of the fastest loops.
    return not n & 255 and perf_counter() >= stop


async def lanes(items, concurrency, one):
    """`concurrency` coroutines sharing out `items`, each awaiting `one(item)` in turn;
    the sum of what `one` returned."""
    it = iter(items)

    async def lane():
        n = 0
        for item in it:
            n += await one(item)
        return n
    return sum(await asyncio.gather(*[lane() for _ in range(concurrency)]))


class SyncFloor:
    """A plain synchronous loop: the cost with no asynchrony at all."""
    is_async = False

    def open_read(self, path):
        return os.open(path, os.O_RDONLY)

    def open_write(self, path):
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def close(self, fd):
        os.close(fd)

    def rand_loop(self, fd, offsets, stop):
        pread = os.pread
        n = 0
        for off in offsets:
            pread(fd, READ_SIZE, off)
            n += 1
            # A clock read per op would be a visible share of a 2 us read.
            if not n & 63 and perf_counter() >= stop:
                break
        return n

    def rand_latency(self, fd, offsets, stop, out):
        pread = os.pread
        clock = perf_counter_ns
        append = out.append
        stop_ns = int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            pread(fd, READ_SIZE, off)
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    def seq_read(self, fd, max_ops=None):
        read = os.read
        n = total = 0
        while max_ops is None or n < max_ops:
            b = read(fd, SEQ_CHUNK)
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    def seq_readinto(self, fd, buf, max_ops=None):
        readinto = _fd_readinto(fd)
        n = total = 0
        while max_ops is None or n < max_ops:
            got = readinto(buf)
            if not got:
                break
            n += 1
            total += got
        return n, total

    def seq_write(self, fd, chunk, count):
        write = os.write
        for _ in range(count):
            write(fd, chunk)
        return count

    def read_all(self, fds, count, file_size):
        # The floor for outstanding reads: the payload itself, held in a list.
        pread = os.pread
        return [pread(fds[(i * READ_SIZE) // file_size], READ_SIZE, (i * READ_SIZE) % file_size)
                for i in range(count)]

    # The built-in open and the os module, one file after another: the floor of the
    # workloads through a library's open and its file-system calls.

    def write_lines(self, path, lines, stop):
        n = 0
        with open(path, "w", encoding=TEXT_ENCODING) as f:
            write = f.write
            for line in lines:
                write(line)
                n += 1
                if _stopped(n, stop):
                    break
        return n

    def flushed_lines(self, path, lines, stop):
        n = 0
        with open(path, "w", encoding=TEXT_ENCODING) as f:
            write, flush = f.write, f.flush
            for line in lines:
                write(line)
                flush()
                n += 1
                if _stopped(n, stop):
                    break
        return n

    def synced_writes(self, path, chunk, count):
        with open(path, "wb") as f:
            write, flush, fsync, fd = f.write, f.flush, os.fsync, f.fileno()
            for _ in range(count):
                write(chunk)
                flush()
                fsync(fd)
        return count

    def atomic_replace(self, path, data, count):
        for _ in range(count):
            replace_durably(path, data)
        return count

    def read_lines(self, path, stop):
        n = 0
        with open(path, encoding=TEXT_ENCODING) as f:
            for _line in f:
                n += 1
                if _stopped(n, stop):
                    break
        return n

    def tell_lines(self, path, stop):
        n = 0
        with open(path, encoding=TEXT_ENCODING) as f:
            readline, tell = f.readline, f.tell
            while readline():
                tell()
                n += 1
                if _stopped(n, stop):
                    break
        return n

    def write_files(self, paths, data, concurrency):
        for p in paths:
            with open(p, "wb") as f:
                f.write(data)
        return len(paths)

    def read_files(self, paths, size, concurrency):
        total = 0
        for p in paths:
            with open(p, "rb") as f:
                total += len(f.read(size))
        return total

    @staticmethod
    def rglob(path):
        import pathlib
        return sum(1 for _ in pathlib.Path(path).rglob("*.py"))

    @staticmethod
    def scandir(path):
        n = 0
        with os.scandir(path) as entries:
            for entry in entries:
                entry.is_dir()
                n += 1
        return n

    def fs_calls(self, pairs, concurrency):
        stat, rename, unlink = os.stat, os.rename, os.unlink
        for src, dst in pairs:
            stat(src)
            rename(src, dst)
            unlink(dst)
        return len(pairs)

    @staticmethod
    def copy_big(src, dst):
        shutil.copyfile(src, dst)
        _fsync_path(dst)

    @staticmethod
    def copy_tree(src, dst):
        shutil.copytree(src, dst)

    @staticmethod
    def remove_tree(path):
        shutil.rmtree(path)


class _PositionedFile:
    """Shared loops for the systems whose file objects have awaitable seek, read,
    readinto and write methods (_quillmar, aiofiles, anyio)."""
    is_async = True

    async def rand_loop(self, f, offsets, stop):
        seek, read = f.seek, f.read
        n = 0
        for off in offsets:
            await seek(off)
            await read(READ_SIZE)
            n += 1
            if perf_counter() >= stop:
                break
        return n

    async def rand_latency(self, f, offsets, stop, out):
        seek, read = f.seek, f.read
        clock, append, stop_ns = perf_counter_ns, out.append, int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            await seek(off)
            await read(READ_SIZE)
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    async def seq_read(self, f, max_ops=None):
        read = f.read
        n = total = 0
        while max_ops is None or n < max_ops:
            b = await read(SEQ_CHUNK)
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    async def seq_readinto(self, f, buf, max_ops=None):
        readinto = f.readinto
        n = total = 0
        while max_ops is None or n < max_ops:
            got = await readinto(buf)
            if not got:
                break
            n += 1
            total += got
        return n, total

    async def seq_write(self, f, chunk, count):
        write = f.write
        for _ in range(count):
            await write(chunk)
        return count

    def submit_reads(self, files, count, file_size):
        # Reads issued back to back on one file object take consecutive ranges
        # (each runs under the file's lock in a worker thread).
        create_task = asyncio.get_running_loop().create_task
        per_file = file_size // READ_SIZE
        return [create_task(files[i // per_file].read(READ_SIZE)) for i in range(count)]


class Quillmar(_PositionedFile):
    """The native file, _quillmar.AsyncFile, with the engine's default settings or with
    a kernel-polled ring."""

    def __init__(self, sqpoll=False):
        import _quillmar
        self.mod = _quillmar
        if sqpoll:
            _quillmar.configure({"io_uring_sqpoll": True})

    def engine_info(self):
        return {"backend_info": self.mod.get_backend_info(),
                "io_uring_sqpoll": self.mod.get_config()["io_uring_sqpoll"]}

    async def open_read(self, path):
        return self.mod.AsyncFile(path, "rb")

    async def open_write(self, path):
        return self.mod.AsyncFile(path, "wb")

    async def close(self, f):
        await f.close()

    def submit_reads(self, files, count, file_size):
        # Each file object hands out consecutive ranges to reads issued back to back.
        per_file = file_size // READ_SIZE
        return [files[i // per_file].read(READ_SIZE) for i in range(count)]


class SyncFuture:
    """os.pread / os.read / readinto / os.write on the loop thread, each result handed
    back through a loop future that the caller awaits: the least an asyncio API can
    cost.

    The result is set by a loop callback rather than before the await. A future that
    is already done does not suspend the task that awaits it, so the await would cost
    nothing and no other coroutine would run between reads. Set from the loop, every
    read pays what delivering a completion costs any asyncio API: the task suspends,
    the loop runs the callback that sets the result, and the task is woken."""
    is_async = True

    async def open_read(self, path):
        return os.open(path, os.O_RDONLY)

    async def open_write(self, path):
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    async def close(self, fd):
        os.close(fd)

    async def rand_loop(self, fd, offsets, stop):
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        pread = os.pread
        n = 0
        for off in offsets:
            fut = create_future()
            call_soon(fut.set_result, pread(fd, READ_SIZE, off))
            await fut
            n += 1
            if perf_counter() >= stop:
                break
        return n

    async def rand_latency(self, fd, offsets, stop, out):
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        pread = os.pread
        clock, append, stop_ns = perf_counter_ns, out.append, int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            fut = create_future()
            call_soon(fut.set_result, pread(fd, READ_SIZE, off))
            await fut
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    async def seq_read(self, fd, max_ops=None):
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        read = os.read
        n = total = 0
        while max_ops is None or n < max_ops:
            fut = create_future()
            call_soon(fut.set_result, read(fd, SEQ_CHUNK))
            b = await fut
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    async def seq_readinto(self, fd, buf, max_ops=None):
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        readinto = _fd_readinto(fd)
        n = total = 0
        while max_ops is None or n < max_ops:
            fut = create_future()
            call_soon(fut.set_result, readinto(buf))
            got = await fut
            if not got:
                break
            n += 1
            total += got
        return n, total

    async def seq_write(self, fd, chunk, count):
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        write = os.write
        for _ in range(count):
            fut = create_future()
            call_soon(fut.set_result, write(fd, chunk))
            await fut
        return count

    def submit_reads(self, fds, count, file_size):
        # Every read is made at once; its future stays pending until the loop runs.
        loop = asyncio.get_running_loop()
        create_future, call_soon = loop.create_future, loop.call_soon
        pread = os.pread
        out = []
        for i in range(count):
            fut = create_future()
            call_soon(fut.set_result, pread(fds[(i * READ_SIZE) // file_size], READ_SIZE,
                                            (i * READ_SIZE) % file_size))
            out.append(fut)
        return out


class RunInExecutor:
    """os.pread / os.read / os.write shipped to the loop's default executor."""
    is_async = True

    async def open_read(self, path):
        return os.open(path, os.O_RDONLY)

    async def open_write(self, path):
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    async def close(self, fd):
        os.close(fd)

    async def rand_loop(self, fd, offsets, stop):
        run = asyncio.get_running_loop().run_in_executor
        pread = os.pread
        n = 0
        for off in offsets:
            await run(None, pread, fd, READ_SIZE, off)
            n += 1
            if perf_counter() >= stop:
                break
        return n

    async def rand_latency(self, fd, offsets, stop, out):
        run = asyncio.get_running_loop().run_in_executor
        pread = os.pread
        clock, append, stop_ns = perf_counter_ns, out.append, int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            await run(None, pread, fd, READ_SIZE, off)
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    async def seq_read(self, fd, max_ops=None):
        run = asyncio.get_running_loop().run_in_executor
        read = os.read
        n = total = 0
        while max_ops is None or n < max_ops:
            b = await run(None, read, fd, SEQ_CHUNK)
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    async def seq_readinto(self, fd, buf, max_ops=None):
        run = asyncio.get_running_loop().run_in_executor
        readinto = _fd_readinto(fd)
        n = total = 0
        while max_ops is None or n < max_ops:
            got = await run(None, readinto, buf)
            if not got:
                break
            n += 1
            total += got
        return n, total

    async def seq_write(self, fd, chunk, count):
        run = asyncio.get_running_loop().run_in_executor
        write = os.write
        for _ in range(count):
            await run(None, write, fd, chunk)
        return count

    def submit_reads(self, fds, count, file_size):
        run = asyncio.get_running_loop().run_in_executor
        pread = os.pread
        return [run(None, pread, fds[(i * READ_SIZE) // file_size], READ_SIZE,
                    (i * READ_SIZE) % file_size) for i in range(count)]


class ToThread(RunInExecutor):
    """The same calls through asyncio.to_thread."""

    async def rand_loop(self, fd, offsets, stop):
        to_thread = asyncio.to_thread
        pread = os.pread
        n = 0
        for off in offsets:
            await to_thread(pread, fd, READ_SIZE, off)
            n += 1
            if perf_counter() >= stop:
                break
        return n

    async def rand_latency(self, fd, offsets, stop, out):
        to_thread = asyncio.to_thread
        pread = os.pread
        clock, append, stop_ns = perf_counter_ns, out.append, int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            await to_thread(pread, fd, READ_SIZE, off)
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    async def seq_read(self, fd, max_ops=None):
        to_thread = asyncio.to_thread
        read = os.read
        n = total = 0
        while max_ops is None or n < max_ops:
            b = await to_thread(read, fd, SEQ_CHUNK)
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    async def seq_readinto(self, fd, buf, max_ops=None):
        to_thread = asyncio.to_thread
        readinto = _fd_readinto(fd)
        n = total = 0
        while max_ops is None or n < max_ops:
            got = await to_thread(readinto, buf)
            if not got:
                break
            n += 1
            total += got
        return n, total

    async def seq_write(self, fd, chunk, count):
        to_thread = asyncio.to_thread
        write = os.write
        for _ in range(count):
            await to_thread(write, fd, chunk)
        return count

    def submit_reads(self, fds, count, file_size):
        create_task = asyncio.get_running_loop().create_task
        to_thread = asyncio.to_thread
        pread = os.pread
        return [create_task(to_thread(pread, fds[(i * READ_SIZE) // file_size], READ_SIZE,
                                      (i * READ_SIZE) % file_size)) for i in range(count)]

    # The built-in open's file and the os module, every call through to_thread.

    async def write_lines(self, path, lines, stop):
        to_thread = asyncio.to_thread
        f = await to_thread(open, path, "w", encoding=TEXT_ENCODING)
        n = 0
        try:
            write = f.write
            for line in lines:
                await to_thread(write, line)
                n += 1
                if _stopped(n, stop):
                    break
        finally:
            await to_thread(f.close)
        return n

    async def flushed_lines(self, path, lines, stop):
        to_thread = asyncio.to_thread
        f = await to_thread(open, path, "w", encoding=TEXT_ENCODING)
        n = 0
        try:
            write, flush = f.write, f.flush
            for line in lines:
                await to_thread(write, line)
                await to_thread(flush)
                n += 1
                if _stopped(n, stop):
                    break
        finally:
            await to_thread(f.close)
        return n

    async def synced_writes(self, path, chunk, count):
        to_thread = asyncio.to_thread
        f = await to_thread(open, path, "wb")
        try:
            write, flush, fsync, fd = f.write, f.flush, os.fsync, f.fileno()
            for _ in range(count):
                await to_thread(write, chunk)
                await to_thread(flush)
                await to_thread(fsync, fd)
        finally:
            await to_thread(f.close)
        return count

    async def atomic_replace(self, path, data, count):
        for _ in range(count):
            await asyncio.to_thread(replace_durably, path, data)
        return count

    async def read_lines(self, path, stop):
        to_thread = asyncio.to_thread
        f = await to_thread(open, path, encoding=TEXT_ENCODING)
        n = 0
        try:
            readline = f.readline
            while await to_thread(readline):
                n += 1
                if _stopped(n, stop):
                    break
        finally:
            await to_thread(f.close)
        return n

    async def tell_lines(self, path, stop):
        to_thread = asyncio.to_thread
        f = await to_thread(open, path, encoding=TEXT_ENCODING)
        n = 0
        try:
            readline, tell = f.readline, f.tell
            while await to_thread(readline):
                await to_thread(tell)
                n += 1
                if _stopped(n, stop):
                    break
        finally:
            await to_thread(f.close)
        return n

    async def write_files(self, paths, data, concurrency):
        to_thread = asyncio.to_thread

        async def one(path):
            f = await to_thread(open, path, "wb")
            try:
                await to_thread(f.write, data)
            finally:
                await to_thread(f.close)
            return 1
        return await lanes(paths, concurrency, one)

    async def read_files(self, paths, size, concurrency):
        to_thread = asyncio.to_thread

        async def one(path):
            f = await to_thread(open, path, "rb")
            try:
                return len(await to_thread(f.read, size))
            finally:
                await to_thread(f.close)
        return await lanes(paths, concurrency, one)

    async def scandir(self, path):
        return await asyncio.to_thread(SyncFloor.scandir, path)

    async def rglob(self, path):
        return await asyncio.to_thread(SyncFloor.rglob, path)

    async def copy_big(self, src, dst):
        await asyncio.to_thread(SyncFloor.copy_big, src, dst)

    async def copy_tree(self, src, dst):
        await asyncio.to_thread(shutil.copytree, src, dst)

    async def remove_tree(self, path):
        await asyncio.to_thread(shutil.rmtree, path)

    async def fs_calls(self, pairs, concurrency):
        to_thread = asyncio.to_thread
        stat, rename, unlink = os.stat, os.rename, os.unlink

        async def one(pair):
            src, dst = pair
            await to_thread(stat, src)
            await to_thread(rename, src, dst)
            await to_thread(unlink, dst)
            return 1
        return await lanes(pairs, concurrency, one)


class _OpenedByCoroutine(_PositionedFile):
    """Files opened by awaiting the library's `open` function (aiofiles, anyio)."""

    async def open_read(self, path):
        return await self.open(path, "rb")

    async def open_write(self, path):
        return await self.open(path, "wb")


class _OpenedInAsyncWith:
    """The workloads through a library's own `open`, used as `async with`, whose text
    files are read with `async for` (aiofiles, aiofile's async_open, quillmar.open):
    `self.open` is that function."""

    async def write_lines(self, path, lines, stop):
        n = 0
        async with self.open(path, "w", encoding=TEXT_ENCODING) as f:
            write = f.write
            for line in lines:
                await write(line)
                n += 1
                if _stopped(n, stop):
                    break
        return n

    async def flushed_lines(self, path, lines, stop):
        n = 0
        async with self.open(path, "w", encoding=TEXT_ENCODING) as f:
            write, flush = f.write, f.flush
            for line in lines:
                await write(line)
                await flush()
                n += 1
                if _stopped(n, stop):
                    break
        return n

    async def read_lines(self, path, stop):
        n = 0
        async with self.open(path, encoding=TEXT_ENCODING) as f:
            async for _line in f:
                n += 1
                if _stopped(n, stop):
                    break
        return n

    async def tell_lines(self, path, stop):
        n = 0
        async with self.open(path, encoding=TEXT_ENCODING) as f:
            readline, tell = f.readline, f.tell
            while await readline():
                await tell()
                n += 1
                if _stopped(n, stop):
                    break
        return n

    async def write_files(self, paths, data, concurrency):
        opener = self.open

        async def one(path):
            async with opener(path, "wb") as f:
                await f.write(data)
            return 1
        return await lanes(paths, concurrency, one)

    async def read_files(self, paths, size, concurrency):
        opener = self.open

        async def one(path):
            async with opener(path, "rb") as f:
                return len(await f.read(size))
        return await lanes(paths, concurrency, one)


class _FsModule:
    """stat, rename and unlink through a module with the os module's signatures
    (aiofiles.os, quillmar.os): `self.fs` is that module."""

    async def fs_calls(self, pairs, concurrency):
        stat, rename, unlink = self.fs.stat, self.fs.rename, self.fs.unlink

        async def one(pair):
            src, dst = pair
            await stat(src)
            await rename(src, dst)
            await unlink(dst)
            return 1
        return await lanes(pairs, concurrency, one)


class Aiofiles(_OpenedByCoroutine, _OpenedInAsyncWith, _FsModule):
    def __init__(self):
        import aiofiles
        import aiofiles.os
        self.open = aiofiles.open
        self.fs = aiofiles.os

    async def scandir(self, path):
        # aiofiles gives os.scandir's iterator, which reads as it is iterated.
        n = 0
        with await self.fs.scandir(path) as entries:
            for entry in entries:
                entry.is_dir()
                n += 1
        return n

    async def close(self, f):
        await f.close()


class Anyio(_OpenedByCoroutine):
    def __init__(self):
        import anyio
        self.open = anyio.open_file
        self.path = anyio.Path

    async def rglob(self, path):
        n = 0
        async for _ in self.path(path).rglob("*.py"):
            n += 1
        return n

    async def close(self, f):
        await f.aclose()


class Aiofile(_OpenedInAsyncWith):
    """aiofile's AIOFile: positioned reads and writes through caio. Its file-like
    wrappers (async_open) serve the workloads through a library's open."""
    is_async = True
    # AIOFile.close() runs fdatasync on a file open for writing.
    close_syncs = True

    def __init__(self):
        import aiofile
        import caio
        self.AIOFile = aiofile.AIOFile
        self.open = aiofile.async_open
        self.caio_impl = caio.preferred.__name__.rsplit(".", 1)[-1]

    async def open_read(self, path):
        f = self.AIOFile(path, "rb")
        await f.open()
        return f

    async def open_write(self, path):
        f = self.AIOFile(path, "wb")
        await f.open()
        return f

    async def close(self, f):
        await f.close()

    async def rand_loop(self, f, offsets, stop):
        read = f.read
        n = 0
        for off in offsets:
            await read(READ_SIZE, off)
            n += 1
            if perf_counter() >= stop:
                break
        return n

    async def rand_latency(self, f, offsets, stop, out):
        read = f.read
        clock, append, stop_ns = perf_counter_ns, out.append, int(stop * 1e9)
        n = 0
        for off in offsets:
            t0 = clock()
            await read(READ_SIZE, off)
            t1 = clock()
            append(t1 - t0)
            n += 1
            if t1 >= stop_ns:
                break
        return n

    async def seq_read(self, f, max_ops=None):
        read = f.read
        n = total = 0
        while max_ops is None or n < max_ops:
            b = await read(SEQ_CHUNK, total)
            if not b:
                break
            n += 1
            total += len(b)
        return n, total

    async def seq_readinto(self, f, buf, max_ops=None):
        raise Unsupported("aiofile has no readinto")

    async def seq_write(self, f, chunk, count):
        write = f.write
        off = 0
        step = len(chunk)
        for _ in range(count):
            await write(chunk, off)
            off += step
        return count

    def submit_reads(self, files, count, file_size):
        create_task = asyncio.get_running_loop().create_task
        read = files[0].read
        return [create_task(read(READ_SIZE, (i * READ_SIZE) % file_size)) for i in range(count)]


class Package(_PositionedFile, _OpenedInAsyncWith):
    """The package users import: files from quillmar.open, with the given `buffering`
    for the binary files of A and C (the text and whole-file workloads use the
    default)."""

    def __init__(self, buffering=-1):
        import quillmar
        self.mod = quillmar
        self.open = quillmar.open
        self.buffering = buffering

    def engine_info(self):
        return {"backend_info": self.mod.get_backend_info()}

    async def open_read(self, path):
        return await self.open(path, "rb", buffering=self.buffering)

    async def open_write(self, path):
        return await self.open(path, "wb", buffering=self.buffering)

    async def close(self, f):
        await f.close()

    async def synced_writes(self, path, chunk, count):
        async with self.open(path, "wb") as f:
            write, fsync = f.write, f.fsync
            for _ in range(count):
                await write(chunk)
                await fsync()
        return count

    async def atomic_replace(self, path, data, count):
        atomic_write = self.mod.atomic_write
        for _ in range(count):
            async with atomic_write(path, "wb") as f:
                await f.write(data)
        return count


class PackageOs(_FsModule):
    """quillmar.os: the os module's file-system calls as coroutines."""
    is_async = True

    def __init__(self):
        self.fs = importlib.import_module("quillmar.os")
        self.mod = importlib.import_module("quillmar")

    async def scandir(self, path):
        # Streamed: the directory comes a batch at a time as it is iterated.
        n = 0
        async with self.fs.scandir(path) as entries:
            async for entry in entries:
                entry.is_dir()
                n += 1
        return n

    async def rglob(self, path):
        # quillmar.Path, whose glob reads the directories away from the loop.
        n = 0
        async for _ in self.mod.Path(path).rglob("*.py"):
            n += 1
        return n

    def engine_info(self):
        return {"backend_info": self.mod.get_backend_info()}


class Aioshutil:
    """aioshutil: each of shutil's functions run whole in the loop's executor. It has no
    fsync; a copy is made durable through asyncio.to_thread, as its users would."""
    is_async = True

    def __init__(self):
        import aioshutil
        self.sh = aioshutil

    async def copy_big(self, src, dst):
        await self.sh.copyfile(src, dst)
        await asyncio.to_thread(_fsync_path, dst)

    async def copy_tree(self, src, dst):
        await self.sh.copytree(src, dst)

    async def remove_tree(self, path):
        await self.sh.rmtree(path)


class PackageShutil:
    """quillmar.shutil, with the package's fsync making a copy durable."""
    is_async = True

    def __init__(self):
        self.sh = importlib.import_module("quillmar.shutil")
        self.mod = importlib.import_module("quillmar")

    async def copy_big(self, src, dst):
        await self.sh.copyfile(src, dst)
        async with self.mod.open(dst, "r+b") as f:
            await f.fsync()

    async def copy_tree(self, src, dst):
        await self.sh.copytree(src, dst)

    async def remove_tree(self, path):
        await self.sh.rmtree(path)

    def engine_info(self):
        return {"backend_info": self.mod.get_backend_info()}


@dataclass(frozen=True)
class SystemEntry:
    """How a system is made and what it runs."""
    make: object            # the factory of its system object
    workloads: str          # the letters of the workloads it runs
    filtered: bool = False  # runs where the kernel refuses io_uring (tools/no_uring.py)
    has_loop: bool = True   # runs an event loop, and so has a +uvloop variant


_ENGINE = "ABCDEF"
_WHOLE = "WLTSOMN"
# Durability: lines flushed one by one (Y), 64 KiB writes synced one by one (Z), a small
# file replaced whole and durably (X).
_DURABLE = "YZX"
_SHUTIL = "KPQ"
# Every system that may appear, in table order. "+uvloop" variants are derived.
SYSTEMS = {
    "quillmar-uring": SystemEntry(Quillmar, _ENGINE),
    "quillmar-uring-sqpoll": SystemEntry(functools.partial(Quillmar, sqpoll=True), _ENGINE),
    "quillmar-thread": SystemEntry(Quillmar, _ENGINE, filtered=True),
    "quillmar.open-uring": SystemEntry(Package, "AC" + "WLTSO" + _DURABLE),
    "quillmar.open-uring-unbuffered": SystemEntry(functools.partial(Package, buffering=0), "AC"),
    "quillmar.open-thread": SystemEntry(Package, "AC" + "WLTSO" + _DURABLE, filtered=True),
    "quillmar.open-thread-unbuffered": SystemEntry(functools.partial(Package, buffering=0),
                                                   "AC", filtered=True),
    "quillmar.os-uring": SystemEntry(PackageOs, "MNR"),
    "quillmar.os-thread": SystemEntry(PackageOs, "MNR", filtered=True),
    "quillmar.shutil-uring": SystemEntry(PackageShutil, _SHUTIL),
    "quillmar.shutil-thread": SystemEntry(PackageShutil, _SHUTIL, filtered=True),
    "sync": SystemEntry(SyncFloor, _ENGINE + _WHOLE + _DURABLE + "R" + _SHUTIL, has_loop=False),
    "sync-filtered": SystemEntry(SyncFloor, "ABCDF", filtered=True, has_loop=False),
    "sync-future": SystemEntry(SyncFuture, _ENGINE),
    "run_in_executor": SystemEntry(RunInExecutor, _ENGINE),
    "to_thread": SystemEntry(ToThread, _ENGINE + _WHOLE + _DURABLE + "R" + _SHUTIL),
    "aiofiles": SystemEntry(Aiofiles, _ENGINE + _WHOLE + "Y"),
    "aiofile": SystemEntry(Aiofile, _ENGINE + "WLS"),
    "anyio": SystemEntry(Anyio, _ENGINE + "R"),
    "aioshutil": SystemEntry(Aioshutil, _SHUTIL),
}
BASE_SYSTEMS = tuple(SYSTEMS)


def split_name(name):
    """'aiofiles+uvloop' -> ('aiofiles', 'uvloop'); 'sync' -> ('sync', None)."""
    base, _, loop = name.partition("+")
    if base not in SYSTEMS or loop not in ("", "uvloop") or (
            loop and not SYSTEMS[base].has_loop):
        raise ValueError(f"unknown system {name!r}")
    if not SYSTEMS[base].has_loop:
        return base, None
    return base, loop or "asyncio"


def entry(name):
    """The entry of a system, by its name with or without a loop suffix."""
    return SYSTEMS[split_name(name)[0]]


def all_systems(uvloop=True):
    names = list(BASE_SYSTEMS)
    if uvloop:
        names += [f"{b}+uvloop" for b in BASE_SYSTEMS if SYSTEMS[b].has_loop]
    return names
