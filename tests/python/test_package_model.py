"""The package's files against the built-in open, on random operation sequences.

Each sequence runs on a quillmar file and on a built-in file over a copy of the same
content. A step is one operation awaited alone, or a batch started together and
gathered: the package runs the calls of a batch as if one by one in call order, so
the built-in file runs them one by one. Results, failures (type and errno or message)
and the bytes left on disk must agree, with write buffering on (the default, and a
buffer of a few bytes, so that every few writes go out in the background) and off.

read1 and peek may return more or fewer bytes than the built-in's (their reads ahead
differ in size); the built-in file then reads the same number of bytes, which must be
the same bytes. The built-in file writes out after each write: its tell() in append mode
is off while it buffers. More examples: QUILLMAR_MODEL_EXAMPLES=2000 pytest this file.
"""
import asyncio
import builtins
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmar

EXAMPLES = int(os.environ.get("QUILLMAR_MODEL_EXAMPLES", "40"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow, HealthCheck.data_too_large])
BUFFERINGS = [pytest.param(-1, id="buffered"), pytest.param(5, id="buffer-5"),
              pytest.param(0, id="unbuffered")]

_chunks = st.lists(st.sampled_from([b"a", b"bc", b"\n", b"\r\n", b"xyz0123"]), max_size=8)
_data = _chunks.map(b"".join)
_sizes = st.integers(-1, 30)
_binary_ops = st.one_of(
    st.tuples(st.just("read"), _sizes),
    st.tuples(st.just("read1"), _sizes),
    st.tuples(st.just("readline"), _sizes),
    st.tuples(st.just("readinto"), st.integers(0, 30)),
    st.tuples(st.just("readlines"), st.integers(-1, 40)),
    st.tuples(st.just("peek")),
    st.tuples(st.just("write"), _data),
    st.tuples(st.just("writelines"), st.lists(_data, max_size=3)),
    st.tuples(st.just("seek"), st.integers(-40, 100), st.sampled_from([0, 0, 1, 2])),
    st.tuples(st.just("tell")),
    st.tuples(st.just("truncate"), st.one_of(st.none(), st.integers(0, 100))),
    st.tuples(st.just("flush")),
)
_binary_scenario = st.fixed_dictionaries({
    "mode": st.sampled_from(["r+b", "w+b", "a+b"]),
    "content": _data,
    "steps": st.lists(st.lists(_binary_ops, min_size=1, max_size=4), min_size=1, max_size=12),
})


def _failure(e):
    """What must agree about a failure: its type and its errno, or else its message."""
    return (type(e), e.errno if isinstance(e, OSError) and e.errno else str(e))


async def _ours(f, op):
    name, *args = op
    if name == "readinto":
        buf = bytearray(args[0])
        count = await f.readinto(buf)
        return count, bytes(buf[:count])
    if name == "readlines":
        return await f.readlines(*args)
    return await getattr(f, name)(*args)


def _theirs(f, op, ours):
    """The built-in file's outcome of `op`. For read1 and peek, which may give another
    number of bytes, the built-in file reads as many bytes as the package gave (peek
    then goes back), or, where the package gave none, calls the same method, which
    must give none too."""
    name, *args = op
    if name in ("read1", "peek") and isinstance(ours, bytes) and ours:
        got = f.read(len(ours))
        if name == "peek":
            f.seek(-len(got), 1)
        return got
    if name == "readinto":
        buf = bytearray(args[0])
        count = f.readinto(buf)
        return count, bytes(buf[:count])
    got = getattr(f, name)(*args)
    if name in ("write", "writelines"):
        # The built-in's tell() in append mode counts buffered bytes from where the
        # descriptor was before they were written at the end; written out at once, as
        # the package behaves, they land where they would.
        f.flush()
    return got


def _agree(op, ours, theirs):
    if isinstance(ours, BaseException) or isinstance(theirs, BaseException):
        assert isinstance(ours, BaseException) and isinstance(theirs, BaseException), \
            f"{op}: ours {ours!r}, built-in {theirs!r}"
        assert _failure(ours) == _failure(theirs), f"{op}: ours {ours!r}, built-in {theirs!r}"
    else:
        assert ours == theirs, f"{op}: ours {ours!r}, built-in {theirs!r}"


async def _play(scenario, directory, buffering):
    mine, reference = os.path.join(directory, "ours"), os.path.join(directory, "theirs")
    for path in (mine, reference):
        with builtins.open(path, "wb") as f:
            f.write(scenario["content"])
    mode = scenario["mode"]
    with builtins.open(reference, mode) as theirs:
        async with quillmar.open(mine, mode, buffering) as ours:
            for step in scenario["steps"]:
                outcomes = await asyncio.gather(*(_ours(ours, op) for op in step),
                                                return_exceptions=True)
                for op, got in zip(step, outcomes):
                    try:
                        expected = _theirs(theirs, op, got)
                    except Exception as e:      # noqa: BLE001 - compared below
                        expected = e
                    _agree(op, got, expected)
    with builtins.open(mine, "rb") as a, builtins.open(reference, "rb") as b:
        assert a.read() == b.read(), "the files differ"


@pytest.mark.parametrize("buffering", BUFFERINGS)
@SETTINGS
@given(scenario=_binary_scenario)
def test_binary_files_agree_with_the_builtin(tmp_path_factory, run, buffering, scenario):
    directory = tmp_path_factory.mktemp("model")
    run(_play, scenario, str(directory), buffering)


# Text files: reads, writes and the positions tell() gives. The built-in text file
# writes after a read at the end of what it read ahead, where the package writes at the
# position, and CPython 3.12's reads on after a write from where it read before; the
# sequences seek to the position (seek(tell())) where reading turns to writing or back,
# as C's streams require, and there both agree. Where the built-in's position
# there needs bytes its decoder holds (a "\r" held back with the character after it),
# it writes after them, the package before: both go to the end instead. Writes over
# part of a character leave bytes that do not decode: they read as U+FFFD. Codecs with
# a byte-order mark are left to test_package.py: the built-in's tell() at the start
# of such a file is not 0, and a write there after seeking to it drops the mark.
_characters = st.sampled_from(["a", "bc", "\n", "\r", "\r\n", "é", "€", "𝄞"])
_text = st.lists(_characters, max_size=8).map("".join)
# The built-in text file writes a byte-order mark for an empty write at the start of a
# file, which its buffer then puts at the end in r+ mode: writes are never empty here.
_written = st.lists(_characters, min_size=1, max_size=8).map("".join)
_text_ops = st.one_of(
    st.tuples(st.just("read"), _sizes),
    st.tuples(st.just("readline"), _sizes),
    st.tuples(st.just("write"), _written),
    st.tuples(st.just("writelines"), st.lists(_written, max_size=3)),
    st.tuples(st.just("tell")),
    st.tuples(st.just("rewind"), st.integers(0, 5)),
    st.tuples(st.just("seek"), st.sampled_from([0, 2])),
    st.tuples(st.just("flush")),
)


def _text_steps(ops):
    """Awaited one by one, with seek(tell()) where reading turns to writing or back."""
    steps, last = [], None
    for op in ops:
        kind = {"read": "r", "readline": "r", "write": "w", "writelines": "w"}.get(op[0])
        if kind is not None:
            if last is not None and kind != last:
                steps.append([("settle",)])
            last = kind
        elif op[0] in ("rewind", "seek"):
            last = None
        steps.append([op])
    return steps


_text_scenario = st.fixed_dictionaries({
    "mode": st.sampled_from(["r+", "w+", "a+"]),
    "newline": st.sampled_from([None, "", "\n", "\r\n"]),
    "encoding": st.sampled_from(["utf-8", "utf-16-le"]),
    "content": _text,
    "steps": st.lists(_text_ops, min_size=1, max_size=14).map(_text_steps),
})


async def _text_step(ours, theirs, op, cookies):
    """Runs `op` on both text files; returns both outcomes. tell() gives opaque numbers
    that differ between the two, so each side keeps its own and `rewind` seeks back to
    the one told at the same step."""
    name, *args = op
    if name == "settle" and theirs.tell() >= 2**64:
        name, args = "seek", [2]
    outcomes = []
    for f, told in ((ours, cookies[0]), (theirs, cookies[1])):
        async def call(name=name, f=f, told=told):
            if name == "tell":
                told.append(await call_io(f.tell))
                return None
            if name == "rewind":
                await call_io(f.seek, told[min(args[0], len(told) - 1)])
            elif name == "settle":
                await call_io(f.seek, await call_io(f.tell))
            elif name == "seek":
                await call_io(f.seek, 0, args[0])
            else:
                return await call_io(getattr(f, name), *args)
            return None
        try:
            outcomes.append(await call())
        except Exception as e:      # noqa: BLE001 - compared with the other side
            outcomes.append(e)
    return outcomes


async def call_io(method, *args):
    """Calls a method of either kind of file: the package's are coroutines."""
    got = method(*args)
    return await got if asyncio.iscoroutine(got) else got


@pytest.mark.parametrize("buffering", [pytest.param(-1, id="buffered"),
                                       pytest.param(5, id="buffer-5"),
                                       pytest.param(1, id="line-buffered")])
@SETTINGS
@given(scenario=_text_scenario)
def test_text_files_agree_with_the_builtin(tmp_path_factory, run, buffering, scenario):
    directory = tmp_path_factory.mktemp("model")

    async def play():
        mine, reference = directory / "ours", directory / "theirs"
        kwargs = {"encoding": scenario["encoding"], "errors": "replace",
                  "newline": scenario["newline"]}
        for path in (mine, reference):
            path.write_bytes(scenario["content"].encode(scenario["encoding"]))
        cookies = ([0], [0])
        with builtins.open(reference, scenario["mode"], **kwargs) as theirs:
            async with quillmar.open(mine, scenario["mode"], buffering, **kwargs) as ours:
                for (op,) in scenario["steps"]:
                    _agree(op, *await _text_step(ours, theirs, op, cookies))
        assert mine.read_bytes() == reference.read_bytes(), "the files differ"
    run(play)
