"""What a program ported from aiofiles relies on, side by side with the built-in open and
with aiofiles: open's closefd and opener, aiofiles' loop and executor refused with
advice, the standard streams, os.wrap, and the in-memory file for tests."""
import asyncio
import builtins
import contextvars
import functools
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading

import aiofiles
import aiofiles.os
import aiofiles.tempfile
import pytest

import quillmar
import quillmar.os
import quillmar.tempfile
from conftest import descriptor_closed, uring_only


def _outcome(call):
    try:
        return "ok", call()
    except Exception as e:      # noqa: BLE001 - compared with the others'
        return type(e), str(e)


async def _our_outcome(call):
    try:
        return "ok", await call()
    except Exception as e:      # noqa: BLE001 - compared with the built-in's
        return type(e), str(e)


# -- closefd ---------------------------------------------------------------------------

@pytest.mark.parametrize("closefd", [True, False, 0, 1])
def test_closefd_decides_whether_the_descriptor_is_closed(tmp_path, run, closefd):
    """Each writes through a descriptor it was given; the descriptor is closed with the
    file unless closefd is false, and what was written is in the file."""
    def given(name):
        return os.open(tmp_path / name, os.O_RDWR | os.O_CREAT)

    fd = given("builtin")
    with builtins.open(fd, "w", closefd=closefd) as f:
        f.write("text")
    expected = descriptor_closed(fd)

    async def main():
        ours, theirs = given("quillmar"), given("aiofiles")
        async with quillmar.open(ours, "w", closefd=closefd) as f:
            await f.write("text")
        async with aiofiles.open(theirs, "w", closefd=closefd) as f:
            await f.write("text")
        return descriptor_closed(ours), descriptor_closed(theirs)

    assert run(main) == (expected, expected)
    assert expected == bool(closefd)
    for name in ("builtin", "quillmar", "aiofiles"):
        assert (tmp_path / name).read_text() == "text"


@pytest.mark.parametrize("mode", ["r", "w", "xb", "a+"])
def test_closefd_false_with_a_path_is_refused_before_anything_is_opened(tmp_path, run, mode):
    path = tmp_path / "file"
    expected = _outcome(lambda: builtins.open(path, mode, closefd=False))
    assert expected[0] is ValueError and not path.exists()

    async def main():
        assert _outcome(lambda: quillmar.open(path, mode, closefd=False)) == expected
        assert await _our_outcome(lambda: aiofiles.open(path, mode, closefd=False)) == expected
    run(main)
    assert not path.exists()


# -- opener ----------------------------------------------------------------------------

class _Recorder:
    """An opener that opens relative to a directory's descriptor (what openers are for)
    and records its calls: the path and flags it was given, and its thread."""

    def __init__(self, directory):
        self.dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        self.calls = []

    def __call__(self, path, flags):
        self.calls.append((path, flags, threading.get_ident()))
        return os.open(path, flags, dir_fd=self.dir_fd)

    def close(self):
        os.close(self.dir_fd)


@pytest.fixture
def recorder(tmp_path):
    made = []

    def make(directory):
        made.append(_Recorder(directory))
        return made[-1]
    yield make
    for r in made:
        r.close()


@pytest.mark.parametrize("mode", ["r", "rb", "r+", "w", "wb", "a", "a+b", "x", "w+b"])
@pytest.mark.parametrize("name", ["file", b"file"])
def test_opener_is_called_as_the_builtin_calls_it(tmp_path, run, recorder, mode, name):
    """The opener gets the path and the flags the built-in gives it; the file reads and
    writes through its descriptor, which is not inherited; it runs away from the loop."""
    results = {}
    for who in ("builtin", "quillmar", "aiofiles"):
        (tmp_path / who).mkdir()
        if "x" not in mode:
            (tmp_path / who / "file").write_bytes(b"old\n")
    data = b"new\n" if "b" in mode else "new\n"
    # aiofiles' text files make readable() a coroutine: the mode says it instead.
    reads = "r" in mode or "+" in mode

    builtin = recorder(tmp_path / "builtin")
    with builtins.open(name, mode, opener=builtin) as f:
        results["builtin"] = (f.read() if reads else f.write(data),
                              os.get_inheritable(f.fileno()))

    async def main():
        loop_thread = threading.get_ident()
        ours = recorder(tmp_path / "quillmar")
        async with quillmar.open(name, mode, opener=ours) as f:
            results["quillmar"] = (await f.read() if reads else await f.write(data),
                                   os.get_inheritable(f.fileno()))
        theirs = recorder(tmp_path / "aiofiles")
        async with aiofiles.open(name, mode, opener=theirs) as f:
            results["aiofiles"] = (await f.read() if reads else await f.write(data),
                                   os.get_inheritable(f.fileno()))
        assert [c[:2] for c in ours.calls] == [c[:2] for c in builtin.calls]
        assert [c[:2] for c in theirs.calls] == [c[:2] for c in builtin.calls]
        assert ours.calls[0][2] != loop_thread
    run(main)
    assert results["quillmar"] == results["aiofiles"] == results["builtin"]
    assert results["builtin"][1] is False
    contents = {who: (tmp_path / who / "file").read_bytes() for who in results}
    assert contents["quillmar"] == contents["aiofiles"] == contents["builtin"]


def _refusing_openers(directory):
    return {
        "negative": lambda path, flags: -1,
        "not an int": lambda path, flags: "3",
        "raises": lambda path, flags: os.open(directory / "missing" / "file", flags),
        "not callable": 3,
        "a directory": lambda path, flags: os.open(directory, os.O_RDONLY),
    }


@pytest.mark.parametrize("kind", list(_refusing_openers(".")))
def test_opener_failures_raise_the_builtin_s_errors(tmp_path, run, kind):
    refusing = _refusing_openers(tmp_path)[kind]
    opened = []
    if callable(refusing):
        def opener(path, flags):
            opened.append(refusing(path, flags))
            return opened[-1]
    else:
        opener = refusing
    path = str(tmp_path / "file")
    expected = _outcome(lambda: builtins.open(path, "r", opener=opener))
    assert expected[0] != "ok"
    opened.clear()

    async def main():
        assert await _our_outcome(lambda: quillmar.open(path, "r", opener=opener)) == expected
        # A descriptor the opener gave for a file that was refused is closed, as the
        # built-in closes it.
        while any(isinstance(fd, int) and fd >= 0 and not descriptor_closed(fd)
                  for fd in opened):
            await asyncio.sleep(0.001)
    run(main)


def test_a_cancelled_open_closes_what_its_opener_opens(tmp_path, run):
    """The opener runs on a thread, which a cancellation cannot stop: the descriptor it
    gives once its caller is gone is closed."""
    started, release = threading.Event(), threading.Event()
    opened = []

    def opener(path, flags):
        started.set()
        release.wait()
        opened.append(os.open(path, flags))
        return opened[-1]

    async def main():
        task = asyncio.ensure_future(quillmar.open(tmp_path / "file", "w", opener=opener))
        await asyncio.to_thread(started.wait)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        while not opened or not descriptor_closed(opened[0]):
            await asyncio.sleep(0.001)
    run(main)


# -- aiofiles' own keywords ------------------------------------------------------------

_TAKING_AIOFILES_KEYWORDS = {
    # name: (ours, aiofiles', the standard library's), each called with the path.
    "open": (quillmar.open, aiofiles.open, builtins.open),
    "TemporaryFile": (lambda p, **k: quillmar.tempfile.TemporaryFile(dir=p.parent, **k),
                      lambda p, **k: aiofiles.tempfile.TemporaryFile(dir=p.parent, **k),
                      lambda p, **k: tempfile.TemporaryFile(dir=p.parent, **k)),
    "NamedTemporaryFile": (
        lambda p, **k: quillmar.tempfile.NamedTemporaryFile(dir=p.parent, **k),
        lambda p, **k: aiofiles.tempfile.NamedTemporaryFile(dir=p.parent, **k),
        lambda p, **k: tempfile.NamedTemporaryFile(dir=p.parent, **k)),
    "SpooledTemporaryFile": (
        lambda p, **k: quillmar.tempfile.SpooledTemporaryFile(dir=p.parent, **k),
        lambda p, **k: aiofiles.tempfile.SpooledTemporaryFile(dir=p.parent, **k),
        lambda p, **k: tempfile.SpooledTemporaryFile(dir=p.parent, **k)),
    "TemporaryDirectory": (
        lambda p, **k: quillmar.tempfile.TemporaryDirectory(dir=p.parent, **k),
        lambda p, **k: aiofiles.tempfile.TemporaryDirectory(dir=p.parent, **k),
        lambda p, **k: tempfile.TemporaryDirectory(dir=p.parent, **k)),
}


# tempfile's SpooledTemporaryFile refuses the keyword from a constructor it leaves half
# made, whose __del__ then fails: that is tempfile's, not ours.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("name", list(_TAKING_AIOFILES_KEYWORDS))
@pytest.mark.parametrize("keyword, advice", [("loop", "event loop its first operation"),
                                             ("executor", "remove the argument")])
def test_aiofiles_keywords_are_refused_with_what_to_do(tmp_path, run, name, keyword, advice):
    ours, theirs, standard = _TAKING_AIOFILES_KEYWORDS[name]
    path = tmp_path / "file"
    path.write_text("x")

    async def main():
        value = asyncio.get_running_loop() if keyword == "loop" else None
        async with theirs(path, **{keyword: value}):
            pass
        with pytest.raises(TypeError, match=advice):
            ours(path, **{keyword: value})
        # Any other keyword is refused as the standard library refuses it.
        expected = _outcome(lambda: standard(path, no_such=1))
        assert _outcome(lambda: ours(path, no_such=1)) == expected
    run(main)
    assert os.listdir(tmp_path) == ["file"]


# -- the standard streams --------------------------------------------------------------

# A child that copies its standard input to its standard output through one library,
# with print() around it, and reports its streams' attributes on stderr as JSON.
_STREAMS_CHILD = textwrap.dedent("""
    import asyncio, json, sys
    library, loop = sys.argv[1], sys.argv[2]

    async def main():
        if library == "builtin":
            streams = {n: getattr(sys, n) for n in ("stdin", "stdout", "stderr")}
            streams.update({n + "_bytes": streams[n].buffer for n in list(streams)})

            async def call(value):
                return value
        else:
            module = __import__(library)
            streams = {n: getattr(module, n) for n in ("stdin", "stdout", "stderr",
                                                       "stdin_bytes", "stdout_bytes",
                                                       "stderr_bytes")}

            async def call(value):
                return await value
        out, out_bytes = streams["stdout"], streams["stdout_bytes"]
        print("printed first", flush=True)
        head = await call(streams["stdin_bytes"].read(6))
        await call(out_bytes.write(head.upper()))
        await call(out_bytes.flush())
        lines = []
        while line := await call(streams["stdin"].readline()):
            lines.append(line)
        await call(out.writelines(line.upper() for line in lines))
        await call(out.write("written\\n"))
        await call(out.flush())
        print("printed last", flush=True)
        # aiofiles makes isatty() a coroutine.
        report = {n: [s.name, s.mode, s.fileno(),
                      await s.isatty() if library == "aiofiles" else s.isatty(),
                      getattr(s, "encoding", None), getattr(s, "errors", None)]
                  for n, s in streams.items()}
        await call(streams["stderr"].write(json.dumps(report) + "\\n"))

    if loop == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_name(request):
    """Which loop a child program runs."""
    if request.param == "uvloop":
        pytest.importorskip("uvloop")
    return request.param


@pytest.mark.parametrize("out_kind", ["pipe", "file"])
def test_standard_streams_side_by_side(tmp_path, out_kind, loop_name):
    """The three libraries give the same output, whether standard output is a pipe or a
    file that print() writes to as well (where a file of our own position would write
    over what print() wrote), and streams named as sys's are."""
    program = tmp_path / "child.py"
    program.write_text(_STREAMS_CHILD)
    results = {}
    for library in ("builtin", "aiofiles", "quillmar"):
        out_path = tmp_path / f"{library}.out"
        with builtins.open(out_path, "wb") as out_file:
            proc = subprocess.run(
                [sys.executable, str(program), library, loop_name],
                input=b"first line\nsecond line\nthird\n",
                stdout=out_file if out_kind == "file" else subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode()
        output = out_path.read_bytes() if out_kind == "file" else proc.stdout
        results[library] = (output, json.loads(proc.stderr.decode().splitlines()[-1]))
    assert results["builtin"][0] == (b"printed first\nFIRST LINE\nSECOND LINE\nTHIRD\n"
                                     b"written\nprinted last\n")
    assert results["quillmar"] == results["aiofiles"] == results["builtin"]


@uring_only
def test_a_read_of_a_quiet_pipe_holds_no_thread(tmp_path, loop_name):
    """On io_uring, standard input that is a pipe is read by the ring: a read waiting for
    data that has not come holds no thread of the process, where a worker would be held
    for as long as the pipe stays quiet."""
    program = tmp_path / "child.py"
    program.write_text(textwrap.dedent("""
        import asyncio, os, sys
        import quillmar

        async def main():
            threads = len(os.listdir("/proc/self/task"))
            await quillmar.stdout.write("ready\\n")
            await quillmar.stdout.flush()
            line = asyncio.ensure_future(quillmar.stdin.readline())
            for _ in range(100):
                await asyncio.sleep(0)
            waiting = len(os.listdir("/proc/self/task"))
            await quillmar.stdout.write(f"{threads} {waiting}\\n")
            await quillmar.stdout.flush()
            await quillmar.stdout.write(await line)

        if sys.argv[1] == "uvloop":
            import uvloop
            uvloop.run(main())
        else:
            asyncio.run(main())
    """))
    with subprocess.Popen([sys.executable, str(program), loop_name], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True) as child:
        assert child.stdout.readline() == "ready\n"
        threads, waiting = map(int, child.stdout.readline().split())
        child.stdin.write("late\n")
        child.stdin.close()
        assert child.stdout.read() == "late\n"
    assert child.returncode == 0
    assert waiting == threads


def test_standard_streams_close_only_their_own_duplicate(script):
    """Closing quillmar.stdout leaves descriptor 1 and sys.stdout working, and the
    streams keep no descriptor of the process's open: they work on duplicates."""
    proc = script("""
        import asyncio, os, sys
        import quillmar

        async def main():
            await quillmar.stdout.write("ours\\n")
            await quillmar.stdout.close()
            await quillmar.stdin.close()
            await quillmar.stderr.close()
            os.fstat(0), os.fstat(1), os.fstat(2)
            print("sys.stdout still works")

        asyncio.run(main())
        asyncio.run(main.__globals__["quillmar"].stdout_bytes.close())
        os.write(1, b"descriptor 1 too\\n")
    """)
    assert proc.stdout == "ours\nsys.stdout still works\ndescriptor 1 too\n"


# -- os.wrap ---------------------------------------------------------------------------

def test_wrap_runs_the_function_away_from_the_loop_as_aiofiles_does(run):
    marker = contextvars.ContextVar("marker")

    def blocking(a, b=0):
        """Adds."""
        if a < 0:
            raise ValueError(f"negative: {a}")
        return a + b, threading.get_ident(), marker.get(None)

    ours, theirs = quillmar.os.wrap(blocking), aiofiles.os.wrap(blocking)
    assert (ours.__name__, ours.__doc__) == (theirs.__name__, theirs.__doc__) == (
        "blocking", "Adds.")

    async def main():
        marker.set("caller's")
        loop_thread = threading.get_ident()
        total, thread, seen = await ours(1, b=2)
        assert (total, seen) == (3, "caller's") and thread != loop_thread
        assert (await theirs(1, b=2))[0] == total
        assert await _our_outcome(lambda: ours(-1)) == await _our_outcome(lambda: theirs(-1))
    run(main)


# -- the in-memory file ----------------------------------------------------------------

@pytest.mark.parametrize("mode", ["rb", "r+b", "w+b", "a+b", "r", "a+"])
def test_memory_file_is_a_file_with_that_content(tmp_path, run, mode):
    """The same calls on a MemoryFile and on the built-in open of a descriptor of a
    file holding the same bytes give the same results."""
    content = "line one\nline two\r\nlast".encode()
    data = b"more\n" if "b" in mode else "more\n"

    def calls_on(f):
        yield lambda: f.read(4)
        yield lambda: f.readline()
        if f.writable():
            yield lambda: f.write(data)
        yield lambda: f.seek(0)
        yield lambda: f.read()

    path = tmp_path / "file"
    path.write_bytes(content)
    with builtins.open(os.open(path, os.O_RDWR), mode) as f:
        expected = [_outcome(call) for call in calls_on(f)]

    async def main():
        async with quillmar.tempfile.MemoryFile(content, mode, encoding="utf-8"
                                                if "b" not in mode else None) as f:
            fd = f.fileno()
            assert os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:quillmar")
            assert [await _our_outcome(call) for call in calls_on(f)] == expected
        assert descriptor_closed(fd)
    run(main)


def test_memory_file_checks_its_arguments_as_open_does():
    for args in [(b"", "q"), (b"", "rb", -1, "utf-8"), (b"", "r", 0)]:
        expected = _outcome(lambda: builtins.open(0, *args[1:], closefd=False))
        assert _outcome(lambda: quillmar.tempfile.MemoryFile(*args)) == expected
    with pytest.raises(TypeError):
        quillmar.tempfile.MemoryFile("text is not bytes")
