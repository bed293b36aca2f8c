"""Delivery of results to the event loop: batching, cancellation, several loops."""
import asyncio
import gc
import os
import threading
import time

import pytest

import _quillmar
from conftest import descriptor_closed, thread_engine_only

AF = _quillmar.AsyncFile
pytestmark = pytest.mark.threads


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the wake-ups other threads ask of this loop: calls of
    call_soon_threadsafe, and runs of the readers the engine registers."""

    def __init__(self):
        super().__init__()
        self.threadsafe_calls = 0
        self.reader_runs = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        self.threadsafe_calls += 1
        return super().call_soon_threadsafe(*args, **kwargs)

    def add_reader(self, fd, callback, *args):
        def counted(*a):
            self.reader_runs += 1
            return callback(*a)
        return super().add_reader(fd, counted, *args)


def test_a_burst_of_completions_costs_one_wakeup(make_file):
    path = make_file()

    async def main():
        loop = asyncio.get_running_loop()
        f = AF(path, "wb")
        await f.write(b"x")                   # bind, start the engine
        before = loop.threadsafe_calls, loop.reader_runs
        order = []
        futures = [f.write(bytes([i]) * 64) for i in range(100)]
        for i, fut in enumerate(futures):
            fut.add_done_callback(lambda _, i=i: order.append(i))
        time.sleep(0.3)                       # keep the loop busy while all complete
        results = await asyncio.gather(*futures)
        # Workers and the ring hand results over without asking the loop to call back:
        # the loop watches a descriptor, and a busy loop finds the whole burst at once
        # (or none of it, when later submissions on the loop's thread reap it first).
        assert loop.threadsafe_calls - before[0] == 0
        assert loop.reader_runs - before[1] <= 2
        assert results == [64] * 100
        await asyncio.sleep(0)                # callbacks of futures done before they were added
        assert sorted(order) == list(range(100))
        await f.close()
        assert open(path, "rb").read() == b"x" + b"".join(bytes([i]) * 64 for i in range(100))

    with asyncio.Runner(loop_factory=CountingLoop) as runner:
        runner.run(main())


def test_a_burst_costs_one_call_soon_threadsafe_where_no_descriptor_can_be_watched(make_file):
    path = make_file()

    class Counting(CountingLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def main():
        loop = asyncio.get_running_loop()
        f = AF(path, "wb")
        await f.write(b"x")
        before = loop.threadsafe_calls
        futures = [f.write(b"y" * 64) for _ in range(100)]
        time.sleep(0.3)
        assert await asyncio.gather(*futures) == [64] * 100
        assert loop.threadsafe_calls - before == 1
        await f.close()

    with asyncio.Runner(loop_factory=Counting) as runner:
        runner.run(main())
    _quillmar.cleanup()


def test_cancelled_operation_is_dropped_silently(cold_file, run, capfd):
    # A cold file, so that the reads are still in flight when they are cancelled.
    path = cold_file(b"x" * 4096)

    async def main():
        f = AF(path, "rb")
        fut = f.read(4096)
        pending = not fut.done()              # a fast disk may still beat the cancel
        fut.cancel()
        await asyncio.sleep(0.1)              # the read completes after the cancel
        assert fut.cancelled() == pending
        # A task awaiting the read is cancelled before the loop can run the delivery.
        await f.seek(0)

        async def reader():
            return await f.read(10)
        task = asyncio.ensure_future(reader())
        await asyncio.sleep(0)
        if task.cancel():
            with pytest.raises(asyncio.CancelledError):
                await task
        await asyncio.sleep(0.1)
        assert await f.tell() == 10         # the I/O itself still took place
        await f.close()
    run(main)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_two_loops_in_two_threads(make_file):
    paths = [make_file(bytes([i]) * 1000) for i in range(2)]
    seen = {}
    errors = []

    def worker(index):
        async def main():
            f = AF(paths[index], "rb")
            futures = [f.read(10) for _ in range(50)]
            threads = set()
            for fut in futures:
                fut.add_done_callback(lambda _: threads.add(threading.get_ident()))
            results = await asyncio.gather(*futures)
            assert results == [bytes([index]) * 10] * 50
            await f.close()
            return threads
        try:
            seen[index] = (threading.get_ident(), asyncio.run(main()))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors, errors
    for ident, completed_on in seen.values():
        assert completed_on == {ident}


def test_file_stays_bound_to_its_first_loop(make_file):
    path = make_file(b"abcdef")
    f = AF(path, "rb")
    loop_a = asyncio.new_event_loop()
    loop_b = asyncio.new_event_loop()
    try:
        async def first():
            return await f.read(2)
        assert loop_a.run_until_complete(first()) == b"ab"

        async def second():
            fut = f.read(2)
            return fut.get_loop()
        assert loop_b.run_until_complete(second()) is loop_a
    finally:
        f.close()
        loop_a.close()
        loop_b.close()


@thread_engine_only
def test_late_completion_on_a_closed_loop_is_dropped_quietly(cold_file, sparse_file, script):
    # A closed loop never runs again, so nothing can await what completes for it. A
    # fresh interpreter, so that the one worker is the only one; the file is cold, so
    # that its read cannot be served at once from the page cache.
    proc = script("""
        import asyncio, gc, sys, time
        import _quillmar
        _quillmar.configure({"io_worker_count": 1})
        busy = _quillmar.AsyncFile(sys.argv[1], "rb")
        f = _quillmar.AsyncFile(sys.argv[2], "rb")
        loop = asyncio.new_event_loop()

        async def start():
            busy.read()                       # occupies the only worker
            return f.read(10)                 # queued behind it
        pending = loop.run_until_complete(start())
        loop.close()
        busy._close_impl()                    # each waits for its operation to finish
        f._close_impl()
        time.sleep(0.2)                       # the GIL is free for the deliveries
        assert not pending.done()
        del pending
        gc.collect()
        print("ok")
    """, sparse_file(512 * 2**20), cold_file(b"x" * 100))
    assert proc.stderr == ""


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
def test_close_after_the_loop_closed_is_quiet(sparse_file, script, loop_kind):
    # The close waits for a write still running, whose future has a callback: its
    # result cannot be delivered to a closed loop, and is dropped without a word.
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    proc = script("""
        import asyncio, sys
        import _quillmar
        loop = asyncio.new_event_loop()
        if sys.argv[2] == "uvloop":
            import uvloop
            loop = uvloop.new_event_loop()

        async def start():
            f = _quillmar.AsyncFile(sys.argv[1], "r+b")
            pending = f.write(b"x" * (64 << 20))
            pending.add_done_callback(lambda _: None)
            return f, pending
        f, pending = loop.run_until_complete(start())
        loop.close()
        f.close()
        print("ok")
    """, sparse_file(1 << 20), loop_kind)
    assert proc.stderr == ""


class NoThreadsafeLoop(asyncio.SelectorEventLoop):
    def __getattribute__(self, name):
        if name == "call_soon_threadsafe" and threading.current_thread() is threading.main_thread():
            raise AttributeError(name)
        return super().__getattribute__(name)


class BrokenFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        raise RuntimeError("no futures today")


class TaggedFuture(asyncio.Future[object]):
    pass


class TaggedFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return TaggedFuture(loop=self)


def test_futures_come_from_the_loops_own_create_future(make_file):
    # asyncio's own create_future is not called for each future; a loop whose class
    # overrides it still gets every future from it.
    async def main():
        opening = _quillmar.open_file(make_file(b"abc"), os.O_RDONLY, 0o666, "r+b")
        assert type(opening) is TaggedFuture
        raw, _, _ = await opening
        for fut in (raw.read(), raw.seek(0), raw.tell(), raw.aclose()):
            assert type(fut) is TaggedFuture
            await fut

    with asyncio.Runner(loop_factory=TaggedFutureLoop) as runner:
        runner.run(main())


def test_binding_failure_reported_on_a_future(make_file):
    async def main():
        f = AF(make_file(b"abc"), "rb")
        fut = f.read()
        with pytest.raises(ValueError, match="^Failed to get call_soon_threadsafe from loop$"):
            await fut
        f.close()

    with asyncio.Runner(loop_factory=NoThreadsafeLoop) as runner:
        runner.run(main())


def test_create_future_failure_raised_at_the_call(make_file):
    async def main():
        f = AF(make_file(b"abc"), "rb")
        with pytest.raises(RuntimeError, match="^no futures today$"):
            f.read()
        # Bound to this loop by the read, close cannot make its future and leaves the
        # file open.
        fd = f.fileno()
        with pytest.raises(RuntimeError, match="^no futures today$"):
            f.close()
        assert not descriptor_closed(fd)
        f._close_impl()
        # A file never bound still closes when the loop cannot make the future.
        g = AF(make_file(b"abc"), "rb")
        fd = g.fileno()
        with pytest.raises(RuntimeError, match="^no futures today$"):
            g.close()
        assert descriptor_closed(fd)

    with asyncio.Runner(loop_factory=BrokenFutureLoop) as runner:
        runner.run(main())
