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
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import systems  # noqa: E402
from systems import READ_SIZE, SEQ_CHUNK, WRITE_CHUNK  # noqa: E402

MiB = 1 << 20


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
        self.sys = systems.FACTORIES[base]()
        self.loop = None
        if self.sys.is_async:
            if self.loop_kind == "uvloop":
                import uvloop
                self.loop = uvloop.new_event_loop()
            else:
                self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
        self._offsets = {}

    def info(self):
        out = {"system": self.name, "pid": os.getpid(), "python": sys.version.split()[0],
               "loop": type(self.loop).__module__ + "." + type(self.loop).__name__
               if self.loop else None}
        if isinstance(self.sys, systems.Quillmar):
            mod = self.sys.mod
            try:
                out["backend_info"] = mod.get_backend_info()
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

    def run(self, req):
        gc.collect()
        if self.sys.is_async:
            return self.loop.run_until_complete(self._run_async(req))
        return self._run_sync(req)

    def close(self):
        if self.loop is not None:
            self.loop.run_until_complete(self.loop.shutdown_default_executor())
            self.loop.close()
        if isinstance(self.sys, systems.Quillmar):
            cleanup = getattr(self.sys.mod, "cleanup", None)
            if cleanup is not None:
                cleanup()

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
                t1 = time.perf_counter()
                cpu1 = time.process_time()
                await s.close(f)
                f = None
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
                t1 = time.perf_counter()
                cpu1 = time.process_time()
            finally:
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

def _status_kib(field):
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
                base = _status_kib("VmRSS")
                reset = _reset_peak_rss()
                t0 = time.perf_counter()
                pending = s.submit_reads(files, count, file_size)
                issued = time.perf_counter()
                results = [await p for p in pending]
                t1 = time.perf_counter()
                peak = _status_kib("VmHWM")
                total = sum(map(len, results))
                return base, peak, reset, total, issued - t0, t1 - t0
            finally:
                for f in files:
                    await s.close(f)
        base, peak, reset, total, issue_s, elapsed = w.loop.run_until_complete(burst())
    else:
        fds = [s.open_read(path) for _ in range(nfiles)]
        s.rand_loop(fds[0], offs, time.perf_counter() + req["warmup"])
        gc.collect()
        _trim_heap()
        base = _status_kib("VmRSS")
        reset = _reset_peak_rss()
        t0 = time.perf_counter()
        results = s.read_all(fds, count, file_size)
        t1 = time.perf_counter()
        peak = _status_kib("VmHWM")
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
           "issue_s": issue_s, "elapsed": elapsed, "info": w.info()}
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
