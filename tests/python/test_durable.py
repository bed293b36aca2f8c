"""flush() as the built-in's (a hand-over to the kernel), fsync()/fdatasync() of the
files and of quillmar.os for durability, and atomic_write(): side by side with the
built-in open, os.fsync and the temporary-file-and-rename recipe."""
import asyncio
import builtins
import errno
import os
import stat
import threading
import warnings

import pytest

import quillmar
import quillmar.os
import quillmar.tempfile


def outcome(call):
    """What a call gave: ("ok", value) or the exception's class and args."""
    try:
        return ("ok", call())
    except Exception as e:          # noqa: BLE001 - compared whole
        return (type(e), e.args)


async def aoutcome(awaitable):
    try:
        return ("ok", await awaitable)
    except Exception as e:          # noqa: BLE001 - compared whole
        return (type(e), e.args)


@pytest.fixture
def comm():
    """/proc/self/comm, a procfs file that takes writes: its current content, written back
    as it was, renames nothing."""
    with builtins.open("/proc/self/comm", "rb") as f:
        name = f.read()
    yield "/proc/self/comm", name.rstrip(b"\n")
    with builtins.open("/proc/self/comm", "wb") as f:
        f.write(name.rstrip(b"\n"))


# -- flush -------------------------------------------------------------------------------

@pytest.mark.parametrize("target", ["/dev/null", "/dev/zero", "comm", "file"])
@pytest.mark.parametrize("mode", ["wb", "w"])
def test_flush_hands_over_as_the_builtin(run, tmp_path, comm, target, mode):
    """flush() gives what the built-in's gives where fsync would fail (devices, procfs),
    and a regular file's written bytes are there for another reader once it returns,
    those of a write of its own still in flight included."""
    path, data = (comm if target == "comm"
                  else (str(tmp_path / "f"), b"line\n") if target == "file"
                  else (target, b"line\n"))
    text = mode == "w"
    payload = data.decode() if text else data

    with builtins.open(path, mode) as f:
        f.write(payload)
        expected = outcome(f.flush)
        expected_seen = builtins.open(path, "rb").read() if target == "file" else None

    async def main():
        async with quillmar.open(path, mode) as f:
            await f.write(payload)
            assert await aoutcome(f.flush()) == expected
            if target == "file":
                assert builtins.open(path, "rb").read() == expected_seen == data
                if not text:
                    # A write as large as the buffer goes out on its own; a flush
                    # called while it runs returns once it has landed.
                    big = os.urandom(16 << 20)
                    writing = asyncio.ensure_future(f.write(big))
                    await asyncio.sleep(0)
                    await f.flush()
                    assert builtins.open(path, "rb").read() == data + big
                    await writing
    run(main)


def test_flush_of_a_closed_or_read_only_file_as_the_builtin(run, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")

    async def main():
        async with quillmar.open(path, "rb") as f:
            assert await f.flush() is None
        with pytest.raises(ValueError):
            await f.flush()
    run(main)


# -- fsync and fdatasync of a file -------------------------------------------------------

@pytest.mark.parametrize("method", ["fsync", "fdatasync"])
@pytest.mark.parametrize("mode", ["wb", "w"])
@pytest.mark.parametrize("target", ["file", "/dev/null", "pipe", "read-only"])
def test_file_sync_raises_what_os_sync_raises(run, tmp_path, method, mode, target):
    """f.fsync() is the built-in's write + flush + os.fsync(f): the data is out (another
    reader sees it) and synced, and a file that cannot be synced (a device, a pipe)
    raises os.fsync's EINVAL; a read-only file syncs, as os.fsync syncs it."""
    sync = getattr(os, method)
    if target == "read-only":
        mode = mode.replace("w", "r")
    data = b"record\n"
    payload = data if "b" in mode else data.decode()

    def opened(kind):
        """(path or descriptor, what closes the rest) of a fresh target."""
        if target == "pipe":
            reader, writer = os.pipe()
            return writer, lambda: os.close(reader)
        if target == "file" or target == "read-only":
            path = tmp_path / f"{kind}.bin"
            path.write_bytes(b"" if target == "file" else data)
            return str(path), lambda: None
        return target, lambda: None

    where, done = opened("builtin")
    with builtins.open(where, mode) as f:
        if f.writable():
            f.write(payload)
            f.flush()
        expected = outcome(lambda: sync(f.fileno()))
    done()

    async def main():
        where, done = opened("ours")
        try:
            async with quillmar.open(where, mode) as f:
                if f.writable():
                    await f.write(payload)
                assert await aoutcome(getattr(f, method)()) == expected
                if target in ("file", "read-only"):
                    assert builtins.open(where, "rb").read() == data
        finally:
            done()
    run(main)


@pytest.mark.parametrize("method", ["fsync", "fdatasync"])
@pytest.mark.parametrize("mode", ["wb", "w"])
def test_file_sync_after_close_or_detach_raises_as_os_sync(run, tmp_path, method, mode):
    sync = getattr(os, method)
    path = tmp_path / "f"
    with builtins.open(path, mode) as f:
        pass
    closed = outcome(lambda: sync(f))
    g = builtins.open(path, mode)
    g.detach().close()
    detached = outcome(lambda: sync(g))

    async def main():
        async with quillmar.open(path, mode) as f:
            pass
        with pytest.raises(ValueError, match="closed file"):
            await getattr(f, method)()
        with pytest.raises(ValueError, match="closed file"):
            await getattr(quillmar.os, method)(f)
        g = await quillmar.open(path, mode)
        raw = await g.detach()
        with pytest.raises(ValueError) as info:
            await getattr(g, method)()
        assert (ValueError, info.value.args) == detached
        if hasattr(raw, "close"):
            await raw.close()
    assert closed[0] is ValueError
    run(main)


def test_fsync_covers_writes_called_before_it(run, tmp_path):
    """Writes of every kind called before the sync (buffered, as large as the buffer,
    from writelines) have landed when it returns, even when started together."""
    path = tmp_path / "f"
    parts = [b"a" * 10, os.urandom(16 << 20), b"b" * 70_000, b"c" * 5]

    async def main():
        async with quillmar.open(path, "wb") as f:
            writing = [asyncio.ensure_future(f.write(parts[0])),
                       asyncio.ensure_future(f.write(parts[1])),
                       asyncio.ensure_future(f.writelines(parts[2:]))]
            await asyncio.sleep(0)
            await f.fsync()
            assert path.read_bytes() == b"".join(parts)
            await asyncio.gather(*writing)
    run(main)


# -- quillmar.os.fsync and fdatasync ------------------------------------------------------

class _FilenoGives:
    def __init__(self, value):
        self.value = value

    def fileno(self):
        return self.value


@pytest.mark.parametrize("method", ["fsync", "fdatasync"])
@pytest.mark.parametrize("kind", ["file", "devnull", "pipe", "closed", "negative", "huge",
                                  "float", "str", "none", "fileno-str", "fileno-negative",
                                  "object-with-fileno", "builtin-file"])
def test_os_sync_matches_os(run, tmp_path, method, kind):
    """quillmar.os.fsync/fdatasync take what os.fsync takes (an int, or an object with
    fileno()) and raise what it raises: EINVAL for what cannot be synced, EBADF for a
    closed descriptor, and its conversion errors."""
    path = tmp_path / "f"
    path.write_bytes(b"x")
    opened = []

    def fd(path_, flags):
        n = os.open(path_, flags)
        opened.append(n)
        return n

    def argument():
        match kind:
            case "file": return fd(path, os.O_RDWR)
            case "devnull": return fd(os.devnull, os.O_WRONLY)
            case "pipe":
                r, w = os.pipe()
                opened.extend((r, w))
                return w
            case "closed":
                # Far above what the loop and its ring open meanwhile.
                with pytest.raises(OSError):
                    os.fstat(4000)
                return 4000
            case "negative": return -1
            case "huge": return 2**31
            case "float": return 1.5
            case "str": return "x"
            case "none": return None
            case "fileno-str": return _FilenoGives("x")
            case "fileno-negative": return _FilenoGives(-3)
            case "object-with-fileno": return _FilenoGives(fd(path, os.O_RDONLY))
            case _:
                f = builtins.open(path, "rb")
                opened.append(f)
                return f

    def close_all():
        for o in opened:
            o.close() if hasattr(o, "close") else os.close(o)
        opened.clear()

    expected = outcome(lambda: getattr(os, method)(argument()))
    close_all()

    async def main():
        try:
            assert await aoutcome(getattr(quillmar.os, method)(argument())) == expected
        finally:
            close_all()
    run(main)


def test_os_sync_of_a_bool_warns_as_os(run):
    """A bool is taken as the descriptor it equals (1: whatever stdout is here), with
    os.fsync's warning where the running Python's gives one (3.13 and later)."""
    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        expected = outcome(lambda: os.fsync(True))

    async def main():
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            assert await aoutcome(quillmar.os.fsync(True)) == expected
        assert [(w.category, str(w.message)) for w in ours] \
            == [(w.category, str(w.message)) for w in theirs]
    run(main)


@pytest.mark.parametrize("method", ["fsync", "fdatasync"])
@pytest.mark.parametrize("kind", ["binary", "text", "named", "spooled"])
def test_os_sync_of_a_quillmar_file_writes_out_its_buffer(run, tmp_path, method, kind):
    """Given a quillmar file (or temporary file), quillmar.os.fsync writes out what the
    file buffers before the sync, where os.fsync of the descriptor would sync without
    it."""
    path = tmp_path / "f"

    async def main():
        if kind in ("binary", "text"):
            f = await quillmar.open(path, "wb" if kind == "binary" else "w")
            await f.write(b"data" if kind == "binary" else "data")
            name = path
        elif kind == "named":
            f = await quillmar.tempfile.NamedTemporaryFile(dir=tmp_path)
            await f.write(b"data")
            name = f.name
        else:
            f = quillmar.tempfile.SpooledTemporaryFile(max_size=100, dir=tmp_path)
            await f.write(b"data")
        await getattr(quillmar.os, method)(f)
        if kind == "spooled":
            assert os.pread(await f.fileno(), 10, 0) == b"data"
        else:
            assert builtins.open(name, "rb").read() == b"data"
        await f.close()
    run(main)


# -- atomic_write ------------------------------------------------------------------------

OLD, NEW = b"old content\n" * 1000, b"new content\n" * 3000


def _leftovers(directory, keep):
    return sorted(set(os.listdir(directory)) - set(keep))


@pytest.mark.parametrize("durable", [True, False])
@pytest.mark.parametrize("mode", ["wb", "w", "w+b"])
@pytest.mark.parametrize("exists", [True, False])
def test_atomic_write_replaces_the_file(run, tmp_path, durable, mode, exists):
    path = tmp_path / "target"
    if exists:
        path.write_bytes(OLD)
    payload = NEW if "b" in mode else NEW.decode()

    async def main():
        async with quillmar.atomic_write(path, mode, durable=durable) as f:
            assert f.writable() and os.path.dirname(f.name) == str(tmp_path)
            assert await f.write(payload) == len(payload)
            if "+" in mode:
                await f.seek(0)
                assert await f.read(3) == payload[:3]
            # Nothing of the new content shows before the block ends.
            assert path.read_bytes() == OLD if exists else not path.exists()
        assert path.read_bytes() == NEW
        assert _leftovers(tmp_path, ["target"]) == []
    run(main)


@pytest.mark.parametrize("bits", [0o666, 0o600, 0o4755])
def test_atomic_write_keeps_the_permission_bits_of_the_file_it_replaces(run, tmp_path, bits):
    """Kept whole, also those the umask would take from a new file, and the set-id bit."""
    path = tmp_path / "target"
    path.write_bytes(OLD)
    os.chmod(path, bits)
    old_umask = os.umask(0o022)
    try:
        async def main():
            await quillmar.write_bytes(path, NEW, atomic=True)
        run(main)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == bits
    assert path.read_bytes() == NEW


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_atomic_write_gives_a_new_file_the_bits_open_gives(run, tmp_path, umask):
    old_umask = os.umask(umask)
    try:
        with builtins.open(tmp_path / "theirs", "wb"):
            pass

        async def main():
            await quillmar.write_text(tmp_path / "ours", "x", atomic=True)
        run(main)
    finally:
        os.umask(old_umask)
    assert os.stat(tmp_path / "ours").st_mode == os.stat(tmp_path / "theirs").st_mode


@pytest.mark.parametrize("exists", [True, False])
def test_atomic_write_block_that_raises_leaves_the_target(run, tmp_path, exists):
    path = tmp_path / "target"
    if exists:
        path.write_bytes(OLD)

    async def main():
        with pytest.raises(KeyError):
            async with quillmar.atomic_write(path, "wb") as f:
                await f.write(NEW)
                raise KeyError("stop")
    run(main)
    assert path.read_bytes() == OLD if exists else not path.exists()
    assert _leftovers(tmp_path, ["target"]) == []


async def _cancel_after(turns, work):
    """Runs `work()` in a task and cancels it after `turns` turns of the loop: True if
    the cancellation landed, False if the task had finished."""
    task = asyncio.ensure_future(work())
    for _ in range(turns):
        if task.done():
            break
        await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return True
    return False


def _sweep():
    """Every turn at first, then ever further apart, so that a sync that takes a while
    is reached in a bounded number of runs."""
    n = 0
    while True:
        n = n + 1 if n < 40 else n * 3 // 2
        yield n


@pytest.mark.parametrize("durable", [True, False])
@pytest.mark.parametrize("exists", [True, False])
def test_atomic_write_cancelled_at_each_wait(run, tmp_path, durable, exists):
    """Cancelled at any point, the target holds the old content (or is still missing)
    or, when the cancellation came once the rename had begun, the whole new content;
    the temporary file is never left behind."""
    path = tmp_path / "target"

    async def work():
        async with quillmar.atomic_write(path, "wb", durable=durable) as f:
            await f.write(NEW[:100])
            await asyncio.sleep(0)
            await f.write(NEW[100:])

    async def main():
        kept = 0
        for turns in _sweep():
            if exists:
                path.write_bytes(OLD)
            elif path.exists():
                path.unlink()
            cancelled = await _cancel_after(turns, work)
            assert _leftovers(tmp_path, ["target"]) == []
            content = path.read_bytes() if path.exists() else None
            assert content in (OLD if exists else None, NEW)
            if not cancelled:
                assert content == NEW
                break
            kept += content != NEW
        assert kept >= 2           # cancelled before the rename: in the block, and before
    run(main)


def test_atomic_write_readers_see_old_or_new_never_a_mix(run, tmp_path):
    """A reader in another thread, reading the file over and over while it is replaced
    again and again, finds one whole version each time, never an empty or mixed file."""
    path = tmp_path / "target"
    versions = [bytes([65 + i]) * (100_000 + i) for i in range(4)]
    path.write_bytes(versions[0])
    stop = threading.Event()
    seen = []

    def reader():
        while not stop.is_set():
            with builtins.open(path, "rb") as f:
                seen.append(f.read())

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        async def main():
            for i in range(40):
                await quillmar.write_bytes(path, versions[i % 4], atomic=True)
        run(main)
    finally:
        stop.set()
        thread.join()
    assert seen and all(s in versions for s in seen)


def test_atomic_write_through_a_symbolic_link_replaces_what_it_leads_to(run, tmp_path):
    """As the built-in open writes through a link (and so write_text without atomic), the
    file the link leads to is replaced and the link stays a link; a dangling link gets
    its file made, as open makes it."""
    def layout(side):
        base = tmp_path / side
        (base / "real").mkdir(parents=True)
        (base / "real" / "file").write_bytes(OLD)
        os.symlink("real/file", base / "link")
        os.symlink("real/missing", base / "dangling")
        return base

    def state(base):
        return {name: (os.path.islink(base / name), os.readlink(base / name),
                       (base / name).read_bytes()) for name in ("link", "dangling")}

    theirs = layout("theirs")
    for name in ("link", "dangling"):
        with builtins.open(theirs / name, "wb") as f:
            f.write(NEW)
    ours = layout("ours")

    async def main():
        for name in ("link", "dangling"):
            await quillmar.write_bytes(ours / name, NEW, atomic=True)
    run(main)
    assert state(ours) == state(theirs)
    assert sorted(os.listdir(ours / "real")) == ["file", "missing"]


@pytest.mark.parametrize("mode", ["r", "rb", "a", "ab", "x", "xb", "r+", "w+r", "wq", "ww"])
def test_atomic_write_refuses_modes_that_do_not_replace(tmp_path, mode):
    with pytest.raises(ValueError):
        quillmar.atomic_write(tmp_path / "f", mode)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["missing-directory", "directory", "encoding", "newline"])
def test_atomic_write_errors_as_open(run, tmp_path, kind):
    """What the built-in open(path, "w") raises, atomic_write raises, by the time its
    block starts, and it leaves nothing behind."""
    (tmp_path / "dir").mkdir()
    path = tmp_path / ("no/such" if kind == "missing-directory" else "dir"
                       if kind == "directory" else "f")
    kwargs = ({"encoding": "no-such-codec"} if kind == "encoding"
              else {"newline": "x"} if kind == "newline" else {})
    expected = outcome(lambda: builtins.open(path, "w", **kwargs).close())
    assert expected[0] != "ok"
    if kind in ("encoding", "newline"):
        path.unlink()           # made by the built-in open before it checked the rest

    async def main():
        async def enter():
            async with quillmar.atomic_write(path, "w", **kwargs):
                pass
        got = await aoutcome(enter())
        assert got[0] is expected[0]
        assert _leftovers(tmp_path, ["dir"]) == []
        assert os.listdir(tmp_path / "dir") == []
    run(main)


def test_atomic_helpers_return_what_the_plain_ones_return(run, tmp_path):
    async def main():
        assert await quillmar.write_bytes(tmp_path / "b", bytearray(NEW), atomic=True) \
            == await quillmar.write_bytes(tmp_path / "b2", bytearray(NEW))
        assert await quillmar.write_text(tmp_path / "t", "é\n", "latin-1", atomic=True) \
            == await quillmar.write_text(tmp_path / "t2", "é\n", "latin-1")
        assert (tmp_path / "t").read_bytes() == (tmp_path / "t2").read_bytes() == b"\xe9\n"
        with pytest.raises(TypeError):
            await quillmar.write_bytes(3, b"x", atomic=True)
    run(main)


def test_atomic_write_with_the_file_closed_in_the_block(run, tmp_path):
    path = tmp_path / "target"

    async def main():
        async with quillmar.atomic_write(path, "wb") as f:
            await f.write(NEW)
            await f.close()
    run(main)
    assert path.read_bytes() == NEW
    assert os.listdir(tmp_path) == ["target"]
