"""The programs in examples/, end to end on small data: run as a user runs them, in a
fresh interpreter, and, where a table of cases is cheaper in process, through their
functions."""
import asyncio
import hashlib
import importlib
import os
import re
import shutil
import subprocess
import sys
import threading

import pytest

from conftest import ENGINE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")


def load(name):
    """Imports examples/NAME.py, as a user's program beside it would."""
    sys.path.insert(0, EXAMPLES)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(EXAMPLES)


copy_file = load("copy_file")
checksum = load("checksum")


def example(name, *args, cwd=None, status=0):
    """Runs examples/NAME.py with this interpreter and environment (so the sanitizer
    runtime and the seccomp filter carry over); asserts the exit status."""
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, f"{name}.py"),
                           *map(str, args)], capture_output=True, timeout=120, cwd=cwd)
    assert proc.returncode == status, (
        f"status {proc.returncode}\n{proc.stdout.decode(errors='replace')}\n"
        f"{proc.stderr.decode(errors='replace')}")
    return proc


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


@pytest.fixture
def tree(tmp_path):
    """A directory with nested folders, an empty file, files around the read sizes used
    below, a name sha256sum escapes, a link to a file, and a pipe that must be left out
    (reading it would never end). Returns (root, {path: sha256}) for the files that
    should be listed."""
    root = tmp_path / "tree"
    sizes = {"empty": 0, "one": 1, "a/k1": 1024, "a/k1+1": 1025, "a/b/odd": 5000,
             "a/b/c/big": 400_000, "z/exact": 256 << 10, "back\\slash": 10}
    for i, (name, size) in enumerate(sorted(sizes.items())):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(bytes((i * 7 + j) % 251 for j in range(size)))
    os.symlink(root / "a" / "b" / "odd", root / "link-to-odd")
    os.mkfifo(root / "a" / "pipe")
    expected = {str(root / name): sha256(root / name) for name in sizes}
    expected[str(root / "link-to-odd")] = expected[str(root / "a" / "b" / "odd")]
    return str(root), expected


def parse_sums(stdout):
    """{path: digest} from sha256sum-style lines, undoing its escaping."""
    found = {}
    for line in stdout.decode().splitlines():
        escaped = line.startswith("\\")
        digest, _, name = line.lstrip("\\").partition("  ")
        if escaped:
            name = re.sub(r"\\(.)", lambda m: "\n" if m[1] == "n" else m[1], name)
        found[name] = digest
    return found


def summary(files):
    """The two summary lines checksum.py writes to stderr."""
    return (rf"{files} files, [\d.]+ MiB in [\d.]+ s \(\d+ MiB/s\), \d+ at a time, "
            r"engine \w+\n"
            r"event loop's thread: [\d.]+ s of CPU \(opening, reading and closing [\d.]+ s, "
            r"hashing short files [\d.]+ s, handing \d+ chunks over [\d.]+ s\), [\d.]+ s "
            r"idle, a reader waiting for a free buffer [\d.]+ s of it \(woken \d+ times\); "
            r"hashing threads: [\d.]+ s of CPU on \d+ \(\d+% busy\)\n")


# Chunks of 1K are all hashed on the loop's thread; those of 100K and 128K split the
# 400,000-byte file into chunks that threads hash in turn (a chunk hashed out of order
# changes its digest), its last one on a thread or on the loop as the threads are busy.
@pytest.mark.parametrize("args", [[], ["--jobs", "1", "--chunk-size", "1K"],
                                  ["-j", "3", "--chunk-size", "4K"],
                                  ["--chunk-size", "128K", "--threads", "1"],
                                  ["-j", "2", "--chunk-size", "100K", "--threads", "3"]])
def test_checksum_matches_hashlib_and_sha256sum(tree, tmp_path, args):
    root, expected = tree
    proc = example("checksum", *args, root)
    found = parse_sums(proc.stdout)
    assert found == expected
    assert list(found) == sorted(found)
    assert re.fullmatch(summary(len(expected)), proc.stderr.decode())
    coreutils = shutil.which("sha256sum")
    if coreutils:
        sums = tmp_path / "sums.txt"
        sums.write_bytes(proc.stdout)
        check = subprocess.run([coreutils, "--check", "--strict", str(sums)],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr


def test_checksum_quiet_and_a_single_file(tree):
    root, expected = tree
    proc = example("checksum", "--quiet", root)
    assert proc.stdout == b""
    assert proc.stderr.decode().startswith(f"{len(expected)} files, ")
    path = os.path.join(root, "a", "b", "c", "big")
    proc = example("checksum", path)
    assert proc.stdout.decode() == f"{expected[path]}  {path}\n"


def test_checksum_reports_unreadable_files_and_goes_on(tree):
    root, expected = tree
    dangling = os.path.join(root, "a", "dangling")
    os.symlink(os.path.join(root, "nowhere"), dangling)
    proc = example("checksum", root, status=1)
    assert parse_sums(proc.stdout) == expected
    stderr = proc.stderr.decode()
    assert f"checksum.py: {dangling}: No such file or directory\n" in stderr
    assert stderr.splitlines()[-2].endswith("; 1 failed")


@pytest.mark.parametrize("args, message", [
    (["/no/such/dir"], "no such file or directory: /no/such/dir"),
    (["--jobs", "0", "."], "must be at least 1"),
    (["--threads", "0", "."], "must be at least 1"),
    (["--chunk-size", "12Q", "."], "not a size: '12Q'"),
])
def test_checksum_bad_arguments(args, message):
    proc = example("checksum", *args, status=2)
    assert proc.stdout == b""
    assert message in proc.stderr.decode()


@pytest.mark.parametrize("threads", [1, 2])
def test_checksum_hands_long_chunks_to_threads_and_keeps_the_buffers(tree, run, threads):
    """In process, on each loop: every digest right, the long chunks hashed on the
    threads (never more at once than the pool holds), the pool whole at the end, and
    the threads gone."""
    root, expected = tree
    report = run(lambda: checksum.checksum_tree(root, jobs=8, chunk_size=100 << 10,
                                                threads=threads))
    assert report.digests == expected and report.errors == []
    # Eight readers add to the total: none may lose another's length.
    assert report.total_bytes == sum(os.path.getsize(path) for path in expected)
    # Chunks of 100K are long: the four of the 400,000-byte file and the first two of
    # the 256 KiB one go to the threads (its last, short, as they are busy or not).
    assert report.chunks >= 6 and report.hashing > 0
    assert not [t for t in threading.enumerate() if t.name.startswith("checksum-hash")]


def test_checksum_stops_its_threads_when_cancelled(tmp_path, run):
    """A run cancelled while it reads leaves no hashing thread behind."""
    for i in range(8):
        (tmp_path / f"f{i}").write_bytes(os.urandom(1 << 20))

    async def cancel_soon():
        task = asyncio.ensure_future(checksum.checksum_tree(str(tmp_path), jobs=2,
                                                            chunk_size=128 << 10))
        while not [t for t in threading.enumerate() if t.name.startswith("checksum-hash")]:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_soon)
    assert not [t for t in threading.enumerate() if t.name.startswith("checksum-hash")]



@pytest.mark.parametrize("size", [0, 1, 4095, 1 << 20])
def test_copy_is_identical_and_reports_its_progress(tmp_path, run, size):
    src, dst = tmp_path / "src.bin", tmp_path / "dst.bin"
    data = os.urandom(size)
    src.write_bytes(data)
    dst.write_bytes(b"old content, longer than some of the sources" * 200)
    progress = []
    copied = run(lambda: copy_file.copy_file(str(src), str(dst), interval=0.001,
                                             progress=lambda n, note: progress.append((n, note))))
    assert copied == size
    assert dst.read_bytes() == data
    sizes = [n for n, _note in progress]
    assert sizes == sorted(sizes) and sizes[0] == 0
    assert progress[-1] == (size, "  flushing to disk")


def test_copy_stops_at_a_full_disk(tmp_path, tiny_tmpfs, run):
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(256 << 10))
    with pytest.raises(OSError) as raised:
        run(lambda: copy_file.copy_file(str(src), str(tiny_tmpfs / "dst.bin")))
    assert raised.value.errno == 28


@pytest.mark.parametrize("b, first_difference", [
    (b"abcdefgh", None), (b"abcdXfgh", 4), (b"abcdef", 6), (b"abcdefghij", 8), (b"", 0),
])
def test_same_content(tmp_path, run, b, first_difference):
    pa, pb = tmp_path / "a", tmp_path / "b"
    pa.write_bytes(b"abcdefgh")
    pb.write_bytes(b)
    assert run(lambda: copy_file.same_content(str(pa), str(pb), chunk_size=3)) \
        == first_difference


BAR = re.compile(r"\[([#.]{30})\] +(\d+\.\d)%  ([\d.]+)/([\d.]+) MiB  \d+ MiB/s"
                 r"(  flushing to disk)? *")


def test_copy_program_with_progress_and_verify(tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(os.urandom(3 * 2**20 + 5))
    proc = example("copy_file", src, tmp_path / "dst.bin", "--progress", "--verify")
    assert (tmp_path / "dst.bin").read_bytes() == src.read_bytes()
    assert proc.stdout == b""
    bars, _, summary = proc.stderr.decode().rpartition("\n")[0].rpartition("\n")
    draws = bars.split("\r")
    assert draws[0] == "" and len(draws) >= 3
    shares = []
    for draw in draws[1:]:
        m = BAR.fullmatch(draw)
        assert m, draw
        filled, share, done, total = m[1].count("#"), float(m[2]), float(m[3]), float(m[4])
        assert total == 3.0 and done <= total
        assert abs(filled - round(share * 0.3)) <= 1
        shares.append(share)
    assert shares == sorted(shares) and shares[-1] == 100.0
    assert "flushing to disk" in draws[-2] and "flushing" not in draws[-1]
    assert re.fullmatch(rf"copied 3\.0 MiB to {re.escape(str(tmp_path))}/dst\.bin in [\d.]+ s "
                        r"\(\d+ MiB/s\), flushed to disk, contents verified; "
                        r"engine \w+", summary)


def test_copy_program_into_a_directory_without_a_bar(tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(b"x" * 100_000)
    (tmp_path / "out").mkdir()
    proc = example("copy_file", src, tmp_path / "out")
    assert (tmp_path / "out" / "src.bin").read_bytes() == src.read_bytes()
    stderr = proc.stderr.decode()
    assert "\r" not in stderr and stderr.startswith("copied 0.1 MiB to ")


@pytest.mark.parametrize("case", ["missing source", "same file", "missing folder",
                                  "source is a folder"])
def test_copy_program_failures(tmp_path, case):
    src, dst = tmp_path / "src.bin", tmp_path / "dst.bin"
    src.write_bytes(b"precious")
    args, message = {
        "missing source": ((tmp_path / "nope", dst),
                           f"copy_file.py: {tmp_path}/nope: No such file or directory\n"),
        "same file": ((src, os.path.join(tmp_path, ".", "src.bin")),
                      f"copy_file.py: {src} and {tmp_path}/./src.bin are the same file\n"),
        "missing folder": ((src, tmp_path / "no" / "dst.bin"),
                           f"copy_file.py: {tmp_path}/no/dst.bin: No such file or "
                           "directory\n"),
        "source is a folder": ((tmp_path, dst), f"copy_file.py: {tmp_path}: Is a directory\n"),
    }[case]
    proc = example("copy_file", *args, status=1)
    assert proc.stderr.decode() == message
    assert src.read_bytes() == b"precious"
    assert not dst.exists()


def test_hello(tmp_path):
    proc = example("hello", cwd=tmp_path)
    assert proc.stdout == b"Hello from the event loop\n"
    assert (tmp_path / "hello.txt").read_text() == "Hello from the event loop\n"


def test_demo_runs_both_examples_and_cleans_up(tmp_path):
    data = tmp_path / "demo"
    proc = example("demo", "--dir", data, "--files", "12", "--large-mib", "3", "--runs", "1")
    out = proc.stdout.decode()
    # The program runs on the engine this process has (no io_uring carries over).
    assert out.startswith(f"quillmar engine: {ENGINE} ")
    for expected in ( "$ python examples/checksum.py --quiet",
                     "every digest equal on both sides", "hashlib over open()",
                     "$ python examples/copy_file.py", "both copies identical",
                     "shutil.copyfile + os.fsync"):
        assert expected in out
    assert not data.exists()


def test_demo_leaves_a_directory_it_did_not_make(tmp_path):
    (tmp_path / "mine.txt").write_text("keep me")
    proc = example("demo", "--dir", tmp_path, status=2)
    assert "was not made by this demo" in proc.stderr.decode()
    assert (tmp_path / "mine.txt").read_text() == "keep me"
