"""quillmar.tempfile against tempfile: the same names, permissions and contents, files
that are quillmar files, and removal when the block ends, however it ends. The suite
runs once per engine."""
import asyncio
import errno
import gc
import io
import os
import stat
import tempfile

import pytest

import quillmar
import quillmar.tempfile as qtemp


def _mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


async def _cancel_inside(block):
    """Runs the coroutine `block` as a task and cancels it once it is inside."""
    entered = asyncio.Event()
    task = asyncio.create_task(block(entered))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# -- TemporaryFile ---------------------------------------------------------------------

@pytest.mark.parametrize("mode, data", [("w+b", b"a\r\nb\nc"), ("w+", "a\r\nb\nc\u00e9")])
def test_temporary_file_has_no_name_and_holds_what_tempfile_holds(tmp_path, run, mode, data):
    with tempfile.TemporaryFile(mode, dir=tmp_path, encoding=None if "b" in mode else "utf-8") as f:
        f.write(data)
        f.seek(0)
        expected = f.read(), f.mode, type(f.name)

    async def main():
        async with qtemp.TemporaryFile(mode, dir=tmp_path,
                                       encoding=None if "b" in mode else "utf-8") as f:
            assert isinstance(f, quillmar.AsyncBinaryFile if "b" in mode else quillmar.AsyncTextFile)
            assert os.listdir(tmp_path) == []
            await f.write(data)
            await f.seek(0)
            got = await f.read(), f.mode, type(f.name)
        assert f.closed
        return got
    assert run(main) == expected
    assert os.listdir(tmp_path) == []


def test_temporary_file_without_o_tmpfile_is_unlinked_at_once(fuse, run):
    # A file system without O_TMPFILE (this FUSE one refuses it) gets a named file,
    # removed before use.
    fs = fuse()

    async def main():
        f = await qtemp.TemporaryFile(dir=fs.mountpoint)
        assert os.listdir(fs.mountpoint) == []
        assert await f.write(b"x") == 1
        await f.seek(0)
        assert await f.read() == b"x"
        await f.close()
    run(main)


# -- NamedTemporaryFile ----------------------------------------------------------------

def test_named_temporary_file_is_named_as_tempfile_names_it(tmp_path, run):
    with tempfile.NamedTemporaryFile(prefix="pre", suffix=".suf", dir=tmp_path) as theirs:
        expected = (os.path.dirname(theirs.name), _mode(theirs.name), theirs.file.mode,
                    len(os.path.basename(theirs.name)))

    async def main():
        async with qtemp.NamedTemporaryFile(prefix="pre", suffix=".suf", dir=tmp_path) as f:
            name = os.path.basename(f.name)
            assert name.startswith("pre") and name.endswith(".suf")
            assert f.file.name == f.name
            assert await f.write(b"data") == 4
            await f.seek(0)
            assert await f.read() == b"data"
            with open(f.name, "rb") as reader:
                assert reader.read() == b"data"
            got = (os.path.dirname(f.name), _mode(f.name), f.file.mode, len(name))
        assert not os.path.exists(f.name)
        return got
    assert run(main) == expected


@pytest.mark.parametrize("delete, delete_on_close, after_close, after_block", [
    (True, True, False, False),
    (True, False, True, False),
    (False, True, True, True),
])
def test_named_temporary_file_goes_when_tempfile_lets_it_go(tmp_path, run, delete,
                                                            delete_on_close, after_close,
                                                            after_block):
    def exists_after(opened, close):
        with opened as f:
            close(f)
            at_close = os.path.exists(f.name)
        return at_close, os.path.exists(f.name), f.name

    theirs = exists_after(tempfile.NamedTemporaryFile(dir=tmp_path, delete=delete,
                                                      delete_on_close=delete_on_close),
                          lambda f: f.close())
    assert theirs[:2] == (after_close, after_block)

    async def main():
        async with qtemp.NamedTemporaryFile(dir=tmp_path, delete=delete,
                                            delete_on_close=delete_on_close) as f:
            await f.close()
            at_close = os.path.exists(f.name)
        return at_close, os.path.exists(f.name)
    assert run(main) == (after_close, after_block)


def test_named_temporary_file_is_removed_however_the_block_ends(tmp_path, run):
    async def main():
        names = []
        with pytest.raises(ZeroDivisionError):
            async with qtemp.NamedTemporaryFile("w", dir=tmp_path, delete_on_close=False) as f:
                names.append(f.name)
                await f.write("x")
                1 / 0

        async def block(entered):
            async with qtemp.NamedTemporaryFile(dir=tmp_path) as f:
                names.append(f.name)
                entered.set()
                await asyncio.sleep(10)
        await _cancel_inside(block)
        return names
    names = run(main)
    assert len(names) == 2
    assert os.listdir(tmp_path) == []


def test_temporary_names_take_the_type_of_their_parts(tmp_path, run):
    async def main():
        async with qtemp.NamedTemporaryFile(prefix=b"b", dir=os.fsencode(tmp_path)) as f:
            assert isinstance(f.name, bytes)
        with pytest.raises(TypeError) as ours:
            await qtemp.NamedTemporaryFile(prefix=b"b", suffix="s", dir=tmp_path)
        return str(ours.value)
    with pytest.raises(TypeError) as theirs:
        tempfile.NamedTemporaryFile(prefix=b"b", suffix="s", dir=tmp_path)
    assert run(main) == str(theirs.value)


# -- SpooledTemporaryFile --------------------------------------------------------------

def test_spooled_file_rolls_over_as_tempfile_does(tmp_path, run):
    def steps(f):
        seen = [f._rolled]
        f.write(b"x" * 10)
        seen.append(f._rolled)
        f.write(b"y" * 10)
        seen.append(f._rolled)
        f.seek(5)
        seen += [f.read(10), f.tell(), f.name is None]
        return seen
    with tempfile.SpooledTemporaryFile(15, dir=tmp_path) as theirs:
        expected = steps(theirs)

    async def main():
        async with qtemp.SpooledTemporaryFile(15, dir=tmp_path) as f:
            seen = [f._rolled]
            await f.write(b"x" * 10)
            seen.append(f._rolled)
            await f.write(b"y" * 10)
            seen.append(f._rolled)
            await f.seek(5)
            seen += [await f.read(10), await f.tell(), f.name is None]
            assert isinstance(f._file, quillmar.AsyncBinaryFile)
            assert os.listdir(tmp_path) == []     # the file it rolled into has no name
        assert f.closed
        return seen
    assert run(main) == expected == [False, False, True, b"xxxxxyyyyy", 15, False]


def test_spooled_text_keeps_its_place_through_a_rollover(tmp_path, run):
    text = "\u00e9t\u00e9\r\nhiver\n" * 3

    async def main():
        f = qtemp.SpooledTemporaryFile(mode="w+", encoding="utf-8", dir=tmp_path)
        await f.write(text)
        await f.seek(0)
        first = await f.read(3)
        assert not f._rolled
        fd = await f.fileno()                  # rolls over
        assert f._rolled and fd == f._file.fileno()
        rest = await f.read()
        lines = [line async for line in f]
        encoding, newlines = f.encoding, f.newlines
        await f.close()
        return first + rest, lines, encoding, newlines
    with tempfile.SpooledTemporaryFile(mode="w+", encoding="utf-8", dir=tmp_path) as theirs:
        theirs.write(text)
        theirs.seek(0)
        first = theirs.read(3)
        theirs.rollover()
        expected = first + theirs.read(), list(theirs), theirs.encoding, theirs.newlines
    assert run(main) == expected


@pytest.mark.parametrize("trigger, encoding", [
    ("rollover", "utf-8"), ("rollover", "utf-16"), ("fileno", "utf-8"), ("fileno", "utf-16"),
    # Truncating a utf-16 text file past its end is the text file's own matter.
    ("past max_size", "utf-8"),
])
def test_spooled_text_rolls_over_where_a_line_ended(tmp_path, run, trigger, encoding):
    # The line ends at a lone \r: the in-memory file has decoded past it to see whether
    # a \n follows, so its place is a byte with decoder state, not a plain offset.
    text = "ab\rcd\n"
    size = len(text.encode(encoding))

    with tempfile.SpooledTemporaryFile(size, "w+", encoding=encoding, dir=tmp_path) as theirs:
        theirs.write(text)
        theirs.seek(0)
        line = theirs.readline()
        {"rollover": theirs.rollover, "fileno": theirs.fileno,
         "past max_size": lambda: theirs.truncate(size + 4)}[trigger]()
        assert theirs._rolled
        rest = theirs.read()
        theirs.seek(0)
        expected = line, rest, theirs.read()

    async def main():
        async with qtemp.SpooledTemporaryFile(size, "w+", encoding=encoding, dir=tmp_path) as f:
            await f.write(text)
            await f.seek(0)
            line = await f.readline()
            await {"rollover": f.rollover, "fileno": f.fileno,
                   "past max_size": lambda: f.truncate(size + 4)}[trigger]()
            assert f._rolled
            rest = await f.read()
            await f.seek(0)
            return line, rest, await f.read()
    assert run(main) == expected
    assert expected[0] == "ab\n" and expected[1].startswith("cd\n")


@pytest.mark.parametrize("rolled", [False, True], ids=["in-memory", "rolled"])
def test_spooled_file_reads_into_and_detaches_as_tempfile(tmp_path, run, rolled):
    data = b"0123456789"
    with tempfile.SpooledTemporaryFile(dir=tmp_path) as theirs:
        theirs.write(data)
        if rolled:
            theirs.rollover()
        theirs.seek(0)
        into, into1 = bytearray(3), bytearray(3)
        expected = [theirs.read1(2), theirs.readinto(into), theirs.readinto1(into1), into, into1]
        if not rolled:
            with pytest.raises(io.UnsupportedOperation):
                theirs.detach()
    async def main():
        async with qtemp.SpooledTemporaryFile(dir=tmp_path) as f:
            await f.write(data)
            if rolled:
                await f.rollover()
            await f.seek(0)
            into, into1 = bytearray(3), bytearray(3)
            got = [await f.read1(2), await f.readinto(into), await f.readinto1(into1), into, into1]
            if not rolled:
                with pytest.raises(io.UnsupportedOperation):
                    await f.detach()
        text = qtemp.SpooledTemporaryFile(mode="w+", encoding="utf-8", dir=tmp_path)
        await text.write("text")
        if rolled:
            await text.rollover()
        binary = await text.detach()
        if not rolled:
            # The data in memory: an io.BytesIO, as tempfile's gives.
            return got, binary.getvalue()
        await binary.seek(0)
        got_text = await binary.read()
        await binary.close()
        return got, got_text
    # A text file's detach gives its binary layer, with what was written.
    assert run(main) == (expected, b"text")


def test_spooled_binary_file_has_no_encoding(run):
    async def main():
        async with qtemp.SpooledTemporaryFile() as f:
            with pytest.raises(AttributeError):
                f.encoding
            assert f.mode == "w+b"
            await f.truncate(0)
    run(main)


# -- TemporaryDirectory ----------------------------------------------------------------

def _fill(directory, outside):
    """Files, a deep tree, and symbolic links out of the directory."""
    os.makedirs(os.path.join(directory, "a", "b", "c"))
    for name in ("f", "a/g", "a/b/c/h"):
        with open(os.path.join(directory, name), "w") as f:
            f.write(name)
    os.symlink(outside, os.path.join(directory, "out"))
    os.symlink(os.path.join(outside, "kept"), os.path.join(directory, "a", "outfile"))


def test_temporary_directory_is_made_and_removed_as_tempfile_does(tmp_path, run):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_text("kept")
    with tempfile.TemporaryDirectory(prefix="p", suffix="s", dir=tmp_path) as theirs:
        expected = _mode(theirs), os.path.basename(theirs)[0], os.path.basename(theirs)[-1]

    async def main():
        async with qtemp.TemporaryDirectory(prefix="p", suffix="s", dir=tmp_path) as name:
            got = _mode(name), os.path.basename(name)[0], os.path.basename(name)[-1]
            _fill(name, outside)
        assert not os.path.exists(name)
        return got
    assert run(main) == expected
    # What the links pointed to is still there.
    assert sorted(os.listdir(tmp_path)) == ["outside"]
    assert (outside / "kept").read_text() == "kept"


def test_temporary_directory_is_removed_however_the_block_ends(tmp_path, run):
    async def main():
        names = []
        with pytest.raises(KeyError):
            async with qtemp.TemporaryDirectory(dir=tmp_path) as name:
                names.append(name)
                _fill(name, tmp_path)
                raise KeyError

        async def block(entered):
            async with qtemp.TemporaryDirectory(dir=tmp_path) as name:
                names.append(name)
                _fill(name, tmp_path)
                entered.set()
                await asyncio.sleep(10)
        await _cancel_inside(block)
        return names
    assert len(run(main)) == 2
    assert os.listdir(tmp_path) == []


def test_temporary_directory_awaited_kept_or_cleaned(tmp_path, run):
    async def main():
        d = await qtemp.TemporaryDirectory(dir=os.fsencode(tmp_path))
        assert isinstance(d.name, bytes) and os.path.isdir(d.name)
        _fill(os.fsdecode(d.name), tmp_path)
        await d.cleanup()
        await d.cleanup()                       # again: nothing to do
        assert not os.path.exists(d.name)
        async with qtemp.TemporaryDirectory(dir=tmp_path, delete=False) as kept:
            pass
        assert os.path.isdir(kept)
        os.rmdir(kept)
        # Something removed meanwhile, or made unremovable, is left as tempfile leaves it.
        async with qtemp.TemporaryDirectory(dir=tmp_path) as gone:
            os.rmdir(gone)
        d = await qtemp.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=True)
        os.mkfifo(os.path.join(d.name, "fifo"))
        await d.cleanup()
        assert not os.path.exists(d.name)
    run(main)
    assert os.listdir(tmp_path) == []


def test_gettempdir_agrees_with_tempfile(run, monkeypatch, tmp_path):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    got = run(qtemp.gettempdir)
    assert tempfile.tempdir == got
    monkeypatch.setattr(tempfile, "tempdir", None)
    assert tempfile.gettempdir() == got == str(tmp_path)
    assert os.listdir(tmp_path) == []


# -- what a cancelled or dropped caller leaves -----------------------------------------

def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


async def _inside_spooled_rollover(directory):
    async with qtemp.SpooledTemporaryFile(dir=directory) as f:
        await f.write(b"x")
        await f.rollover()
        await asyncio.sleep(10)


async def _inside(opening):
    async with opening:
        await asyncio.sleep(10)


async def _inside_kept(directory):
    f = await qtemp.NamedTemporaryFile(dir=directory, delete=False)
    try:
        await asyncio.sleep(10)
    finally:
        await f.close()
        os.unlink(f.name)


@pytest.mark.parametrize("block", [
    lambda d: _inside(qtemp.NamedTemporaryFile(dir=d)),
    _inside_kept,
    lambda d: _inside(qtemp.TemporaryFile(dir=d)),
    lambda d: _inside(qtemp.TemporaryDirectory(dir=d)),
    _inside_spooled_rollover,
], ids=["named", "named-kept", "unnamed", "directory", "spooled-rollover"])
def test_cancelled_creation_leaves_no_file_and_no_descriptor(tmp_path, run, block):
    """Tasks cancelled at every step of making a file or directory: what the creation
    completed in the background is closed and removed, whatever `delete` says, since
    nobody ever had it."""
    async def settled(before=None):
        async def empty():
            while os.listdir(tmp_path) or (before is not None and _open_descriptors() > before):
                await asyncio.sleep(0.01)
        try:
            await asyncio.wait_for(empty(), 30)
        except TimeoutError:
            pass
        # One of the warm-up's may still have been closing when `before` was counted.
        return os.listdir(tmp_path), before is not None and max(0, _open_descriptors() - before)

    async def main():
        # Once first, for the descriptors the engine keeps.
        await asyncio.wait_for(_inside_cancelled_after(50, block, tmp_path), 30)
        await settled()
        before = _open_descriptors()
        for steps in range(40):
            await asyncio.wait_for(_inside_cancelled_after(steps, block, tmp_path), 30)
        assert await settled(before) == ([], 0)
    run(main)


async def _inside_cancelled_after(steps, block, directory):
    task = asyncio.create_task(block(directory))
    for _ in range(steps):
        await asyncio.sleep(0)
    task.cancel()
    await asyncio.wait([task])
    assert task.cancelled()


@pytest.mark.parametrize("cancels", [3, 5])
def test_temporary_directory_removal_outlasts_repeated_cancellation(tmp_path, run, cancels):
    """A task group torn down under a timeout, or a second Ctrl-C, cancels the task again
    while its directory is being removed: the removal still finishes."""
    async def main():
        entered = asyncio.Event()

        async def block():
            async with qtemp.TemporaryDirectory(dir=tmp_path) as name:
                _fill(name, tmp_path)
                entered.set()
                await asyncio.sleep(10)
        task = asyncio.create_task(block())
        await entered.wait()
        for _ in range(cancels):
            task.cancel()
            await asyncio.sleep(0)
        await asyncio.wait_for(asyncio.wait([task]), 30)
        assert task.cancelled()
    run(main)
    assert os.listdir(tmp_path) == []


def _chain(top, depth):
    """`depth` directories, each in the last, with a file at the bottom."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(os.open("f", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
    finally:
        os.close(fd)


@pytest.mark.parametrize("how", ["block", "block, ignoring errors", "collected"])
def test_temporary_directory_removes_a_deep_chain(tmp_path, run, how):
    # Deeper than the interpreter's recursion limit.
    depth = 1500

    async def main():
        if how == "collected":
            d = await qtemp.TemporaryDirectory(dir=tmp_path)
            _chain(d.name, depth)
            with pytest.warns(ResourceWarning):
                del d
                gc.collect()
            return
        async with qtemp.TemporaryDirectory(dir=tmp_path,
                                            ignore_cleanup_errors="ignoring" in how) as name:
            _chain(name, depth)
    run(main)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("closed", [False, True], ids=["awaited", "closed-kept-on-close"])
def test_named_temporary_file_goes_when_its_wrapper_is_collected(tmp_path, run, closed):
    def theirs():
        f = tempfile.NamedTemporaryFile(dir=tmp_path, delete_on_close=False)
        if closed:
            f.close()
        name = f.name
        del f
        gc.collect()
        return os.path.exists(name)

    async def ours():
        f = await qtemp.NamedTemporaryFile(dir=tmp_path, delete_on_close=False)
        await f.write(b"x")
        if closed:
            await f.close()
        else:
            # What the file holds is no concern here, only its name.
            await f.file.close()
        name = f.name
        del f
        await asyncio.sleep(0)       # the loop's callbacks of the opening let it go
        gc.collect()
        return os.path.exists(name)
    assert run(ours) == theirs() is False
    assert os.listdir(tmp_path) == []


def test_gettempdir_leaves_no_probe_in_a_full_directory(tiny_tmpfs, run, monkeypatch):
    fd = os.open(tiny_tmpfs / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)
    monkeypatch.setenv("TMPDIR", str(tiny_tmpfs))
    monkeypatch.setattr(tempfile, "tempdir", None)
    got = run(qtemp.gettempdir)
    assert os.listdir(tiny_tmpfs) == ["filler"]
    monkeypatch.setattr(tempfile, "tempdir", None)
    assert tempfile.gettempdir() == got != str(tiny_tmpfs)
    assert os.listdir(tiny_tmpfs) == ["filler"]
