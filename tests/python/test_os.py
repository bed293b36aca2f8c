"""quillmar.os and quillmar.os.path against os and os.path, side by side on the same
inputs: the same results, and the same exceptions (type, errno, file names), for files,
directories, symbolic links, missing paths, existing targets, descriptors, dir_fd and
permissions. The suite runs once per engine."""
import asyncio
import json
import os
import pathlib
import stat

import pytest

import quillmar
import quillmar.os
import quillmar.os.path

qos = quillmar.os
qpath = quillmar.os.path


def build_tree(root):
    """The tree every comparison starts from."""
    os.makedirs(root / "dir" / "sub")
    (root / "file").write_bytes(b"0123456789")
    (root / "dir" / "inner").write_bytes(b"inner")
    (root / "empty").mkdir()
    os.symlink("file", root / "link")
    os.symlink("dir", root / "dirlink")
    os.symlink("missing", root / "broken")
    os.symlink("loop", root / "loop")
    os.mkfifo(root / "fifo")


def snapshot(root):
    """What a tree holds: each entry's kind, mode, and content or link target."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(full))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    what = ("file", f.read(), st.st_nlink)
            else:
                what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            found[os.path.relpath(full, root)] = what
    return found


def described(value, root):
    """A result or an exception in a form two trees can compare: paths under `root` are
    shown relative to it."""
    def rel(v):
        if isinstance(v, str) and v.startswith(str(root)):
            return "<root>" + v[len(str(root)):]
        if isinstance(v, bytes) and v.startswith(os.fsencode(root)):
            return b"<root>" + v[len(os.fsencode(root)):]
        return v
    if isinstance(value, BaseException):
        return (type(value), getattr(value, "errno", None), tuple(rel(a) for a in value.args),
                rel(getattr(value, "filename", None)), rel(getattr(value, "filename2", None)))
    if isinstance(value, os.stat_result):
        return (tuple(value), value.st_atime, value.st_mtime, value.st_ctime, value.st_atime_ns,
                value.st_mtime_ns, value.st_ctime_ns, value.st_blksize, value.st_blocks,
                value.st_rdev)
    if isinstance(value, os.statvfs_result):
        # The free counts move with everything else on the machine.
        return (value.f_bsize, value.f_frsize, value.f_blocks, value.f_files, value.f_flag,
                value.f_namemax, value.f_fsid)
    if isinstance(value, list):
        return [rel(v) for v in value]
    return rel(value)


def sync_outcome(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - compared below
        return e


async def async_outcome(fn, *args, **kwargs):
    try:
        return await fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - compared below
        return e


@pytest.fixture
def trees(tmp_path):
    """Two identical trees: one for os, one for quillmar.os."""
    roots = tmp_path / "os", tmp_path / "ours"
    for root in roots:
        build_tree(root)
    return roots


# -- calls that change nothing ---------------------------------------------------------

# (name, call): `call(module, root, dir_fd)` makes the call with either the os functions
# (os, os.path) or ours, on paths under `root`; dir_fd is open on `root`.
def _os(module):
    return os if module == "os" else qos


def _osp(module):
    return os.path if module == "os" else qpath


READING = [
    ("stat file", lambda m, r, d: _os(m).stat(r / "file")),
    ("stat dir, bytes", lambda m, r, d: _os(m).stat(os.fsencode(r / "dir"))),
    ("stat through link", lambda m, r, d: _os(m).stat(str(r / "link"))),
    ("stat link itself", lambda m, r, d: _os(m).stat(r / "link", follow_symlinks=False)),
    ("stat broken link", lambda m, r, d: _os(m).stat(r / "broken")),
    ("stat link loop", lambda m, r, d: _os(m).stat(r / "loop")),
    ("stat missing", lambda m, r, d: _os(m).stat(r / "nope")),
    ("stat under a file", lambda m, r, d: _os(m).stat(r / "file" / "x")),
    ("stat fifo", lambda m, r, d: _os(m).stat(r / "fifo")),
    ("stat with dir_fd", lambda m, r, d: _os(m).stat("dir/inner", dir_fd=d)),
    ("stat missing with dir_fd", lambda m, r, d: _os(m).stat("nope", dir_fd=d)),
    ("stat descriptor", lambda m, r, d: _os(m).stat(d)),
    ("stat bad descriptor", lambda m, r, d: _os(m).stat(999_999)),
    ("stat descriptor with dir_fd", lambda m, r, d: _os(m).stat(d, dir_fd=d)),
    ("stat descriptor not following", lambda m, r, d: _os(m).stat(d, follow_symlinks=False)),
    ("stat empty path", lambda m, r, d: _os(m).stat("")),
    ("stat NUL", lambda m, r, d: _os(m).stat(str(r) + "/fi\0le")),
    ("stat wrong type", lambda m, r, d: _os(m).stat([str(r)])),
    ("lstat link", lambda m, r, d: _os(m).lstat(r / "link")),
    ("lstat missing", lambda m, r, d: _os(m).lstat(r / "nope")),
    ("lstat with dir_fd", lambda m, r, d: _os(m).lstat("broken", dir_fd=d)),
    ("readlink", lambda m, r, d: _os(m).readlink(r / "link")),
    ("readlink bytes", lambda m, r, d: _os(m).readlink(os.fsencode(r / "broken"))),
    ("readlink of a file", lambda m, r, d: _os(m).readlink(r / "file")),
    ("readlink missing", lambda m, r, d: _os(m).readlink(r / "nope")),
    ("readlink with dir_fd", lambda m, r, d: _os(m).readlink("dirlink", dir_fd=d)),
    ("listdir", lambda m, r, d: _os(m).listdir(r)),
    ("listdir bytes", lambda m, r, d: _os(m).listdir(os.fsencode(r / "dir"))),
    ("listdir pathlib", lambda m, r, d: _os(m).listdir(r / "empty")),
    ("listdir descriptor", lambda m, r, d: _os(m).listdir(d)),
    ("listdir of a file", lambda m, r, d: _os(m).listdir(r / "file")),
    ("listdir missing", lambda m, r, d: _os(m).listdir(r / "nope")),
    ("listdir through link", lambda m, r, d: _os(m).listdir(r / "dirlink")),
    ("access read", lambda m, r, d: _os(m).access(r / "file", os.R_OK)),
    ("access missing", lambda m, r, d: _os(m).access(r / "nope", os.F_OK)),
    ("access broken link", lambda m, r, d: _os(m).access(r / "broken", os.F_OK)),
    ("access broken link itself",
     lambda m, r, d: _os(m).access(r / "broken", os.F_OK, follow_symlinks=False)),
    ("access with dir_fd", lambda m, r, d: _os(m).access("file", os.W_OK, dir_fd=d)),
    ("access effective ids", lambda m, r, d: _os(m).access(r / "dir", os.X_OK, effective_ids=True)),
    ("statvfs", lambda m, r, d: _os(m).statvfs(r)),
    ("statvfs descriptor", lambda m, r, d: _os(m).statvfs(d)),
    ("statvfs missing", lambda m, r, d: _os(m).statvfs(r / "nope")),
    ("exists", lambda m, r, d: [_osp(m).exists(r / n) for n in ("file", "dir", "broken", "nope")]),
    ("exists descriptor", lambda m, r, d: _osp(m).exists(d)),
    ("exists NUL", lambda m, r, d: _osp(m).exists("a\0b")),
    ("lexists", lambda m, r, d: [_osp(m).lexists(r / n) for n in ("file", "broken", "nope")]),
    ("isfile", lambda m, r, d: [_osp(m).isfile(r / n) for n in ("file", "link", "dir", "fifo", "nope")]),
    ("isdir", lambda m, r, d: [_osp(m).isdir(r / n) for n in ("file", "dirlink", "dir", "nope")]),
    ("islink", lambda m, r, d: [_osp(m).islink(r / n) for n in ("file", "link", "broken", "nope")]),
    ("ismount", lambda m, r, d: [_osp(m).ismount(p) for p in ("/", "/proc", r / "dir", r / "link",
                                                              r / "nope", b"/")]),
    ("getsize", lambda m, r, d: _osp(m).getsize(r / "link")),
    ("getsize missing", lambda m, r, d: _osp(m).getsize(r / "nope")),
    ("getmtime", lambda m, r, d: _osp(m).getmtime(r / "file")),
    ("getatime", lambda m, r, d: _osp(m).getatime(r / "dir")),
    ("getctime", lambda m, r, d: _osp(m).getctime(r / "file")),
    ("samefile", lambda m, r, d: _osp(m).samefile(r / "file", r / "link")),
    ("samefile differs", lambda m, r, d: _osp(m).samefile(r / "file", r / "dir")),
    ("samefile missing", lambda m, r, d: _osp(m).samefile(r / "file", r / "nope")),
    ("abspath", lambda m, r, d: _osp(m).abspath("a/../b")),
]


def _run_both(call, roots, run):
    """The call made with os on the first root and with ours on the second, each
    described."""
    got = []
    for module, root in zip(("os", "ours"), roots):
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            if module == "os":
                got.append(described(sync_outcome(call, module, root, fd), root))
            else:
                async def ours(root=root, fd=fd):
                    result = await async_outcome(lambda: _awaited(call(module, root, fd)))
                    return result
                got.append(described(run(ours), root))
        finally:
            os.close(fd)
    return got


async def _awaited(value):
    """Awaits a coroutine, or each coroutine of a list."""
    if isinstance(value, list):
        return [await v for v in value]
    return await value


@pytest.mark.parametrize("name, call", READING, ids=[name for name, _ in READING])
def test_reading_calls_agree_with_os(trees, run, name, call):
    # Both on one tree: these calls change nothing, and attributes differ between trees.
    expected, got = _run_both(call, (trees[0], trees[0]), run)
    assert got == expected


@pytest.mark.parametrize("taken", ["awaited", "async for"])
def test_scandir_agrees_with_os(trees, run, taken):
    # More entries than the first batches of the reader hold, so that several are read.
    for root in trees:
        for i in range(7 * qos._FIRST_BATCH + 3):
            (root / "dir" / f"many{i}").touch()

    def entry(e, root):
        # A symbolic link followed may update its access time: its lstat comes after.
        return (e.name, described(e.path, root),
                described(sync_outcome(e.is_dir), root),
                described(sync_outcome(e.is_file), root), e.is_symlink(),
                e.is_dir(follow_symlinks=False), e.is_file(follow_symlinks=False),
                e.is_junction(), os.fspath(e), repr(e),
                described(sync_outcome(e.stat), root),
                described(e.stat(follow_symlinks=False), root),
                e.inode() == e.stat(follow_symlinks=False).st_ino)

    async def ours(target, root):
        if taken == "awaited":
            with await qos.scandir(target) as it:
                return sorted(entry(e, root) for e in it)
        async with qos.scandir(target) as it:
            return sorted([entry(e, root) async for e in it])

    for arg in (lambda r: r, lambda r: str(r) + "/", lambda r: os.fsencode(r), lambda r: r / "dir",
                lambda r: os.open(r / "dir", os.O_RDONLY)):
        os_root = our_root = trees[0]
        target = arg(os_root)
        try:
            # A descriptor's entries are asked through it: the working directory must
            # not be what finds them.
            with os.scandir(target) as it:
                expected = sorted(entry(e, os_root) for e in it)
            got = run(lambda: ours(target, our_root))
        finally:
            if isinstance(target, int):
                os.close(target)
        assert got == expected


def test_scandir_streams_in_batches_while_the_loop_turns(tmp_path, run):
    """A large directory comes a batch at a time: between two turns of another task the
    reader hands out at most what two batches hold, where all of it was built at once
    before."""
    for i in range(3 * qos._BATCH):
        os.close(os.open(tmp_path / f"f{i}", os.O_CREAT | os.O_WRONLY))

    async def main():
        taken = 0
        most = 0

        async def ticker():
            nonlocal most
            last = taken
            while True:
                await asyncio.sleep(0)
                most = max(most, taken - last)
                last = taken
        tick = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        names = []
        async for e in qos.scandir(tmp_path):
            names.append(e.name)
            taken += 1
        tick.cancel()
        return names, most
    names, most = run(lambda: asyncio.wait_for(main(), 60))
    assert sorted(names) == sorted(os.listdir(tmp_path))
    assert 0 < most <= 2 * qos._BATCH


def test_scandir_of_a_descriptor_and_its_iteration(trees, run):
    root = trees[1]

    async def main():
        fd = os.open(root / "dir", os.O_RDONLY)
        try:
            with await qos.scandir(fd) as it:
                first = next(it)
                rest = list(it)
            assert sorted([first.name] + [e.name for e in rest]) == ["inner", "sub"]
            assert first.path == first.name            # as os.scandir gives for a descriptor
            assert next(it, None) is None
            # Closed early, it gives nothing more.
            it = await qos.scandir(root)
            it.close()
            assert list(it) == []
            names = [e.name async for e in await qos.scandir(str(root / "dir"))]
            assert sorted(names) == ["inner", "sub"]
        finally:
            os.close(fd)
        for bad in (root / "nope", root / "file"):
            with pytest.raises(OSError) as ours:
                await qos.scandir(bad)
            with pytest.raises(OSError) as theirs:
                os.scandir(bad)
            assert described(ours.value, root) == described(theirs.value, root)
    run(main)


def test_sameopenfile_and_getcwd(trees, run):
    root = trees[1]

    async def main():
        a = os.open(root / "file", os.O_RDONLY)
        b = os.open(root / "link", os.O_RDONLY)
        c = os.open(root / "dir", os.O_RDONLY)
        try:
            assert await qpath.sameopenfile(a, b) is os.path.sameopenfile(a, b) is True
            assert await qpath.sameopenfile(a, c) is os.path.sameopenfile(a, c) is False
        finally:
            for fd in (a, b, c):
                os.close(fd)
        assert await qos.getcwd() == os.getcwd()
    run(main)


# -- calls that change the tree ---------------------------------------------------------

CHANGING = [
    ("mkdir", lambda m, r, d: _os(m).mkdir(r / "new", 0o750)),
    ("mkdir existing", lambda m, r, d: _os(m).mkdir(r / "dir")),
    ("mkdir over a file", lambda m, r, d: _os(m).mkdir(r / "file")),
    ("mkdir missing parent", lambda m, r, d: _os(m).mkdir(r / "nope" / "new")),
    ("mkdir with dir_fd", lambda m, r, d: _os(m).mkdir("dir/new", dir_fd=d)),
    ("mkdir bytes", lambda m, r, d: _os(m).mkdir(os.fsencode(r / "newb"))),
    ("makedirs", lambda m, r, d: _os(m).makedirs(r / "a" / "b" / "c", 0o700)),
    ("makedirs existing", lambda m, r, d: _os(m).makedirs(r / "dir" / "sub")),
    ("makedirs existing ok", lambda m, r, d: _os(m).makedirs(r / "dir" / "sub", exist_ok=True)),
    ("makedirs over a file ok", lambda m, r, d: _os(m).makedirs(r / "file", exist_ok=True)),
    ("makedirs under a file", lambda m, r, d: _os(m).makedirs(r / "file" / "x")),
    ("makedirs trailing dot", lambda m, r, d: _os(m).makedirs(str(r / "x" / "y") + "/.")),
    ("rmdir", lambda m, r, d: _os(m).rmdir(r / "empty")),
    ("rmdir not empty", lambda m, r, d: _os(m).rmdir(r / "dir")),
    ("rmdir a file", lambda m, r, d: _os(m).rmdir(r / "file")),
    ("rmdir missing", lambda m, r, d: _os(m).rmdir(r / "nope")),
    ("rmdir with dir_fd", lambda m, r, d: _os(m).rmdir("dir/sub", dir_fd=d)),
    ("removedirs", lambda m, r, d: _os(m).removedirs(r / "dir" / "sub")),
    ("remove", lambda m, r, d: _os(m).remove(r / "file")),
    ("remove a link", lambda m, r, d: _os(m).remove(r / "link")),
    ("remove a dir", lambda m, r, d: _os(m).remove(r / "dir")),
    ("remove missing", lambda m, r, d: _os(m).remove(r / "nope")),
    ("unlink with dir_fd", lambda m, r, d: _os(m).unlink("dir/inner", dir_fd=d)),
    ("rename", lambda m, r, d: _os(m).rename(r / "file", r / "renamed")),
    ("rename over a file", lambda m, r, d: _os(m).rename(r / "dir" / "inner", r / "file")),
    ("rename over a dir", lambda m, r, d: _os(m).rename(r / "file", r / "empty")),
    ("rename a dir over a full one", lambda m, r, d: _os(m).rename(r / "empty", r / "dir")),
    ("rename a dir into itself", lambda m, r, d: _os(m).rename(r / "dir", r / "dir" / "sub" / "x")),
    ("rename missing", lambda m, r, d: _os(m).rename(r / "nope", r / "other")),
    ("rename with dir_fds", lambda m, r, d: _os(m).rename("file", "dir/moved", src_dir_fd=d,
                                                          dst_dir_fd=d)),
    ("replace a dir over an empty one", lambda m, r, d: _os(m).replace(r / "dir" / "sub", r / "empty")),
    ("renames", lambda m, r, d: _os(m).renames(r / "dir" / "inner", r / "x" / "y" / "inner")),
    ("link", lambda m, r, d: _os(m).link(r / "file", r / "hard")),
    ("link existing", lambda m, r, d: _os(m).link(r / "file", r / "dir" / "inner")),
    ("link a dir", lambda m, r, d: _os(m).link(r / "dir", r / "hard")),
    ("link missing", lambda m, r, d: _os(m).link(r / "nope", r / "hard")),
    ("link a link itself", lambda m, r, d: _os(m).link(r / "link", r / "hard",
                                                     follow_symlinks=False)),
    ("link with dir_fds", lambda m, r, d: _os(m).link("file", "dir/hard", src_dir_fd=d,
                                                      dst_dir_fd=d)),
    # Without a dir_fd, os.link links a symbolic link itself, broken or not; with one, it
    # follows it unless told not to.
    ("link a link", lambda m, r, d: _os(m).link(r / "link", r / "hard")),
    ("link a broken link", lambda m, r, d: _os(m).link(r / "broken", r / "hard")),
    ("link a link with dir_fd", lambda m, r, d: _os(m).link("link", r / "hard", src_dir_fd=d)),
    ("symlink", lambda m, r, d: _os(m).symlink("anywhere", r / "newlink")),
    ("symlink existing", lambda m, r, d: _os(m).symlink("anywhere", r / "file")),
    ("symlink with dir_fd", lambda m, r, d: _os(m).symlink("../file", "dir/up", dir_fd=d)),
    ("symlink bytes", lambda m, r, d: _os(m).symlink(b"target", os.fsencode(r / "blink"))),
]


# Integers each call cannot take, and those it takes that look odd: the conversions and
# errors of os (OverflowError in its words, TypeError), or its result.
INTEGERS = [
    ("stat fd too wide", lambda m, r, d: _os(m).stat(2**40)),
    ("stat fd too negative", lambda m, r, d: _os(m).stat(-2**40)),
    ("stat dir_fd too wide", lambda m, r, d: _os(m).stat("file", dir_fd=2**40)),
    ("lstat dir_fd too negative", lambda m, r, d: _os(m).lstat("file", dir_fd=-2**40)),
    ("rename dir_fd too wide", lambda m, r, d: _os(m).rename(r / "file", "x", dst_dir_fd=2**40)),
    ("listdir fd too wide", lambda m, r, d: _os(m).listdir(2**40)),
    ("scandir fd too wide", lambda m, r, d: _os(m).scandir(2**40)),
    ("statvfs fd too wide", lambda m, r, d: _os(m).statvfs(2**40)),
    ("exists fd too wide", lambda m, r, d: _osp(m).exists(2**40)),
    ("isdir fd too wide", lambda m, r, d: _osp(m).isdir(2**40)),
    ("getsize fd too wide", lambda m, r, d: _osp(m).getsize(2**40)),
    ("lexists fd", lambda m, r, d: _osp(m).lexists(d)),
    ("mkdir mode too wide", lambda m, r, d: _os(m).mkdir(r / "new", 2**40)),
    ("mkdir mode -1", lambda m, r, d: _os(m).mkdir(r / "new", -1)),
    ("mkdir mode float", lambda m, r, d: _os(m).mkdir(r / "new", 1.5)),
    ("access mode too wide", lambda m, r, d: _os(m).access(r / "file", 2**40)),
]


@pytest.mark.parametrize("name, call", INTEGERS, ids=[name for name, _ in INTEGERS])
def test_integer_arguments_agree_with_os(trees, run, name, call):
    umask = os.umask(0o022)
    try:
        expected, got = _run_both(call, trees, run)
    finally:
        os.umask(umask)
    assert got == expected
    assert snapshot(trees[1]) == snapshot(trees[0])


def test_descriptor_errors_name_what_os_names(trees, run):
    # os.listdir names the descriptor it could not list, but not one it could not even
    # duplicate; os.path.sameopenfile (os.fstat) names none.
    root = trees[0]
    fd = os.open(root / "file", os.O_RDONLY)
    calls = [lambda m: _os(m).listdir(fd), lambda m: _os(m).listdir(999_999),
             lambda m: _osp(m).sameopenfile(fd, 999_999),
             lambda m: _osp(m).sameopenfile(2**40, fd), lambda m: _osp(m).sameopenfile("x", fd)]
    try:
        expected = [described(sync_outcome(call, "os"), root) for call in calls]

        async def main():
            return [described(await async_outcome(lambda: call("ours")), root) for call in calls]
        assert run(main) == expected
    finally:
        os.close(fd)


@pytest.mark.parametrize("name, call", CHANGING, ids=[name for name, _ in CHANGING])
def test_changing_calls_agree_with_os(trees, run, name, call):
    umask = os.umask(0o022)
    try:
        expected, got = _run_both(call, trees, run)
    finally:
        os.umask(umask)
    assert got == expected
    assert snapshot(trees[1]) == snapshot(trees[0])


def test_sendfile_copies_as_os_does(trees, run):
    results = []
    for module, root in zip(("os", "ours"), trees):
        src = os.open(root / "file", os.O_RDONLY)
        dst = os.open(root / "copy", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.lseek(src, 2, os.SEEK_SET)
            if module == "os":
                counts = [os.sendfile(dst, src, 5, 3), os.sendfile(dst, src, None, 4),
                          sync_outcome(os.sendfile, dst, 999_999, 0, 1)]
            else:
                async def ours(src=src, dst=dst):
                    return [await qos.sendfile(dst, src, 5, 3), await qos.sendfile(dst, src, None, 4),
                            await async_outcome(qos.sendfile, dst, 999_999, 0, 1)]
                counts = run(ours)
            results.append(([described(c, root) for c in counts], os.lseek(src, 0, os.SEEK_CUR)))
        finally:
            os.close(src)
            os.close(dst)
        results[-1] += ((root / "copy").read_bytes(),)
    assert results[1] == results[0]
    assert results[0][2] == b"5672345"


@pytest.mark.parametrize("offset, count", [(-1, 3), (-2**40, 3), (0, -1), (2**64, 3), (0, 2**64),
                                           (1.5, 3), (0, "3")])
def test_sendfile_refuses_what_os_refuses(trees, run, offset, count):
    # A negative offset is the kernel's to refuse, never the input's own position.
    results = []
    for module, root in zip(("os", "ours"), trees):
        src = os.open(root / "file", os.O_RDONLY)
        dst = os.open(root / "copy", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            if module == "os":
                outcome = sync_outcome(os.sendfile, dst, src, offset, count)
            else:
                async def ours(src=src, dst=dst):
                    return await async_outcome(qos.sendfile, dst, src, offset, count)
                outcome = run(ours)
            results.append((described(outcome, root), os.lseek(src, 0, os.SEEK_CUR)))
        finally:
            os.close(src)
            os.close(dst)
        results[-1] += ((root / "copy").read_bytes(),)
    assert results[1] == results[0]
    assert isinstance(results[0][0], tuple)  # each one fails


@pytest.mark.parametrize("out_fd, in_fd", [(2**40, 0), (0, -2**40), (1.5, 0)])
def test_sendfile_descriptors_convert_as_os_converts_them(run, out_fd, in_fd):
    expected = sync_outcome(os.sendfile, out_fd, in_fd, 0, 1)

    async def main():
        return await async_outcome(qos.sendfile, out_fd, in_fd, 0, 1)
    got = run(main)
    assert (type(got), got.args) == (type(expected), expected.args)


AT_THE_LIMIT = """
import asyncio, os, resource, sys
import quillmar.os as qos, quillmar.os.path as qpath

root = sys.argv[1]
paths = [root + "/file", root + "/dir", root + "/link", root + "/broken", root + "/nope"]
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

async def answers(module, path_module):
    found = []
    for p in paths:
        for call in (lambda: module.stat(p), lambda: module.lstat(p),
                     lambda: path_module.getsize(p)):
            try:
                result = call()
                found.append(await result if module is qos else result)
            except OSError as e:
                found.append((type(e), e.errno))
        for test in ("exists", "isfile", "isdir", "islink", "lexists"):
            result = getattr(path_module, test)(p)
            found.append(await result if module is qos else result)
    return found

async def main():
    await qos.stat(root)  # the loop's engine is set up before the descriptors run out
    expected = await answers(os, os.path)
    filler = []
    try:
        while True:
            filler.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    try:
        got = await answers(qos, qpath)
    finally:
        for fd in filler:
            os.close(fd)
    assert len(filler) > 10
    assert got == expected, (got, expected)

factory = None
if sys.argv[2] == "uvloop":
    import uvloop
    factory = uvloop.new_event_loop
with asyncio.Runner(loop_factory=factory) as runner:
    runner.run(main())
print("ok")
"""


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_attributes_need_no_descriptor_at_the_limit(trees, script, loop):
    # os answers these without a descriptor, so they answer while the process has none
    # left (EMFILE).
    if loop == "uvloop":
        pytest.importorskip("uvloop")
    assert script(AT_THE_LIMIT, trees[0], loop).stdout == "ok\n"


# -- another user ----------------------------------------------------------------------

# Imports everything first: once the process is nobody, the interpreter's own files
# (under root's home) can no longer be read.
AS_NOBODY = """
import asyncio, json, os, sys
import quillmar.os as qos, quillmar.os.path as qpath
import quillmar

root = sys.argv[1]
os.setgroups([])
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)

CALLS = [
    ("stat", lambda m: m.stat(root + "/closed/file")),
    ("listdir", lambda m: m.listdir(root + "/closed")),
    ("scandir", lambda m: m.scandir(root + "/closed")),
    ("mkdir", lambda m: m.mkdir(root + "/open/new")),
    ("remove", lambda m: m.remove(root + "/open/file")),
    ("rename", lambda m: m.rename(root + "/open/file", root + "/open/moved")),
    ("symlink", lambda m: m.symlink("x", root + "/open/link")),
    ("link", lambda m: m.link(root + "/open/file", root + "/open/hard")),
    ("access write", lambda m: m.access(root + "/open/file", os.W_OK)),
    ("access read", lambda m: m.access(root + "/open/file", os.R_OK)),
    ("access effective", lambda m: m.access(root + "/open/file", os.R_OK, effective_ids=True)),
    ("readlink", lambda m: m.readlink(root + "/closed/link")),
    ("makedirs", lambda m: m.makedirs(root + "/open/a/b")),
]

def outcome(value):
    if isinstance(value, BaseException):
        return [type(value).__name__, getattr(value, "errno", None), str(getattr(value, "filename", None))]
    return repr(value) if not hasattr(value, "__iter__") else "iterable"

async def main():
    report = {}
    for name, call in CALLS:
        try:
            theirs = call(os)
        except Exception as e:
            theirs = e
        try:
            ours = await call(qos)
        except Exception as e:
            ours = e
        report[name] = [outcome(theirs), outcome(ours)]
    for name, fn in (("exists", "exists"), ("isfile", "isfile")):
        path = root + "/closed/file"
        report[name] = [getattr(os.path, fn)(path), await getattr(qpath, fn)(path)]
    try:
        await quillmar.open(root + "/open/file", "r+b")
    except PermissionError as e:
        report["open"] = [e.errno, str(e.filename)]
    print(json.dumps(report))

asyncio.run(main())
"""


@pytest.fixture
def shared_dir():
    """A directory that another user can reach, removed at the end."""
    import shutil
    import tempfile
    root = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    os.chmod(root, 0o755)
    yield root
    shutil.rmtree(root)


def test_permissions_agree_with_os_for_another_user(shared_dir, script):
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    root = shared_dir
    for directory, mode in (("closed", 0o700), ("open", 0o755)):
        (root / directory).mkdir()
        (root / directory / "file").write_bytes(b"x")
        os.chmod(root / directory / "file", 0o600)
        os.chmod(root / directory, mode)
    os.symlink("file", root / "closed" / "link")
    report = json.loads(script(AS_NOBODY, root).stdout)
    for name, (theirs, ours) in report.items():
        if name != "open":
            assert ours == theirs, name
    assert report["stat"][0][:2] == ["PermissionError", 13]
    assert report["access write"][0] == "False"
    assert report["open"] == [13, str(root / "open" / "file")]
    assert sorted(os.listdir(root / "open")) == ["file"]  # nothing was changed


# -- arguments ---------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda m: m.rename(3, "x"),
    lambda m: m.mkdir("x", dir_fd="3"),
    lambda m: m.remove(None),
    lambda m: m.listdir(1.5),
    lambda m: m.readlink(b"a\0b"),
    lambda m: m.symlink("a", pathlib.Path("b\0")),
], ids=["rename-fd", "dir_fd-str", "remove-none", "listdir-float", "readlink-nul",
        "symlink-nul"])
def test_argument_errors_agree_with_os(run, call):
    theirs = sync_outcome(call, os)

    async def main():
        return await async_outcome(call, qos)
    ours = run(main)
    assert type(ours) is type(theirs)
    assert ours.args == theirs.args


def test_calls_need_a_running_loop():
    call = quillmar.os.stat("/")
    with pytest.raises(RuntimeError, match="no running event loop"):
        call.send(None)


def test_symlinks_are_followed_while_a_waiting_file_system_is_mounted(fuse, trees, run):
    # With a FUSE file system mounted, a path tried from the caches may not follow a
    # symbolic link (it could lead there); such a path is looked up away from the loop,
    # with the same results.
    fs = fuse()
    root = trees[0]
    os.symlink(fs.mountpoint, root / "tofuse")
    fs.create("remote", b"far away")

    async def main():
        for path in (root / "link", root / "dirlink" / "inner", root / "tofuse" / "remote",
                     root / "broken"):
            assert described(await async_outcome(qos.stat, path), root) == \
                described(sync_outcome(os.stat, path), root)
        assert await quillmar.read_bytes(root / "link") == b"0123456789"
        assert await quillmar.read_bytes(root / "tofuse" / "remote") == b"far away"
    run(main)


@pytest.mark.threads
def test_loops_on_several_threads_share_the_engines(tmp_path):
    # Each thread runs a loop of its own (asyncio's or uvloop's), all at once: every loop
    # gets its results, and the files end as each thread left them.
    import threading

    try:
        import uvloop
        factories = [None, uvloop.new_event_loop] * 2
    except ImportError:
        factories = [None] * 4
    failures = []

    async def work(index):
        directory = tmp_path / f"t{index}"
        await qos.mkdir(directory)
        for i in range(60):
            name = directory / f"f{i}"
            async with quillmar.open(name, "wb") as f:
                await f.write(b"%d" % i)
            st = await qos.stat(name)
            assert st.st_size == len(b"%d" % i)
            await qos.rename(name, directory / f"g{i}")
            if i % 2:
                await qos.remove(directory / f"g{i}")
        names = sorted(await qos.listdir(directory))
        assert names == sorted(f"g{i}" for i in range(0, 60, 2))
        with await qos.scandir(directory) as entries:
            assert sorted(e.name for e in entries if e.is_file()) == names

    def thread(index, factory):
        try:
            with asyncio.Runner(loop_factory=factory) as runner:
                runner.run(work(index))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=thread, args=(i, f)) for i, f in enumerate(factories)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures, failures
    for i in range(len(factories)):
        assert len(os.listdir(tmp_path / f"t{i}")) == 30


FORKED = """
import asyncio, os, sys
import quillmar, quillmar.os

path = sys.argv[1]


async def use():
    assert (await quillmar.os.stat(path)).st_size == 5
    assert await quillmar.read_bytes(path) == b"hello"
    assert os.path.basename(path) in await quillmar.os.listdir(os.path.dirname(path))

asyncio.run(use())
pid = os.fork()
if pid == 0:
    # The child's engines and mount table are its own.
    asyncio.run(use())
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
asyncio.run(use())
print("ok")
"""


def test_a_forked_child_makes_file_system_calls_of_its_own(tmp_path, script):
    path = tmp_path / "f"
    path.write_bytes(b"hello")
    assert script(FORKED, path).stdout == "ok\n"
