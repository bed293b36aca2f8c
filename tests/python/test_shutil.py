"""quillmar.shutil against shutil, side by side: each call is made by both on two
identical trees, and the results, the exceptions (type, errno, message, file names) and
the trees left behind (content, kind, mode, times, extended attributes, link targets)
must agree. The suite runs once per engine."""
import asyncio
import io
import json
import os
import pathlib
import shutil
import socket
import stat
import sys
import tempfile

import pytest

import _quillmar
import quillmar
import quillmar.shutil

qsh = quillmar.shutil

# Times the source trees carry, so that a copy that keeps them shows it and one that
# does not shows a fresh time.
OLD_NS = 1_234_567_890_123_456_789
XATTR = "user.quillmar"


def build_tree(root):
    """The tree every comparison starts from."""
    root.mkdir()
    data = bytes(range(256)) * 400 + b"tail"
    (root / "file").write_bytes(data)
    os.chmod(root / "file", 0o640)
    try:
        os.setxattr(root / "file", XATTR, b"kept")
    except OSError:
        pass                    # a file system without user attributes
    (root / "empty").write_bytes(b"")
    (root / "ro").write_bytes(b"read only")
    os.chmod(root / "ro", 0o444)
    (root / "existing").write_bytes(b"old content, longer than what replaces it " * 10)
    (root / "out").mkdir()
    tree = root / "tree"
    (tree / "sub" / "deeper").mkdir(parents=True)
    (tree / "empty_dir").mkdir()
    for i, size in enumerate((4096, 100, 65536, 0)):
        (tree / f"f{i}.bin").write_bytes(bytes([i]) * size)
    (tree / "notes.txt").write_text("notes")
    (tree / "sub" / "inner.txt").write_text("inner")
    (tree / "sub" / "deeper" / "deep.bin").write_bytes(b"deep" * 1000)
    os.chmod(tree / "sub" / "inner.txt", 0o600)
    os.symlink("f0.bin", tree / "to_file")
    os.symlink("sub", tree / "to_dir")
    bad = root / "bad"
    bad.mkdir()
    (bad / "fine").write_bytes(b"fine")
    os.symlink("nowhere", bad / "dangling")
    os.symlink("loop", bad / "loop")
    os.mkfifo(bad / "fifo")
    (root / "partial" / "sub").mkdir(parents=True)
    (root / "partial" / "f0.bin").write_bytes(b"to be replaced")
    (root / "partial" / "kept").write_bytes(b"kept")
    os.symlink("file", root / "link")
    os.symlink("tree", root / "dirlink")
    os.symlink("missing", root / "broken")
    os.symlink("loop", root / "loop")
    os.mkfifo(root / "fifo")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(root / "socket"))
    # Times last: making the entries above changed their directories'.
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in dirnames + filenames + [""]:
            os.utime(os.path.join(dirpath, name), ns=(OLD_NS, OLD_NS), follow_symlinks=False)


def snapshot(root):
    """What a tree holds: each entry's kind, mode, times (whether they are the source's),
    extended attributes, and content or link target."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            kept = st.st_mtime_ns == OLD_NS
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(full))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    what = ("file", f.read(), stat.S_IMODE(st.st_mode), kept,
                            sorted((a, os.getxattr(full, a)) for a in os.listxattr(full)))
            elif stat.S_ISDIR(st.st_mode):
                what = ("dir", stat.S_IMODE(st.st_mode), kept)
            else:
                what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            found[os.path.relpath(full, root)] = what
    return found


def described(value, root):
    """A result or an exception in a form two trees can compare: every path under `root`
    is written relative to it, wherever it appears (file names, messages, an Error's
    list)."""
    def rel(v):
        if isinstance(v, str):
            return v.replace(str(root), "<root>")
        if isinstance(v, bytes):
            return v.replace(os.fsencode(root), b"<root>")
        if isinstance(v, pathlib.PurePath):
            return ("path", rel(str(v)))
        if isinstance(v, (list, tuple)):
            return type(v)(rel(x) for x in v)
        if isinstance(v, os.DirEntry) or type(v).__name__ == "DirEntry":
            return ("entry", rel(v.path))
        return v
    if isinstance(value, BaseException):
        return (type(value), getattr(value, "errno", None), rel(value.args),
                rel(getattr(value, "filename", None)), rel(getattr(value, "filename2", None)),
                type(value.__cause__))
    if type(value).__name__ == "usage":
        return ("usage", value.total)
    return rel(value)


@pytest.fixture
def trees(tmp_path):
    """Two identical trees: one for shutil, one for quillmar.shutil."""
    roots = tmp_path / "theirs", tmp_path / "ours"
    for root in roots:
        build_tree(root)
    return roots


def _sh(module):
    return shutil if module == "shutil" else qsh


def both(run, call, roots):
    """Makes `call(module, root)` with shutil on one tree and quillmar.shutil on the other;
    returns each one's outcome, described."""
    theirs_root, ours_root = roots
    try:
        theirs = call("shutil", theirs_root)
    except Exception as e:  # noqa: BLE001 - compared below
        theirs = e

    async def main():
        try:
            return await call("ours", ours_root)
        except Exception as e:  # noqa: BLE001 - compared below
            return e
    ours = run(main)
    return described(theirs, theirs_root), described(ours, ours_root)


def agree(run, call, roots):
    theirs, ours = both(run, call, roots)
    assert ours == theirs
    assert snapshot(roots[1]) == snapshot(roots[0])
    return theirs


# 3.12's rmtree keeps the name each os call gave its error (none for a symbolic link it
# refuses), and waits forever to open a FIFO; 3.12's os.utime names no file in its
# errors. quillmar.shutil does as 3.13 does on every version: its errors name the path
# given, and a FIFO is opened without waiting. On 3.12 those names are left out of the
# comparison, and shutil is not given the FIFO.
OLD_NAMES = sys.version_info < (3, 13)


def unnamed(described_value):
    """A described exception without its file names, where 3.12 names other ones."""
    if OLD_NAMES and isinstance(described_value, tuple) and len(described_value) == 6 \
            and isinstance(described_value[0], type):
        return described_value[:3] + (None, None) + described_value[5:]
    return described_value


# -- single files -----------------------------------------------------------------------

FILES = [
    ("copyfile", lambda m, r: _sh(m).copyfile(r / "file", r / "new")),
    ("copyfile str", lambda m, r: _sh(m).copyfile(str(r / "file"), str(r / "new"))),
    ("copyfile bytes", lambda m, r: _sh(m).copyfile(os.fsencode(r / "file"), os.fsencode(r / "new"))),
    ("copyfile over a longer file", lambda m, r: _sh(m).copyfile(r / "file", r / "existing")),
    ("copyfile empty", lambda m, r: _sh(m).copyfile(r / "empty", r / "new")),
    ("copyfile of a file without a size", lambda m, r: _sh(m).copyfile("/proc/version", r / "new")),
    ("copyfile of a device", lambda m, r: _sh(m).copyfile("/dev/null", r / "new")),
    ("copyfile of a socket", lambda m, r: _sh(m).copyfile(r / "socket", r / "new")),
    ("copyfile through a link", lambda m, r: _sh(m).copyfile(r / "link", r / "new")),
    ("copyfile missing", lambda m, r: _sh(m).copyfile(r / "nope", r / "new")),
    ("copyfile of a directory", lambda m, r: _sh(m).copyfile(r / "tree", r / "new")),
    ("copyfile onto a directory", lambda m, r: _sh(m).copyfile(r / "file", r / "out")),
    ("copyfile into a missing directory", lambda m, r: _sh(m).copyfile(r / "file", r / "no" / "x")),
    ("copyfile to a slash", lambda m, r: _sh(m).copyfile(r / "file", str(r / "no") + "/")),
    ("copyfile same file", lambda m, r: _sh(m).copyfile(r / "file", r / "file")),
    ("copyfile same through a link", lambda m, r: _sh(m).copyfile(r / "link", r / "file")),
    ("copyfile from a FIFO", lambda m, r: _sh(m).copyfile(r / "fifo", r / "new")),
    ("copyfile onto a FIFO", lambda m, r: _sh(m).copyfile(r / "file", r / "fifo")),
    ("copyfile link loop", lambda m, r: _sh(m).copyfile(r / "loop", r / "new")),
    ("copyfile broken link", lambda m, r: _sh(m).copyfile(r / "broken", r / "new")),
    ("copyfile onto a broken link", lambda m, r: _sh(m).copyfile(r / "file", r / "broken")),
    ("copyfile link itself", lambda m, r: _sh(m).copyfile(r / "link", r / "new", follow_symlinks=False)),
    ("copyfile link itself onto a file",
     lambda m, r: _sh(m).copyfile(r / "link", r / "existing", follow_symlinks=False)),
    ("copyfile file, links not followed",
     lambda m, r: _sh(m).copyfile(r / "file", r / "new", follow_symlinks=False)),
    ("copyfile FIFO, links not followed",
     lambda m, r: _sh(m).copyfile(r / "fifo", r / "new", follow_symlinks=False)),
    ("copy", lambda m, r: _sh(m).copy(r / "ro", r / "new")),
    ("copy into a directory", lambda m, r: _sh(m).copy(r / "file", r / "out")),
    ("copy into a directory, str", lambda m, r: _sh(m).copy(str(r / "file"), str(r / "out"))),
    ("copy into a directory, bytes", lambda m, r: _sh(m).copy(os.fsencode(r / "ro"), os.fsencode(r / "out"))),
    ("copy into its own directory", lambda m, r: _sh(m).copy(r / "tree" / "f0.bin", r / "tree")),
    ("copy into a directory, then a FIFO",
     lambda m, r: _sh(m).copy(r / "bad" / "fifo", r / "out")),
    ("copy into a directory that has a directory there",
     lambda m, r: _sh(m).copy(r / "partial" / "sub", r / "partial")),
    ("copy link itself", lambda m, r: _sh(m).copy(r / "link", r / "out", follow_symlinks=False)),
    ("copy2", lambda m, r: _sh(m).copy2(r / "file", r / "new")),
    ("copy2 into a directory", lambda m, r: _sh(m).copy2(r / "file", r / "out")),
    ("copy2 link itself", lambda m, r: _sh(m).copy2(r / "link", r / "new", follow_symlinks=False)),
    ("copy2 over a read-only file", lambda m, r: _sh(m).copy2(r / "file", r / "ro")),
    ("copy2 missing", lambda m, r: _sh(m).copy2(r / "nope", r / "out")),
    ("copymode", lambda m, r: _sh(m).copymode(r / "ro", r / "file")),
    ("copymode of links, not followed",
     lambda m, r: _sh(m).copymode(r / "link", r / "dirlink", follow_symlinks=False)),
    ("copymode missing", lambda m, r: _sh(m).copymode(r / "nope", r / "file")),
    ("copymode onto missing", lambda m, r: _sh(m).copymode(r / "file", r / "nope")),
    ("copystat", lambda m, r: _sh(m).copystat(r / "file", r / "existing")),
    ("copystat onto a directory", lambda m, r: _sh(m).copystat(r / "ro", r / "out")),
    ("copystat of links, not followed",
     lambda m, r: _sh(m).copystat(r / "link", r / "broken", follow_symlinks=False)),
    ("copystat through a broken link", lambda m, r: _sh(m).copystat(r / "file", r / "broken")),
    ("copystat missing", lambda m, r: _sh(m).copystat(r / "nope", r / "file")),
    ("move", lambda m, r: _sh(m).move(r / "file", r / "moved")),
    ("move onto a file", lambda m, r: _sh(m).move(str(r / "file"), str(r / "existing"))),
    ("move into a directory", lambda m, r: _sh(m).move(r / "file", r / "out")),
    ("move into a directory that has it", lambda m, r: _sh(m).move(r / "tree" / "f0.bin", r / "tree")),
    ("move a directory into itself", lambda m, r: _sh(m).move(r / "tree", r / "tree" / "sub")),
    ("move a link", lambda m, r: _sh(m).move(r / "dirlink", r / "moved")),
    ("move a directory onto itself", lambda m, r: _sh(m).move(r / "tree", r / "tree")),
    ("move missing", lambda m, r: _sh(m).move(r / "nope", r / "moved")),
    ("disk_usage", lambda m, r: _sh(m).disk_usage(r)),
    ("disk_usage missing", lambda m, r: _sh(m).disk_usage(r / "nope")),
]


@pytest.mark.parametrize("name, call", FILES, ids=[name for name, _ in FILES])
def test_file_calls_agree_with_shutil(trees, run, name, call):
    if name == "copystat through a broken link":
        theirs, ours = both(run, call, trees)
        assert unnamed(ours) == unnamed(theirs)
        assert ours[3] == "<root>/broken"
        assert snapshot(trees[1]) == snapshot(trees[0])
        return
    agree(run, call, trees)


def test_moves_across_file_systems_copy_then_remove(trees, run):
    """Where rename fails (another file system), a file is copied with its metadata, a
    link made again, and a directory copied with its links as links, then removed."""
    elsewhere = pathlib.Path("/dev/shm")
    if not elsewhere.is_dir() or os.stat(elsewhere).st_dev == os.stat(trees[0]).st_dev:
        pytest.skip("needs /dev/shm on a file system of its own")
    places = [pathlib.Path(tempfile.mkdtemp(dir=elsewhere)) for _ in trees]
    try:
        def call(m, r):
            there = places[trees.index(r)]

            async def ours():
                return [os.path.relpath(await qsh.move(r / name, there / name), there)
                        for name in ("file", "link", "tree")]
            if m == "shutil":
                return [os.path.relpath(shutil.move(r / name, there / name), there)
                        for name in ("file", "link", "tree")]
            return ours()
        theirs, ours = both(run, call, trees)
        assert ours == theirs == ["file", "link", "tree"]
        assert snapshot(trees[1]) == snapshot(trees[0])
        assert snapshot(places[1]) == snapshot(places[0])
        assert snapshot(places[1])["tree/to_dir"] == ("link", "sub")
        assert snapshot(places[1])["file"][3]           # the times came along
    finally:
        for place in places:
            shutil.rmtree(place)


# -- trees ------------------------------------------------------------------------------

def recorded(calls):
    """An ignore callable that records what it was asked, and ignores text files and
    directories named "sub"."""
    def ignore(src, names):
        calls.append((os.path.basename(src), sorted(names)))
        return {n for n in names if n.endswith(".txt") or n == "sub"}
    return ignore


TREES = [
    ("plain", lambda m, r: _sh(m).copytree(r / "tree", r / "copy")),
    ("str", lambda m, r: _sh(m).copytree(str(r / "tree"), str(r / "copy"))),
    ("links kept", lambda m, r: _sh(m).copytree(r / "tree", r / "copy", symlinks=True)),
    ("ignore patterns",
     lambda m, r: _sh(m).copytree(r / "tree", r / "copy", ignore=shutil.ignore_patterns("*.bin", "deeper"))),
    ("into an existing tree", lambda m, r: _sh(m).copytree(r / "tree", r / "partial", dirs_exist_ok=True)),
    ("onto an existing tree", lambda m, r: _sh(m).copytree(r / "tree", r / "partial")),
    ("dangling link, FIFO and loop", lambda m, r: _sh(m).copytree(r / "bad", r / "copy")),
    ("dangling link ignored",
     lambda m, r: _sh(m).copytree(r / "bad", r / "copy", ignore_dangling_symlinks=True)),
    ("links kept, FIFO", lambda m, r: _sh(m).copytree(r / "bad", r / "copy", symlinks=True)),
    ("with copy", lambda m, r: _sh(m).copytree(r / "tree", r / "copy", copy_function=_sh(m).copy)),
    ("with a plain function", lambda m, r: _sh(m).copytree(r / "tree", r / "copy", copy_function=shutil.copyfile)),
    ("missing", lambda m, r: _sh(m).copytree(r / "nope", r / "copy")),
    ("of a file", lambda m, r: _sh(m).copytree(r / "file", r / "copy")),
    ("through a link", lambda m, r: _sh(m).copytree(r / "dirlink", r / "copy")),
    ("under a file", lambda m, r: _sh(m).copytree(r / "tree", r / "file" / "copy")),
]


@pytest.mark.parametrize("name, call", TREES, ids=[name for name, _ in TREES])
def test_copytree_agrees_with_shutil(trees, run, name, call):
    agree(run, call, trees)


def test_copytree_asks_ignore_what_shutil_asks(trees, run):
    asked = {"shutil": [], "ours": []}
    agree(run, lambda m, r: _sh(m).copytree(r / "tree", r / "copy", ignore=recorded(asked[m])), trees)
    assert sorted(asked["ours"]) == sorted(asked["shutil"])
    # tree, empty_dir, deeper, and to_dir followed into sub (sub itself is ignored)
    assert len(asked["ours"]) == 4


def handler(calls, root, old_style=False):
    """An onexc (or onerror) that records each call, the error described."""
    def record(func, path, exc):
        if old_style:
            exc = exc[1]
        calls.append((func.__name__, str(path).replace(str(root), "<root>"),
                      unnamed(described(exc, root))))
    return record


RMTREES = [
    ("tree", lambda m, r: _sh(m).rmtree(r / "tree")),
    ("str with a slash", lambda m, r: _sh(m).rmtree(str(r / "tree") + "/")),
    ("bytes", lambda m, r: _sh(m).rmtree(os.fsencode(r / "bad"))),
    ("missing", lambda m, r: _sh(m).rmtree(r / "nope")),
    ("missing, errors ignored", lambda m, r: _sh(m).rmtree(r / "nope", ignore_errors=True)),
    ("a link", lambda m, r: _sh(m).rmtree(r / "dirlink")),
    ("a broken link", lambda m, r: _sh(m).rmtree(r / "broken")),
    ("a file", lambda m, r: _sh(m).rmtree(r / "file")),
    ("a FIFO", lambda m, r: _sh(m).rmtree(r / "fifo")),
]


@pytest.mark.parametrize("name, call", RMTREES, ids=[name for name, _ in RMTREES])
def test_rmtree_agrees_with_shutil(trees, run, name, call):
    if OLD_NAMES and name == "a FIFO":
        async def ours():
            with pytest.raises(NotADirectoryError):
                await call("ours", trees[1])
        run(ours)
        assert stat.S_ISFIFO(os.lstat(trees[1] / "fifo").st_mode)
        return
    theirs, ours = both(run, call, trees)
    assert unnamed(ours) == unnamed(theirs)
    assert snapshot(trees[1]) == snapshot(trees[0])


@pytest.mark.parametrize("target", ["dirlink", "file", "nope", "tree"])
@pytest.mark.parametrize("style", ["onexc", "onerror"])
def test_rmtree_tells_its_handler_what_shutil_tells(trees, run, target, style):
    calls = {"shutil": [], "ours": []}

    def call(m, r):
        record = handler(calls[m], r, old_style=style == "onerror")
        return _sh(m).rmtree(r / target, **{style: record})
    agree(run, call, trees)
    assert calls["ours"] == calls["shutil"]
    assert (calls["ours"] != []) == (target != "tree")


def test_rmtree_from_a_directory_descriptor(trees, run):
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY) for root in trees]
    try:
        agree(run, lambda m, r: _sh(m).rmtree("tree", dir_fd=fds[trees.index(r)]), trees)
        agree(run, lambda m, r: _sh(m).rmtree("nope", dir_fd=fds[trees.index(r)]), trees)
    finally:
        for fd in fds:
            os.close(fd)


def test_rmtree_removes_a_wide_tree_in_several_requests(tmp_path, run):
    """Directories of many files, each emptied by requests of many names."""
    root = tmp_path / "wide"
    for d in range(3):
        (root / f"d{d}").mkdir(parents=True)
        for i in range(500):
            (root / f"d{d}" / f"f{i}").write_bytes(b"")

    async def main():
        await qsh.rmtree(root)
    run(main)
    assert not root.exists()


# -- another user ----------------------------------------------------------------------

# Imports everything first: once the process is nobody, the interpreter's own files
# (under root's home) can no longer be read.
AS_NOBODY = """
import asyncio, json, os, shutil, sys
import quillmar.shutil as qsh

roots = sys.argv[1:3]
os.setgroups([])
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)

# 3.12's os.utime and rmtree name other files in their errors, and its rmtree walks in
# another order (see OLD_NAMES): there the messages are left out, and the calls sorted.
OLD_NAMES = sys.version_info < (3, 13)

def outcome(value, root):
    if isinstance(value, BaseException):
        return [type(value).__name__, getattr(value, "errno", None)] + (
            [] if OLD_NAMES else [str(value).replace(root, "<root>")])
    return str(value).replace(root, "<root>")

CALLS = [
    ("copyfile unreadable", lambda m, r: m.copyfile(r + "/closed/secret", r + "/open/x")),
    ("copyfile into a closed directory", lambda m, r: m.copyfile(r + "/open/file", r + "/closed/x")),
    ("copy2 over a read-only file", lambda m, r: m.copy2(r + "/open/file", r + "/open/theirs")),
    ("copystat onto another's file", lambda m, r: m.copystat(r + "/open/file", r + "/open/theirs")),
    ("copytree with an unreadable file", lambda m, r: m.copytree(r + "/closed", r + "/open/copy")),
    ("rmtree of a closed directory", lambda m, r: m.rmtree(r + "/closed", onexc=record(r))),
    ("rmtree, errors raised", lambda m, r: m.rmtree(r + "/closed")),
]
handled = []

def record(root):
    def onexc(func, path, exc):
        handled.append([func.__name__, path.replace(root, "<root>"), outcome(exc, root)])
    return onexc

async def main():
    report = {}
    for name, call in CALLS:
        handled.clear()
        try:
            theirs = call(shutil, roots[0])
        except Exception as e:
            theirs = e
        theirs_handled = list(handled)
        handled.clear()
        try:
            ours = await call(qsh, roots[1])
        except Exception as e:
            ours = e
        ours_handled = list(handled)
        if OLD_NAMES:
            theirs_handled.sort()
            ours_handled.sort()
        report[name] = [[outcome(theirs, roots[0]), theirs_handled],
                        [outcome(ours, roots[1]), ours_handled]]
    print(json.dumps(report))

asyncio.run(main())
"""


@pytest.fixture
def shared_roots():
    """Two directories that another user can reach, removed at the end."""
    roots = [pathlib.Path(tempfile.mkdtemp(dir="/tmp")) for _ in range(2)]
    for root in roots:
        os.chmod(root, 0o755)
    yield roots
    for root in roots:
        shutil.rmtree(root)


def test_permissions_agree_with_shutil_for_another_user(shared_roots, script):
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    for root in shared_roots:
        (root / "open").mkdir()
        (root / "open" / "file").write_bytes(b"x")
        (root / "open" / "theirs").write_bytes(b"root's")
        os.chmod(root / "open" / "theirs", 0o644)
        os.chmod(root / "open", 0o777)
        (root / "closed" / "sub").mkdir(parents=True)
        (root / "closed" / "secret").write_bytes(b"s")
        os.chmod(root / "closed" / "secret", 0o600)
        (root / "closed" / "sub" / "f").write_bytes(b"f")
        for name in ("a", "b", "c"):
            (root / "closed" / name).write_bytes(name.encode())
        os.chmod(root / "closed", 0o755)
    report = json.loads(script(AS_NOBODY, *shared_roots).stdout)
    for name, (theirs, ours) in report.items():
        assert ours == theirs, name
    assert report["copyfile unreadable"][0][0][:2] == ["PermissionError", 13]
    # The handler was told of each file the other user could not remove, and of the
    # directories, and the walk went on after each.
    handled = report["rmtree of a closed directory"][0][1]
    assert [call[0] for call in handled].count("unlink") == 5, handled
    assert snapshot(shared_roots[1]) == snapshot(shared_roots[0])


# -- copyfileobj ------------------------------------------------------------------------

@pytest.mark.parametrize("length", [0, 1000])
def test_copyfileobj_between_quillmar_and_plain_files(tmp_path, run, length):
    """From the position of the source to its end, onto the position of the target,
    whatever either side is."""
    data = os.urandom(200_000)
    src = tmp_path / "src"
    src.write_bytes(data)

    async def main():
        copies = {}
        async with quillmar.open(src, "rb") as fsrc:
            await fsrc.seek(10)
            async with quillmar.open(tmp_path / "both", "wb") as fdst:
                await fdst.write(b"head")
                await qsh.copyfileobj(fsrc, fdst, length)
        plain = io.BytesIO()
        async with quillmar.open(src, "rb") as fsrc:
            await qsh.copyfileobj(fsrc, plain, length)
        copies["to plain"] = plain.getvalue()
        async with quillmar.open(tmp_path / "from_plain", "wb") as fdst:
            await qsh.copyfileobj(io.BytesIO(data), fdst, length)
        async with quillmar.open(src, "r", encoding="latin-1", newline="") as fsrc:
            text = io.StringIO()
            await qsh.copyfileobj(fsrc, text, length)
        copies["text"] = text.getvalue()
        return copies
    copies = run(main)
    expected = io.BytesIO()
    with open(src, "rb") as f:
        f.seek(10)
        shutil.copyfileobj(f, expected, length)
    assert (tmp_path / "both").read_bytes() == b"head" + expected.getvalue()
    assert copies["to plain"] == (tmp_path / "from_plain").read_bytes() == data
    assert copies["text"] == data.decode("latin-1")


# -- away from the loop -----------------------------------------------------------------

@pytest.mark.threads
def test_copies_and_removals_wait_on_a_worker_while_the_loop_turns(tmp_path, single_worker, run):
    """With the only worker held, a copy and a removal cannot finish, and the loop keeps
    turning meanwhile; once the worker is let go, both finish."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "f").write_bytes(b"data" * 1000)
    (tmp_path / "gone" / "sub").mkdir(parents=True)
    (tmp_path / "gone" / "sub" / "f").write_bytes(b"")

    async def main():
        # Opening a FIFO for reading waits on the worker until a writer comes.
        held = asyncio.ensure_future(_quillmar.open_file(str(fifo), os.O_RDONLY, 0o666, "rb"))
        for _ in range(10):
            await asyncio.sleep(0)
        copying = asyncio.ensure_future(qsh.copy2(tmp_path / "tree" / "f", tmp_path / "copy"))
        removing = asyncio.ensure_future(qsh.rmtree(tmp_path / "gone"))
        turns = 0
        while turns < 200:
            await asyncio.sleep(0)
            turns += 1
        pending = not copying.done() and not removing.done()
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        await asyncio.gather(copying, removing)
        f, _size, _pos = await held
        await f.aclose()
        os.close(writer)
        return pending
    assert run(main)
    assert (tmp_path / "copy").read_bytes() == b"data" * 1000
    assert not (tmp_path / "gone").exists()
