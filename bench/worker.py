"""One benchmark worker: a process that measures one system, on request.

The driver (run.py) starts one long-lived worker per system and sends it one JSON
request per line on stdin; the worker answers one JSON line per request. A worker
keeps its event loop (and so its executor threads) for its whole life, as an
application would. The quillmar-thread workers are started under tools/no_uring.py,
so the kernel refuses io_uring to them.

    worker.py --serve SYSTEM          answer requests until stdin closes
    worker.py --memory SYSTEM JSON    one outstanding-reads memory measurement, then exit
"""
import asyncio
import ctypes
import gc
import itertools
import json
import math
import mmap
import operator
import os
import random
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: E402
from systems import READ_SIZE, SEQ_CHUNK, WRITE_CHUNK  # noqa: E402

MiB = 1 << 20
# The workloads through a library's open, its file-system calls and its shutil (W, L, T,
# S, O, M, N, K, P, R).
WHOLE_KINDS = ("write_lines", "read_lines", "tell_lines", "write_files", "read_files",
               "fs_calls", "scandir", "rglob",
               "flushed_lines", "synced_writes", "atomic_replace", "copy_big", "copy_tree",
               "remove_tree")
# X: the size of the file replaced whole.
REPLACED_SIZE = 4096


def pretouch(nbytes):
    """Fault in and free `nbytes` of anonymous memory.

    This VM hands freed guest memory back to its host; the next use of such memory
    pays for the host faulting it in again, which can make the first large write
    after an idle pause several times slower. Touching it just before a timed run
    gives every system memory that is backed already.
    """
    if nbytes <= 0:
        return
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_POPULATE", 0)
    m = mmap.mmap(-1, nbytes, flags=flags)
    if not getattr(mmap, "MAP_POPULATE", 0):
        for off in range(0, nbytes, mmap.PAGESIZE):
            m[off] = 1
    m.close()


def random_offsets(file_size, seed, count=1 << 18):
    rng = random.Random(seed)
    pages = file_size // READ_SIZE
    return [rng.randrange(pages) * READ_SIZE for _ in range(count)]


def streams(offsets, count):
    """`count` endless offset streams that interleave the shared random sequence,
    made before the clock starts."""
    return [itertools.cycle(offsets[i::count]) for i in range(count)]


def cold_sequence(file_size, seed):
    """Offsets for reads from an evicted file: every odd-numbered page once, in random
    order, so that no page is read twice.

    The pages between them are never read, and so never found in the page cache
    ahead of a read: the kernel takes a read just after a cached page for the next
    step of a sequential scan and reads ahead of it (up to read_ahead_kb), which would
    turn later reads into cache hits. Page 0 starts a readahead too, and is skipped."""
    pages = range(1, file_size // READ_SIZE, 2)
    return [p * READ_SIZE for p in random.Random(seed).sample(pages, len(pages))]


def cold_streams(offsets, count):
    """`count` finite streams that share out the sequence; a stream that runs dry ends
    its reader (nothing is read twice)."""
    return [iter(offsets[i::count]) for i in range(count)]


_LOW_BIT = bytes(i & 1 for i in range(256))
_libc = None


def _libc_calls():
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
        _libc = libc
    return _libc


def resident_fraction(path):
    """The share of the file's pages that are in the page cache, by mincore(2) over a
    shared mapping of the file. Mapping a file reads nothing, so what mincore reports
    is the page cache as it was. (The mapping is made through libc rather than the
    mmap module, whose read-only mappings do not give up their address.)"""
    libc = _libc_calls()
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        if size == 0:
            return 0.0
        addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if addr is None or addr == ctypes.c_void_p(-1).value:
            err = ctypes.get_errno()
            raise OSError(err, f"mmap: {os.strerror(err)}", path)
        try:
            pages = -(-size // mmap.PAGESIZE)
            vec = ctypes.create_string_buffer(pages)
            if libc.mincore(addr, size, vec) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"mincore: {os.strerror(err)}", path)
        finally:
            libc.munmap(addr, size)
    finally:
        os.close(fd)
    # Only the lowest bit of each entry says whether the page is resident.
    return vec.raw[:pages].translate(_LOW_BIT).count(1) / pages


def evict_from_page_cache(path):
    """Ask the kernel to drop the file's pages from the page cache. Only clean pages
    are dropped, hence the fsync (cheap when nothing is dirty). Whether it worked is
    for resident_fraction to say."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * q
    lo = math.floor(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def _result(ops, elapsed, cpu, **extra):
    out = {"ops": ops, "elapsed": elapsed, "cpu": cpu,
           "cpu_us_per_op": (cpu / ops * 1e6) if ops else None}
    out.update(extra)
    return out


def _cold_result(ops, elapsed, cpu, offsets, streams, file_size, before, after):
    pages = file_size // READ_SIZE
    return _result(ops, elapsed, cpu, ops_per_s=ops / elapsed,
                   resident_before=before, resident_after=after,
                   # Pages the reads brought into the cache, per read: 1 when the
                   # kernel read exactly what was asked and nothing was found cached.
                   pages_per_read=(after - before) * pages / ops if ops else None,
                   exhausted=any(operator.length_hint(s) == 0 for s in streams),
                   sequence_reads=len(offsets))


def _whole_result(done, total, elapsed, cpu, **extra):
    """A workload measured whole: its time in ms. A line loop stopped by the cap before
    the end has its time extrapolated from the share it did."""
    return _result(done, elapsed, cpu, ms=elapsed * total / done * 1e3 if done else None,
                   done=done / total, **extra)


class Ticker:
    """A task on the loop that asks to wake every `interval` seconds and keeps the
    longest time between two of its wake-ups: how long the loop was kept from it."""

    def __init__(self, interval=0.001):
        self.interval = interval
        self.longest = 0.0
        self._stopped = False

    async def run(self):
        sleep, clock = asyncio.sleep, time.perf_counter
        last = clock()
        while not self._stopped:
            await sleep(self.interval)
            now = clock()
            if now - last > self.longest:
                self.longest = now - last
            last = now

    def stop(self):
        self._stopped = True


def polling_threads():
    """The number of this process's io_uring polling threads (iou-sqp-*) and the CPU
    time in ns they have used. They are threads of the process, so process_time()
    counts them; this tells them apart."""
    count = total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if not f.read().startswith("iou-sqp"):
                    continue
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
            count += 1
        except (OSError, ValueError, IndexError):
            pass                # the thread ended while it was read
    return count, total


def wait_polling_idle(limit=5.0, step=0.005):
    """Waits until the process's polling threads sleep, so that a thread still polling
    after a measurement takes no CPU from the next system's. Returns what they did
    meanwhile, or None for a process without any."""
    count, first = polling_threads()
    if not count:
        return None
    t0 = time.perf_counter()
    last, quiet = first, 0
    while time.perf_counter() - t0 < limit and quiet < 2:
        time.sleep(step)
        count, now = polling_threads()
        # A polling thread takes most of a CPU; asleep, it takes none.
        quiet = quiet + 1 if now - last < step * 1e9 / 10 else 0
        last = now
    return {"threads": count, "idle_after_s": time.perf_counter() - t0,
            "cpu_ms": (last - first) / 1e6, "asleep": quiet >= 2}


def _latency_result(lat_ns, elapsed, cpu):
    lat = sorted(lat_ns)
    n = len(lat)
    return _result(n, elapsed, cpu,
                   mean_us=sum(lat) / n / 1e3 if n else None,
                   p50_us=percentile(lat, 0.50) / 1e3,
                   p99_us=percentile(lat, 0.99) / 1e3)


class Worker:
    def __init__(self, system_name):
        self.name = system_name
        base, self.loop_kind = systems.split_name(system_name)
        self.sys = systems.SYSTEMS[base].make()
        self.loop = None
        if self.sys.is_async:
            if self.loop_kind == "uvloop":
                import uvloop
                self.loop = uvloop.new_event_loop()
            else:
                self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
        self._offsets = {}
        self._lines = None

    def info(self):
        out = {"system": self.name, "pid": os.getpid(), "python": sys.version.split()[0],
               "loop": type(self.loop).__module__ + "." + type(self.loop).__name__
               if self.loop else None,
               # 2 under a seccomp filter (tools/no_uring.py), 0 without.
               "seccomp": _status_field("Seccomp")}
        if hasattr(self.sys, "engine_info"):
            try:
                out.update(self.sys.engine_info())
            except Exception as e:  # noqa: BLE001 - reported, not fatal
                out["backend_info"] = {"error": repr(e)}
        if isinstance(self.sys, systems.Aiofile):
            out["caio_impl"] = self.sys.caio_impl
        return out

    def offsets(self, file_size, seed):
        key = (file_size, seed)
        if key not in self._offsets:
            self._offsets[key] = random_offsets(file_size, seed)
        return self._offsets[key]

    def cold_offsets(self, file_size, seed):
        key = ("cold", file_size, seed)
        if key not in self._offsets:
            self._offsets[key] = cold_sequence(file_size, seed)
        return self._offsets[key]

    def lines(self, count, chars):
        """`count` distinct text lines of `chars` characters, the last a newline."""
        if self._lines is None or len(self._lines) < count or len(self._lines[0]) != chars:
            filler = "abcdefghijklmnopqrstuvwxyz" * (chars // 26 + 2)
            self._lines = [f"{i:09d} {filler[i % 26:i % 26 + chars - 11]}\n"
                           for i in range(count)]
        return self._lines[:count]

    def run(self, req):
        gc.collect()
        if req["workload"] in WHOLE_KINDS:
            res = self._run_whole(req)
        elif self.sys.is_async:
            res = self.loop.run_until_complete(self._run_async(req))
        else:
            res = self._run_sync(req)
        tail = wait_polling_idle(req.get("poll_wait", 5.0))
        if tail is not None:
            res["polling_tail"] = tail
        return res

    def close(self):
        if self.loop is not None:
            self.loop.run_until_complete(self.loop.shutdown_default_executor())
            self.loop.close()
        cleanup = getattr(getattr(self.sys, "mod", None), "cleanup", None)
        if cleanup is not None:
            cleanup()

    # -- workloads measured whole, on every kind of system ----------------------

    def _timed(self, start, cap=None, tick=False):
        """Times `start(stop)`, where `stop` is the perf_counter() time the cap ends,
        awaiting what it returns on an asynchronous system: (its value, seconds, CPU
        seconds, the longest gap of a ticking task on the same loop). A synchronous
        system lets nothing else run on its thread, so its gap is its whole time."""
        if not self.sys.is_async:
            cpu0 = time.process_time()
            t0 = time.perf_counter()
            value = start(t0 + cap if cap else math.inf)
            t1 = time.perf_counter()
            cpu1 = time.process_time()
            return value, t1 - t0, cpu1 - cpu0, t1 - t0
        return self.loop.run_until_complete(self._timed_async(start, cap, tick))

    async def _timed_async(self, start, cap, tick):
        if not tick:
            return await self._time_it(start, cap) + (None,)
        ticker = Ticker()
        task = asyncio.get_running_loop().create_task(ticker.run())
        await asyncio.sleep(0)              # the ticker has taken its first time
        try:
            timed = await self._time_it(start, cap)
        finally:
            # Its last wake-up counts too; and a failed measurement leaves no ticker
            # behind on the worker's loop.
            ticker.stop()
            await task
        return timed + (ticker.longest,)

    @staticmethod
    async def _time_it(start, cap):
        cpu0 = time.process_time()
        t0 = time.perf_counter()
        value = await start(t0 + cap if cap else math.inf)
        t1 = time.perf_counter()
        cpu1 = time.process_time()
        return value, t1 - t0, cpu1 - cpu0

    def _run_whole(self, req):
        s = self.sys
        kind = req["workload"]
        c = req["concurrency"]
        count = req["files"]
        # Files of this worker's own, removed after each measurement.
        scratch = os.path.join(req["scratch"], f"{kind}-{os.getpid()}")
        pretouch(req["pretouch"])
        if kind in ("write_lines", "flushed_lines"):
            lines = self.lines(req[kind], req["line_chars"])
            path = scratch + ".txt"
            _unlink(path)
            write = getattr(s, kind)
            try:
                n, elapsed, cpu, _ = self._timed(lambda stop: write(path, lines, stop),
                                                 req["cap"])
                size = os.stat(path).st_size
            finally:
                _unlink(path)
            if size != n * req["line_chars"]:
                raise RuntimeError(f"wrote {size} bytes for {n} lines")
            return _whole_result(n, len(lines), elapsed, cpu)
        if kind == "synced_writes":
            chunk, count = req_chunk(req), req["synced_writes"]
            path = scratch + ".synced"
            _unlink(path)
            try:
                n, elapsed, cpu, _ = self._timed(lambda _stop: s.synced_writes(path, chunk, count))
                size = os.stat(path).st_size
            finally:
                _unlink(path)
            if n != count or size != count * len(chunk):
                raise RuntimeError(f"{n} synced writes, {size} bytes")
            return _whole_result(n, count, elapsed, cpu)
        if kind == "atomic_replace":
            data, count = req_chunk(req)[:REPLACED_SIZE], req["replaces"]
            shutil.rmtree(scratch, ignore_errors=True)
            os.mkdir(scratch)
            path = os.path.join(scratch, "replaced")
            with open(path, "wb") as f:
                f.write(b"old")
            try:
                n, elapsed, cpu, _ = self._timed(lambda _stop: s.atomic_replace(path, data, count))
                with open(path, "rb") as f:
                    content = f.read()
                left = os.listdir(scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if n != count or content != data or left != ["replaced"]:
                raise RuntimeError(f"{n} replaces, {len(content)} bytes, {left} left")
            return _whole_result(n, count, elapsed, cpu)
        if kind in ("read_lines", "tell_lines"):
            total, path = ((req["read_lines"], req["lines_path"]) if kind == "read_lines"
                           else (req["tell_lines"], req["tell_path"]))
            lines = getattr(s, kind)
            n, elapsed, cpu, _ = self._timed(lambda stop: lines(path, stop), req["cap"])
            if n > total or (n < total and elapsed < req["cap"]):
                raise RuntimeError(f"read {n} lines of {total}")
            return _whole_result(n, total, elapsed, cpu)
        if kind == "write_files":
            data = req_chunk(req)[:req["small_size"]]
            shutil.rmtree(scratch, ignore_errors=True)
            os.mkdir(scratch)
            paths = [os.path.join(scratch, f"{i:05d}") for i in range(count)]
            try:
                n, elapsed, cpu, _ = self._timed(lambda _stop: s.write_files(paths, data, c))
                sizes = {os.stat(p).st_size for p in paths}
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if n != count or sizes != {len(data)}:
                raise RuntimeError(f"{n} files written, sizes {sorted(sizes)}")
            return _whole_result(n, count, elapsed, cpu)
        if kind == "read_files":
            paths = [os.path.join(req["files_dir"], f"{i:05d}") for i in range(count)]
            size = req["file_read"]
            nbytes, elapsed, cpu, gap = self._timed(
                lambda _stop: s.read_files(paths, size, c), tick=True)
            if nbytes != count * size:
                raise RuntimeError(f"read {nbytes} bytes, expected {count * size}")
            return _whole_result(count, count, elapsed, cpu, gap_ms=gap * 1e3)
        if kind == "fs_calls":
            shutil.rmtree(scratch, ignore_errors=True)
            os.mkdir(scratch)
            pairs = [(os.path.join(scratch, f"{i:05d}"), os.path.join(scratch, f"{i:05d}.moved"))
                     for i in range(count)]
            try:
                for src, _dst in pairs:
                    os.close(os.open(src, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                n, elapsed, cpu, gap = self._timed(lambda _stop: s.fs_calls(pairs, c), tick=True)
                left = os.listdir(scratch)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if n != count or left:
                raise RuntimeError(f"{n} files done, {len(left)} left behind")
            return _whole_result(n, count, elapsed, cpu, gap_ms=gap * 1e3)
        if kind == "scandir":
            # The growth is the peak resident memory over what the process held before.
            total = req["entries"]
            gc.collect()
            _trim_heap()
            before = _status_field("VmRSS")
            peak_known = _reset_peak_rss()
            n, elapsed, cpu, gap = self._timed(lambda _stop: s.scandir(req["entries_dir"]),
                                               tick=True)
            growth = (_status_field("VmHWM") - before) / 1024 if peak_known else None
            if n != total:
                raise RuntimeError(f"{n} entries listed of {total}")
            return _whole_result(n, total, elapsed, cpu, gap_ms=gap * 1e3, growth_mib=growth)
        if kind == "rglob":
            total = req["tree_matches"]
            n, elapsed, cpu, gap = self._timed(lambda _stop: s.rglob(req["tree_dir"]), tick=True)
            if n != total:
                raise RuntimeError(f"{n} files found of {total}")
            return _whole_result(n, total, elapsed, cpu, gap_ms=gap * 1e3)
        if kind == "copy_big":
            # The copy is removed after each measurement, so that none is written back
            # during the next.
            dst = scratch + ".copy"
            _unlink(dst)
            try:
                _, elapsed, cpu, gap = self._timed(lambda _stop: s.copy_big(req["path"], dst),
                                                   tick=True)
                size = os.stat(dst).st_size
            finally:
                _unlink(dst)
            if size != req["file_size"]:
                raise RuntimeError(f"copied {size} bytes of {req['file_size']}")
            return _whole_result(1, 1, elapsed, cpu, gap_ms=gap * 1e3)
        if kind in ("copy_tree", "remove_tree"):
            total = req["copy_tree_files"]
            shutil.rmtree(scratch, ignore_errors=True)
            if kind == "remove_tree":
                # A fresh copy to remove, its pages still dirty: removed before it is
                # written back, as the copies of P are.
                shutil.copytree(req["copy_tree_dir"], scratch)
            try:
                if kind == "copy_tree":
                    _, elapsed, cpu, gap = self._timed(
                        lambda _stop: s.copy_tree(req["copy_tree_dir"], scratch), tick=True)
                    done = sum(len(files) for _, _, files in os.walk(scratch))
                else:
                    _, elapsed, cpu, gap = self._timed(lambda _stop: s.remove_tree(scratch),
                                                       tick=True)
                    done = 0 if os.path.exists(scratch) else total
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if done != total:
                raise RuntimeError(f"{done} files of {total} done")
            return _whole_result(total, total, elapsed, cpu, gap_ms=gap * 1e3)
        raise ValueError(f"unknown workload {kind!r}")

    # -- asynchronous systems -------------------------------------------------

    async def _run_async(self, req):
        s = self.sys
        kind = req["workload"]
        path = req["path"]
        warmup = req["warmup"]
        if kind in ("random", "latency"):
            c = req["concurrency"]
            offs = streams(self.offsets(req["file_size"], req["seed"]), c)
            files = [await s.open_read(path) for _ in range(c)]
            try:
                await self._rand_phase(files, offs, time.perf_counter() + warmup)
                gc.collect()
                pretouch(req["pretouch"])
                if kind == "latency":
                    lat = []
                    cpu0 = time.process_time()
                    t0 = time.perf_counter()
                    await s.rand_latency(files[0], offs[0], t0 + req["duration"], lat)
                    t1 = time.perf_counter()
                    cpu1 = time.process_time()
                    return _latency_result(lat, t1 - t0, cpu1 - cpu0)
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = await self._rand_phase(files, offs, t0 + req["duration"])
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                return _result(ops, t1 - t0, cpu1 - cpu0, ops_per_s=ops / (t1 - t0))
            finally:
                for f in files:
                    await s.close(f)
        if kind == "cold_random":
            c = req["concurrency"]
            cold_path, cold_size = req["cold_path"], req["cold_file_size"]
            offsets = self.cold_offsets(cold_size, req["seed"])
            files = [await s.open_read(cold_path) for _ in range(c)]
            try:
                await self._rand_phase(files, cold_streams(offsets, c),
                                       time.perf_counter() + warmup)
                gc.collect()
                pretouch(req["pretouch"])
                offs = cold_streams(offsets, c)
                evict_from_page_cache(cold_path)
                before = resident_fraction(cold_path)
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = await self._rand_phase(files, offs, t0 + req["duration"])
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                after = resident_fraction(cold_path)
            finally:
                for f in files:
                    await s.close(f)
            return _cold_result(ops, t1 - t0, cpu1 - cpu0, offsets, offs, cold_size,
                                before, after)
        if kind in ("seq_read", "seq_readinto"):
            buf = bytearray(b"\1" * SEQ_CHUNK)
            f = await s.open_read(path)
            try:
                if kind == "seq_read":
                    await s.seq_read(f, max_ops=4)
                else:
                    await s.seq_readinto(f, buf, max_ops=4)
            finally:
                await s.close(f)
            gc.collect()
            f = await s.open_read(path)
            try:
                pretouch(req["pretouch"])
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                if kind == "seq_read":
                    ops, nbytes = await s.seq_read(f)
                else:
                    ops, nbytes = await s.seq_readinto(f, buf)
                t1 = time.perf_counter()
                cpu1 = time.process_time()
            finally:
                await s.close(f)
            return self._seq_result(req, ops, nbytes, t1 - t0, cpu1 - cpu0)
        if kind == "seq_write":
            chunk = req_chunk(req)
            count = req["write_total"] // WRITE_CHUNK
            wpath = req["write_path"]
            _unlink(wpath)
            f = await s.open_write(wpath)
            try:
                await s.seq_write(f, chunk, 4)
            finally:
                await s.close(f)
                _unlink(wpath)
            gc.collect()
            f = await s.open_write(wpath)
            try:
                pretouch(req["pretouch"])
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = await s.seq_write(f, chunk, count)
                # The close is timed: a file that buffers its writes hands the last of
                # them to the kernel there. A close that also syncs the file to the disk
                # does more than any other system's, and is left out.
                if not getattr(s, "close_syncs", False):
                    file, f = f, None
                    await s.close(file)
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                size = os.stat(wpath).st_size
            finally:
                if f is not None:
                    await s.close(f)
                _unlink(wpath)
            return self._write_result(req, ops, size, t1 - t0, cpu1 - cpu0)
        raise ValueError(f"unknown workload {kind!r}")

    async def _rand_phase(self, files, offs, stop):
        s = self.sys
        if len(files) == 1:
            return await s.rand_loop(files[0], offs[0], stop)
        loops = [s.rand_loop(f, o, stop) for f, o in zip(files, offs)]
        return sum(await asyncio.gather(*loops))

    # -- the synchronous floor ------------------------------------------------

    def _run_sync(self, req):
        s = self.sys
        kind = req["workload"]
        path = req["path"]
        if kind in ("random", "latency"):
            offs = streams(self.offsets(req["file_size"], req["seed"]), 1)[0]
            fd = s.open_read(path)
            try:
                s.rand_loop(fd, offs, time.perf_counter() + req["warmup"])
                gc.collect()
                pretouch(req["pretouch"])
                if kind == "latency":
                    lat = []
                    cpu0 = time.process_time()
                    t0 = time.perf_counter()
                    s.rand_latency(fd, offs, t0 + req["duration"], lat)
                    t1 = time.perf_counter()
                    cpu1 = time.process_time()
                    return _latency_result(lat, t1 - t0, cpu1 - cpu0)
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = s.rand_loop(fd, offs, t0 + req["duration"])
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                return _result(ops, t1 - t0, cpu1 - cpu0, ops_per_s=ops / (t1 - t0))
            finally:
                s.close(fd)
        if kind == "cold_random":
            cold_path, cold_size = req["cold_path"], req["cold_file_size"]
            offsets = self.cold_offsets(cold_size, req["seed"])
            fd = s.open_read(cold_path)
            try:
                s.rand_loop(fd, cold_streams(offsets, 1)[0], time.perf_counter() + req["warmup"])
                gc.collect()
                pretouch(req["pretouch"])
                offs = cold_streams(offsets, 1)
                evict_from_page_cache(cold_path)
                before = resident_fraction(cold_path)
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = s.rand_loop(fd, offs[0], t0 + req["duration"])
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                after = resident_fraction(cold_path)
            finally:
                s.close(fd)
            return _cold_result(ops, t1 - t0, cpu1 - cpu0, offsets, offs, cold_size,
                                before, after)
        if kind in ("seq_read", "seq_readinto"):
            buf = bytearray(b"\1" * SEQ_CHUNK)
            fd = s.open_read(path)
            try:
                pretouch(req["pretouch"])
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                if kind == "seq_read":
                    ops, nbytes = s.seq_read(fd)
                else:
                    ops, nbytes = s.seq_readinto(fd, buf)
                t1 = time.perf_counter()
                cpu1 = time.process_time()
            finally:
                s.close(fd)
            return self._seq_result(req, ops, nbytes, t1 - t0, cpu1 - cpu0)
        if kind == "seq_write":
            chunk = req_chunk(req)
            count = req["write_total"] // WRITE_CHUNK
            wpath = req["write_path"]
            _unlink(wpath)
            fd = s.open_write(wpath)
            try:
                pretouch(req["pretouch"])
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                ops = s.seq_write(fd, chunk, count)
                file, fd = fd, None
                s.close(file)
                t1 = time.perf_counter()
                cpu1 = time.process_time()
            finally:
                if fd is not None:
                    s.close(fd)
            size = os.stat(wpath).st_size
            _unlink(wpath)
            return self._write_result(req, ops, size, t1 - t0, cpu1 - cpu0)
        raise ValueError(f"unknown workload {kind!r}")

    # -- shared ---------------------------------------------------------------

    @staticmethod
    def _seq_result(req, ops, nbytes, elapsed, cpu):
        if nbytes != req["file_size"]:
            raise RuntimeError(f"read {nbytes} bytes of a {req['file_size']}-byte file")
        return _result(ops, elapsed, cpu, mib_per_s=nbytes / MiB / elapsed)

    @staticmethod
    def _write_result(req, ops, size, elapsed, cpu):
        if size != req["write_total"]:
            raise RuntimeError(f"wrote a {size}-byte file, expected {req['write_total']}")
        return _result(ops, elapsed, cpu, mib_per_s=size / MiB / elapsed)


_CHUNK = None


def req_chunk(req):
    global _CHUNK
    if _CHUNK is None:
        _CHUNK = random.Random(req["seed"]).randbytes(WRITE_CHUNK)
    return _CHUNK


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# -- memory with many outstanding reads ---------------------------------------

def _status_field(field):
    """The number a line of /proc/self/status gives (VmRSS in KiB, Seccomp's mode)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def _trim_heap():
    """Give free heap memory back to the kernel, so that the burst's growth is not
    hidden by memory the process had already touched."""
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure_memory(system_name, req):
    """Peak resident memory while `count` 4 KiB reads are outstanding on one loop.

    All reads are issued before any is awaited; every result is kept, so the payload
    (count x 4 KiB) is the least any system can need. The growth is the peak
    resident size during the burst less the resident size just before it."""
    w = Worker(system_name)
    s = w.sys
    count = req["count"]
    path = req["path"]
    file_size = req["file_size"]
    nfiles = max(1, math.ceil(count * READ_SIZE / file_size))
    offs = streams(w.offsets(file_size, req["seed"]), 1)[0]

    if s.is_async:
        async def burst():
            files = [await s.open_read(path) for _ in range(nfiles)]
            try:
                await s.rand_loop(files[0], offs, time.perf_counter() + req["warmup"])
                for f in files:      # back to the start for the sequential ranges
                    if hasattr(f, "seek"):
                        await f.seek(0)
                gc.collect()
                _trim_heap()
                base = _status_field("VmRSS")
                reset = _reset_peak_rss()
                cpu0 = time.process_time()
                t0 = time.perf_counter()
                pending = s.submit_reads(files, count, file_size)
                issued = time.perf_counter()
                results = [await p for p in pending]
                t1 = time.perf_counter()
                cpu = time.process_time() - cpu0
                peak = _status_field("VmHWM")
                total = sum(map(len, results))
                return base, peak, reset, total, issued - t0, t1 - t0, cpu
            finally:
                for f in files:
                    await s.close(f)
        base, peak, reset, total, issue_s, elapsed, cpu = w.loop.run_until_complete(burst())
    else:
        fds = [s.open_read(path) for _ in range(nfiles)]
        s.rand_loop(fds[0], offs, time.perf_counter() + req["warmup"])
        gc.collect()
        _trim_heap()
        base = _status_field("VmRSS")
        reset = _reset_peak_rss()
        cpu0 = time.process_time()
        t0 = time.perf_counter()
        results = s.read_all(fds, count, file_size)
        t1 = time.perf_counter()
        cpu = time.process_time() - cpu0
        peak = _status_field("VmHWM")
        total = sum(map(len, results))
        issue_s, elapsed = t1 - t0, t1 - t0
        for fd in fds:
            s.close(fd)
    if total != count * READ_SIZE:
        raise RuntimeError(f"read {total} bytes, expected {count * READ_SIZE}")
    payload = count * READ_SIZE
    growth = (peak - base) * 1024
    out = {"count": count, "payload_bytes": payload, "base_rss_kib": base,
           "peak_rss_kib": peak, "growth_bytes": growth, "peak_reset": reset,
           "growth_mib": growth / MiB, "per_payload": growth / payload,
           "issue_s": issue_s, "elapsed": elapsed, "cpu": cpu,
           "cpu_us_per_op": cpu / count * 1e6, "info": w.info()}
    w.close()
    return out


# -- entry points -----------------------------------------------------------------

def _protocol_stream():
    """Keep the answer channel for ourselves; anything a library prints goes to stderr."""
    out = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return out


def serve(system_name):
    out = _protocol_stream()
    try:
        w = Worker(system_name)
        out.write(json.dumps({"ok": True, "info": w.info()}) + "\n")
    except Exception as e:  # noqa: BLE001 - the driver reports why a system is missing
        out.write(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}",
                              "trace": traceback.format_exc()}) + "\n")
        return 1
    for line in sys.stdin:
        req = json.loads(line)
        if req.get("workload") == "quit":
            break
        try:
            res = w.run(req)
            out.write(json.dumps({"ok": True, "result": res}) + "\n")
        except systems.Unsupported as e:
            out.write(json.dumps({"ok": False, "unsupported": True, "error": str(e)}) + "\n")
        except Exception as e:  # noqa: BLE001
            out.write(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}",
                                  "trace": traceback.format_exc()}) + "\n")
    w.close()
    return 0


def memory(system_name, req_json):
    out = _protocol_stream()
    try:
        res = measure_memory(system_name, json.loads(req_json))
        out.write(json.dumps({"ok": True, "result": res}) + "\n")
    except Exception as e:  # noqa: BLE001
        out.write(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}",
                              "trace": traceback.format_exc()}) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--serve":
        sys.exit(serve(sys.argv[2]))
    if len(sys.argv) >= 4 and sys.argv[1] == "--memory":
        sys.exit(memory(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
