"""quillmar.tempfile against tempfile: the same names, permissions and contents, files
that are quillmar files, and removal when the block ends, however it ends. The suite
runs once per engine."""
import asyncio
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
