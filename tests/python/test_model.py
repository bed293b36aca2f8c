"""AsyncFile against a model made of plain os calls.

Random sequences of operations run on one or two AsyncFiles and, step by step, on a
model that keeps each file's position itself and does every operation with pread,
pwrite and ftruncate on a file of its own, at the moment of the call. Operations are
awaited one by one or started together and gathered: positions are reserved at the
call, so a batch behaves as if its operations ran one after another in call order.
Results, failures (type and arguments) and the bytes left on disk must agree.

The suite runs once per engine, so both are checked. More examples:
QUILLMAR_MODEL_EXAMPLES=2000 pytest tests/python/test_model.py
"""
import asyncio
import errno
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quillmar
from conftest import URING

AF = _quillmar.AsyncFile

MAX_POS = 2**63 - 1
# Writes are only made below this position (or where they fail before being issued),
# so that files stay small enough to compare and to read whole.
WRITE_LIMIT = 1 << 16
FAILED = "I/O operation failed"
CLOSED = ("I/O operation on closed file.",)


def _signed(value):
    """A position as the file keeps it: a signed 64-bit number that wraps."""
    value &= 2**64 - 1
    return value - 2**64 if value > MAX_POS else value


class Failure:
    """An expected exception: its exact type and its args."""

    def __init__(self, kind, *args):
        self.kind, self.args = kind, args

    def __eq__(self, other):
        return (isinstance(other, BaseException) and type(other) is self.kind
                and other.args == self.args)

    def __repr__(self):
        return f"{self.kind.__name__}{self.args!r}"


class ModelFile:
    """One file as the module should see it, kept with plain os calls."""

    def __init__(self, path, mode):
        flags = {"w+b": os.O_RDWR | os.O_CREAT | os.O_TRUNC,
                 "r+b": os.O_RDWR,
                 "a+b": os.O_RDWR | os.O_CREAT}[mode]
        # O_APPEND is left out: appends are written at the size seen at the call.
        self.fd = os.open(path, flags, 0o644)
        self.append = mode.startswith("a")
        self.pos = self.size() if self.append else 0
        self.closed = False

    def size(self):
        return os.fstat(self.fd).st_size

    def read(self, n):
        if self.closed:
            return Failure(ValueError, *CLOSED)
        if self.pos < 0:
            return Failure(ValueError, errno.EINVAL, FAILED)
        avail = max(0, self.size() - self.pos)
        count = avail if n < 0 else min(n, avail)
        data = os.pread(self.fd, count, self.pos) if count else b""
        self.pos += len(data)
        return data

    def readinto(self, n):
        data = self.read(n)
        return data if isinstance(data, Failure) else (len(data), data)

    def write(self, data):
        if self.closed:
            return Failure(ValueError, *CLOSED)
        if not data:
            return 0
        if self.append:
            self.pos = self.size()
        if self.pos < 0:
            return Failure(ValueError, errno.EINVAL, FAILED)
        if self.pos + len(data) > MAX_POS:
            return Failure(OSError, errno.EFBIG, FAILED)
        os.pwrite(self.fd, data, self.pos)
        self.pos += len(data)
        return len(data)

    def seek(self, offset, whence):
        if whence not in (0, 1, 2):
            return Failure(ValueError, "Invalid whence value")
        if whence == 2 and self.closed and not URING:
            # The worker pool asks the descriptor for the size; the ring engine answers
            # from the size it knows.
            return Failure(ValueError, *CLOSED)
        base = (0, self.pos, self.size())[whence]
        self.pos = _signed(base + offset)
        return self.pos & (2**64 - 1)

    def tell(self):
        return self.pos & (2**64 - 1)

    def truncate(self, size):
        if self.closed:
            return Failure(ValueError, *CLOSED)
        if size < 0:
            return Failure(ValueError, "negative size not allowed")
        try:
            os.ftruncate(self.fd, size)
        except OSError as e:
            return Failure(OSError, e.errno, "truncate failed")
        if self.pos & (2**64 - 1) > size:
            self.pos = size
        return None

    def flush(self):
        if self.closed:
            return Failure(OSError, "flush on closed file")
        return None

    def close(self):
        self.closed = True
        return None


# Operations: (name, file index, argument...).
_files = st.integers(0, 1)
_data = st.binary(max_size=300)
_offsets = st.one_of(
    st.integers(-300, 300),
    st.sampled_from([-2**63, -2**63 + 1, -1, MAX_POS, MAX_POS - 1, MAX_POS - 5, 2**40,
                     WRITE_LIMIT]),
)
_operations = st.one_of(
    st.tuples(st.just("read"), _files, st.one_of(st.integers(-1, 300), st.just(-2))),
    st.tuples(st.just("readinto"), _files, st.integers(1, 300)),
    st.tuples(st.just("write"), _files, _data),
    st.tuples(st.just("seek"), _files, _offsets, st.sampled_from([0, 0, 1, 1, 2, 3])),
    st.tuples(st.just("tell"), _files),
    st.tuples(st.just("truncate"), _files,
              st.one_of(st.integers(0, 600), st.sampled_from([-1, MAX_POS]))),
    st.tuples(st.just("flush"), _files),
    st.tuples(st.just("close"), _files),
)
# Each step is awaited alone (one operation) or started as a batch and then gathered.
_steps = st.lists(st.lists(_operations, min_size=1, max_size=5), min_size=1, max_size=12)
_modes = st.sampled_from(["w+b", "r+b", "a+b"])
_scenario = st.fixed_dictionaries({
    "files": st.lists(st.tuples(_modes, st.binary(max_size=200)), min_size=1, max_size=2),
    "steps": _steps,
})


def _loop_factories():
    params = [pytest.param(None, id="asyncio")]
    try:
        import uvloop
    except ImportError:
        pass
    else:
        params.append(pytest.param(uvloop.new_event_loop, id="uvloop"))
    return params


class Batch:
    """What one batch has started on one file so far.

    A truncate runs away from the caller and reports a failure through its future
    only, after the size and position it sets have been taken at the call like every
    reservation: what the batch starts after it plans with them. The model cannot
    follow that, so a truncate that would fail is left out of a batch; awaited alone it
    is checked like any other operation (its failure then leaves the size and the
    position as they were)."""

    def __init__(self):
        self.started = False

    def admits(self, model, op):
        name, _, *args = op
        if name == "truncate" and not model.closed:
            return 0 <= args[0] <= WRITE_LIMIT
        return True

    def record(self, model, op, expected):
        self.started = True


def _issue(real, model, op):
    """Starts one operation on the real file and does it on the model. Returns the
    real future (or the exception raised at the call), what the model expects, and the
    buffer a readinto fills. Returns None for an operation the model leaves out."""
    name, _, *args = op
    if name == "write" and args[0] and not model.closed and not model.append \
            and WRITE_LIMIT < model.pos <= MAX_POS - len(args[0]):
        return None                 # would make a huge sparse file; not interesting here
    buf = None
    try:
        if name == "readinto":
            buf = bytearray(args[0])
            started = real.readinto(buf)
        elif name == "seek":
            started = real.seek(*args)
        else:
            started = getattr(real, name)(*args)
    except Exception as e:          # noqa: BLE001 - compared with the model below
        started = e
    return started, getattr(model, name)(*args), buf


def _check(op, outcome, expected, buf):
    if isinstance(expected, Failure):
        assert expected == outcome, f"{op}: got {outcome!r}, expected {expected!r}"
        return
    assert not isinstance(outcome, BaseException), \
        f"{op}: raised {outcome!r}, expected {expected!r}"
    if op[0] == "readinto":
        count, data = expected
        assert outcome == count, f"{op}: got {outcome!r}, expected {count}"
        assert bytes(buf[:count]) == data, f"{op}: filled {bytes(buf[:count])!r}, expected {data!r}"
    else:
        assert outcome == expected, f"{op}: got {outcome!r}, expected {expected!r}"


async def _play(scenario, directory):
    reals, models = [], []
    for i, (mode, content) in enumerate(scenario["files"]):
        paths = [os.path.join(directory, f"{side}{i}.bin") for side in ("real", "model")]
        for path in paths:
            with open(path, "wb") as f:
                f.write(content)
        reals.append(AF(paths[0], mode))
        models.append(ModelFile(paths[1], mode))
    try:
        for step in scenario["steps"]:
            issued = []
            batches = [Batch() for _ in reals]
            for op in step:
                index = op[1] % len(reals)
                model, batch = models[index], batches[index]
                if len(step) > 1 and not batch.admits(model, op):
                    continue
                started = _issue(reals[index], model, op)
                if started is not None:
                    batch.record(model, op, started[1])
                    issued.append((op, *started))
            futures = [s for _, s, _, _ in issued if not isinstance(s, BaseException)]
            results = iter(await asyncio.gather(*futures, return_exceptions=True))
            for op, started, expected, buf in issued:
                outcome = started if isinstance(started, BaseException) else next(results)
                _check(op, outcome, expected, buf)
    finally:
        for real in reals:
            await real.close()
    for i, model in enumerate(models):
        with open(os.path.join(directory, f"real{i}.bin"), "rb") as f:
            on_disk = f.read()
        assert on_disk == os.pread(model.fd, model.size() + 1, 0), f"contents of file {i}"
        os.close(model.fd)


EXAMPLES = int(os.environ.get("QUILLMAR_MODEL_EXAMPLES", "60"))


@pytest.mark.threads
@pytest.mark.parametrize("loop_factory", _loop_factories())
@settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large])
@given(scenario=_scenario)
def test_operations_agree_with_the_model(loop_factory, scenario):
    with tempfile.TemporaryDirectory() as directory:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(_play(scenario, directory))


# Orders that a batch must keep, run many times since they depend on timing.

def _rounds(run, body, rounds=100):
    """Runs `body` on a fresh file `rounds` times; the outcomes that were seen."""
    async def main():
        seen = set()
        with tempfile.TemporaryDirectory() as directory:
            for i in range(rounds):
                seen.add(await body(os.path.join(directory, f"f{i}.bin")))
        return seen
    return run(main)


async def _write_then_truncate(f):
    await asyncio.gather(f.write(b"x"), f.truncate(0))
    return os.fstat(f.fileno()).st_size


async def _truncate_then_write(f):
    await asyncio.gather(f.write(b"abc"), f.truncate(1), f.write(b"d"))
    return os.pread(f.fileno(), 10, 0)


async def _read_after_write(f):
    return (await asyncio.gather(f.write(b"hello"), f.seek(0), f.read(-1)))[2]


async def _write_after_read(f):
    await f.write(b"hello")
    await f.seek(0)
    return tuple(await asyncio.gather(f.read(5), f.seek(0), f.write(b"HE")))[0]


async def _overlapping_writes(f):
    await asyncio.gather(f.write(b"a" * 4096), f.seek(0), f.write(b"b"))
    return os.pread(f.fileno(), 2, 0)


async def _seek_end_after_write(f):
    return (await asyncio.gather(f.write(b"hello"), f.seek(0, 2)))[1]


async def _flush_after_truncate(f):
    await asyncio.gather(f.write(b"hello"), f.truncate(2), f.flush())
    return os.fstat(f.fileno()).st_size


@pytest.mark.parametrize("body, expected", [
    (_write_then_truncate, 0),
    (_truncate_then_write, b"ad"),
    (_read_after_write, b"hello"),
    (_write_after_read, b"hello"),
    (_overlapping_writes, b"ba"),
    (_seek_end_after_write, 5),
    (_flush_after_truncate, 2),
])
def test_unawaited_operations_keep_call_order(run, body, expected):
    async def one(path):
        f = AF(path, "w+b")
        try:
            return await body(f)
        finally:
            await f.close()
    assert _rounds(run, one, rounds=50) == {expected}


def test_refused_write_leaves_the_size_alone(make_file, run):
    async def main():
        f = AF(make_file(), "w+b")
        await f.seek(2**62)
        with pytest.raises(OSError) as info:
            await f.write(b"ab")
        assert info.value.errno == errno.EFBIG
        assert await f.tell() == 2**62 + 2      # the position moved at the call
        assert await f.seek(0, 2) == 0
        await f.close()
    run(main)


def test_negative_truncate_on_closed_file_reports_the_close(make_file, run):
    async def main():
        f = AF(make_file(), "w+b")
        await f.close()
        with pytest.raises(ValueError) as info:
            await f.truncate(-1)
        assert info.value.args == CLOSED
    run(main)
