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

A random read is "seek, then read" for the libraries that keep a file position
(_quillmar, aiofiles, anyio) and a positioned read for those that offer one
(os.pread through an executor, aiofile). The synchronous system has the same methods
as plain functions; sync-future makes the same calls on the loop thread and hands
each result back through a loop future.
"""
import asyncio
import functools
import io
import os
from time import perf_counter, perf_counter_ns

READ_SIZE = 4096
SEQ_CHUNK = 1 << 20
WRITE_CHUNK = 64 << 10

# Every system that may appear, in table order. "+uvloop" variants are derived.
BASE_SYSTEMS = ("quillmar-uring", "quillmar-thread", "sync", "sync-future", "run_in_executor",
                "to_thread", "aiofiles", "aiofile", "anyio")

if hasattr(os, "readinto"):          # Python 3.14+
    def _fd_readinto(fd):
        return functools.partial(os.readinto, fd)
else:
    def _fd_readinto(fd):
        return io.FileIO(fd, "rb", closefd=False).readinto


class Unsupported(Exception):
    """The library has no way to do this operation."""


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

    def __init__(self):
        import _quillmar
        self.mod = _quillmar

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


class _OpenedByCoroutine(_PositionedFile):
    """Files opened by awaiting the library's `open` function (aiofiles, anyio)."""

    async def open_read(self, path):
        return await self.open(path, "rb")

    async def open_write(self, path):
        return await self.open(path, "wb")


class Aiofiles(_OpenedByCoroutine):
    def __init__(self):
        import aiofiles
        self.open = aiofiles.open

    async def close(self, f):
        await f.close()


class Anyio(_OpenedByCoroutine):
    def __init__(self):
        import anyio
        self.open = anyio.open_file

    async def close(self, f):
        await f.aclose()


class Aiofile:
    """aiofile's AIOFile: positioned reads and writes through caio."""
    is_async = True

    def __init__(self):
        import aiofile
        import caio
        self.AIOFile = aiofile.AIOFile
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


FACTORIES = {
    "quillmar-uring": Quillmar,
    "quillmar-thread": Quillmar,
    "sync": SyncFloor,
    "sync-future": SyncFuture,
    "run_in_executor": RunInExecutor,
    "to_thread": ToThread,
    "aiofiles": Aiofiles,
    "aiofile": Aiofile,
    "anyio": Anyio,
}


def split_name(name):
    """'aiofiles+uvloop' -> ('aiofiles', 'uvloop'); 'sync' -> ('sync', None)."""
    base, _, loop = name.partition("+")
    if base not in FACTORIES or loop not in ("", "uvloop"):
        raise ValueError(f"unknown system {name!r}")
    if base == "sync":
        return base, None
    return base, loop or "asyncio"


def all_systems(uvloop=True):
    names = list(BASE_SYSTEMS)
    if uvloop:
        names += [f"{b}+uvloop" for b in BASE_SYSTEMS if b != "sync"]
    return names
