"""Checksums every file under a directory, several files at a time, and prints one
`sha256  path` line per file in the format of sha256sum, so `sha256sum -c` can check
the output later.

    python examples/checksum.py DIR [--jobs N] [--threads N] [--chunk-size SIZE] [--quiet]

The event loop reads: --jobs files at a time, each with quillmar, in chunks, into
buffers of a fixed pool (--jobs plus two per hashing thread, of --chunk-size bytes
each), so memory stays the same whatever the tree holds. The hashing runs on --threads
threads of the program's own: hashlib lets go of the GIL while it hashes, so they hash
in parallel with each other and with the loop's reads. A chunk read is put on their
queue, which costs the loop a lock and a list append; the loop hears back only when it
needs a buffer and none is free. A chunk of 64 KiB or less of a file with nothing
queued (most often a short file, read whole) is hashed on the loop's thread, where that
costs less than the trip to a thread. Walking the tree is ordinary system calls.

A summary goes to stderr, with where the time went: the CPU time of the loop's thread
(reading, hashing short files, handing chunks over), its idle time and how much of it a
reader waited for a free buffer (the hashing being behind), and the CPU time of the
hashing threads. Files that cannot be read are reported there and make the status 1.
"""
from __future__ import annotations

import argparse
import asyncio
import collections
import concurrent.futures
import hashlib
import os
import stat
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field

import quillmar

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text: str) -> int:
    """A byte count, optionally with a K, M or G suffix (powers of 1024)."""
    unit = text[-1:].upper() if text[-1:].isalpha() else ""
    try:
        value = int(text[:len(text) - len(unit)]) * _UNITS[unit]
    except (KeyError, ValueError):
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte: {text!r}")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def default_threads() -> int:
    """One hashing thread per CPU the process may run on, at most 4: the loop reads
    about as fast as four threads hash."""
    return max(1, min(4, len(os.sched_getaffinity(0))))


@dataclass
class Report:
    """What a run found (the digest of every file read, and the failures) and where
    its time went, in seconds."""
    digests: dict[str, str] = field(default_factory=dict)
    errors: list[tuple[str, OSError]] = field(default_factory=list)
    total_bytes: int = 0
    threads: int = 0
    loop_cpu: float = 0.0        # CPU time of the loop's thread, all of the following
    hashed_on_loop: float = 0.0  # of which hashing short files
    handing_over: float = 0.0    # of which putting chunks on the hashing threads' queue
    waiting: float = 0.0         # time a reader waited for a free buffer (hashing behind)
    hashing: float = 0.0         # CPU time of the hashing threads
    chunks: int = 0              # chunks handed over
    wakeups: int = 0             # times a hashing thread woke the loop


def walk_files(root: str, report: Report) -> Iterator[str]:
    """Every regular file under `root` (or `root` itself when it is a file), directories
    in sorted order. Symbolic links to files are followed, links to directories are
    not, and devices, pipes and sockets are left out since reading them may never end."""
    if not os.path.isdir(root):
        yield root
        return

    def failed(error: OSError) -> None:
        report.errors.append((error.filename or root, error))

    for dirpath, dirnames, filenames in os.walk(root, onerror=failed):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                regular = stat.S_ISREG(os.stat(path).st_mode)
            except OSError:
                regular = True      # a dangling link: its read reports the failure
            if regular:
                yield path


# A file read whole in one chunk shorter than this is hashed on the loop's thread:
# hashing 64 KiB takes about as long as handing it to a thread.
LOOP_HASH_MAX = 64 << 10


class FileDigest:
    """One file's digest and its chunks read but not yet hashed: `busy` from the time a
    chunk is queued until a hashing thread has hashed every chunk, `ended` once the
    loop has read the whole file. Guarded by the Hashers' lock."""
    __slots__ = ("path", "digest", "chunks", "busy", "ended")

    def __init__(self, path: str) -> None:
        self.path = path
        self.digest = hashlib.sha256()
        # (buffer, length): the first `length` bytes of a buffer of the pool.
        self.chunks: collections.deque[tuple[memoryview, int]] = collections.deque()
        self.busy = False
        self.ended = False


class Hashers:
    """Threads that hash the chunks the loop reads, and the pool of buffers the chunks
    are read into.

    A file's chunks are hashed in order by one thread at a time: the thread that takes
    a file hashes every chunk it has queued before it lets the file go. Everything
    below is guarded by `_lock`, which neither side holds while it reads or hashes."""

    def __init__(self, loop: asyncio.AbstractEventLoop, threads: int, buffers: int,
                 chunk_size: int, report: Report) -> None:
        self._loop = loop
        self._report = report
        self._lock = threading.Lock()
        self._work = threading.Condition(self._lock)
        self._ready: collections.deque[FileDigest] = collections.deque()
        self._free = [memoryview(bytearray(chunk_size)) for _ in range(buffers)]
        # A waiting reader is woken once half the pool is free, not for every buffer,
        # so the loop is not woken for each chunk hashed.
        self._wake_at = max(1, buffers // 2)
        self._waiter: asyncio.Future[None] | None = None
        self._wait_started = 0.0
        self._wake_sent = False
        self._closing = False
        self._abandoned = False
        self._executor = concurrent.futures.ThreadPoolExecutor(threads, "checksum-hash")
        self._runs = [loop.run_in_executor(self._executor, self._run) for _ in range(threads)]

    async def buffer(self) -> memoryview:
        """A free buffer of the pool, once one is free."""
        while True:
            with self._lock:
                if self._free:
                    return self._free.pop()
                if self._waiter is None:
                    self._waiter = self._loop.create_future()
                    self._wake_sent = False
                    self._wait_started = time.perf_counter()
                waiter = self._waiter
            await waiter

    def give_back(self, view: memoryview) -> None:
        """Returns a buffer that holds nothing to hash."""
        with self._lock:
            self._free.append(view)
            self._wake_loop()

    def hash(self, file: FileDigest, buffer: memoryview, length: int) -> None:
        """Hashes the first `length` bytes of `buffer` (a buffer of the pool, which goes
        back to the pool once they are hashed) into `file`: a short chunk of a file
        with nothing queued at once, on the loop's thread, anything else on a thread."""
        started = time.thread_time()
        with self._lock:
            queued = length > LOOP_HASH_MAX or file.busy
            if queued:
                file.chunks.append((buffer, length))
                if not file.busy:
                    file.busy = True
                    self._ready.append(file)
                    self._work.notify()
        if queued:
            self._report.chunks += 1
            self._report.handing_over += time.thread_time() - started
            return
        # No thread touches a file that is not busy, so its digest is the loop's here.
        file.digest.update(buffer[:length])
        self.give_back(buffer)
        self._report.hashed_on_loop += time.thread_time() - started

    def end(self, file: FileDigest) -> None:
        """Says that `file` has no more chunks: its digest is reported when the last
        one is hashed."""
        with self._lock:
            file.ended = True
            if not file.busy:
                self._report.digests[file.path] = file.digest.hexdigest()

    def fail(self, file: FileDigest) -> None:
        """Drops what `file` still had queued; its digest is never reported, since it
        never ends."""
        with self._lock:
            while file.chunks:
                self._free.append(file.chunks.popleft()[0])
            self._wake_loop()

    async def finish(self) -> None:
        """Lets the threads hash what is queued, then stop; adds up their CPU time."""
        with self._lock:
            self._closing = True
            self._work.notify_all()
        self._report.hashing += sum(await asyncio.gather(*self._runs))
        self._executor.shutdown()

    def abandon(self) -> None:
        """Stops the threads without hashing what is queued, and waits for them: at
        most the time of hashing one chunk each."""
        with self._lock:
            self._closing = self._abandoned = True
            self._ready.clear()
            self._work.notify_all()
        self._executor.shutdown()

    def _wake_loop(self) -> None:
        # Called with the lock held, when a buffer has come back.
        if (self._waiter is not None and not self._wake_sent
                and len(self._free) >= self._wake_at):
            self._wake_sent = True
            self._report.wakeups += 1
            self._loop.call_soon_threadsafe(self._wake)

    def _wake(self) -> None:
        with self._lock:
            waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            # The readers wait on one future: this is time when at least one waited.
            self._report.waiting += time.perf_counter() - self._wait_started
            waiter.set_result(None)

    def _run(self) -> float:
        """One hashing thread; returns the CPU time it took."""
        started = time.thread_time()
        with self._lock:
            while True:
                while not self._ready and not self._closing:
                    self._work.wait()
                if not self._ready:
                    return time.thread_time() - started
                file = self._ready.popleft()
                while file.chunks and not self._abandoned:
                    buffer, length = file.chunks.popleft()
                    self._lock.release()
                    try:
                        file.digest.update(buffer[:length])
                    finally:
                        self._lock.acquire()
                    self._free.append(buffer)
                    self._wake_loop()
                file.busy = False
                if file.ended:
                    self._report.digests[file.path] = file.digest.hexdigest()



async def hash_file(path: str, hashers: Hashers) -> int:
    """Reads one file into buffers of the pool, handing each chunk to `hashers`;
    returns its length."""
    f = await quillmar.open(path, "rb")
    try:
        file = FileDigest(path)
        length = 0
        try:
            while True:
                buffer = await hashers.buffer()
                try:
                    n = await f.readinto(buffer)
                except BaseException:
                    hashers.give_back(buffer)
                    raise
                if n == 0:
                    hashers.give_back(buffer)
                    break
                hashers.hash(file, buffer, n)
                length += n
        except BaseException:
            hashers.fail(file)
            raise
        hashers.end(file)
        return length
    finally:
        await f.close()


async def checksum_tree(root: str, jobs: int = 4, chunk_size: int = 1 << 20,
                        threads: int | None = None) -> Report:
    """Hashes every file under `root` with `jobs` files open at a time and `threads`
    hashing threads (default: see default_threads)."""
    report = Report(threads=threads or default_threads())
    loop_started = time.thread_time()
    hashers = Hashers(asyncio.get_running_loop(), report.threads, jobs + 2 * report.threads,
                      chunk_size, report)
    paths = walk_files(root, report)

    async def reader() -> None:
        # The readers share one walk; each takes the next path when it is free.
        for path in paths:
            try:
                length = await hash_file(path, hashers)
            except OSError as error:
                report.errors.append((path, error))
            else:
                report.total_bytes += length

    try:
        async with asyncio.TaskGroup() as readers:
            for _ in range(jobs):
                readers.create_task(reader())
    except BaseException:
        hashers.abandon()
        raise
    await hashers.finish()
    report.loop_cpu = time.thread_time() - loop_started
    return report


def checksum_line(digest: str, path: str) -> bytes:
    """One output line as sha256sum writes it: a name holding a backslash or a newline
    is escaped and the line starts with a backslash."""
    name = os.fsencode(path)
    if b"\\" in name or b"\n" in name:
        name = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n")
        return b"\\" + digest.encode() + b"  " + name + b"\n"
    return digest.encode() + b"  " + name + b"\n"


def where_the_time_went(report: Report, elapsed: float) -> str:
    """The summary's second line: the CPU time of the loop's thread by what it did, the
    time a reader waited for a buffer, and the hashing threads' CPU time. Reading from
    the page cache is CPU time of the loop's thread (the kernel copies the data in the
    read's submission); reading from a disk waits, as the loop's idle time."""
    reading = max(report.loop_cpu - report.hashed_on_loop - report.handing_over, 0)
    busy = report.hashing / max(elapsed * report.threads, 1e-9)
    return (f"event loop's thread: {report.loop_cpu:.3f} s of CPU (opening, reading and "
            f"closing {reading:.3f} s, hashing short files {report.hashed_on_loop:.3f} s, "
            f"handing {report.chunks} chunks over {report.handing_over:.3f} s), "
            f"{max(elapsed - report.loop_cpu, 0):.3f} s idle, a reader waiting for a free "
            f"buffer {report.waiting:.3f} s of it (woken {report.wakeups} times); hashing "
            f"threads: {report.hashing:.3f} s of CPU on {report.threads} ({busy:.0%} busy)")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="checksum.py", description="sha256 of every file under a directory, read "
        "concurrently with quillmar.")
    parser.add_argument("root", metavar="DIR", help="directory (or single file) to hash")
    parser.add_argument("-j", "--jobs", type=positive, default=4,
                        help="files read at the same time (default 4)")
    parser.add_argument("-t", "--threads", type=positive, default=default_threads(),
                        help="hashing threads (default: one per CPU, at most 4; "
                        f"{default_threads()} here)")
    parser.add_argument("--chunk-size", type=parse_size, default=1 << 20, metavar="SIZE",
                        help="bytes per read, with an optional K/M/G suffix (default 1M)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print only the summary, not a line per file")
    args = parser.parse_args(argv)
    if not os.path.exists(args.root):
        parser.error(f"no such file or directory: {args.root}")

    start = time.perf_counter()
    report = asyncio.run(checksum_tree(args.root, args.jobs, args.chunk_size, args.threads))
    elapsed = time.perf_counter() - start

    if not args.quiet:
        out = sys.stdout.buffer
        for path in sorted(report.digests):
            out.write(checksum_line(report.digests[path], path))
        out.flush()
    for path, error in report.errors:
        print(f"{parser.prog}: {path}: {error.strerror or error}", file=sys.stderr)
    mib = report.total_bytes / (1 << 20)
    engine = quillmar.get_backend_info()["backend"]
    print(f"{len(report.digests)} files, {mib:.1f} MiB in {elapsed:.2f} s "
          f"({mib / max(elapsed, 1e-9):.0f} MiB/s), {args.jobs} at a time, engine {engine}"
          + (f"; {len(report.errors)} failed" if report.errors else ""), file=sys.stderr)
    print(where_the_time_went(report, elapsed), file=sys.stderr)
    return 1 if report.errors else 0


if __name__ == "__main__":
    sys.exit(main())
