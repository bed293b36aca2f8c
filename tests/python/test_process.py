"""The engine across the life of a process: import, fork, cleanup, and many loops.

Each test runs its program in a fresh interpreter, where a hang shows as a timeout and
a crash as an exit status.
"""
import os
import textwrap

import pytest

from conftest import URING, under_asan, uring_only

pytestmark = pytest.mark.threads

PREAMBLE = """
import asyncio, gc, os, sys, threading, time, weakref
import _quillmar
AF = _quillmar.AsyncFile
"""


def program(body):
    return PREAMBLE + textwrap.dedent(body)


def test_import_without_asyncio_fails_with_the_error(script):
    proc = script("""
        import sys
        sys.modules["asyncio"] = None          # as if asyncio could not be imported
        try:
            import _quillmar
        except ImportError as e:
            cause = e.__cause__ or e.__context__ or e
            print("refused:", type(cause).__name__)
        else:
            print("imported")
    """)
    assert "refused" in proc.stdout
    assert "Warning" not in proc.stdout


@pytest.mark.parametrize("ring", ["unpolled", pytest.param("polled", marks=uring_only)])
def test_forked_child_does_its_own_io(script, make_file, sparse_file, ring):
    path = make_file(b"abcdefgh")
    busy = sparse_file(256 * 2**20)
    proc = script(program("""
        path, busy_path = sys.argv[1], sys.argv[2]
        # A polled ring of the child has a polling thread of its own. A close that
        # waited for the parent's read would wait for as long as a close may: half of
        # that tells it from any delay of a busy machine.
        close_timeout = 30.0
        _quillmar.configure({"io_uring_sqpoll": sys.argv[3] == "polled",
                             "close_timeout_ms": int(close_timeout * 1000)})
        f = AF(path, "r+b")
        busy = AF(busy_path, "rb")

        async def parent():
            assert await f.read(4) == b"abcd"
            # A read is still with a worker of the parent when the process forks.
            pending = busy.read()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    asyncio.run(child())
                    code = 0
                except BaseException:
                    import traceback
                    traceback.print_exc()
                finally:
                    os._exit(code)
            await pending
            return pid

        async def child():
            # The inherited files and a new one all work; the parent's read is not
            # the child's to wait for.
            await f.seek(0)
            assert await f.read(4) == b"abcd"
            g = AF(path, "rb")
            assert await g.read() == b"abcdefgh"
            await f.seek(8)
            assert await f.write(b"ij") == 2
            await f.flush()
            started = time.monotonic()
            await busy.close()
            assert time.monotonic() - started < close_timeout / 2
            await g.close()
            await f.close()

        pid = asyncio.run(parent())
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

        async def after():
            g = AF(path, "rb")
            assert await g.read() == b"abcdefghij"
            await g.close()
        asyncio.run(after())
        print("ok")
    """), path, busy, ring)
    assert proc.stdout.strip().endswith("ok")


def test_cleanup_completes_queued_work_and_other_loops_go_on(script, make_file, sparse_file):
    path = make_file(bytes(range(256)) * 16)
    busy = sparse_file(256 * 2**20)
    script(program("""
        path, busy_path = sys.argv[1], sys.argv[2]
        data = open(path, "rb").read()
        _quillmar.configure({"io_worker_count": 1})
        stop = threading.Event()
        other = {"ops": 0, "error": None}

        def other_loop():
            async def main():
                g = AF(path, "rb")
                while not stop.is_set():
                    await g.seek(100)
                    assert await asyncio.wait_for(g.read(50), 10) == data[100:150]
                    other["ops"] += 1
                    # Cached reads on a ring complete without a wait; without one the
                    # loop would hold the GIL and starve the main thread for seconds.
                    await asyncio.sleep(0.001)
                await g.close()
            try:
                asyncio.run(main())
            except BaseException as e:
                other["error"] = repr(e)
        thread = threading.Thread(target=other_loop)
        thread.start()

        async def main():
            f = AF(path, "rb")
            busy = AF(busy_path, "rb")
            first = busy.read()                    # occupies the only worker
            queued = []
            for i in range(10):
                await f.seek(i * 10)
                queued.append(f.read(10))
            _quillmar.cleanup()                    # returns once the queue is drained
            results = await asyncio.wait_for(asyncio.gather(first, *queued), 20)
            assert [r for r in results[1:]] == [data[i * 10:i * 10 + 10] for i in range(10)]
            for _ in range(5):
                _quillmar.cleanup()
                await asyncio.sleep(0.02)
            # Work issued after a cleanup is served too.
            await f.seek(0)
            assert await asyncio.wait_for(f.read(4), 10) == data[:4]
        asyncio.run(main())
        time.sleep(0.2)
        stop.set()
        thread.join(30)
        assert not thread.is_alive(), "the other loop stalled"
        assert other["error"] is None, other["error"]
        assert other["ops"] > 0
        print("ok")
    """), path, busy)


def test_closed_loops_are_released(script, make_file):
    path = make_file(b"0123456789" * 10)
    script(program("""
        path = sys.argv[1]
        kept = AF(path, "rb")                     # one file used under every loop
        loops = []

        async def main():
            loops.append(weakref.ref(asyncio.get_running_loop()))
            f = AF(path, "rb")
            assert await f.read(10) == b"0123456789"
            await f.close()
            await kept.seek(0)
            assert await kept.read(3) == b"012"

        def fds():
            return len(os.listdir("/proc/self/fd"))

        def threads():
            return len(os.listdir("/proc/self/task"))

        asyncio.run(main())
        base_fds, base_threads = fds(), threads()
        for _ in range(1000):
            asyncio.run(main())
        gc.collect()
        alive = sum(ref() is not None for ref in loops)
        # Only the loop the kept file is bound to may remain, with its ring.
        assert alive <= 1, f"{alive} closed loops still alive"
        assert fds() <= base_fds + 2, (base_fds, fds())
        assert threads() <= base_threads, (base_threads, threads())
        print("ok")
    """), path)


def test_file_used_again_in_a_later_run(script, make_file):
    path = make_file(b"abcdefghij")
    proc = script(program("""
        path = sys.argv[1]
        f = AF(path, "r+b")

        async def first():
            assert await f.read(2) == b"ab"

        async def second():
            fut = f.read(2)
            assert fut.get_loop() is asyncio.get_running_loop()
            assert await asyncio.wait_for(fut, 10) == b"cd"
            assert await asyncio.wait_for(f.write(b"XY"), 10) == 2
            await asyncio.wait_for(f.flush(), 10)
            assert await f.tell() == 6
            await f.close()

        asyncio.run(first())
        asyncio.run(second())
        assert open(path, "rb").read() == b"abcdXYghij"
        print("ok")
    """), path)
    assert proc.stderr == ""


def test_loop_closed_with_requests_in_flight(script, sparse_file, make_file):
    # Long reads into fresh memory are still in the kernel when their loop closes and
    # is freed, and their files are dropped: everything they use must stay valid until
    # they end (the sanitizer build checks the memory), and the process exits cleanly.
    busy = sparse_file(256 * 2**20)
    small = make_file(b"s" * 100)
    script(program("""
        busy_path, small_path = sys.argv[1], sys.argv[2]

        async def main():
            files = [AF(busy_path, "rb") for _ in range(3)]
            pending = [f.read() for f in files]
            pending.append(AF(small_path, "rb").read())
            await asyncio.sleep(0)
            return len(pending)

        assert asyncio.run(main()) == 4
        gc.collect()
        time.sleep(0.5)
        # A new loop works as before.
        async def again():
            f = AF(small_path, "rb")
            assert await f.read() == b"s" * 100
            await f.close()
        asyncio.run(again())
        print("ok")
    """), busy, small)


# Repeated work must leave the process as it found it. After a warm-up (worker pool
# started, buffer pool filled, caches grown) the counts are taken, the work is repeated
# many times, and the counts must come back within a margin far below one unit per
# repetition. A loop's ring that still has work when the loop goes gets a thread that
# ends with that work, so threads and descriptors are given a moment to come back down.
# Resident memory is not compared under the sanitizer, whose quarantine holds on to
# freed memory.
LEAK_PROGRAM = """
    import asyncio, gc, os, sys, time
    import _quillmar
    AF = _quillmar.AsyncFile
    path, workload, loop_kind, repeats, sanitized = sys.argv[1:6]
    repeats, sanitized = int(repeats), sanitized == "1"
    factory = None
    if loop_kind == "uvloop":
        import uvloop
        factory = uvloop.new_event_loop

    data = bytes(range(256)) * 16
    buf = bytearray(len(data))
    half = memoryview(buf)[:2048]

    async def cycle():
        f = AF(path, "r+b")
        assert await f.read(len(data)) == data
        await f.seek(0)
        assert await f.write(data) == len(data)
        await f.seek(0)
        assert await f.readinto(buf) == len(data) and buf == data
        await f.seek(1024)
        assert await f.readinto(half) == 2048
        await f.flush()
        await f.close()

    async def cycles(n):
        for _ in range(n):
            await cycle()

    def work(n):
        if workload == "file cycles":            # n files opened and closed in one loop
            with asyncio.Runner(loop_factory=factory) as runner:
                runner.run(cycles(n))
        else:                                     # n loops, each with one file cycle
            for _ in range(n):
                with asyncio.Runner(loop_factory=factory) as runner:
                    runner.run(cycles(1))

    def counts():
        gc.collect()
        with open("/proc/self/statm") as f:
            rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        return {
            "objects": len(gc.get_objects()),
            "allocated blocks": sys.getallocatedblocks(),
            "references to the data": sys.getrefcount(data),
            "references to the buffer": sys.getrefcount(buf),
            "resident bytes": 0 if sanitized else rss,
            "descriptors": len(os.listdir("/proc/self/fd")),
            "threads": len(os.listdir("/proc/self/task")),
        }

    # Margins: a leak of one object, block or reference per repetition shows many
    # times over; 4 MiB is what a leak of 100 bytes per operation would add up to.
    margins = {"objects": 100, "allocated blocks": 1000, "references to the data": 0,
               "references to the buffer": 0, "resident bytes": 4 << 20,
               "descriptors": 0, "threads": 0}
    def settled(before=None):
        time.sleep(0.5)
        now = counts()
        deadline = time.monotonic() + 10
        while before and time.monotonic() < deadline and (
                now["threads"] > before["threads"] or now["descriptors"] > before["descriptors"]):
            time.sleep(0.1)
            now = counts()
        return now

    work(max(1, repeats // 10))
    before = settled()
    work(repeats)
    after = settled(before)
    grown = {k: after[k] - before[k] for k in before}
    print(grown)
    bad = {k: (before[k], after[k]) for k in before if grown[k] > margins[k]}
    assert not bad, f"grew after {repeats} repetitions: {bad}"
    print("ok")
"""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("workload, repeats", [("file cycles", 10_000), ("loops", 1_000)])
def test_repeated_work_leaves_counts_flat(script, make_file, workload, repeats, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = make_file(bytes(range(256)) * 16)
    proc = script(LEAK_PROGRAM, path, workload, loop_kind, repeats, int(under_asan()),
                  timeout=240)
    assert proc.stdout.strip().endswith("ok")


# Work left in a ring when its loop ends or cleanup() runs (faults the stress program
# found in the ring engine).

def test_appends_left_running_when_their_loop_ends_all_land(script, tmp_path):
    script(program("""
        path = sys.argv[1]
        _quillmar.configure({"close_timeout_ms": 100})
        f = AF(path, "ab")

        async def first():
            for _ in range(20):
                f.write(b"a" * 100000)          # left running as the loop ends

        async def second():
            assert await asyncio.wait_for(f.write(b"b"), 3) == 1
            await f.close()

        asyncio.run(first())
        asyncio.run(second())
        assert os.path.getsize(path) == 20 * 100000 + 1, os.path.getsize(path)
    """), tmp_path / "log.bin")


@pytest.mark.parametrize("mode, held", [("w+b", "a flush waiting for the writes before it"),
                                        ("ab", "appends waiting behind the one running")])
def test_cleanup_completes_work_held_behind_other_work(script, tmp_path, mode, held):
    script(program("""
        path, mode = sys.argv[1], sys.argv[2]
        f = AF(path, mode)

        size = 16 << 20                         # long enough to be running still

        async def main():
            futures = [f.write(b"a" * size) for _ in range(4)]
            futures.append(f.flush())
            _quillmar.cleanup()
            results = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 30)
            assert results == [size] * 4 + [None], results
            await f.close()

        asyncio.run(main())
        assert os.path.getsize(path) == 4 * size
    """), tmp_path / "f.bin", mode)


def test_cleanup_while_a_loop_closes_files(script, tmp_path):
    script(program("""
        directory = sys.argv[1]
        stop = threading.Event()

        def worker():
            async def main():
                while not stop.is_set():
                    f = AF(os.path.join(directory, "f.bin"), "w+b")
                    for j in range(8):
                        await f.seek(j * 65536)
                        f.write(b"x" * 65536)   # not awaited: the close waits for them
                    await f.close()
            asyncio.run(main())

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        deadline = time.monotonic() + 5
        calls = 0
        while time.monotonic() < deadline:
            time.sleep(0.002)
            done = threading.Event()
            threading.Thread(target=lambda: (_quillmar.cleanup(), done.set()), daemon=True).start()
            if not done.wait(10):
                print(f"cleanup() call {calls + 1} still running after 10 s", flush=True)
                os._exit(1)
            calls += 1
        stop.set()
        thread.join(10)
        assert not thread.is_alive()
    """), tmp_path, timeout=120)


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_cleanup_from_another_thread_while_loops_run(script, tmp_path, loop_kind):
    # cleanup() on the main thread, again and again, while loops on other threads read:
    # their files move to new rings and go on. A running loop's watchers may only be
    # changed on its own thread (uvloop can abort the process otherwise), so cleanup()
    # leaves that to the loops.
    pytest.importorskip(loop_kind)
    script(program("""
        import uvloop
        path, loop_kind = sys.argv[1], sys.argv[2]
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20))
        factory = uvloop.new_event_loop if loop_kind == "uvloop" else asyncio.new_event_loop
        stop = threading.Event()
        reads = [0, 0, 0]

        def worker(index):
            async def main():
                f = AF(path, "rb")
                while not stop.is_set():
                    await f.seek(0)
                    parts = await asyncio.gather(*(f.read(65536) for _ in range(16)))
                    assert sum(map(len, parts)) == 1 << 20
                    reads[index] += 1
                    await asyncio.sleep(0)
                await f.close()
            with asyncio.Runner(loop_factory=factory) as runner:
                runner.run(main())

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            time.sleep(0.001)
            _quillmar.cleanup()
        stop.set()
        for t in threads:
            t.join(10)
            assert not t.is_alive()
        assert min(reads) > 0, reads
    """), tmp_path / "f.bin", loop_kind, timeout=120)


def test_file_moves_to_a_new_loop_while_its_last_completion_waits_for_the_interpreter(
        script, sparse_file, make_file):
    # A read of a file whose loop has closed completes on a thread, which then waits for
    # the GIL. Meanwhile the file moves to the next loop and lets go of the old loop's
    # batcher (which cleanup() had already dropped): the waiting completion must still
    # find it. The long switch interval keeps the GIL here while the read completes.
    script(program("""
        big, small = sys.argv[1], sys.argv[2]
        sys.setswitchinterval(10)
        for _ in range(3):
            first = asyncio.new_event_loop()

            async def open_big():
                f = AF(big, "rb")
                assert await f.read(1) == b"\\0"
                return f

            f = first.run_until_complete(open_big())
            _quillmar.cleanup()

            async def start():
                f.read(32 << 20)               # still running when its loop closes
                g = AF(small, "rb")
                assert await g.read(1) == b"a"   # g uses that loop's ring too
                return g

            g = first.run_until_complete(start())
            first.close()

            async def next_run():
                assert await g.read(1) == b"b"   # their old ring now finishes on a thread
                until = time.monotonic() + 1
                while time.monotonic() < until:  # the GIL is kept meanwhile
                    pass
                assert await f.read(1) == b""    # its position is at the end
                await f.close()
                await g.close()

            asyncio.run(next_run())
        print("ok")
    """), sparse_file(32 << 20), make_file(b"abc"))


@pytest.mark.skipif(not URING, reason="the rings' watch of their loop")
def test_cleanup_while_a_new_ring_starts_watching_its_loop(script, make_file):
    # A cleanup() on another thread may run while a file's first operation sets up its
    # loop's ring: here it runs inside the loop's add_reader, as it may when that call
    # lets other threads in. The ring it stopped must not stay watched by the loop: its
    # eventfd would be closed under the loop's watch, and the number, once reused, would
    # confuse the loop (uvloop aborts the process).
    proc = script(program("""
        path = sys.argv[1]

        class Loop(asyncio.SelectorEventLoop):
            cleanups = 1

            def add_reader(self, fd, callback, *args):
                if Loop.cleanups:
                    Loop.cleanups -= 1
                    _quillmar.cleanup()
                return super().add_reader(fd, callback, *args)

        async def main():
            selector = asyncio.get_running_loop()._selector
            before = set(selector.get_map())
            for _ in range(3):
                f = AF(path, "rb")
                assert await f.read(3) == b"abc"
                await f.close()
                _quillmar.cleanup()             # every ring of ours lets go of the loop
                await asyncio.sleep(0)
                print("left watched:", sorted(set(selector.get_map()) - before))

        with asyncio.Runner(loop_factory=Loop) as runner:
            runner.run(main())
    """), make_file(b"abcdef"))
    assert proc.stdout.splitlines() == ["left watched: []"] * 3, proc.stdout


def test_exit_waits_for_work_left_on_a_loop_that_has_closed(script, tmp_path, make_file):
    # A file moving to a new loop hands its closed loop's ring to a thread, which ends
    # the work still there. Exit waits for that thread as for any other: the appends left
    # running all land, and the thread never asks a finalizing interpreter for the GIL
    # (which would end it mid-flight and abort the process).
    path = tmp_path / "log.bin"
    proc = script(program("""
        path, small = sys.argv[1], sys.argv[2]
        first = asyncio.new_event_loop()

        async def start():
            f = AF(path, "ab")
            for _ in range(200):
                f.write(b"a" * 65536)          # left running as the loop closes
            g = AF(small, "rb")
            assert await g.read(1) == b"a"
            return f, g

        f, g = first.run_until_complete(start())
        first.close()

        async def move():
            assert await g.read(1) == b"b"     # g leaves the closed loop and its ring

        asyncio.run(move())
    """), path, make_file(b"abc"))
    assert proc.stderr == ""
    assert os.path.getsize(path) == 200 * 65536


# Daemon threads' loops go on using files (and running the callbacks the engine gave
# them) while the interpreter exits. The interpreter ends each such thread when it next
# asks for the GIL, by unwinding its stack; through the engine's frames that crashed the
# process in a few runs in ten. A tiny switch interval makes the threads give the GIL up
# (and ask for it again) as often as they can.
EXIT_PROGRAM = """
import asyncio, os, sys, threading, time
import _quillmar
sys.setswitchinterval(1e-6)
folder = sys.argv[1]

def serve(i):
    async def main():
        f = _quillmar.AsyncFile(os.path.join(folder, f"f{i}"), "w+b")
        block = b"x" * 4096
        while True:
            await f.seek(0)
            await asyncio.gather(*(f.write(block) for _ in range(32)))
            await f.seek(0)
            await asyncio.gather(*(f.read(4096) for _ in range(32)))
            await f.flush()
    factory = None
    if i % 2:
        import uvloop
        factory = uvloop.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(main())

for i in range(3):
    threading.Thread(target=serve, args=(i,), daemon=True).start()
time.sleep(0.3)
"""


def test_exit_while_daemon_threads_run_loops_is_clean(tmp_path):
    pytest.importorskip("uvloop")
    import subprocess
    import sys
    path = tmp_path / "exit_under_load.py"
    path.write_text(EXIT_PROGRAM)
    sanitized = under_asan() or "libtsan" in os.environ.get("LD_PRELOAD", "")
    runs = 12 if sanitized else 40
    env = dict(os.environ)
    # The daemon threads are meant to be left running at exit, never joined.
    if "TSAN_OPTIONS" in env:
        env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    for start in range(0, runs, 2):
        procs = [subprocess.Popen([sys.executable, str(path), str(tmp_path)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(2)]
        for proc in procs:
            _, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, f"run {start}: status {proc.returncode}\n{err[-2000:]}"


@pytest.mark.skipif(under_asan() or "libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator holds freed memory")
def test_buffers_kept_for_reuse_follow_the_limit_and_drain(script, tmp_path):
    # Buffers above glibc's largest mmap threshold (32 MiB), so a freed one leaves the
    # process at once and resident memory shows every buffer still kept.
    script(program("""
        path = sys.argv[1]
        size = 40 << 20
        _quillmar.configure({"buffer_size": 64 << 20, "buffer_pool_max": 1})
        data = b"x" * size

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        async def main():
            f = AF(path, "wb")
            assert await asyncio.gather(*(f.write(data) for _ in range(8))) == [size] * 8
            await f.close()

        before = resident()
        asyncio.run(main())
        kept = resident() - before
        assert kept < 2 * size, f"{kept >> 20} MiB kept with room for one buffer"
        _quillmar.drain_buffer_pool()
        _quillmar.cleanup()
        kept = resident() - before
        assert kept < size // 2, f"{kept >> 20} MiB kept after the drain"
    """), tmp_path / "big.bin")


# Reads left running on a cold file when their loop closes, with the file and the
# futures dropped afterwards. Whatever the engine kept for each such loop (its batcher's
# eventfd, the finished operations with their results and futures, its ring) must go
# once the loop is closed and its last operation has ended.
CLOSED_LOOPS_PROGRAM = """
import asyncio, ctypes, gc, os, sys, time
import _quillmar
path, loop_kind, cycles, sanitized = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
factory = None
if loop_kind == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def evict():
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)

async def start():
    f = _quillmar.AsyncFile(path, "rb")
    return f, [f.read(256 << 10) for _ in range(8)]

def cycle():
    evict()
    with asyncio.Runner(loop_factory=factory) as runner:
        kept = runner.run(start())          # the loop closes with the reads running

def counts():
    gc.collect()
    info = libc.mallinfo2()
    return {"descriptors": len(os.listdir("/proc/self/fd")),
            "threads": len(os.listdir("/proc/self/task")),
            "objects": len(gc.get_objects()),
            # Bytes the allocator has handed out and not been given back; the
            # sanitizer's allocator keeps its own books.
            "allocated": 0 if sanitized else info.uordblks + info.hblkhd}

margins = {"descriptors": 0, "threads": 0, "objects": 200, "allocated": 8 << 20}

def settled(before):
    # Reads still running end in their own time; a ring's draining thread then ends.
    deadline = time.monotonic() + 20
    while True:
        now = counts()
        if all(now[k] - before[k] <= margins[k] for k in before) or time.monotonic() > deadline:
            return now
        time.sleep(0.1)

for _ in range(10):
    cycle()
before = settled(counts())
for _ in range(cycles):
    cycle()
after = settled(before)
grown = {k: after[k] - before[k] for k in before}
assert all(grown[k] <= margins[k] for k in before), f"grew over {cycles} loops: {grown}"
_quillmar.cleanup()
after = settled(before)
grown = {k: after[k] - before[k] for k in before}
assert all(grown[k] <= margins[k] for k in before), f"grew after cleanup(): {grown}"
print("ok")
"""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_loops_closed_with_reads_running_leave_nothing_behind(script, tmp_path, loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    path = tmp_path / "cold.bin"
    path.write_bytes(os.urandom(4 << 20))
    proc = script(CLOSED_LOOPS_PROGRAM, path, loop_kind, 300, int(under_asan()), timeout=240)
    assert proc.stdout.strip().endswith("ok")


@pytest.mark.skipif(URING, reason="the worker pool's size")
def test_worker_count_set_after_cleanup_is_used_when_the_pool_starts_again(script, make_file):
    script(program("""
        path = sys.argv[1]

        def threads():
            return len(os.listdir("/proc/self/task"))

        async def use(f):
            # A sync always goes to a worker (a read may be served from the page cache
            # on the loop's thread).
            assert await f.read(1) == b"a"
            await f.seek(0)
            await f.flush()

        async def main():
            # A thread started and ended first, so that threads a runtime starts along
            # with the first one (the thread sanitizer's) are counted in the base.
            first = threading.Thread(target=lambda: None)
            first.start()
            first.join()
            # join() returns before the system thread has gone from /proc.
            while os.path.exists(f"/proc/self/task/{first.native_id}"):
                time.sleep(0.001)
            base = threads()
            _quillmar.configure({"io_worker_count": 2})
            kept = AF(path, "rb")
            await use(kept)
            assert threads() == base + 2, (base, threads())
            for count, reader in [(3, kept), (5, None)]:
                # The pool starts again at the first operation after the cleanup: one of
                # a file used before it, and of a new file.
                _quillmar.cleanup()
                assert threads() == base
                _quillmar.configure({"io_worker_count": count})
                await use(reader or AF(path, "rb"))
                assert threads() == base + count, (count, base, threads())

        asyncio.run(main())
        print("ok")
    """), make_file(b"abc"))


# The same daemon threads reading through the package, side by side with the built-in
# open: at exit the process says nothing on stderr (no error from a call refused at
# exit, no leak report of the binding layer) and ends with the same status. One thread
# alone counts too: the exiting thread runs the exit handlers with no Python frame.
QUIET_EXIT_PROGRAM = """
import asyncio, builtins, os, sys, threading, time
import uvloop
import quillmar
path, how, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
running = [threading.Event() for _ in range(threads)]

def serve(i):
    async def main():
        running[i].set()
        while True:
            if how == "builtin":
                with builtins.open(path, "rb") as f:
                    f.read()
                await asyncio.sleep(0)
            else:
                async with quillmar.open(path, "rb") as f:
                    await f.read()
    factory = uvloop.new_event_loop if i % 2 else None
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(main())

for i in range(threads):
    threading.Thread(target=serve, args=(i,), daemon=True).start()
for started in running:
    started.wait()
time.sleep(0.1)
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_exit_while_daemon_threads_read_is_as_quiet_as_builtin(tmp_path, threads):
    pytest.importorskip("uvloop")
    import subprocess
    import sys
    data = tmp_path / "data.bin"
    data.write_bytes(os.urandom(1 << 20))
    path = tmp_path / "quiet_exit.py"
    path.write_text(QUIET_EXIT_PROGRAM)
    env = dict(os.environ)
    # The daemon threads are meant to be left running at exit, never joined.
    if "TSAN_OPTIONS" in env:
        env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    for how in ["builtin"] + ["quillmar"] * 6:
        proc = subprocess.run([sys.executable, str(path), str(data), how, str(threads)],
                              capture_output=True,
                              text=True, timeout=60, env=env)
        assert (proc.returncode, proc.stderr) == (0, ""), how


# Calls that finish after their loop closed, each round on a new loop: a read of a file
# the worker pool serves (a pipe, on both engines), left running after cleanup() was
# called while the loop ran, and an open of a FIFO for reading, which waits on a worker
# for a writer. Nothing of a round may stay: the descriptor the open made is closed as
# soon as it finishes (its writer then sees no reader), and the batcher's eventfd, the
# futures and the closed loops go.
LATE_CALLS_PROGRAM = """
import asyncio, gc, os, select, sys
import _quillmar
folder, loop_kind = sys.argv[1], sys.argv[2]
factory = None
if loop_kind == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop
fifo = os.path.join(folder, "fifo")
os.mkfifo(fifo)

def run(coro):
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro)

async def read_after_cleanup(r):
    f = _quillmar.AsyncFile(r, "rb", True)
    assert await f.read(0) == b""           # bound to this loop
    _quillmar.cleanup()
    return f, f.read(10)

async def open_fifo():
    opening = _quillmar.open_file(fifo, os.O_RDONLY)
    # Time for the open to reach the worker that waits for a writer: a ring's request
    # still in flight as its loop closes is another matter, answered when the ring is
    # found without its loop.
    await asyncio.sleep(0.1)
    return opening

def round():
    r, w = os.pipe()
    kept = run(read_after_cleanup(r))
    os.write(w, b"late")
    os.close(w)
    opening = run(open_fifo())
    w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    watch = select.poll()
    watch.register(w, select.POLLOUT)
    # POLLERR once the reader that the open made is closed; generous, only a hang
    # reaches it.
    while not any(events & select.POLLERR for _, events in watch.poll(30_000)):
        pass
    os.close(w)
    return kept, opening

def counts():
    gc.collect()
    loops = sum(isinstance(o, asyncio.AbstractEventLoop) for o in gc.get_objects())
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), loops

for _ in range(5):
    round()
before = counts()
for _ in range(30):
    round()
assert counts() == before, (before, counts())
print("ok")
"""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_calls_that_finish_after_their_loop_closed_leave_nothing_behind(script, tmp_path,
                                                                         loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    proc = script(LATE_CALLS_PROGRAM, tmp_path, loop_kind, timeout=120)


@pytest.mark.parametrize("asked_before", [False, True], ids=["first-call-at-limit", "asked-before"])
def test_files_opened_out_of_descriptors_are_served_and_rings_come_back(script, make_file,
                                                                        asked_before):
    # A ring needs descriptors of its own. Out of them, a file is served by the worker
    # pool (its loop can have no ring), and the engine is asked again later: once
    # descriptors are free, new files get rings, on the loop that has been running and
    # on a new one. The process's first call to the engine comes at the limit, or after
    # the engine has been found.
    data = os.urandom(100_000)
    path = make_file(data)
    proc = script(program("""
        import errno, resource
        import quillmar
        path, uring, asked_before = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
        with open(path, "rb") as f:
            data = f.read()
        if asked_before:
            _quillmar.get_backend_info()
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        def fill():
            taken = []
            try:
                while True:
                    taken.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                return taken

        def rings():
            found = 0
            for n in os.listdir("/proc/self/fd"):
                try:
                    found += os.readlink(f"/proc/self/fd/{n}") == "anon_inode:[io_uring]"
                except OSError:
                    pass                  # the listing's own descriptor, closed by now
            return found

        async def read_all():
            async with quillmar.open(path, "rb") as f:
                return await f.read()

        async def at_the_limit(first):
            taken = fill()
            if first and not asked_before:
                assert _quillmar.get_backend_info()["backend"] == "thread_pool"
            # Descriptors are given back one at a time until the file opens: then none
            # is left for a ring.
            while True:
                os.close(taken.pop())
                try:
                    got = await asyncio.wait_for(read_all(), 30)
                    break
                except OSError as e:
                    assert e.errno == errno.EMFILE, e
            assert got == data
            for fd in taken:
                os.close(fd)
            assert await asyncio.wait_for(read_all(), 30) == data
            assert _quillmar.get_backend_info()["backend"] == ("io_uring" if uring else "thread_pool")
            async with quillmar.open(path, "rb") as f:
                await f.read(10)
                return rings()

        assert (asyncio.run(at_the_limit(True)) > 0) == uring
        _quillmar.cleanup()
        assert (asyncio.run(at_the_limit(False)) > 0) == uring
        print("ok")
    """), path, int(URING), int(asked_before), timeout=120)
    assert proc.stdout.strip() == "ok"
