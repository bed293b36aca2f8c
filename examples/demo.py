"""What `make demo` runs: builds a data set, runs the two example programs on it, then
times the same work done by the examples and by plain synchronous calls.

    python examples/demo.py [--dir DIR] [--files N] [--large-mib N] [--runs N] [--keep]

The data (a tree of files of mixed sizes and one large file) goes to build/demo and is
removed at the end. The comparison is kept fair this way:

- page cache: every input is read in full before anything is timed (the first run of
  each example does it), and the freshly written data is synced to disk first, so both
  sides read warm input and no background writeback lands on either;
- both copies end with fsync, so both times include putting the copy on the disk;
- the two sides take turns, the one that goes first changing from run to run, and the
  best run of each is reported, so a busy moment of the machine is unlikely to decide
  the outcome.

The examples are timed with a ticker task beside them that measures the longest time
the event loop could not run it, shown next to the same measure on an idle loop (what
the machine's other work costs); the synchronous calls hold the thread for their whole
duration.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import filecmp
import hashlib
import io
import os
import random
import shutil
import sys
import time
from collections.abc import Awaitable, Callable, Iterator
from typing import TypeVar

import checksum
import copy_file
import quillmar

T = TypeVar("T")
MiB = 1 << 20
MARKER = ".made-by-quillmar-demo"


def generate_tree(root: str, files: int, rng: random.Random) -> int:
    """`files` files of 1 KiB to 4 MiB (evenly spread on a log scale) in 8 directories;
    returns their total size."""
    total = 0
    for i in range(files):
        directory = os.path.join(root, f"dir{i % 8}")
        os.makedirs(directory, exist_ok=True)
        size = int(2 ** rng.uniform(10, 22))
        with open(os.path.join(directory, f"file{i:04}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
        total += size
    return total


def generate_large(path: str, size: int, rng: random.Random) -> None:
    with open(path, "wb") as f:
        for offset in range(0, size, 8 * MiB):
            f.write(rng.randbytes(min(8 * MiB, size - offset)))


def walk(root: str) -> Iterator[str]:
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            yield os.path.join(dirpath, name)


def checksum_sync(root: str) -> dict[str, str]:
    """The plain way: hashlib over the built-in open, one file after another."""
    digests = {}
    for path in walk(root):
        with open(path, "rb") as f:
            digests[path] = hashlib.file_digest(f, "sha256").hexdigest()
    return digests


def copy_sync(src: str, dst: str) -> None:
    """The plain way: shutil.copyfile, then fsync, as the example does."""
    shutil.copyfile(src, dst)
    fd = os.open(dst, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


async def with_ticker(work: Awaitable[T], interval: float = 0.002) -> tuple[T, float]:
    """Runs `work` next to a task that wakes every `interval` seconds; returns the
    result and the longest the ticker waited beyond its interval."""
    worst = 0.0

    async def tick() -> None:
        nonlocal worst
        while True:
            before = time.perf_counter()
            await asyncio.sleep(interval)
            worst = max(worst, time.perf_counter() - before - interval)

    ticker = asyncio.create_task(tick())
    try:
        return await work, worst
    finally:
        ticker.cancel()


async def idle(seconds: float) -> None:
    await asyncio.sleep(seconds)


def idle_stall(seconds: float) -> float:
    """The longest stall of the ticker on a loop with nothing else to do: what the
    machine itself costs (other processes, the scheduler)."""
    return asyncio.run(with_ticker(idle(seconds)))[1]


def timed(fn: Callable[[], T]) -> tuple[T, float]:
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def run_example(label: str, main: Callable[[list[str]], int], argv: list[str]) -> None:
    """Runs an example program's main() as a user would, output and all."""
    print(f"$ python examples/{label} {' '.join(argv)}", flush=True)
    status = main(argv)
    if status != 0:
        raise SystemExit(f"{label} failed with status {status}")


def stall_note(stall: float, seconds: float) -> str:
    return (f"event loop's longest stall {stall * 1e3:.1f} ms "
            f"(an idle loop here: {idle_stall(seconds) * 1e3:.1f} ms)")


def report(rows: list[tuple[str, float, float, str]]) -> None:
    width = max(len(row[0]) for row in rows)
    for name, seconds, mib, note in rows:
        print(f"  {name:<{width}}  {seconds:6.3f} s  {mib / seconds:5.0f} MiB/s  {note}")


def main(argv: list[str] | None = None) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(prog="demo.py", description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default=os.path.join(here, "..", "build", "demo"),
                        help="where the data goes (default build/demo); removed at the end")
    parser.add_argument("--files", type=checksum.positive, default=400,
                        help="files in the tree (default 400, about 200 MiB)")
    parser.add_argument("--large-mib", type=checksum.positive, default=256,
                        help="size of the large file in MiB (default 256)")
    parser.add_argument("--runs", type=checksum.positive, default=3,
                        help="timed runs of each side (default 3)")
    parser.add_argument("--keep", action="store_true", help="leave the data in place")
    args = parser.parse_args(argv)
    # Lines in order with the examples' stderr, even into a pipe.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)

    info = quillmar.get_backend_info()
    print(f"quillmar engine: {info['backend']} ({info['description']})")
    base = os.path.normpath(args.dir)
    if not os.path.relpath(base).startswith(".."):
        base = os.path.relpath(base)
    tree = os.path.join(base, "tree")
    large = os.path.join(base, "large.bin")
    marker = os.path.join(base, MARKER)
    if os.path.exists(base):
        # Only a directory this program made (left by --keep or an interrupted run) is
        # removed; anything else is the user's.
        if not os.path.exists(marker):
            parser.error(f"{base} exists and was not made by this demo; choose another --dir")
        shutil.rmtree(base)
    os.makedirs(tree)
    open(marker, "w").close()
    try:
        rng = random.Random(1)
        start = time.perf_counter()
        tree_bytes = generate_tree(tree, args.files, rng)
        large_bytes = args.large_mib * MiB
        generate_large(large, large_bytes, rng)
        os.sync()
        print(f"data: {args.files} files of 1 KiB to 4 MiB ({tree_bytes / MiB:.1f} MiB) in "
              f"{tree}, and {large} ({args.large_mib} MiB); made and synced in "
              f"{time.perf_counter() - start:.1f} s\n")

        print("1. sha256 of every file in the tree")
        run_example("checksum.py", checksum.main, ["--quiet", tree])
        sync_best = quillmar_best = float("inf")
        stall = 0.0
        expected: dict[str, str] = {}
        breakdown = ""
        for run in range(args.runs):
            for side in ("sync", "quillmar") if run % 2 == 0 else ("quillmar", "sync"):
                if side == "sync":
                    expected, seconds = timed(lambda: checksum_sync(tree))
                    sync_best = min(sync_best, seconds)
                else:
                    (found, worst), seconds = timed(
                        lambda: asyncio.run(with_ticker(checksum.checksum_tree(tree))))
                    if seconds < quillmar_best:
                        quillmar_best = seconds
                        breakdown = checksum.where_the_time_went(found, seconds)
                    stall = max(stall, worst)
            if found.digests != expected or found.errors:
                raise SystemExit("checksum.py and hashlib disagree")
        print(f"best of {args.runs}, page cache warm, {len(expected)} files; "
              "every digest equal on both sides:")
        threads = checksum.default_threads()
        report([(f"examples/checksum.py, 4 files at a time, {threads} hashing threads",
                 quillmar_best, tree_bytes / MiB, stall_note(stall, quillmar_best)),
                ("hashlib over open(), one file at a time", sync_best, tree_bytes / MiB,
                 f"holds its thread for all {sync_best:.3f} s")])
        print(f"  where checksum.py's best run spent its time: {breakdown}")

        print(f"\n2. copy of the {args.large_mib} MiB file, synced to disk")
        ours = os.path.join(base, "copy-quillmar.bin")
        theirs = os.path.join(base, "copy-sync.bin")
        run_example("copy_file.py", copy_file.main, [large, ours])
        sync_best = quillmar_best = float("inf")
        stall = 0.0
        for run in range(args.runs):
            for path in (ours, theirs):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)
            for side in ("sync", "quillmar") if run % 2 == 0 else ("quillmar", "sync"):
                if side == "sync":
                    _, seconds = timed(lambda: copy_sync(large, theirs))
                    sync_best = min(sync_best, seconds)
                else:
                    (_, worst), seconds = timed(
                        lambda: asyncio.run(with_ticker(copy_file.copy_file(large, ours))))
                    quillmar_best = min(quillmar_best, seconds)
                    stall = max(stall, worst)
        if not (filecmp.cmp(large, ours, shallow=False)
                and filecmp.cmp(large, theirs, shallow=False)):
            raise SystemExit("a copy differs from the original")
        print(f"best of {args.runs}, source in the page cache, fsync included; "
              "both copies identical to the original:")
        report([("examples/copy_file.py: quillmar.shutil.copyfile + fsync", quillmar_best,
                 args.large_mib,
                 stall_note(stall, quillmar_best)),
                ("shutil.copyfile + os.fsync", sync_best, args.large_mib,
                 f"holds its thread for all {sync_best:.3f} s")])
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    quillmar.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
