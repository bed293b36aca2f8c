"""quillmar.Path against pathlib.Path (and anyio.Path), side by side on identical trees:
the same results (paths compared as text relative to their tree, glob and rglob as
multisets), the same exceptions (type, errno, arguments, file names), for the running
Python's pathlib. The suite runs once per engine; `run` gives both loops."""
import asyncio
import os
import pathlib
import pickle
import stat
import sys

import pytest

import quillmar
from quillmar import Path

PY313 = sys.version_info >= (3, 13)


def build_tree(root):
    """Files, directories, hidden and differently cased names, symbolic links (to a
    file, to a directory, broken, looping, and one back up the tree), and a FIFO."""
    os.makedirs(root / "dir" / "sub" / "deep")
    os.makedirs(root / "Dir2" / ".hidden_dir")
    (root / "empty").mkdir()
    for name, data in (("file.txt", b"0123456789"), ("a.py", b"a = 1\r\nb = 2\n"),
                       (".hidden.py", b""), ("FILE.TXT", b"upper"),
                       ("dir/b.py", b""), ("dir/sub/c.py", b""), ("dir/sub/deep/d.py", b""),
                       ("dir/sub/notes.md", b""), ("Dir2/e.PY", b""),
                       ("Dir2/.hidden_dir/f.py", b"")):
        (root / name).write_bytes(data)
    os.symlink("file.txt", root / "link")
    os.symlink("dir", root / "dirlink")
    os.symlink("missing", root / "broken")
    os.symlink("loop", root / "loop")
    os.symlink("..", root / "dir" / "sub" / "up")
    os.mkfifo(root / "fifo")


@pytest.fixture
def trees(tmp_path):
    """Two identical trees: one for pathlib, one for quillmar.Path."""
    roots = tmp_path / "std", tmp_path / "ours"
    for root in roots:
        build_tree(root)
    return roots


def described(value, root):
    """A result or an exception in a form two trees can compare: paths under `root` are
    shown relative to it, Path objects as text, lists of paths sorted."""
    text = str(root)

    def rel(v):
        if isinstance(v, pathlib.PurePath):
            v = str(v)
        if isinstance(v, str) and v.startswith(text):
            return "<root>" + v[len(text):]
        if isinstance(v, str):
            # A message showing a path shows it with its class's name.
            return v.replace("PosixPath(", "Path(")
        if isinstance(v, (list, tuple)):
            return type(v)(rel(x) for x in v)
        return v
    if isinstance(value, BaseException):
        return (type(value), getattr(value, "errno", None), rel(value.args),
                rel(getattr(value, "filename", None)), rel(getattr(value, "filename2", None)))
    if isinstance(value, os.stat_result):
        return tuple(value), value.st_mtime_ns
    if isinstance(value, list) and all(isinstance(v, pathlib.PurePath) for v in value):
        return sorted(rel(v) for v in value)
    return rel(value)


def _walk_listed(steps):
    """A walk's steps as sortable text, from pathlib's iterator or ours."""
    def listed(items):
        return sorted((str(p), sorted(d), sorted(f)) for p, d, f in items)
    if hasattr(steps, "__aiter__"):
        async def gather():
            return listed([step async for step in steps])
        return gather()
    return listed(steps)


async def resolved(value):
    """A coroutine awaited, an async iterator gathered into a list, each item of a list
    so (in order, as pathlib's calls in a list are made)."""
    if isinstance(value, list):
        return [await resolved(v) for v in value]
    if hasattr(value, "__aiter__"):
        return [v async for v in value]
    if asyncio.iscoroutine(value):
        return await value
    return value


async def outcome(value):
    """The value resolved (or made by calling it), or the exception that raised."""
    try:
        return await resolved(value() if callable(value) else value)
    except Exception as e:  # noqa: BLE001 - compared below
        return e


def std_outcome(make):
    try:
        value = make()
        if hasattr(value, "__next__"):
            return list(value)
        return value
    except Exception as e:  # noqa: BLE001 - compared below
        return e


def side_by_side(call, roots, run, *, cwd_is_root=False):
    """`call(P, root)` made with pathlib.Path on the first tree and quillmar.Path on the
    second; both outcomes described. With `cwd_is_root`, each runs with its tree as the
    working directory."""
    std_root, our_root = roots
    here = os.getcwd()
    try:
        if cwd_is_root:
            os.chdir(std_root)
        std = described(std_outcome(lambda: call(pathlib.Path, std_root)), std_root)
        if cwd_is_root:
            os.chdir(our_root)
        ours = run(lambda: outcome(lambda: call(Path, our_root)))
    finally:
        os.chdir(here)
    if isinstance(ours, list) and ours and isinstance(ours[0], pathlib.PurePath):
        assert all(type(p) is Path for p in ours)
    elif isinstance(ours, pathlib.PurePath):
        assert type(ours) is Path
    return std, described(ours, our_root)


# -- calls that change nothing -------------------------------------------------------

def _kw313(**kwargs):
    """Keyword arguments only 3.13's pathlib takes: none before it."""
    return kwargs if PY313 else {}


READING = [
    ("stat", lambda P, r: P(r / "link").stat()),
    ("stat not following", lambda P, r: P(r / "link").stat(follow_symlinks=False)),
    ("stat missing", lambda P, r: P(r / "nope").stat()),
    ("lstat broken", lambda P, r: P(r / "broken").lstat()),
    ("exists", lambda P, r: [P(r / n).exists() for n in ("file.txt", "broken", "loop", "nope",
                                                        "file.txt/x")]),
    ("exists not following", lambda P, r: [P(r / n).exists(follow_symlinks=False)
                                           for n in ("broken", "nope")]),
    ("exists NUL", lambda P, r: P(r / "a\0b").exists()),
    ("is_dir", lambda P, r: [P(r / n).is_dir() for n in ("dir", "dirlink", "file.txt", "nope",
                                                         "loop")]),
    ("is_dir not following", lambda P, r: P(r / "dirlink").is_dir(**_kw313(follow_symlinks=False))),
    ("is_file", lambda P, r: [P(r / n).is_file() for n in ("file.txt", "link", "dir", "fifo",
                                                           "broken")]),
    ("is_file not following", lambda P, r: P(r / "link").is_file(**_kw313(follow_symlinks=False))),
    ("is_symlink", lambda P, r: [P(r / n).is_symlink() for n in ("link", "broken", "file.txt",
                                                                 "nope")]),
    ("kinds", lambda P, r: [[P(p).is_fifo(), P(p).is_char_device(), P(p).is_block_device(),
                             P(p).is_socket(), P(p).is_junction()]
                            for p in (r / "fifo", "/dev/null", r / "file.txt", r / "nope")]),
    ("is_mount", lambda P, r: [P(p).is_mount() for p in ("/", "/proc", r / "dir", r / "link",
                                                         r / "nope")]),
    ("samefile", lambda P, r: [P(r / "link").samefile(r / "file.txt"),
                               P(r / "link").samefile(str(r / "dir")),
                               P(r / "file.txt").samefile(P(r / "link"))]),
    ("samefile missing", lambda P, r: P(r / "file.txt").samefile(r / "nope")),
    ("owner and group", lambda P, r: [P(r / "file.txt").owner(), P(r / "dir").group()]),
    ("owner missing", lambda P, r: P(r / "nope").owner()),
    ("readlink", lambda P, r: P(r / "broken").readlink()),
    ("readlink of a file", lambda P, r: P(r / "file.txt").readlink()),
    ("resolve", lambda P, r: P(r / "dirlink" / "sub" / ".." / "b.py").resolve()),
    ("resolve missing", lambda P, r: P(r / "dirlink" / "nope" / "x").resolve()),
    ("resolve missing strictly", lambda P, r: P(r / "dirlink" / "nope").resolve(strict=True)),
    ("resolve loop", lambda P, r: P(r / "loop").resolve()),
    ("absolute", lambda P, r: P("x/../y").absolute()),
    ("absolute already", lambda P, r: P(r / "dir").absolute()),
    ("expanduser", lambda P, r: [P("~/x").expanduser(), P("x/~").expanduser(),
                                 P("~root/y").expanduser()]),
    ("expanduser unknown user", lambda P, r: P("~no_such_user_here/y").expanduser()),
    ("read_bytes", lambda P, r: P(r / "a.py").read_bytes()),
    ("read_text", lambda P, r: P(r / "a.py").read_text(encoding="utf-8")),
    ("read_text newline", lambda P, r: P(r / "a.py").read_text(encoding="utf-8",
                                                               **_kw313(newline=""))),
    ("read_text bad encoding", lambda P, r: P(r / "a.py").read_text(encoding="nope")),
    ("read_bytes of a directory", lambda P, r: P(r / "dir").read_bytes()),
    ("read_bytes missing", lambda P, r: P(r / "nope").read_bytes()),
    ("iterdir", lambda P, r: P(r).iterdir()),
    ("iterdir of the working directory", lambda P, r: P().iterdir()),
    ("iterdir relative", lambda P, r: P("dir/sub").iterdir()),
    ("walk relative", lambda P, r: _walk_listed(P("dir").walk())),
    ("walk of the working directory", lambda P, r: _walk_listed(P(".").walk())),
    ("iterdir through link", lambda P, r: P(r / "dirlink").iterdir()),
    ("iterdir of a file", lambda P, r: P(r / "file.txt").iterdir()),
    ("iterdir missing", lambda P, r: P(r / "nope").iterdir()),
]


@pytest.mark.parametrize("name, call", READING, ids=[name for name, _ in READING])
def test_reading_calls_agree_with_pathlib(trees, run, name, call):
    # Nothing changes, so both read the same tree and their stat results agree; the
    # tree is the working directory, for the relative paths.
    std, ours = side_by_side(call, (trees[0], trees[0]), run, cwd_is_root=True)
    assert ours == std


def test_cwd_and_home_agree_with_pathlib(run):
    async def ours():
        return await Path.cwd(), await Path.home()
    cwd, home = run(ours)
    assert (type(cwd), type(home)) == (Path, Path)
    assert (str(cwd), str(home)) == (str(pathlib.Path.cwd()), str(pathlib.Path.home()))


# -- directories: iterdir, walk, glob, rglob ---------------------------------------

def _walked(steps, root):
    return sorted((described(p, root), sorted(d), sorted(f)) for p, d, f in steps)


@pytest.mark.parametrize("top_down", [True, False])
@pytest.mark.parametrize("follow_symlinks", [False, True])
def test_walk_agrees_with_pathlib(trees, run, top_down, follow_symlinks):
    std_root, our_root = trees
    os.remove(std_root / "dir" / "sub" / "up")      # walked followed, it never ends
    os.remove(our_root / "dir" / "sub" / "up")
    errors = [], []
    std = list(pathlib.Path(std_root).walk(top_down, errors[0].append, follow_symlinks))

    async def ours():
        return [step async for step in Path(our_root).walk(top_down, errors[1].append,
                                                           follow_symlinks)]
    got = run(ours)
    assert _walked(got, our_root) == _walked(std, std_root)
    assert all(type(p) is Path for p, _, _ in got)
    # Bottom-up, each directory comes after those under it.
    order = [str(p) for p, _, _ in got]
    if not top_down:
        assert order[-1] == str(our_root)
    assert errors == ([], [])


def test_walk_prunes_and_reports_errors_as_pathlib_does(trees, run):
    std_root, our_root = trees

    def prune(p, dirnames):
        if p.name == "dir":
            dirnames.remove("sub")
    std = []
    for p, d, f in pathlib.Path(std_root).walk():
        prune(p, d)
        std.append((p, d, f))

    async def ours():
        steps = []
        async for p, d, f in Path(our_root).walk():
            prune(p, d)
            steps.append((p, d, f))
        errors = []
        missing = [s async for s in Path(our_root / "nope").walk(on_error=errors.append)]
        return steps, missing, errors
    got, missing, errors = run(ours)
    assert _walked(got, our_root) == _walked(std, std_root)
    std_errors = []
    assert list(pathlib.Path(std_root / "nope").walk(on_error=std_errors.append)) == missing
    assert [described(e, our_root) for e in errors] == [described(e, std_root)
                                                         for e in std_errors]


PATTERNS = [
    "*", "*.py", "**", "**/", "**/*", "**/*.py", "*/", "*/*.py", "*/**", "dir/**/*.py",
    "dir/sub/c.py", "dir/sub/", "dir/nope", "broken", "link/x", "dirlink/*", "dirlink/**",
    "..", "dir/..", "*/..", "**/..", "**/sub/**", "**/sub/**/*.py", "**/**/*.py",
    ".*", "[a-d]*", "?.py", "*.PY", "FILE.txt", "dir/SUB/*", "**/.hidden_dir/*",
    "dir/./sub/*", "dir//sub", "a**.py", "",
]


@pytest.mark.parametrize("kwargs", [{}, {"case_sensitive": False}, {"case_sensitive": True},
                                    {"recurse_symlinks": True}], ids=str)
@pytest.mark.parametrize("method", ["glob", "rglob"])
def test_glob_agrees_with_pathlib(trees, run, method, kwargs):
    if "recurse_symlinks" in kwargs:
        if not PY313:
            pytest.skip("recurse_symlinks is 3.13's")
        for root in trees:          # followed, it never ends
            os.remove(root / "dir" / "sub" / "up")
    for where, cwd_is_root in (("", False), ("dir", False), (".", True), ("dir", True)):
        for pattern in PATTERNS:
            def call(P, r, pattern=pattern):
                base = P(where) if cwd_is_root else P(r / where)
                return getattr(base, method)(pattern, **kwargs)
            std, ours = side_by_side(call, trees, run, cwd_is_root=cwd_is_root)
            assert ours == std, (where, pattern)


@pytest.mark.parametrize("base", ["file.txt", "nope", "fifo", "broken"])
def test_glob_from_what_is_not_a_directory_agrees_with_pathlib(trees, run, base):
    for pattern in ("*", "**", "..", "x", "**/x"):
        std, ours = side_by_side(lambda P, r: P(r / base).glob(pattern), trees, run)
        assert ours == std, pattern


@pytest.mark.parametrize("pattern", ["/abs", "", "a/**b", 7])
def test_glob_refuses_what_pathlib_refuses_when_pathlib_does(trees, run, pattern):
    for method in ("glob", "rglob"):
        std, ours = side_by_side(lambda P, r: getattr(P(r), method)(pattern), trees, run)
        assert ours[0] == std[0] if isinstance(std, tuple) else ours == std
    # Where 3.13's pathlib refuses a pattern at the call, so does ours; 3.12's refuses
    # it when the iteration starts.
    try:
        pathlib.Path(trees[0]).glob(pattern)
    except (ValueError, NotImplementedError, TypeError) as e:
        with pytest.raises(type(e)):
            Path(trees[1]).glob(pattern)
    else:
        Path(trees[1]).glob(pattern)


def test_anyio_path_gives_the_same(trees, run):
    anyio = pytest.importorskip("anyio")
    root = trees[1]

    async def both():
        got = []
        for P in (anyio.Path, Path):
            p = P(root)
            got.append((sorted([str(x) async for x in p.rglob("*.py")]),
                        sorted([str(x) async for x in p.glob("*/*")]),
                        sorted([str(x) async for x in p.iterdir()]),
                        sorted([(str(a), sorted(b), sorted(c)) async for a, b, c in
                                (p / "dir").walk()]),
                        await (p / "a.py").read_text(), (await (p / "link").stat()).st_size,
                        await (p / "dirlink").is_dir(), str(await (p / "broken").readlink())))
        return got
    theirs, ours = run(both)
    assert ours == theirs


def test_iteration_left_early_closes_the_directories(tmp_path, run):
    for d in range(30):
        os.makedirs(tmp_path / f"d{d}" / "x")
        (tmp_path / f"d{d}" / "f.py").write_bytes(b"")

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    async def main():
        # The loop's ring and the engine's threads are set up by a first call.
        await Path(tmp_path).stat()
        before = descriptors()
        for method, arg in (("rglob", "*.py"), ("glob", "*/*"), ("iterdir", None),
                            ("walk", None)):
            it = getattr(Path(tmp_path), method)(*([arg] if arg else []))
            await it.__anext__()
            await it.aclose()

            # A task cancelled while it waits for a directory.
            async def consume(method=method, arg=arg):
                async for _ in getattr(Path(tmp_path), method)(*([arg] if arg else [])):
                    await asyncio.sleep(0)
            task = asyncio.ensure_future(consume())
            for _ in range(3):
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        # Reads already in flight close their directories once they end.
        for _ in range(100):
            if descriptors() == before:
                break
            await asyncio.sleep(0.01)
        return before, descriptors()
    before, after = run(main)
    assert after == before


def test_rglob_lets_the_loop_turn_while_it_matches(tmp_path, run):
    # Directories read ahead are matched one after another without waiting; the loop
    # must still turn for every few thousand entries looked at.
    for d in range(10):
        (tmp_path / f"d{d}").mkdir()
        for f in range(1000):
            (tmp_path / f"d{d}" / f"{f}.py").write_bytes(b"")

    async def main():
        turns = 0
        done = False

        async def tick():
            nonlocal turns
            while not done:
                turns += 1
                await asyncio.sleep(0)
        ticker = asyncio.ensure_future(tick())
        await asyncio.sleep(0)
        found = 0
        async for _ in Path(tmp_path).rglob("*.py"):
            found += 1
        done = True
        await ticker
        return found, turns
    found, turns = run(main)
    assert found == 10_000
    assert turns >= found // 2048


# -- calls that change the tree ------------------------------------------------------

CHANGING = [
    ("mkdir", lambda P, r: P(r / "new").mkdir(0o750)),
    ("mkdir existing", lambda P, r: P(r / "dir").mkdir()),
    ("mkdir existing, exist_ok", lambda P, r: P(r / "dir").mkdir(exist_ok=True)),
    ("mkdir over a file, exist_ok", lambda P, r: P(r / "file.txt").mkdir(exist_ok=True)),
    ("mkdir without parent", lambda P, r: P(r / "a" / "b").mkdir()),
    ("mkdir parents", lambda P, r: P(r / "a" / "b" / "c").mkdir(parents=True)),
    ("mkdir parents under a file", lambda P, r: P(r / "file.txt" / "b").mkdir(parents=True)),
    ("touch new", lambda P, r: P(r / "new").touch(0o600)),
    ("touch existing", lambda P, r: P(r / "file.txt").touch()),
    ("touch existing, not exist_ok", lambda P, r: P(r / "file.txt").touch(exist_ok=False)),
    ("touch in a missing directory", lambda P, r: P(r / "nope" / "x").touch()),
    ("unlink", lambda P, r: P(r / "link").unlink()),
    ("unlink missing", lambda P, r: P(r / "nope").unlink()),
    ("unlink missing, missing_ok", lambda P, r: P(r / "nope").unlink(missing_ok=True)),
    ("unlink a directory", lambda P, r: P(r / "empty").unlink(missing_ok=True)),
    ("rmdir", lambda P, r: P(r / "empty").rmdir()),
    ("rmdir not empty", lambda P, r: P(r / "dir").rmdir()),
    ("rename", lambda P, r: P(r / "file.txt").rename(r / "moved")),
    ("rename relative", lambda P, r: P(r / "file.txt").rename("m2")),
    ("rename onto a directory", lambda P, r: P(r / "file.txt").rename(r / "dir")),
    ("replace", lambda P, r: P(r / "file.txt").replace(str(r / "a.py"))),
    ("replace missing", lambda P, r: P(r / "nope").replace(r / "a.py")),
    ("symlink_to", lambda P, r: P(r / "newlink").symlink_to("dir", target_is_directory=True)),
    ("symlink_to existing", lambda P, r: P(r / "link").symlink_to("x")),
    ("hardlink_to", lambda P, r: P(r / "hard").hardlink_to(r / "file.txt")),
    ("hardlink_to missing", lambda P, r: P(r / "hard").hardlink_to(r / "nope")),
    ("chmod", lambda P, r: P(r / "link").chmod(0o600)),
    ("chmod not following a file", lambda P, r: P(r / "file.txt").chmod(0o640,
                                                                        follow_symlinks=False)),
    ("chmod missing", lambda P, r: P(r / "nope").chmod(0o600)),
    ("lchmod file", lambda P, r: P(r / "a.py").lchmod(0o600)),
    ("lchmod link", lambda P, r: P(r / "link").lchmod(0o600)),
    ("write_bytes", lambda P, r: P(r / "file.txt").write_bytes(bytearray(b"xyz"))),
    ("write_bytes not bytes", lambda P, r: P(r / "file.txt").write_bytes("xyz")),
    ("write_text", lambda P, r: P(r / "new").write_text("a\nb\n", encoding="utf-8")),
    ("write_text newline", lambda P, r: P(r / "new").write_text("a\nb\n", "utf-8", None,
                                                                "\r\n")),
    ("write_text not str", lambda P, r: P(r / "new").write_text(b"a")),
    ("write_text a directory", lambda P, r: P(r / "dir").write_text("a", "utf-8")),
]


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
                    what = ("file", f.read(), stat.S_IMODE(st.st_mode), st.st_nlink)
            else:
                what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            found[os.path.relpath(full, root)] = what
    return found


@pytest.mark.parametrize("name, call", CHANGING, ids=[name for name, _ in CHANGING])
def test_changing_calls_agree_with_pathlib(trees, run, name, call):
    old = os.umask(0o022)
    try:
        std, ours = side_by_side(call, trees, run, cwd_is_root=True)
    finally:
        os.umask(old)
    assert ours == std
    assert snapshot(trees[1]) == snapshot(trees[0])


def test_touch_updates_the_time_of_an_existing_file(trees, run):
    path = trees[1] / "file.txt"
    os.utime(path, (1_000_000, 1_000_000))
    run(lambda: Path(path).touch())
    assert os.stat(path).st_mtime > 1_000_000


def test_open_gives_quillmar_files_both_ways(tmp_path, run):
    path = Path(tmp_path / "f.txt")

    async def main():
        async with path.open("w", encoding="utf-8", newline="\r\n") as f:
            assert isinstance(f, quillmar.AsyncTextFile)
            await f.write("one\ntwo\n")
        f = await path.open("rb", buffering=0)
        try:
            assert isinstance(f, quillmar.AsyncBinaryFile)
            return await f.read()
        finally:
            await f.close()
    assert run(main) == b"one\r\ntwo\r\n"


@pytest.mark.skipif(PY313, reason="3.13's pathlib takes them")
@pytest.mark.parametrize("call", [
    lambda p: p.is_dir(follow_symlinks=False), lambda p: p.owner(follow_symlinks=False),
    lambda p: p.read_text(newline=""), lambda p: p.glob("*", recurse_symlinks=True)])
def test_keyword_arguments_3_12_lacks_are_refused_there(tmp_path, run, call):
    with pytest.raises(TypeError):
        call(pathlib.Path(tmp_path))
    assert isinstance(run(lambda: outcome(lambda: call(Path(tmp_path)))), TypeError)


# -- the pure part -------------------------------------------------------------------

def test_pure_methods_and_operators_give_quillmar_paths():
    p = Path("/srv/data/archive.tar.gz")
    std = pathlib.PurePosixPath("/srv/data/archive.tar.gz")
    derived = [lambda x: x / "more", lambda x: "/etc" / x, lambda x: x.parent,
               lambda x: x.with_suffix(".zip"), lambda x: x.with_name("n"),
               lambda x: x.with_stem("s"), lambda x: x.relative_to("/srv"),
               lambda x: x.joinpath("a", "b"), lambda x: x.parents[1],
               lambda x: x.with_segments("q")]
    for make in derived:
        ours, theirs = make(p), make(std)
        assert type(ours) is Path and str(ours) == str(theirs)
    for attr in ("name", "suffix", "suffixes", "stem", "parts", "anchor", "root", "drive"):
        assert getattr(p, attr) == getattr(std, attr)
    assert p.match("*.gz") and p.is_absolute() and p.as_uri() == std.as_uri()
    assert p.is_relative_to("/srv") and not p.is_relative_to("/etc")
    assert os.fspath(p) == str(std) and isinstance(p, os.PathLike)
    assert p == std and hash(p) == hash(std) and p < Path("/t")
    assert repr(Path("a/b")) == "Path('a/b')"
    assert pickle.loads(pickle.dumps(p)) == p
    with pytest.raises(ValueError):
        p.relative_to("/etc")
    if PY313:
        assert p.full_match("/srv/**/*.gz")
        assert type(Path.from_uri("file:///x/y")) is Path
