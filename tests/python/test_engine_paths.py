"""The paths a result can take back to its loop: at once on the loop's thread, through
the loop's own wake-up, through a completion thread, or from another thread; and the
limits that keep a loop responsive and a ring within its size."""
import asyncio
import os
import statistics
import threading
import time

import pytest

import _quillmar
import quillmar.os
from conftest import Turns, rings_fdinfo, uring_only

AF = _quillmar.AsyncFile
pytestmark = pytest.mark.threads


@pytest.fixture(params=[False, pytest.param(True, marks=uring_only)], ids=["unpolled", "polled"])
def sqpoll(request):
    """The ring as configured by default, and the ring a kernel thread polls."""
    _quillmar.configure({"io_uring_sqpoll": request.param})    # each loop's new ring follows it
    yield request.param
    if request.param:
        _quillmar.cleanup()                    # lets the polling thread go


@uring_only
def test_cached_read_is_done_when_read_returns(make_file, run, sqpoll):
    data = os.urandom(64 << 10)
    path = make_file(data)

    async def main():
        f = AF(path, "rb")
        assert await f.read(10) == data[:10]       # binds, warms the ring
        done_at_once = 0
        for i in range(100):
            await f.seek(i * 512)
            fut = f.read(512)
            done_at_once += fut.done()
            assert await fut == data[i * 512:i * 512 + 512]
        # The page cache serves these inside the submit call; a few may still go
        # through the loop when its turn budget runs out.
        assert done_at_once >= 90
        await f.close()
    run(main)


def polling_threads():
    """The kernel threads that poll this process's rings, from the rings' fdinfo."""
    return {int(fields["SqThread"]) for fields in rings_fdinfo().values()
            if int(fields.get("SqThread", -1)) > 0}


def no_polling_thread_within(seconds):
    """Whether every polling thread of this process is gone within `seconds` (the
    kernel ends one shortly after its last ring), by the threads' names."""
    deadline = time.monotonic() + seconds
    while True:
        names = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as comm:
                    names.append(comm.read())
            except OSError:
                pass                              # ended meanwhile
        if not any(name.startswith("iou-sqp") for name in names):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


def cpu_ns(tid):
    """Time the thread has run, in ns (schedstat)."""
    with open(f"/proc/self/task/{tid}/schedstat") as stat:
        return int(stat.read().split()[0])


@uring_only
def test_polled_ring_reads_the_cached_part_at_once_and_the_rest_on_the_ring(cold_file, run):
    data = os.urandom(1 << 20)
    path = cold_file(data)
    half = len(data) // 2
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, data[:half], 0)            # cached again, the rest is not
    finally:
        os.close(fd)
    _quillmar.configure({"io_uring_sqpoll": True})

    async def main():
        f = AF(path, "rb")
        assert await asyncio.wait_for(f.read(), 30) == data
        await f.close()
    try:
        run(main)
    finally:
        _quillmar.cleanup()


@uring_only
def test_one_polling_thread_serves_every_loop_and_sleeps_after_a_burst(make_file):
    data = os.urandom(256 << 10)
    _quillmar.cleanup()
    assert no_polling_thread_within(10)          # none left by an earlier test
    _quillmar.configure({"io_uring_sqpoll": True})
    threads_seen = set()

    def burst(index):
        async def main():
            path = make_file(name=f"burst{index}.bin")
            f = AF(path, "w+b")
            for _ in range(20):
                await f.write(data)
                threads_seen.update(polling_threads())
            await f.flush()
            await f.seek(0)
            assert await f.read() == data * 20
            await f.close()
        asyncio.run(main())

    try:
        loops = [threading.Thread(target=burst, args=(i,)) for i in range(4)]
        for t in loops:
            t.start()
        for t in loops:
            t.join(60)
        assert len(threads_seen) == 1, threads_seen
        (tid,) = threads_seen
        # Idle, it sleeps within its idle time (10 ms, counted in clock ticks): no CPU
        # from then on, however busy the machine.
        time.sleep(0.2)
        before = cpu_ns(tid)
        time.sleep(0.5)
        assert cpu_ns(tid) - before < 5_000_000
    finally:
        _quillmar.cleanup()
    assert no_polling_thread_within(10), "the polling thread outlived cleanup()"


@uring_only
def test_kernel_workers_run_lone_writes_on_the_loops_cpu_and_spread_for_many(make_file, run):
    # The loop only waits for a lone write: the kernel's workers for its thread run it
    # on the loop's CPU. With more than one request at once they may use every CPU.
    everywhere = os.sched_getaffinity(0)
    if len(everywhere) < 2:
        pytest.skip("a single CPU: nowhere to spread to")
    block = os.urandom(256 << 10)

    def workers_cpus():
        found = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as comm:
                    if comm.read().strip() == f"iou-wrk-{threading.get_native_id()}":
                        found.append(os.sched_getaffinity(int(tid)))
            except OSError:
                pass                              # ended meanwhile
        return found

    async def main():
        f, g = AF(make_file(), "wb"), AF(make_file(), "wb")
        seen = []
        for _ in range(2):
            for _ in range(10):
                await f.write(block)
            seen.append(("lone", workers_cpus()))
            # A write while the sync of what was written waits for the disk.
            await asyncio.gather(f.flush(), g.write(block))
            seen.append(("many", workers_cpus()))
        await f.close()
        await g.close()
        return seen

    seen = run(main)
    if not seen[0][1]:
        pytest.skip("this file system's writes completed without the kernel's workers")
    for kind, workers in seen:
        if kind == "lone":            # a worker the kernel was still making may be left out
            assert any(len(cpus) == 1 for cpus in workers), seen
        else:
            assert all(cpus == everywhere for cpus in workers), seen


def test_reads_that_go_to_the_disk(cold_file, run, sqpoll):
    data = os.urandom(1 << 20)
    path = cold_file(data)

    async def main():
        f = AF(path, "rb")
        futures = []
        for i in range(0, len(data), 64 << 10):
            await f.seek(i)
            futures.append(f.read(4096))
        results = await asyncio.wait_for(asyncio.gather(*futures), 30)
        assert results == [data[i:i + 4096] for i in range(0, len(data), 64 << 10)]
        await f.close()
    run(main)


def test_writes_and_syncs_complete_through_the_loop(make_file, run, sqpoll):
    path = make_file()

    async def main():
        f = AF(path, "wb")
        chunks = [os.urandom(64 << 10) for _ in range(32)]
        counts = await asyncio.wait_for(asyncio.gather(*[f.write(c) for c in chunks]), 30)
        assert counts == [64 << 10] * 32
        assert await asyncio.wait_for(f.flush(), 30) is None
        await f.close()
        with open(path, "rb") as check:
            assert check.read() == b"".join(chunks)
    run(main)


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some loop implementations cannot."""

    def add_reader(self, *args, **kwargs):
        raise NotImplementedError


def test_loop_without_readers_is_served_by_a_thread(make_file):
    data = os.urandom(256 << 10)
    path = make_file(data)

    async def main():
        f = AF(path, "r+b")
        results = await asyncio.wait_for(asyncio.gather(*[f.read(4096) for _ in range(64)]), 30)
        assert b"".join(results) == data
        await f.seek(0)
        assert await asyncio.wait_for(f.write(b"x" * 100), 30) == 100
        await asyncio.wait_for(f.flush(), 30)
        await f.close()

    with asyncio.Runner(loop_factory=NoReaderLoop) as runner:
        runner.run(main())
    _quillmar.cleanup()


def test_close_with_reads_in_flight_where_a_thread_serves_the_loop(cold_file):
    # The close reaps on the loop's thread while the thread that serves a loop without
    # readers waits for the same completions: each read still ends once, with its data.
    data = os.urandom(4 << 20)
    path = cold_file(data)
    chunk = 64 << 10

    async def main():
        for _ in range(10):
            fd = os.open(path, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)   # in flight at the close
            os.close(fd)
            f = AF(path, "rb")
            pending = [f.read(chunk) for _ in range(len(data) // chunk)]
            await f.close()
            results = await asyncio.wait_for(asyncio.gather(*pending), 30)
            assert b"".join(results) == data

    with asyncio.Runner(loop_factory=NoReaderLoop) as runner:
        runner.run(main())
    _quillmar.cleanup()


def test_file_used_from_another_threads_loop(make_file):
    data = os.urandom(64 << 10)
    path = make_file(data)
    f = AF(path, "rb")
    ready = threading.Event()
    stop = threading.Event()
    home = {}

    def home_loop():
        async def main():
            home["loop"] = asyncio.get_running_loop()
            assert await f.read(4) == data[:4]        # bound to this loop
            ready.set()
            while not stop.is_set():
                await asyncio.sleep(0.005)
        asyncio.run(main())

    thread = threading.Thread(target=home_loop)
    thread.start()
    try:
        assert ready.wait(10)

        async def elsewhere():
            for i in range(50):
                await f.seek(i * 1000)
                fut = f.read(1000)
                assert fut.get_loop() is home["loop"]
                # Resolved on its own loop's thread, so awaited from here through a
                # wrapper that crosses the threads.
                got = await asyncio.wait_for(asyncio.wrap_future(
                    asyncio.run_coroutine_threadsafe(_await(fut), home["loop"])), 10)
                assert got == data[i * 1000:i * 1000 + 1000]
        asyncio.run(elsewhere())
    finally:
        stop.set()
        thread.join(10)
    f.close()


async def _await(fut):
    return await fut


async def _gather(futures):
    return await asyncio.gather(*futures)


def test_calls_from_several_threads_at_once(make_file):
    # Threads with no loop of their own call two files bound to one loop, all at once
    # and without awaiting: each call still gets a range of its own, every result comes
    # back on the files' loop, and no byte is lost or doubled.
    block, per_thread, callers = 512, 40, 4
    blocks = [i.to_bytes(2, "big") * (block // 2) for i in range(per_thread * callers)]
    source = AF(make_file(b"".join(blocks)), "rb")
    sink_path = make_file()
    sink = AF(sink_path, "ab")
    home = {}
    ready = threading.Event()
    stop = threading.Event()

    def home_loop():
        async def main():
            home["loop"] = asyncio.get_running_loop()
            await source.tell()                   # both files bound to this loop
            await sink.tell()
            ready.set()
            while not stop.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())

    start = threading.Barrier(callers)
    results = [None] * callers
    errors = []

    def caller(index):
        try:
            start.wait(10)
            reads, writes = [], []
            for i in range(per_thread):
                reads.append(source.read(block))
                writes.append(sink.write(blocks[index * per_thread + i]))
            futures = reads + writes + [sink.flush()]
            assert all(fut.get_loop() is home["loop"] for fut in futures)
            done = asyncio.run_coroutine_threadsafe(_gather(futures), home["loop"])
            results[index] = done.result(30)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    thread = threading.Thread(target=home_loop)
    thread.start()
    try:
        assert ready.wait(10)
        threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not errors, errors
        read = [data for result in results for data in result[:per_thread]]
        counts = [count for result in results for count in result[per_thread:2 * per_thread]]
        assert sorted(read) == blocks
        assert counts == [block] * len(blocks)
        with open(sink_path, "rb") as f:
            written = f.read()
        assert sorted(written[i:i + block] for i in range(0, len(written), block)) == blocks
    finally:
        stop.set()
        thread.join(10)
        source.close()
        sink.close()


# Between two turns of another task, a task whose operations complete at once may
# complete a turn budget's worth of them (a few milliseconds), a few hundred or
# thousand; a loop they held would complete all of them there. A quarter of them tells
# the two apart on any machine, busy or not.
SHARE_BETWEEN_TURNS = 4


def test_loop_keeps_its_turns_while_a_task_reads_cached_data(make_file, run, sqpoll):
    # A task whose reads all complete at once must still let other tasks run.
    data = os.urandom(32 << 20)
    path = make_file(data)

    async def main():
        f = AF(path, "rb")
        assert len(await f.read()) == len(data)      # warm
        turns = Turns()
        await asyncio.sleep(0)
        total = 0
        for _ in range(8):
            await f.seek(0)
            while chunk := await f.read(4096):
                total += len(chunk)
                turns.ops += 1
        turns.stop()
        assert total == 8 * len(data)
        assert turns.most < turns.ops // SHARE_BETWEEN_TURNS, (turns.most, turns.ops)
        await f.close()
    run(main)


def test_loop_keeps_its_turns_while_a_task_makes_cached_file_system_calls(make_file, run):
    # Calls the caches answer complete at once on the loop's thread; a task making
    # nothing else must still let other tasks run.
    path = make_file(b"x")

    async def main():
        turns = Turns()
        await asyncio.sleep(0)
        for _ in range(30_000):
            assert (await quillmar.os.stat(path)).st_size == 1
            turns.ops += 1
        turns.stop()
        assert turns.most < turns.ops // SHARE_BETWEEN_TURNS, (turns.most, turns.ops)
    run(main)


def test_other_threads_get_the_interpreter_while_a_loop_reads_cached_data(make_file, run, sqpoll):
    # One thread's loop reads cached data as fast as it can, so its reads complete
    # inline; a second thread's loop takes a turn whenever it has the interpreter. The
    # interpreter must reach the second loop every few switch intervals, so that the
    # reader completes no large share of its reads between two of its turns. Held from
    # it, the second loop waited half a second and more at a time. The machine may keep
    # the second thread from running now and then, whoever holds the interpreter: the
    # reads between two of its turns are compared by their median, which such a pause
    # does not move, and which a reader that holds the interpreter makes a large share.
    data = os.urandom(16 << 20)
    path = make_file(data)
    with open(path, "rb") as f:
        f.read()
    reads = 60_000
    counting = threading.Event()
    finished = threading.Event()
    errors = []

    async def reader(turns):
        f = AF(path, "rb")
        offset = 0
        for _ in range(reads):
            await f.seek(offset)
            assert len(await f.read(4096)) == 4096
            offset = (offset + 4096) % len(data)
            turns.ops += 1
        await f.close()

    async def count_turns():
        turns = Turns()
        counted.append(turns)
        counting.set()
        while not finished.is_set():
            await asyncio.sleep(0)
        turns.stop()
        return turns

    def read_on_a_thread():
        try:
            counting.wait(30)
            run(reader, counted[0])
        except BaseException as e:  # reported by the main thread
            errors.append(e)
        finally:
            finished.set()

    counted = []
    thread = threading.Thread(target=read_on_a_thread)
    thread.start()
    try:
        turns = run(count_turns)
    finally:
        finished.set()
        thread.join(30)
    assert not errors, errors
    assert turns.ops == reads
    assert statistics.median(turns.between) < reads // SHARE_BETWEEN_TURNS, turns.between


@pytest.mark.parametrize("depth, sqpoll", [(1, False), (2, False), (1, True), (2, True)])
def test_small_rings_take_any_number_of_requests(make_file, run, depth, sqpoll):
    data = os.urandom(1 << 20)
    path = make_file(data)
    _quillmar.configure({"io_uring_queue_depth": depth, "io_uring_sqpoll": sqpoll})

    async def main():
        f = AF(path, "rb")
        futures = []
        for i in range(10_000):
            await f.seek((i * 4096) % len(data))
            futures.append(f.read(100))
        results = await asyncio.wait_for(asyncio.gather(*futures), 60)
        assert all(r == data[(i * 4096) % len(data):(i * 4096) % len(data) + 100]
                   for i, r in enumerate(results))
        await f.close()
    try:
        run(main)
    finally:
        _quillmar.cleanup()                        # the next test gets a ring of its own


@pytest.mark.parametrize("depth, sqpoll", [(1, False), (8, False), (1, True), (8, True)])
def test_small_rings_take_any_number_of_file_system_calls(tmp_path, run, depth, sqpoll):
    # Ten times what the ring holds of each kind at once, mixed with a file's writes:
    # every call must end, each with its own outcome.
    count = 10 * 2 * depth + 20
    existing = [tmp_path / f"old{i}" for i in range(count)]
    for i, p in enumerate(existing):
        p.write_bytes(b"%d" % i)
    _quillmar.configure({"io_uring_queue_depth": depth, "io_uring_sqpoll": sqpoll})

    async def read_back(i):
        async with quillmar.open(existing[i], "rb") as f:
            return await f.read()

    async def main():
        f = AF(str(tmp_path / "written"), "wb")
        calls = []
        for i in range(count):
            calls += [quillmar.os.mkdir(tmp_path / f"dir{i}"), read_back(i),
                      f.write(b"%08d" % i), quillmar.os.unlink(existing[i])]
        results = await asyncio.wait_for(asyncio.gather(*calls), 60)
        await f.close()
        return results
    try:
        results = run(main)
    finally:
        _quillmar.cleanup()                        # the next test gets a ring of its own
    assert results[1::4] == [b"%d" % i for i in range(count)]
    assert results[2::4] == [8] * count
    assert sorted(os.listdir(tmp_path)) == sorted([f"dir{i}" for i in range(count)] + ["written"])
    assert (tmp_path / "written").read_bytes() == b"".join(b"%08d" % i for i in range(count))
