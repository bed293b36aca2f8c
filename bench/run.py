#!/usr/bin/env python3
"""Compares the cost of asynchronous file I/O: _quillmar on each engine, and the
quillmar package over it, against the synchronous floor and the asyncio file
libraries people use today.

    make bench                      # full run, about twenty minutes
    make bench ARGS="--quick"       # every system and workload, small, about a minute
    make bench ARGS="--plot"        # also writes bench/results/latest.png

Each system runs in its own worker process (worker.py); the workers of the systems
that stand for a kernel refusing io_uring (the -thread ones, sync-filtered) run under
tools/no_uring.py. The driver walks the workloads round by round and, within each,
every system that has the workload in turn, so that drift of the machine over the
run hits every system alike. Figures are the median, min and max over the rounds;
each system's ratio to the reference is computed per round. See bench/README.md for
what each workload does.
"""
import argparse
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import systems  # noqa: E402
from systems import SEQ_CHUNK  # noqa: E402
from worker import WHOLE_KINDS  # noqa: E402

MiB = 1 << 20
NO_URING = os.path.join(ROOT, "tools", "no_uring.py")
WORKER = os.path.join(HERE, "worker.py")
# The reference of each family of workloads, the first of its list that has figures:
# the native file for A-F, the package's open for W, L, S and O, its os calls for M.
REFERENCES = {"engine": ("quillmar-uring", "quillmar-thread", "sync"),
              "package": ("quillmar.open-uring", "quillmar.open-thread", "sync"),
              "fs": ("quillmar.os-uring", "quillmar.os-thread", "sync"),
              "shutil": ("quillmar.shutil-uring", "quillmar.shutil-thread", "sync")}
ALL_WORKLOADS = "ABCDEFWLTSOMNRYZXKPQ"

# (key, label, workload kind in worker.py, concurrency, metric in the result, unit, better)
THROUGHPUT = "higher"
COST = "lower"


def workload_table(concurrencies):
    rows = []
    for c in concurrencies:
        rows.append(("A:random-read-4k", "random", c, [("ops_per_s", "ops/s", THROUGHPUT)]))
    rows.append(("B:seq-read-1m", "seq_read", 1, [("mib_per_s", "MiB/s", THROUGHPUT)]))
    rows.append(("B:seq-readinto-1m", "seq_readinto", 1, [("mib_per_s", "MiB/s", THROUGHPUT)]))
    rows.append(("C:seq-write-64k", "seq_write", 1, [("mib_per_s", "MiB/s", THROUGHPUT)]))
    rows.append(("D:latency-4k", "latency", 1, [("mean_us", "µs", COST),
                                                 ("p50_us", "µs", COST),
                                                 ("p99_us", "µs", COST)]))
    for c in concurrencies:
        rows.append((COLD_WORKLOAD, "cold_random", c, [("ops_per_s", "ops/s", THROUGHPUT)]))
    whole = [("ms", "ms", COST)]
    timed_gap = whole + [("gap_ms", "ms", COST)]
    rows.append((W_WORKLOAD, "write_lines", 1, whole))
    rows.append((L_WORKLOAD, "read_lines", 1, whole))
    rows.append((T_WORKLOAD, "tell_lines", 1, whole))
    rows.append((S_WORKLOAD, "write_files", FILES_CONCURRENCY, whole))
    rows.append((O_WORKLOAD, "read_files", FILES_CONCURRENCY, timed_gap))
    rows.append((M_WORKLOAD, "fs_calls", FILES_CONCURRENCY, timed_gap))
    rows.append((N_WORKLOAD, "scandir", 1, timed_gap + [("growth_mib", "MiB", COST)]))
    rows.append((R_WORKLOAD, "rglob", 1, timed_gap))
    rows.append((Y_WORKLOAD, "flushed_lines", 1, whole))
    rows.append((Z_WORKLOAD, "synced_writes", 1, whole))
    rows.append((X_WORKLOAD, "atomic_replace", 1, whole))
    rows.append((K_WORKLOAD, "copy_big", 1, timed_gap))
    rows.append((P_WORKLOAD, "copy_tree", 1, timed_gap))
    rows.append((Q_WORKLOAD, "remove_tree", 1, timed_gap))
    return rows


def family(key):
    """Which reference a workload's ratios are taken against."""
    if key[0] in "KPQ":
        return "shutil"
    return ("fs" if key in (M_WORKLOAD, N_WORKLOAD, R_WORKLOAD)
            else "package" if key[0] in "WLTSOYZX" else "engine")


MEMORY_WORKLOAD = "E:outstanding-reads-4k"
MEMORY_METRICS = [("growth_mib", "MiB", COST)]
COLD_WORKLOAD = "F:cold-random-read-4k"
# Above this share of the file resident just before an F measurement, the eviction
# did not take and the figure is a cache figure; the tables say so.
EVICTED_BELOW = 0.05
W_WORKLOAD = "W:write-lines"
L_WORKLOAD = "L:read-lines"
T_WORKLOAD = "T:readline-tell"
S_WORKLOAD = "S:write-small-files"
O_WORKLOAD = "O:open-read-close"
M_WORKLOAD = "M:stat-rename-unlink"
N_WORKLOAD = "N:scandir"
R_WORKLOAD = "R:rglob"
# R's tree: this many directories of this many directories, each holding TREE_FILES ÷
# (TREE_FANOUT²) files, every other one a .py.
TREE_FANOUT = 20
Y_WORKLOAD = "Y:flushed-lines"
Z_WORKLOAD = "Z:synced-writes-64k"
X_WORKLOAD = "X:atomic-replace-4k"
K_WORKLOAD = "K:copyfile-fsync"
P_WORKLOAD = "P:copytree"
Q_WORKLOAD = "Q:rmtree"
TREE_DIR_FILES = 100      # P and R: files per directory of the tree
# S, O and M: this many coroutines share out the files.
FILES_CONCURRENCY = 32
LINE_CHARS = 70           # W, L and T: characters per line, the newline included
SMALL_FILE = 200          # S: bytes per file
FILE_READ = 16 << 10      # O: bytes per file, all read

TITLES = {
    "A:random-read-4k": "A. Random 4 KiB reads from a warm file",
    "B:seq-read-1m": "B. Sequential 1 MiB reads of the whole file, by read",
    "B:seq-readinto-1m": "B. Sequential 1 MiB reads of the whole file, by readinto",
    "C:seq-write-64k": "C. Sequential 64 KiB writes to a new file",
    "D:latency-4k": "D. Latency of one awaited random 4 KiB read (concurrency 1)",
    MEMORY_WORKLOAD: "E. Peak memory growth with all reads outstanding on one loop",
    COLD_WORKLOAD: "F. Random 4 KiB reads from a file evicted from the page cache",
    W_WORKLOAD: "W. Text lines written with one awaited write each (time of the whole file)",
    L_WORKLOAD: "L. A text file read line by line (time of the whole file)",
    T_WORKLOAD: "T. A text file read line by line, with tell() after each line (time of the "
                "whole file)",
    S_WORKLOAD: "S. Small files written whole: open, write, close, 32 at a time",
    O_WORKLOAD: "O. Cached files opened, read and closed, 32 at a time",
    M_WORKLOAD: "M. stat, rename and unlink of files, 32 at a time",
    N_WORKLOAD: "N. A large directory listed with scandir, each entry's type asked",
    R_WORKLOAD: "R. A tree's .py files found with Path.rglob (pathlib's on the loop's thread for "
                "sync)",
    Y_WORKLOAD: "Y. Text lines written and flushed one by one, as a log (time of the whole file)",
    Z_WORKLOAD: "Z. 64 KiB writes, each made durable (write, then fsync)",
    X_WORKLOAD: "X. A 4 KiB file replaced whole and durably, over and over (atomic_write "
                "against temporary file, fsync, os.replace and the directory's fsync)",
    K_WORKLOAD: "K. A cached file copied with copyfile, then the copy fsynced",
    P_WORKLOAD: "P. A tree of small files copied with copytree",
    Q_WORKLOAD: "Q. A tree of small files removed with rmtree",
}

METRIC_NAMES = {
    "ops_per_s": "ops/s", "mib_per_s": "MiB/s", "mean_us": "latency_mean_us",
    "p50_us": "latency_p50_us", "p99_us": "latency_p99_us", "growth_mib": "peak_growth_mib",
    "ms": "time_ms", "gap_ms": "longest_gap_ms",
}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="every system and workload at a small size, in about a minute")
    p.add_argument("--plot", action="store_true", help="also write a PNG chart of the ratios")
    p.add_argument("--runs", type=int, help="rounds of measurement (full 5, quick 1)")
    p.add_argument("--duration", type=float,
                   help="seconds per random-read and latency measurement (full 0.5, quick 0.05)")
    p.add_argument("--file-size", type=int, help="MiB in the read file (full 256, quick 16)")
    p.add_argument("--write-size", type=int, help="MiB written per write run (full 256, quick 16)")
    p.add_argument("--cold-file-size", type=int,
                   help="MiB in the file read after eviction (workload F; full 1024, quick 128)")
    p.add_argument("--mem-reads", type=int,
                   help="outstanding reads for the memory workload (full 100000, quick 4000)")
    p.add_argument("--mem-runs", type=int, help="rounds that include the memory workload "
                                                "(full 2, quick 1)")
    p.add_argument("--concurrency", default="1,16,128",
                   help="concurrencies of the random-read workloads A and F (default 1,16,128)")
    p.add_argument("--write-lines", type=int,
                   help="lines written in W (full 200000, quick 20000)")
    p.add_argument("--read-lines", type=int,
                   help="lines in the file L reads (full 800000, quick 80000)")
    p.add_argument("--tell-lines", type=int,
                   help="lines in the file T reads (full 100000, quick 10000)")
    p.add_argument("--files", type=int, help="files in S, O and M (full 4000, quick 400)")
    p.add_argument("--flushed-lines", type=int,
                   help="lines written and flushed in Y (full 200000, quick 20000)")
    p.add_argument("--synced-writes", type=int,
                   help="64 KiB writes synced one by one in Z (full 256, quick 16)")
    p.add_argument("--replaces", type=int,
                   help="times X replaces its file (full 200, quick 20)")
    p.add_argument("--entries", type=int,
                   help="entries of the directory N lists (full 100000, quick 10000)")
    p.add_argument("--tree-files", type=int,
                   help="files in the tree R searches (full 20000, quick 2000)")
    p.add_argument("--cap", type=float,
                   help="seconds a W, L or T measurement may take before it stops and its time "
                        "is extrapolated (full 1.5, quick 0.1)")
    p.add_argument("--previous", default=os.path.join(HERE, "results", "latest.json"),
                   help="results of the last full run, for the table that compares with it "
                        "(read before --out is written)")
    p.add_argument("--systems", help="comma-separated systems to run (default: all)")
    p.add_argument("--workloads", default=ALL_WORKLOADS,
                   help=f"which of {' '.join(ALL_WORKLOADS)} to run")
    p.add_argument("--no-uvloop", action="store_true", help="skip the +uvloop variants")
    p.add_argument("--reference",
                   help="system the ratios are taken against, where it has figures (default: "
                        + "; ".join(f"{fam}: the first of {', '.join(chain)} that runs"
                                    for fam, chain in REFERENCES.items()) + ")")
    p.add_argument("--dir", help="where the data files go (default: a new temporary directory)")
    p.add_argument("--out", default=os.path.join(HERE, "results", "latest.json"),
                   help="JSON output; the Markdown table and PNG go beside it")
    p.add_argument("--timeout", type=float, help="seconds before a stuck measurement is abandoned")
    p.add_argument("--seed", type=int, default=20240601)
    a = p.parse_args(argv)
    full = not a.quick
    defaults = dict(runs=5 if full else 1, duration=0.5 if full else 0.05,
                    file_size=256 if full else 16, write_size=256 if full else 16,
                    cold_file_size=1024 if full else 128,
                    mem_reads=100_000 if full else 4000, mem_runs=2 if full else 1,
                    write_lines=200_000 if full else 20_000,
                    read_lines=800_000 if full else 80_000,
                    tell_lines=100_000 if full else 10_000,
                    files=4000 if full else 400, cap=1.5 if full else 0.1,
                    flushed_lines=200_000 if full else 20_000,
                    synced_writes=256 if full else 16, replaces=200 if full else 20,
                    entries=100_000 if full else 10_000,
                    tree_files=20_000 if full else 2000,
                    timeout=120.0 if full else 30.0)
    for k, v in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    a.warmup = 0.05 if full else 0.01
    # How long a worker waits for its polling threads to sleep after a measurement.
    a.poll_wait = 5.0 if full else 0.25
    a.concurrency = [int(c) for c in a.concurrency.split(",") if c]
    a.workloads = set(a.workloads.upper())
    names = systems.all_systems(uvloop=not a.no_uvloop)
    if a.systems:
        wanted = [s.strip() for s in a.systems.split(",") if s.strip()]
        for s in wanted:
            try:
                systems.split_name(s)
            except ValueError as e:
                p.error(f"{e}; known: {', '.join(systems.all_systems())}")
        names = [s for s in wanted]
    a.system_names = names
    return a


# -- worker processes ---------------------------------------------------------------

class WorkerDied(Exception):
    pass


class WorkerProc:
    """A worker process measuring one system; one JSON line out, one JSON line back."""

    def __init__(self, system, logdir):
        self.system = system
        self.log_path = os.path.join(logdir, f"{system}.log")
        self.proc = None
        self.info = None
        self._buf = b""

    @staticmethod
    def command(system, *args):
        cmd = [sys.executable, WORKER, *args]
        if systems.entry(system).filtered:
            cmd = [sys.executable, NO_URING, WORKER, *args]
        return cmd

    def start(self):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(self.system, "--serve", self.system),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log, cwd=ROOT, start_new_session=True)

    def hello(self, timeout):
        msg = self._read(timeout)
        if not msg.get("ok"):
            raise WorkerDied(msg.get("error", "failed to start"))
        self.info = msg["info"]
        return self.info

    def request(self, req, timeout):
        try:
            self.proc.stdin.write((json.dumps(req) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise WorkerDied(self._death_note()) from None
        return self._read(timeout)

    def _read(self, timeout):
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise WorkerDied(f"no answer within {timeout:.0f} s")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    self.proc.wait()
                    raise WorkerDied(self._death_note())
                self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return json.loads(line)

    def _death_note(self):
        rc = self.proc.poll()
        if rc is not None and rc < 0:
            try:
                why = signal.Signals(-rc).name
            except ValueError:
                why = f"signal {-rc}"
            note = f"worker died ({why})"
        else:
            note = f"worker exited (status {rc})"
        return note + log_tail(self.log_path)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write(b'{"workload": "quit"}\n')
                self.proc.stdin.close()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.kill()
        if getattr(self, "_log", None):
            self._log.close()


def log_tail(path, lines=6):
    try:
        with open(path, errors="replace") as f:
            tail = [ln.rstrip() for ln in f.readlines()[-lines:] if ln.strip()]
    except OSError:
        return ""
    return (": " + " | ".join(tail)) if tail else ""


def run_memory_child(system, req, timeout, logdir):
    cmd = WorkerProc.command(system, "--memory", system, json.dumps(req))
    log_path = os.path.join(logdir, f"{system}.memory.log")
    with open(log_path, "ab") as log:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log, cwd=ROOT,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return {"ok": False, "error": f"not done within {timeout:.0f} s"}
    lines = out.decode(errors="replace").strip().splitlines()
    if not lines:
        return {"ok": False, "error": f"exited with status {proc.returncode}" + log_tail(log_path)}
    return json.loads(lines[-1])


# -- data ---------------------------------------------------------------------

def make_data_file(path, size, seed, read_back=True):
    """A file of `size` bytes, flushed to disk and then (with `read_back`) read back,
    so that its pages are in the page cache and clean (no writeback during the
    measurements)."""
    import random
    block = random.Random(seed).randbytes(SEQ_CHUNK)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[:min(left, len(block))])
        os.fsync(fd)
    finally:
        os.close(fd)
    if not read_back:
        return
    cache_file(path)


def cache_file(path):
    """Reads a file whole, so that its pages are in the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        while os.read(fd, SEQ_CHUNK):
            pass
    finally:
        os.close(fd)


def make_lines_file(path, count):
    """The text file of L or T: `count` lines of LINE_CHARS characters, in the page cache."""
    filler = "0123456789 the quick brown fox jumps over the lazy dog " * 2
    with open(path, "w", encoding="utf-8") as f:
        for start in range(0, count, 10_000):
            f.write("".join(f"{i:09d} {filler[i % 40:i % 40 + LINE_CHARS - 11]}\n"
                            for i in range(start, min(start + 10_000, count))))
        f.flush()
        os.fsync(f.fileno())
    cache_file(path)


def make_entries(where, count):
    """N's directory: `count` empty files."""
    os.makedirs(where, exist_ok=True)
    for i in range(count):
        os.close(os.open(os.path.join(where, f"{i:06d}"), os.O_WRONLY | os.O_CREAT, 0o644))


def make_tree(where, count):
    """R's tree: TREE_FANOUT directories of TREE_FANOUT directories, `count` empty files
    shared out among the lower ones, every other file a .py. Returns how many are."""
    per_dir = max(1, count // (TREE_FANOUT * TREE_FANOUT))
    made = matches = 0
    for a in range(TREE_FANOUT):
        for b in range(TREE_FANOUT):
            d = os.path.join(where, f"pkg{a:02d}", f"mod{b:02d}")
            os.makedirs(d, exist_ok=True)
            for i in range(per_dir):
                if made == count:
                    return matches
                name = f"f{i:03d}" + (".py" if i % 2 == 0 else ".txt")
                os.close(os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT, 0o644))
                made += 1
                matches += i % 2 == 0
    return matches
def make_copy_tree(where, count, seed):
    """P's and Q's tree: `count` files of 4 to 64 KiB, TREE_DIR_FILES to a directory, four
    directories under each of the top ones; synced and in the page cache."""
    import random
    rng = random.Random(seed)
    data = rng.randbytes(64 << 10)
    for i in range(count):
        d = os.path.join(where, f"d{i // (4 * TREE_DIR_FILES):03d}",
                         f"s{(i // TREE_DIR_FILES) % 4}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"{i:05d}"), "wb") as f:
            f.write(data[:rng.randrange(4 << 10, (64 << 10) + 1)])
    os.sync()
    for dirpath, _dirs, files in os.walk(where):
        for name in files:
            cache_file(os.path.join(dirpath, name))


def make_small_files(where, count, size, seed):
    """O's files: `count` files of `size` bytes, in the page cache."""
    import random
    data = random.Random(seed).randbytes(size)
    os.makedirs(where, exist_ok=True)
    for i in range(count):
        with open(os.path.join(where, f"{i:05d}"), "wb") as f:
            f.write(data)
    os.sync()
    for i in range(count):
        cache_file(os.path.join(where, f"{i:05d}"))


# -- the run ------------------------------------------------------------------------

def machine_busy_seconds():
    """CPU seconds the whole machine has spent busy (not idle or waiting for I/O)."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    import resource
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        ru = resource.getrusage(who)
        total += ru.ru_utime + ru.ru_stime
    return total


class Run:
    def __init__(self, args):
        self.a = args
        self.samples = {}      # (system, workload, concurrency, metric) -> {round: value}
        self.cpu = {}          # (system, workload, concurrency) -> {round: cpu us/op}
        self.extra = {}        # (system, workload, concurrency) -> {round: result}
        self.failed = {}       # system -> reason it does not run at all
        self.skipped = {}      # (system, workload) -> reason
        self.workers = {}
        self.infos = {}
        self.seconds = {}      # workload -> seconds its measurements took, all systems
        self.tree_matches = 0  # the .py files in R's tree

    def log(self, msg):
        print(msg, file=sys.stderr, flush=True)

    def start_workers(self, logdir):
        for name in self.a.system_names:
            w = WorkerProc(name, logdir)
            w.start()
            self.workers[name] = w
        for name, w in list(self.workers.items()):
            try:
                self.infos[name] = w.hello(self.a.timeout)
            except WorkerDied as e:
                self.failed[name] = str(e)
                w.kill()
                del self.workers[name]
                self.log(f"  {name}: does not run: {e}")

    def restart(self, name, logdir):
        w = WorkerProc(name, logdir)
        w.start()
        try:
            w.hello(self.a.timeout)
            self.workers[name] = w
        except WorkerDied as e:
            self.failed[name] = str(e)
            w.kill()

    def measure(self, name, req, logdir):
        """One measurement; None when it could not be made."""
        w = self.workers.get(name)
        if w is None:
            return None
        t0 = time.monotonic()
        try:
            msg = w.request(req, self.a.timeout)
        except WorkerDied as e:
            self.skipped[(name, req["key"])] = str(e)
            self.log(f"  {name} {req['key']}: {e}")
            w.kill()
            del self.workers[name]
            self.restart(name, logdir)
            return None
        finally:
            # Where the run's time goes, warm-up and all, to choose sizes by.
            self.seconds[req["key"]] = self.seconds.get(req["key"], 0.0) + time.monotonic() - t0
        if not msg.get("ok"):
            self.skipped[(name, req["key"])] = msg.get("error", "failed")
            if not msg.get("unsupported"):
                self.log(f"  {name} {req['key']}: {msg.get('error')}\n{msg.get('trace', '')}")
            return None
        return msg["result"]

    def base_request(self, tmpdir, data_path):
        a = self.a
        return {"path": data_path, "file_size": a.file_size * MiB, "seed": a.seed,
                "warmup": a.warmup, "duration": a.duration,
                "write_total": a.write_size * MiB,
                "write_path": os.path.join(tmpdir, "write.bin"),
                "cold_path": os.path.join(tmpdir, "cold.bin"),
                "cold_file_size": a.cold_file_size * MiB,
                "scratch": tmpdir, "cap": a.cap, "line_chars": LINE_CHARS,
                "write_lines": a.write_lines, "read_lines": a.read_lines,
                "lines_path": os.path.join(tmpdir, "lines.txt"),
                "tell_lines": a.tell_lines, "tell_path": os.path.join(tmpdir, "tell.txt"),
                "files": a.files, "files_dir": os.path.join(tmpdir, "files"),
                "entries": a.entries, "entries_dir": os.path.join(tmpdir, "entries"),
                "tree_dir": os.path.join(tmpdir, "tree"), "tree_matches": self.tree_matches,
                "small_size": SMALL_FILE, "file_read": FILE_READ, "poll_wait": a.poll_wait,
                "flushed_lines": a.flushed_lines, "synced_writes": a.synced_writes,
                "replaces": a.replaces, "copy_tree_dir": os.path.join(tmpdir, "copy-tree"),
                "copy_tree_files": a.files}

    def offers(self, name, key):
        return key[0] in systems.entry(name).workloads

    def go(self):
        a = self.a
        own_dir = a.dir is None
        tmpdir = tempfile.mkdtemp(prefix="quillmar-bench-") if own_dir else a.dir
        os.makedirs(tmpdir, exist_ok=True)
        logdir = os.path.join(tmpdir, "logs")
        os.makedirs(logdir, exist_ok=True)
        data_path = os.path.join(tmpdir, "data.bin")
        t_start = time.monotonic()
        busy0, own0 = machine_busy_seconds(), own_cpu_seconds()
        try:
            self.log(f"data: {a.file_size} MiB in {tmpdir}")
            make_data_file(data_path, a.file_size * MiB, a.seed)
            if "F" in a.workloads:
                # F's own file: evicting the read file would leave A's next round cold.
                self.log(f"data: {a.cold_file_size} MiB to be read after eviction")
                make_data_file(os.path.join(tmpdir, "cold.bin"), a.cold_file_size * MiB,
                               a.seed + 1, read_back=False)
            if "L" in a.workloads:
                self.log(f"data: {a.read_lines} lines of text")
                make_lines_file(os.path.join(tmpdir, "lines.txt"), a.read_lines)
            if "T" in a.workloads:
                self.log(f"data: {a.tell_lines} lines of text to tell positions in")
                make_lines_file(os.path.join(tmpdir, "tell.txt"), a.tell_lines)
            if "O" in a.workloads:
                self.log(f"data: {a.files} files of {FILE_READ} bytes")
                make_small_files(os.path.join(tmpdir, "files"), a.files, FILE_READ, a.seed + 2)
            if "N" in a.workloads:
                self.log(f"data: a directory of {a.entries} empty files")
                make_entries(os.path.join(tmpdir, "entries"), a.entries)
            if "R" in a.workloads:
                self.log(f"data: a tree of {a.tree_files} empty files")
                self.tree_matches = make_tree(os.path.join(tmpdir, "tree"), a.tree_files)
            if "P" in a.workloads or "Q" in a.workloads:
                self.log(f"data: a tree of {a.files} files of 4 to 64 KiB")
                make_copy_tree(os.path.join(tmpdir, "copy-tree"), a.files, a.seed + 3)
            self.log(f"starting {len(a.system_names)} workers")
            self.start_workers(logdir)
            base = self.base_request(tmpdir, data_path)
            loads = [w for w in workload_table(a.concurrency) if w[0][0] in a.workloads]

            # An unrecorded round: threads started, code paths and caches warm.
            self.log("warm-up round")
            small = dict(duration=min(a.duration, 0.05), pretouch=0, cap=min(a.cap, 0.02),
                         write_lines=min(a.write_lines, 2000), files=min(a.files, 64),
                         flushed_lines=min(a.flushed_lines, 2000),
                         synced_writes=min(a.synced_writes, 4), replaces=min(a.replaces, 4))
            for key, kind, c, _ in loads:
                if kind in ("random", "latency") or kind in WHOLE_KINDS:
                    for name in list(self.workers):
                        if self.offers(name, key):
                            self.measure(name, dict(base, key=key, workload=kind,
                                                    concurrency=c, **small), logdir)

            for r in range(a.runs):
                self.log(f"round {r + 1}/{a.runs}")
                for wi, (key, kind, c, metrics) in enumerate(loads):
                    for name in self.rotated(r + wi):
                        if ((name, key) in self.skipped or name not in self.workers
                                or not self.offers(name, key)):
                            continue
                        req = dict(base, key=key, workload=kind, concurrency=c,
                                   pretouch=self.pretouch_bytes(kind))
                        res = self.measure(name, req, logdir)
                        if res is None:
                            continue
                        self.record(name, key, c, r, res, metrics)
                if "E" in a.workloads and r < a.mem_runs:
                    self.memory_round(r, data_path, logdir)
            if "E" in a.workloads:
                for r in range(a.runs, a.mem_runs):
                    self.memory_round(r, data_path, logdir)
        finally:
            for w in self.workers.values():
                w.stop()
            if own_dir:
                shutil.rmtree(tmpdir, ignore_errors=True)
        self.elapsed = time.monotonic() - t_start
        # CPU the rest of the machine used meanwhile: a busy neighbour makes every
        # figure noisier (the per-round ratios absorb part of it).
        busy1, own1 = machine_busy_seconds(), own_cpu_seconds()
        self.other_cpu = None
        if busy0 is not None and busy1 is not None:
            self.other_cpu = max(0.0, (busy1 - busy0) - (own1 - own0))

    def memory_round(self, r, data_path, logdir):
        a = self.a
        self.log(f"memory round {r + 1}/{a.mem_runs}: {a.mem_reads} outstanding reads")
        req = {"path": data_path, "file_size": a.file_size * MiB, "seed": a.seed,
               "warmup": a.warmup, "count": a.mem_reads}
        for name in self.rotated(r):
            if (name in self.failed or (name, MEMORY_WORKLOAD) in self.skipped
                    or not self.offers(name, MEMORY_WORKLOAD)):
                continue
            t0 = time.monotonic()
            msg = run_memory_child(name, req, a.timeout, logdir)
            self.seconds[MEMORY_WORKLOAD] = (self.seconds.get(MEMORY_WORKLOAD, 0.0)
                                             + time.monotonic() - t0)
            if not msg.get("ok"):
                self.skipped[(name, MEMORY_WORKLOAD)] = msg.get("error", "failed")
                self.log(f"  {name} memory: {msg.get('error')}")
                continue
            self.record(name, MEMORY_WORKLOAD, a.mem_reads, r, msg["result"], MEMORY_METRICS)

    def rotated(self, k):
        names = [n for n in self.a.system_names if n not in self.failed]
        if not names:
            return []
        k %= len(names)
        return names[k:] + names[:k]

    def pretouch_bytes(self, kind):
        if kind == "seq_write":
            return self.a.write_size * MiB + 64 * MiB
        if kind in ("seq_read", "seq_readinto"):
            return 64 * MiB
        return 32 * MiB

    def record(self, name, key, c, r, res, metrics):
        for m, _unit, _better in metrics:
            if res.get(m) is not None:
                self.samples.setdefault((name, key, c, m), {})[r] = res[m]
        if res.get("cpu_us_per_op") is not None:
            self.cpu.setdefault((name, key, c), {})[r] = res["cpu_us_per_op"]
        slim = {k: v for k, v in res.items() if k != "info"}
        self.extra.setdefault((name, key, c), {})[r] = slim

    # -- results ----------------------------------------------------------------

    def reference(self, key="A:random-read-4k"):
        """The system a workload's ratios are taken against: of --reference and the
        list of the workload's family, the first with figures in that family."""
        fam = family(key)
        chain = ((self.a.reference,) if self.a.reference else ()) + REFERENCES[fam]
        for ref in chain:
            if any(k[0] == ref and family(k[1]) == fam for k in self.samples):
                return ref
        return None

    def records(self):
        units = {}
        for key, _kind, _c, metrics in workload_table(self.a.concurrency):
            for m, unit, better in metrics:
                units[(key, m)] = (unit, better)
        for m, unit, better in MEMORY_METRICS:
            units[(MEMORY_WORKLOAD, m)] = (unit, better)
        out = []
        for (name, key, c, m), by_round in self.samples.items():
            ref = self.reference(key)
            rounds = sorted(by_round)
            vals = [by_round[r] for r in rounds]
            refs = self.samples.get((ref, key, c, m), {})
            ratios = [by_round[r] / refs[r] if refs.get(r) else None for r in rounds]
            good = [x for x in ratios if x is not None]
            cpu = self.cpu.get((name, key, c), {})
            cpu_vals = [cpu[r] for r in sorted(cpu)]
            ref_cpu = self.cpu.get((ref, key, c), {})
            cpu_ratios = [cpu[r] / ref_cpu[r] if ref_cpu.get(r) else None for r in sorted(cpu)]
            unit, better = units[(key, m)]
            rec = {
                "system": name, "workload": key, "concurrency": c,
                "metric": METRIC_NAMES.get(m, m), "unit": unit, "better": better,
                "median": statistics.median(vals), "min": min(vals), "max": max(vals),
                "runs": vals, "reference": ref, "ratios": ratios,
                "ratio_median": statistics.median(good) if good else None,
                "ratio_min": min(good) if good else None,
                "ratio_max": max(good) if good else None,
                "cpu_us_per_op": ({"median": statistics.median(cpu_vals), "min": min(cpu_vals),
                                   "max": max(cpu_vals), "runs": cpu_vals,
                                   "ratios": cpu_ratios} if cpu_vals else None),
            }
            if key == MEMORY_WORKLOAD:
                ex = self.extra[(name, key, c)]
                per = [ex[r]["per_payload"] for r in sorted(ex)]
                rec["payload_mib"] = ex[rounds[0]]["payload_bytes"] / MiB
                rec["growth_per_payload"] = {"median": statistics.median(per),
                                             "min": min(per), "max": max(per)}
                rec["elapsed_s"] = [ex[r]["elapsed"] for r in sorted(ex)]
            if key == COLD_WORKLOAD:
                ex = self.extra[(name, key, c)]
                before = [ex[r]["resident_before"] for r in rounds]
                rec["resident_before"] = {"median": statistics.median(before),
                                          "min": min(before), "max": max(before),
                                          "runs": before}
                rec["not_evicted"] = max(before) > EVICTED_BELOW
                rec["resident_after"] = [ex[r]["resident_after"] for r in rounds]
                rec["pages_per_read"] = [ex[r]["pages_per_read"] for r in rounds]
                rec["exhausted"] = [ex[r]["exhausted"] for r in rounds]
            if key in (W_WORKLOAD, L_WORKLOAD, T_WORKLOAD, Y_WORKLOAD):
                rec["done"] = [self.extra[(name, key, c)][r]["done"] for r in rounds]
            out.append(rec)
        order = {n: i for i, n in enumerate(self.a.system_names)}
        keys = list(dict.fromkeys(w[0] for w in workload_table(self.a.concurrency)))
        wl_order = [k for k in keys if k != COLD_WORKLOAD and k[0] in "ABCD"]
        wl_order += [MEMORY_WORKLOAD, COLD_WORKLOAD]
        wl_order += [k for k in keys if k[0] not in "ABCDEF"]
        rank = {(key, METRIC_NAMES.get(m, m)): i
                for key, _kind, _c, metrics in workload_table(self.a.concurrency)
                for i, (m, _u, _b) in enumerate(metrics)}
        out.sort(key=lambda r: (wl_order.index(r["workload"]), r["concurrency"],
                                rank.get((r["workload"], r["metric"]), 0),
                                order.get(r["system"], 99)))
        return out

    def per_round(self, name, against, key, c, m, inverse=False):
        """The per-round figures name ÷ against (against ÷ name when `inverse`; name's
        own figures when `against` is None), over the rounds both were measured in."""
        mine = self.samples.get((name, key, c, m), {})
        if against is None:
            return [mine[r] for r in sorted(mine)]
        theirs = self.samples.get((against, key, c, m), {})
        if inverse:
            return [theirs[r] / mine[r] for r in sorted(mine) if theirs.get(r) and mine[r]]
        return [mine[r] / theirs[r] for r in sorted(mine) if theirs.get(r)]

    def targets(self):
        """Each native _quillmar system against sync, against sync-filtered where the
        kernel refuses it io_uring, and against sync-future on the same kind of loop:
        the median of per-round ratios (system ÷ baseline) for the figures its speed
        targets are stated in, and its memory growth ÷ payload in E."""
        out = []
        for name in self.a.system_names:
            if not name.startswith("quillmar-") or name in self.failed:
                continue
            flavour = "+uvloop" if name.endswith("+uvloop") else ""
            baselines = (("sync",) + (("sync-filtered",) if systems.entry(name).filtered else ())
                         + ("sync-future" + flavour,))
            for against in baselines:
                for head, key, m, c in TARGET_COLUMNS:
                    ratios = self.per_round(name, against, key, c, m)
                    if not ratios:
                        continue
                    entry = {"system": name, "against": against, "column": head,
                             "workload": key, "concurrency": c,
                             "metric": METRIC_NAMES.get(m, m), "better": TARGET_BETTER[m],
                             "median": statistics.median(ratios), "min": min(ratios),
                             "max": max(ratios), "ratios": ratios}
                    if key == COLD_WORKLOAD:
                        entry["not_evicted"] = any(
                            ex.get("resident_before", 0.0) > EVICTED_BELOW
                            for who in (name, against)
                            for ex in self.extra.get((who, key, c), {}).values())
                    out.append(entry)
            ex = self.extra.get((name, MEMORY_WORKLOAD, self.a.mem_reads), {})
            per = [ex[r]["per_payload"] for r in sorted(ex)]
            if per:
                out.append({"system": name, "against": "payload", "column": TARGET_MEMORY,
                            "workload": MEMORY_WORKLOAD, "concurrency": self.a.mem_reads,
                            "metric": "peak_growth_per_payload", "better": COST,
                            "median": statistics.median(per), "min": min(per),
                            "max": max(per), "ratios": per})
        return out

    def goals(self):
        """The targets of goal_list, each on the plain asyncio loop and on uvloop: the
        median of its per-round figures and whether that median meets the bound. A
        target whose systems were not measured says which did not run."""
        out = []
        for g in goal_list(self.a.concurrency):
            if g.key[0] not in self.a.workloads:
                continue
            for loop, flavour in (("asyncio", ""), ("uvloop", "+uvloop")):
                name, against = flavoured(g.system, flavour), flavoured(g.against, flavour)
                if (flavour and name == g.system) or name not in self.a.system_names:
                    continue            # nothing of it runs on a loop, or not in this run
                entry = {"workload": g.label, "target": g.target, "loop": loop,
                         "system": name, "against": against, "inverse": g.inverse,
                         "key": g.key, "concurrency": g.concurrency,
                         "metric": METRIC_NAMES.get(g.metric, g.metric),
                         "bound": g.bound, "at_least": g.at_least}
                vals = self.per_round(name, against, g.key, g.concurrency, g.metric, g.inverse)
                if vals:
                    med = statistics.median(vals)
                    entry.update(median=med, min=min(vals), max=max(vals), ratios=vals,
                                 met=med >= g.bound if g.at_least else med <= g.bound)
                else:
                    why = [f"{n} did not run" if n in self.failed else f"{n} not in this run"
                           for n in (name, against)
                           if n and (n in self.failed or n not in self.a.system_names)]
                    entry.update(median=None, met=None, why="; ".join(why) or "not measured")
                out.append(entry)
        return out

    def polling(self):
        """Per system whose process has io_uring polling threads: how long after a
        measurement they went on polling, and the CPU they used meanwhile."""
        tails = {}
        for (name, _key, _c), by_round in self.extra.items():
            for res in by_round.values():
                if res.get("polling_tail"):
                    tails.setdefault(name, []).append(res["polling_tail"])
        out = []
        for name in self.a.system_names:
            if name not in tails:
                continue
            after = [t["idle_after_s"] for t in tails[name]]
            cpu = [t["cpu_ms"] for t in tails[name]]
            out.append({"system": name, "threads": max(t["threads"] for t in tails[name]),
                        "measurements": len(after),
                        "idle_after_s": {"median": statistics.median(after), "max": max(after)},
                        "cpu_ms": {"median": statistics.median(cpu), "max": max(cpu)},
                        "still_polling": sum(not t["asleep"] for t in tails[name])})
        return out

    def meta(self):
        versions = {}
        for dist in ("aiofiles", "aiofile", "caio", "anyio", "uvloop", "quillmar-native"):
            try:
                from importlib.metadata import version
                versions[dist] = version(dist)
            except Exception:  # noqa: BLE001 - not installed
                versions[dist] = None
        a = self.a
        return {
            "date": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "mode": "quick" if a.quick else "full",
            "python": sys.version.split()[0], "kernel": platform.release(),
            "machine": platform.machine(), "cpus": os.cpu_count(),
            "versions": versions, "reference": self.reference(),
            "references": {fam: self.reference(key) for fam, key in
                           (("engine", "A:random-read-4k"), ("package", W_WORKLOAD),
                            ("fs", M_WORKLOAD), ("shutil", K_WORKLOAD))},
            "write_lines": a.write_lines, "read_lines": a.read_lines,
            "tell_lines": a.tell_lines, "files": a.files,
            "flushed_lines": a.flushed_lines, "synced_writes": a.synced_writes,
            "replaces": a.replaces,
            "cap_s": a.cap, "files_concurrency": FILES_CONCURRENCY, "poll_wait_s": a.poll_wait,
            "runs": a.runs, "mem_runs": a.mem_runs, "duration_s": a.duration,
            "file_mib": a.file_size, "write_mib": a.write_size, "mem_reads": a.mem_reads,
            "cold_file_mib": a.cold_file_size, "evicted_below": EVICTED_BELOW,
            "concurrency": a.concurrency, "elapsed_s": round(self.elapsed, 1),
            "seconds_by_workload": {k: round(v, 1) for k, v in self.seconds.items()},
            "other_cpu_s": None if self.other_cpu is None else round(self.other_cpu, 1),
            "workers": self.infos,
            "did_not_run": self.failed,
            "skipped": [{"system": s, "workload": w, "reason": why}
                        for (s, w), why in sorted(self.skipped.items())],
        }


# -- reporting --------------------------------------------------------------------

def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_x(r):
    if r >= 10:
        return f"{r:.1f}"
    if r >= 0.1:
        return f"{r:.2f}"
    return f"{r:.2g}"


def fmt_ratio(rec):
    if rec["ratio_median"] is None:
        return "–"
    if rec["ratio_min"] == rec["ratio_max"]:
        return f"{fmt_x(rec['ratio_median'])}×"
    return (f"{fmt_x(rec['ratio_median'])}× "
            f"({fmt_x(rec['ratio_min'])}–{fmt_x(rec['ratio_max'])})")


SUMMARY_COLUMNS = [
    # (heading, workload, metric; concurrency None = any)
    ("A c=1", "A:random-read-4k", "ops/s", 1),
    ("A c=16", "A:random-read-4k", "ops/s", 16),
    ("A c=128", "A:random-read-4k", "ops/s", 128),
    ("B read", "B:seq-read-1m", "MiB/s", None),
    ("B readinto", "B:seq-readinto-1m", "MiB/s", None),
    ("C write", "C:seq-write-64k", "MiB/s", None),
    ("D p50", "D:latency-4k", "latency_p50_us", None),
    ("D p99", "D:latency-4k", "latency_p99_us", None),
    ("E memory", MEMORY_WORKLOAD, "peak_growth_mib", None),
    ("F c=1", COLD_WORKLOAD, "ops/s", 1),
    ("F c=16", COLD_WORKLOAD, "ops/s", 16),
    ("F c=128", COLD_WORKLOAD, "ops/s", 128),
]
PACKAGE_COLUMNS = [
    ("W", W_WORKLOAD, "time_ms", None),
    ("L", L_WORKLOAD, "time_ms", None),
    ("T", T_WORKLOAD, "time_ms", None),
    ("S", S_WORKLOAD, "time_ms", None),
    ("O", O_WORKLOAD, "time_ms", None),
    ("M", M_WORKLOAD, "time_ms", None),
    ("O gap ms", O_WORKLOAD, "longest_gap_ms", None),
    ("M gap ms", M_WORKLOAD, "longest_gap_ms", None),
    ("Y", Y_WORKLOAD, "time_ms", None),
    ("Z", Z_WORKLOAD, "time_ms", None),
    ("X", X_WORKLOAD, "time_ms", None),
]
SHUTIL_COLUMNS = [
    ("K", K_WORKLOAD, "time_ms", None),
    ("P", P_WORKLOAD, "time_ms", None),
    ("Q", Q_WORKLOAD, "time_ms", None),
    ("K gap ms", K_WORKLOAD, "longest_gap_ms", None),
    ("P gap ms", P_WORKLOAD, "longest_gap_ms", None),
    ("Q gap ms", Q_WORKLOAD, "longest_gap_ms", None),
]
# Columns that show each system's own figure rather than its ratio to the reference.
ABSOLUTE_COLUMNS = {"O gap ms", "M gap ms", "K gap ms", "P gap ms", "Q gap ms"}

# The figures the engine's speed targets are stated in: (heading, workload, metric in
# the worker's result, concurrency). Every ratio is system ÷ baseline, so for D a
# target reads "at most N×" and for the rest "at least N×".
TARGET_COLUMNS = [
    ("A c=1", "A:random-read-4k", "ops_per_s", 1),
    ("A c=16", "A:random-read-4k", "ops_per_s", 16),
    ("A c=128", "A:random-read-4k", "ops_per_s", 128),
    ("B read", "B:seq-read-1m", "mib_per_s", 1),
    ("B readinto", "B:seq-readinto-1m", "mib_per_s", 1),
    ("C write", "C:seq-write-64k", "mib_per_s", 1),
    ("D p50", "D:latency-4k", "p50_us", 1),
    ("F c=128", COLD_WORKLOAD, "ops_per_s", 128),
]
TARGET_BETTER = {"ops_per_s": THROUGHPUT, "mib_per_s": THROUGHPUT, "p50_us": COST}
TARGET_MEMORY = "E memory ÷ payload"
NOT_EVICTED = "⚠"


class Goal(NamedTuple):
    """A target stated as a bound on one figure. The figure is, per round, the system's
    value ÷ `against`'s (`against` ÷ the system's when `inverse`: how many times faster
    the system is), or the system's own value when `against` is None."""
    label: str
    target: str
    system: str
    against: str | None
    inverse: bool
    bound: float
    at_least: bool
    key: str
    concurrency: int
    metric: str


def goal_list(concurrencies):
    """The targets of the package (W, L, T, S, C and A through quillmar.open), of the
    polled ring, and of opening and the file-system calls (O, M), in table order."""
    engines = ("uring", "thread")
    pkg = {e: f"quillmar.open-{e}" for e in engines}
    out = []

    def add(label, target, system, against, bound, at_least, key, c=1, metric="ms",
            inverse=False):
        out.append(Goal(label, target, system, against, inverse, bound, at_least, key, c,
                        metric))

    for e in engines:
        add("W", "time ≤ 10× sync's", pkg[e], "sync", 10, False, W_WORKLOAD)
    for e in engines:
        for peer in ("aiofiles", "aiofile"):
            add("W", f"≥ 50× faster than {peer}", pkg[e], peer, 50, True, W_WORKLOAD,
                inverse=True)
    for e in engines:
        add("Y", "≥ 10× faster than aiofiles", pkg[e], "aiofiles", 10, True, Y_WORKLOAD,
            inverse=True)
    for e in engines:
        add("Z", "time ≤ 1.1× sync's", pkg[e], "sync", 1.1, False, Z_WORKLOAD)
    for e in engines:
        add("X", "time ≤ 1.5× sync's", pkg[e], "sync", 1.5, False, X_WORKLOAD)
    for e in engines:
        add("L", "time ≤ 4× sync's", pkg[e], "sync", 4, False, L_WORKLOAD)
    for e in engines:
        add("T", "time ≤ sync's", pkg[e], "sync", 1, False, T_WORKLOAD)
    for e in engines:
        add("S", "time ≤ 3× sync's", pkg[e], "sync", 3, False, S_WORKLOAD, FILES_CONCURRENCY)
        add("S", "≥ 3× faster than to_thread", pkg[e], "to_thread", 3, True, S_WORKLOAD,
            FILES_CONCURRENCY, inverse=True)
    for e in engines:
        add("C", "default buffering: ≥ 0.6× sync", pkg[e], "sync", 0.6, True,
            "C:seq-write-64k", metric="mib_per_s")
    for e, bound in zip(engines, (0.35, 0.3)):
        add("C", f"native file: ≥ {bound}× sync", f"quillmar-{e}", "sync", bound, True,
            "C:seq-write-64k", metric="mib_per_s")
    sq = "quillmar-uring-sqpoll"
    add("C", "≥ 0.6× sync", sq, "sync", 0.6, True, "C:seq-write-64k", metric="mib_per_s")
    add("C", "ahead of aiofile", sq, "aiofile", 1.0, True, "C:seq-write-64k",
        metric="mib_per_s")
    if 128 in concurrencies:
        add("F c=128", "≥ aiofile", sq, "aiofile", 1.0, True, COLD_WORKLOAD, 128, "ops_per_s")
    for c in concurrencies:
        add(f"A c={c}", "≥ 0.9× quillmar-uring", sq, "quillmar-uring", 0.9, True,
            "A:random-read-4k", c, "ops_per_s")
    for e in engines:
        for system in (f"quillmar.open-{e}-unbuffered", pkg[e]):
            for c in concurrencies:
                add(f"A c={c}", "≥ 0.85× the native file", system, f"quillmar-{e}", 0.85,
                    True, "A:random-read-4k", c, "ops_per_s")
    for e in engines:
        add("O", "time ≤ 1.5× sync's", pkg[e], "sync", 1.5, False, O_WORKLOAD,
            FILES_CONCURRENCY)
        for peer in ("to_thread", "aiofiles"):
            add("O", f"≥ 3× faster than {peer}", pkg[e], peer, 3, True, O_WORKLOAD,
                FILES_CONCURRENCY, inverse=True)
    for e in engines:
        fs = f"quillmar.os-{e}"
        add("M", "time ≤ 3× os on the loop's thread (sync)", fs, "sync", 3, False,
            M_WORKLOAD, FILES_CONCURRENCY)
        add("M", "≥ 3× faster than aiofiles.os", fs, "aiofiles", 3, True, M_WORKLOAD,
            FILES_CONCURRENCY, inverse=True)
    for e in engines:
        for label, key, system in (("O", O_WORKLOAD, pkg[e]),
                                   ("M", M_WORKLOAD, f"quillmar.os-{e}")):
            add(f"{label} gap", "longest loop gap ≤ 5 ms", system, None, 5, False, key,
                FILES_CONCURRENCY, "gap_ms")
    for e in engines:
        fs = f"quillmar.os-{e}"
        add("R", "time ≤ 1.5× pathlib's (sync)", fs, "sync", 1.5, False, R_WORKLOAD)
        add("R", "≥ 3× faster than anyio.Path", fs, "anyio", 3, True, R_WORKLOAD,
            inverse=True)
        add("R gap", "longest loop gap ≤ 20 ms", fs, None, 20, False, R_WORKLOAD, 1, "gap_ms")
        sh = f"quillmar.shutil-{e}"
        add("K", "≥ 0.95× shutil.copyfile's speed (time ≤ 1.05× sync's)", sh, "sync", 1 / 0.95,
            False, K_WORKLOAD)
        add("P", "time ≤ 0.9× shutil.copytree's (sync)", sh, "sync", 0.9, False, P_WORKLOAD)
        for peer in ("aioshutil", "to_thread"):
            add("P", f"≥ 3× faster than {peer}", sh, peer, 3, True, P_WORKLOAD, inverse=True)
        add("Q", "time ≤ shutil.rmtree's (sync)", sh, "sync", 1, False, Q_WORKLOAD)
        add("Q", "≥ 3× faster than aioshutil", sh, "aioshutil", 3, True, Q_WORKLOAD,
            inverse=True)
        for label, key in (("K", K_WORKLOAD), ("P", P_WORKLOAD), ("Q", Q_WORKLOAD)):
            add(f"{label} gap", "longest loop gap ≤ 20 ms", sh, None, 20, False, key,
                metric="gap_ms")
    return out


def flavoured(name, flavour):
    """The system on the given kind of loop ("" or "+uvloop"); a system without a loop
    is itself on both."""
    if name is None or not flavour or not systems.entry(name).has_loop:
        return name
    return name + flavour


# What "within 5% of the last full run" is read on: columns of the summary table.
PREVIOUS_COLUMNS = [col for col in SUMMARY_COLUMNS
                    if col[0] in ("A c=1", "A c=16", "A c=128", "B read", "B readinto",
                                  "D p50", "E memory")]
PREVIOUS_SYSTEMS = ("quillmar-uring", "quillmar-thread", "quillmar-uring+uvloop",
                    "quillmar-thread+uvloop")
PREVIOUS_MARGIN = 0.05
# A previous run is comparable when these settings of its meta are the same.
COMPARABLE = ("mode", "file_mib", "write_mib", "duration_s", "mem_reads", "concurrency")


def load_previous(path):
    """The records and meta of an earlier run's JSON, or why there are none."""
    try:
        with open(path) as f:
            data = json.load(f)
        return {"path": path, "meta": data["meta"], "records": data["records"]}
    except (OSError, ValueError, KeyError) as e:
        return {"path": path, "error": f"{type(e).__name__}: {e}"}


def compare_previous(records, meta, previous):
    """This run's medians ÷ the previous full run's, for the default systems' A, B, D and
    E; (entries, why there are none)."""
    if previous is None:
        return [], "no previous run given"
    if "error" in previous:
        return [], f"{previous['path']} could not be read ({previous['error']})"
    before = previous["meta"]
    if meta["mode"] != "full":
        return [], "this is not a full run"
    differ = [k for k in COMPARABLE if before.get(k) != meta.get(k)]
    if differ:
        return [], (f"the run of {before.get('date', '?')} in {previous['path']} was made "
                    f"with other settings ({', '.join(differ)})")
    old = {(r["system"], r["workload"], r["concurrency"], r["metric"]): r
           for r in previous["records"]}
    out = []
    for rec in records:
        if rec["system"] not in PREVIOUS_SYSTEMS:
            continue
        for head, key, metric, c in PREVIOUS_COLUMNS:
            if (rec["workload"], rec["metric"]) != (key, metric) or c not in (None, rec["concurrency"]):
                continue
            was = old.get((rec["system"], key, rec["concurrency"], metric))
            if not was or not was["median"]:
                continue
            ratio = rec["median"] / was["median"]
            met = (ratio >= 1 - PREVIOUS_MARGIN if rec["better"] == THROUGHPUT
                   else ratio <= 1 + PREVIOUS_MARGIN)
            out.append({"system": rec["system"], "column": head, "workload": key,
                        "concurrency": rec["concurrency"], "metric": metric,
                        "better": rec["better"], "median": rec["median"],
                        "previous_median": was["median"], "ratio": ratio, "met": met})
    return out, None if out else "no figures in common"


def summary(records, columns, title, evicted_below=EVICTED_BELOW):
    """One row per system: each column's reference's own figures, then everyone's ratio
    to it (the figure itself in the columns of ABSOLUTE_COLUMNS)."""
    cells = {}
    systems_seen = []
    for rec in records:
        for head, wl, metric, c in columns:
            if rec["workload"] == wl and rec["metric"] == metric and c in (None, rec["concurrency"]):
                cells[(rec["system"], head)] = rec
                if rec["system"] not in systems_seen:
                    systems_seen.append(rec["system"])
    heads = [h for h, *_ in columns if any(k[1] == h for k in cells)]
    refs = {h: next(r["reference"] for (_s, hh), r in cells.items() if hh == h) for h in heads}
    if not heads or not any(refs.values()):
        return []
    named = list(dict.fromkeys(ref for h, ref in refs.items()
                               if ref and h not in ABSOLUTE_COLUMNS))
    ref_label = named[0] if len(named) == 1 else "reference"
    out = [f"## {title}: × {' / '.join(named)} (median of per-round ratios; ↑ higher is "
           "better, ↓ lower is better)", ""]
    if len(named) > 1:
        out += ["The reference of each column: " + "; ".join(
            f"{h}: {refs[h]}" for h in heads if h not in ABSOLUTE_COLUMNS) + ".", ""]
    arrows = {h: ("↑" if any(r["better"] == THROUGHPUT for (s, hh), r in cells.items()
                            if hh == h) else "↓") for h in heads}
    out.append("| system | " + " | ".join(f"{h} {arrows[h]}" for h in heads) + " |")
    out.append("|---|" + "---:|" * len(heads))
    row = []
    for h in heads:
        rec = cells.get((refs[h], h))
        unit = rec["unit"] if rec else ""
        if rec and rec["workload"] == "D:latency-4k":
            unit = "µs"
        row.append(f"{fmt(rec['median'])} {unit}{evicted_mark(rec, evicted_below)}"
                   if rec else "–")
    out.append(f"| {ref_label} (absolute) | " + " | ".join(row) + " |")
    for name in systems_seen:
        row = []
        for h in heads:
            rec = cells.get((name, h))
            if rec and h in ABSOLUTE_COLUMNS:
                row.append(fmt(rec["median"]))
            elif rec and rec["ratio_median"] is not None:
                row.append(f"{fmt_x(rec['ratio_median'])}×{evicted_mark(rec, evicted_below)}")
            else:
                row.append("–")
        out.append(f"| {name} | " + " | ".join(row) + " |")
    out.append("")
    if any(not_evicted(rec, evicted_below) for rec in cells.values()):
        out += [f"{NOT_EVICTED} F: pages not evicted before some measurement; that figure "
                "is partly a page-cache figure (see table F).", ""]
    return out


def not_evicted(rec, evicted_below):
    """Whether some F round of this record started with the file's pages still cached."""
    before = rec.get("resident_before") if rec else None
    return before is not None and before["max"] > evicted_below


def evicted_mark(rec, evicted_below):
    return f" {NOT_EVICTED}" if not_evicted(rec, evicted_below) else ""


def targets_table(targets):
    """The Targets table: one row per _quillmar system and baseline."""
    if not targets:
        return []
    heads = [h for h, *_ in TARGET_COLUMNS if any(t["column"] == h for t in targets)]
    has_memory = any(t["column"] == TARGET_MEMORY for t in targets)
    cells, rows = {}, []
    for t in targets:
        cells[(t["system"], t["against"], t["column"])] = t
        if t["against"] != "payload" and (t["system"], t["against"]) not in rows:
            rows.append((t["system"], t["against"]))
    out = ["## Targets of the engine: each native _quillmar system ÷ sync, ÷ sync-filtered "
           "and ÷ sync-future on the same loop",
           "",
           "Median of per-round ratios, system ÷ baseline. ↑: higher is better (a target "
           "reads \"at least\"); ↓: lower is better (D p50 is a latency ratio, a target "
           "reads \"at most\"). sync-filtered is sync under the seccomp filter the "
           "worker-pool systems run under. The last column is the system's own E growth "
           "÷ payload.",
           ""]
    arrows = {h: "↑" if better == THROUGHPUT else "↓"
              for h, _k, m, _c in TARGET_COLUMNS for better in [TARGET_BETTER[m]]}
    cols = [f"{h} {arrows[h]}" for h in heads] + ([f"{TARGET_MEMORY} ↓"] if has_memory else [])
    out.append("| system | ÷ | " + " | ".join(cols) + " |")
    out.append("|---|---|" + "---:|" * len(cols))
    shown_memory = set()
    for name, against in rows:
        row = []
        for h in heads:
            t = cells.get((name, against, h))
            mark = f" {NOT_EVICTED}" if t and t.get("not_evicted") else ""
            row.append(f"{fmt_x(t['median'])}×{mark}" if t else "–")
        if has_memory:
            t = cells.get((name, "payload", TARGET_MEMORY))
            row.append(f"{t['median']:.2f}" if t and name not in shown_memory else "")
            shown_memory.add(name)
        out.append(f"| {name} | {against} | " + " | ".join(row) + " |")
    out.append("")
    if any(t.get("not_evicted") for t in targets):
        out += [f"{NOT_EVICTED} F: pages not evicted before some measurement of the system or "
                "its baseline (see table F).", ""]
    return out


def goal_cell(g):
    if g["median"] is None:
        return f"– ({g['why']})"
    mark = "✓" if g["met"] else "✗"
    if g["against"] is None:
        return f"{fmt(g['median'])} ms ({fmt(g['min'])}–{fmt(g['max'])}) {mark}"
    if g["min"] == g["max"]:
        return f"{fmt_x(g['median'])}× {mark}"
    return f"{fmt_x(g['median'])}× ({fmt_x(g['min'])}–{fmt_x(g['max'])}) {mark}"


def goals_table(goals):
    """One row per target of goal_list, its figure on each kind of loop."""
    if not goals:
        return []
    rows, cells = [], {}
    for g in goals:
        base = g["system"].partition("+")[0]
        row = (g["workload"], base, g["target"])
        if row not in rows:
            rows.append(row)
        cells[row + (g["loop"],)] = g
    out = ["## Targets of the package, the polled ring and the file-system calls", "",
           "Each figure is the median (min–max) of per-round figures: for \"time ≤ N× X's\" "
           "and \"≥ N× X\" the system's figure ÷ X's, for \"N× faster than X\" X's time "
           "÷ the system's, for a gap the longest gap itself. ✓: the median meets the "
           "target. The uvloop column runs every system that has a loop on uvloop (sync "
           "has none).", "",
           "| workload | system | target | asyncio loop | uvloop |", "|---|---|---|---:|---:|"]
    for row in rows:
        loops = [cells.get(row + (loop,)) for loop in ("asyncio", "uvloop")]
        out.append(f"| {row[0]} | {row[1]} | {row[2]} | "
                   + " | ".join(goal_cell(g) if g else "–" for g in loops) + " |")
    out.append("")
    return out


def previous_table(entries, why, meta):
    """This run against the last full run, for the default systems' A, B, D and E."""
    title = "## Against the last full run: the default systems' A, B, D and E"
    if not entries:
        return [title, "", f"Not compared: {why}.", ""]
    before = meta.get("previous", {})
    out = [title, "",
           f"This run's median ÷ the median of the full run of {before.get('date', '?')}; "
           f"the target is within {PREVIOUS_MARGIN:.0%} or better (↑ at least "
           f"{1 - PREVIOUS_MARGIN:.2f}, ↓ at most {1 + PREVIOUS_MARGIN:.2f}). ✓: met.", ""]
    heads = [h for h, *_ in PREVIOUS_COLUMNS if any(e["column"] == h for e in entries)]
    arrows = {e["column"]: "↑" if e["better"] == THROUGHPUT else "↓" for e in entries}
    cells = {(e["system"], e["column"]): e for e in entries}
    out.append("| system | " + " | ".join(f"{h} {arrows[h]}" for h in heads) + " |")
    out.append("|---|" + "---:|" * len(heads))
    for name in dict.fromkeys(e["system"] for e in entries):
        row = [f"{fmt_x(e['ratio'])}× {'✓' if e['met'] else '✗'}"
               if (e := cells.get((name, h))) else "–" for h in heads]
        out.append(f"| {name} | " + " | ".join(row) + " |")
    out.append("")
    return out


def polling_table(polling, limit):
    if not polling:
        return []
    out = ["## Polling threads after each measurement", "",
           "Processes with io_uring polling threads (iou-sqp) wait, after each measurement, "
           "until those threads sleep, so that a thread still polling takes no CPU from the "
           "next system's measurement. How long they went on polling and the CPU they used "
           "meanwhile (not counted in CPU µs/op):", "",
           "| system | threads | measurements | asleep after, median (max) | "
           f"CPU ms, median (max) | still polling after {limit:g} s |",
           "|---|---:|---:|---:|---:|---:|"]
    for p in polling:
        out.append(f"| {p['system']} | {p['threads']} | {p['measurements']} | "
                   f"{fmt(p['idle_after_s']['median'] * 1e3)} ms "
                   f"({fmt(p['idle_after_s']['max'] * 1e3)} ms) | "
                   f"{fmt(p['cpu_ms']['median'])} ({fmt(p['cpu_ms']['max'])}) | "
                   f"{p['still_polling']} |")
    out.append("")
    return out


def cold_note(rec, evicted_below):
    """What table F says about the state of the page cache around its measurements."""
    before = rec["resident_before"]
    if not_evicted(rec, evicted_below):
        note = f"**{NOT_EVICTED} pages not evicted: {before['max']:.0%} resident**"
    else:
        note = f"{before['max']:.1%} resident before"
    ppr = [x for x in rec.get("pages_per_read", []) if x is not None]
    if ppr:
        note += f", {statistics.median(ppr):.2f} pages/read"
    if any(rec.get("exhausted", [])):
        note += ", ran out of unread pages"
    return note


# What one operation is, for the CPU column, where it is not one read or write.
OP_NAMES = {W_WORKLOAD: "line", L_WORKLOAD: "line", T_WORKLOAD: "line", S_WORKLOAD: "file",
            O_WORKLOAD: "file", M_WORKLOAD: "file", Y_WORKLOAD: "line", Z_WORKLOAD: "write",
            X_WORKLOAD: "file", K_WORKLOAD: "copy", P_WORKLOAD: "file", Q_WORKLOAD: "file"}


def markdown(records, meta, targets=(), goals=(), previous=((), "not compared"), polling=()):
    ref = meta["reference"]
    lines = [f"# Async file I/O: _quillmar against its peers ({meta['mode']} run)", ""]
    lines.append(
        f"Python {meta['python']}, Linux {meta['kernel']}, {meta['cpus']} CPUs; "
        f"{meta['runs']} rounds, read file {meta['file_mib']} MiB, "
        f"{meta['write_mib']} MiB written per write run, {meta['duration_s']} s per "
        f"random-read measurement; {meta['elapsed_s']} s in all."
        + (f" F reads a {meta['cold_file_mib']} MiB file evicted from the page cache."
           if any(r["workload"] == COLD_WORKLOAD for r in records) else ""))
    other = meta.get("other_cpu_s")
    if other is not None:
        share = other / (meta["elapsed_s"] * meta["cpus"]) if meta["elapsed_s"] else 0.0
        note = (f"Other processes used {other:.0f} CPU-seconds during the run "
                f"({share:.0%} of the machine)")
        if share > 0.05:
            note = f"**Warning: the machine was not quiet.** {note}; expect wide min–max"
        lines.append(note + ".")
    engines = []
    for name, info in meta["workers"].items():
        if name.startswith("quillmar") and "+" not in name:
            backend = info.get("backend_info") or {}
            polled = ", io_uring_sqpoll" if info.get("io_uring_sqpoll") else ""
            engines.append(f"{name} runs on {backend.get('backend', backend)}{polled}")
        if name == "aiofile":
            engines.append(f"aiofile uses caio's {info.get('caio_impl')}")
    if engines:
        lines.append("; ".join(engines) + ".")
    lines.append("")
    refs = meta.get("references") or {"engine": ref}
    named = "; ".join(f"{what}: {refs[fam]}" for fam, what in
                      (("engine", "A–F"), ("package", "W, L, S, O"), ("fs", "M"),
                       ("shutil", "K, P, R"))
                      if refs.get(fam))
    lines.append(
        f"**× reference** ({named}): the system's figure divided by the reference's from "
        "the same round, median of the rounds (min–max). For throughput (ops/s, MiB/s) "
        "above 1 means faster than the reference; for time, latency and memory above 1 "
        "means costlier. CPU is the CPU time of the whole process per operation: every "
        "thread, io_uring's kernel threads included.")
    lines.append("")
    evicted_below = meta.get("evicted_below", EVICTED_BELOW)
    lines += summary(records, SUMMARY_COLUMNS, "Summary of the engine workloads",
                     evicted_below)
    lines += summary(records, PACKAGE_COLUMNS, "Summary of the workloads through the package",
                     evicted_below)
    lines += summary(records, SHUTIL_COLUMNS, "Summary of the shutil workloads", evicted_below)
    lines += targets_table(list(targets))
    lines += goals_table(list(goals))
    lines += previous_table(*previous, meta)
    by_wl = {}
    for rec in records:
        by_wl.setdefault(rec["workload"], []).append(rec)
    for wl, recs in by_wl.items():
        lines.append(f"## {TITLES.get(wl, wl)}")
        lines.append("")
        lines.append(f"| system | conc | metric | median | min | max | "
                     f"CPU µs/{OP_NAMES.get(wl, 'op')} | × {recs[0]['reference']} |")
        lines.append("|---|---:|---|---:|---:|---:|---:|---:|")
        for rec in recs:
            cpu = rec["cpu_us_per_op"]["median"] if rec["cpu_us_per_op"] else None
            metric = f"{rec['metric']}"
            if wl == MEMORY_WORKLOAD:
                g = rec["growth_per_payload"]["median"]
                metric = f"MiB (×{g:.2f} payload of {rec['payload_mib']:.0f} MiB)"
            if wl == COLD_WORKLOAD:
                metric = f"{metric} ({cold_note(rec, evicted_below)})"
            if min(rec.get("done") or [1.0]) < 1.0:
                metric = (f"{metric} (extrapolated from {min(rec['done']):.0%} of the lines, "
                          f"the most done within {meta.get('cap_s')} s)")
            lines.append(f"| {rec['system']} | {rec['concurrency']} | {metric} | "
                         f"{fmt(rec['median'])} | {fmt(rec['min'])} | {fmt(rec['max'])} | "
                         f"{fmt(cpu)} | {fmt_ratio(rec)} |")
        lines.append("")
    if meta["did_not_run"]:
        lines.append("Did not run: " + "; ".join(f"{k} ({v})" for k, v in
                                                  meta["did_not_run"].items()))
        lines.append("")
    if meta["skipped"]:
        lines.append("Not measured: " + "; ".join(
            f"{s['system']} {s['workload']} ({s['reason'].splitlines()[0][:160]})"
            for s in meta["skipped"]))
        lines.append("")
    lines += polling_table(list(polling), meta.get("poll_wait_s"))
    return "\n".join(lines)


def plot(records, meta, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import matplotlib.ticker
    ratio_formatter = matplotlib.ticker.FuncFormatter(lambda x, _pos: f"{x:g}×")
    ref = meta["reference"]
    panels = []
    for rec in records:
        # The axis is logarithmic: a ratio of zero (a system whose memory grew by nothing
        # against a reference that grew) has no place on it, and stays in the tables.
        if rec["ratio_median"] is None or not rec["ratio_min"] > 0:
            continue
        if rec["workload"] == MEMORY_WORKLOAD:
            title = f"{rec['workload']}, {rec['concurrency']} outstanding"
        else:
            title = f"{rec['workload']} c={rec['concurrency']} {rec['metric']}"
        if not panels or panels[-1][0] != title:
            panels.append((title, rec["better"], []))
        panels[-1][2].append(rec)
    if not panels:
        return False
    cols = 3
    rows = (len(panels) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(6 * cols, 0.32 * 16 * rows + 1), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.axis("off")
    for ax, (title, better, recs) in zip(axes.flat, panels):
        names = [r["system"] for r in recs][::-1]
        med = [r["ratio_median"] for r in recs][::-1]
        lo = [r["ratio_median"] - r["ratio_min"] for r in recs][::-1]
        hi = [r["ratio_max"] - r["ratio_median"] for r in recs][::-1]
        colors = ["#c0392b" if n.startswith("quillmar") else
                  "#7f8c8d" if n.startswith("sync") else "#2e86c1" for n in names]
        # Bars grow from 1 (the reference) towards each system's ratio.
        ax.barh(range(len(names)), [m - 1.0 for m in med], left=1.0, xerr=[lo, hi],
                color=colors, capsize=2)
        ax.set_yticks(range(len(names)), names, fontsize=7)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(ratio_formatter)
        span = max(r["ratio_max"] for r in recs) / min(r["ratio_min"] for r in recs)
        ax.xaxis.set_minor_formatter(ratio_formatter if span < 30
                                     else matplotlib.ticker.NullFormatter())
        ax.set_title(f"{title}\n({better} is better)", fontsize=9)
        ax.tick_params(axis="x", which="both", labelsize=6)
        ax.grid(axis="x", which="major", linewidth=0.3, alpha=0.6)
    fig.suptitle(f"Ratio to {ref}, per round (bar: median; whiskers: min–max) — "
                 f"{meta['mode']} run, {meta['date']}", fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.975))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # Read before this run's results may replace it.
    before = load_previous(args.previous) if args.previous else None
    run = Run(args)
    run.go()
    records = run.records()
    targets = run.targets()
    goals = run.goals()
    polling = run.polling()
    meta = run.meta()
    previous, why = compare_previous(records, meta, before)
    meta["previous"] = {"path": args.previous, "compared": bool(previous), "why_not": why,
                        "date": (before or {}).get("meta", {}).get("date")}
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"meta": meta, "records": records, "targets": targets, "goals": goals,
                   "previous": previous, "polling": polling}, f, indent=1)
        f.write("\n")
    table = markdown(records, meta, targets, goals, (previous, why), polling)
    stem = os.path.splitext(args.out)[0]
    with open(stem + ".md", "w") as f:
        f.write(table + "\n")
    print(table)
    print(f"wrote {args.out} and {stem}.md", file=sys.stderr)
    if args.plot:
        if plot(records, meta, stem + ".png"):
            print(f"wrote {stem}.png", file=sys.stderr)
        else:
            print("nothing to plot", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
