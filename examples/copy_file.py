"""Copies a file of any size with a fixed amount of memory and a progress bar, and
flushes the copy to disk before it reports success.

    python examples/copy_file.py SRC DST [--chunk-size SIZE] [--depth N] [--verify]

The copy holds --depth buffers of --chunk-size bytes, allocated once. Reads of the
next chunks are in flight while the current one is written: each read's byte range is
reserved when it starts, and the reads start in file order, so chunk i+1 always comes
from right after chunk i however the reads complete. Writes go out one after the
other, in the same order. At the end the copy is synced (fsync): when the program says
it is done, the data is on the disk.

The progress bar goes to stderr (by default only when stderr is a terminal). Only the
sizes of the two files are compared unless --verify asks for a byte-by-byte check.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from collections.abc import Callable
from typing import TextIO

import quillmar

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text: str) -> int:
    """A byte count, optionally with a K, M or G suffix (powers of 1024)."""
    unit = text[-1:].upper() if text[-1:].isalpha() else ""
    try:
        value = int(text[:len(text) - len(unit)]) * _UNITS[unit]
    except (KeyError, ValueError):
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte: {text!r}")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


class ProgressBar:
    """A one-line bar redrawn in place with a carriage return, at most every
    `interval` seconds, plus once at the end."""

    def __init__(self, total: int, stream: TextIO, width: int = 30,
                 interval: float = 0.1) -> None:
        self.total = total
        self.stream = stream
        self.width = width
        self.interval = interval
        self.start = time.perf_counter()
        self.last_draw = float("-inf")
        self.note = ""
        self.drawn = 0

    def update(self, done: int, note: str = "") -> None:
        """Redraws when the interval has passed or the note changed."""
        now = time.perf_counter()
        if note != self.note or now - self.last_draw >= self.interval:
            self.draw(done, now, note)

    def draw(self, done: int, now: float, note: str = "") -> None:
        self.last_draw = now
        self.note = note
        share = done / self.total if self.total else 1.0
        filled = round(share * self.width)
        rate = done / (1 << 20) / max(now - self.start, 1e-9)
        line = (f"\r[{'#' * filled}{'.' * (self.width - filled)}] {share * 100:5.1f}%  "
                f"{done / (1 << 20):.1f}/{self.total / (1 << 20):.1f} MiB  "
                f"{rate:.0f} MiB/s{note}")
        # Blanks over whatever a longer previous line left behind.
        self.stream.write(line.ljust(self.drawn))
        self.drawn = len(line)
        self.stream.flush()

    def finish(self, done: int) -> None:
        self.draw(done, time.perf_counter())
        self.stream.write("\n")
        self.stream.flush()


async def copy_file(src_path: str, dst_path: str, *, chunk_size: int = 1 << 20,
                    depth: int = 4, progress: Callable[[int, str], None] | None = None) -> int:
    """Copies `src_path` to `dst_path` (created or truncated) and flushes it to disk;
    returns the number of bytes copied. `progress(done, note)` is called as chunks land.
    """
    if os.path.exists(dst_path) and os.path.samefile(src_path, dst_path):
        raise ValueError(f"{src_path} and {dst_path} are the same file")
    async with quillmar.open(src_path, "rb") as src:
        size = os.fstat(src.fileno()).st_size
        async with quillmar.open(dst_path, "wb") as dst:
            # A buffer is either free, being read into, or holding a chunk that waits
            # for its write; the copy never allocates more.
            free: asyncio.Queue[bytearray] = asyncio.Queue()
            for _ in range(depth):
                free.put_nowait(bytearray(chunk_size))
            # Reads in file order; None marks the end.
            reads: asyncio.Queue[asyncio.Task[tuple[bytearray, int]] | None] = \
                asyncio.Queue()

            async def fill(buffer: bytearray) -> tuple[bytearray, int]:
                return buffer, await src.readinto(buffer)

            async def start_reads(tg: asyncio.TaskGroup) -> None:
                for _ in range(-(-size // chunk_size)):
                    buffer = await free.get()
                    # The task's first step reserves the range, and tasks take their
                    # first step in the order they were created.
                    reads.put_nowait(tg.create_task(fill(buffer)))
                reads.put_nowait(None)

            async def write_in_order() -> int:
                copied = 0
                while (read := await reads.get()) is not None:
                    buffer, n = await read
                    if n == 0:
                        raise OSError(f"{src_path} ended after {copied} of {size} bytes")
                    written = await dst.write(memoryview(buffer)[:n])
                    if written != n:
                        raise OSError(f"{dst_path}: {written} of {n} bytes written at "
                                      f"offset {copied} (is the disk full?)")
                    copied += n
                    free.put_nowait(buffer)
                    if progress is not None:
                        progress(copied, "")
                return copied

            try:
                async with asyncio.TaskGroup() as tg:
                    tg.create_task(start_reads(tg))
                    writer = tg.create_task(write_in_order())
            except ExceptionGroup as group:
                # The first failure stopped the others; report it as itself.
                raise group.exceptions[0] from None
            copied = writer.result()
            if progress is not None:
                progress(copied, "  flushing to disk")
            await dst.fsync()
    return copied


async def same_content(a: str, b: str, chunk_size: int = 1 << 20) -> int | None:
    """The offset of the first byte where two files differ, or None when they are
    equal; both are read at the same time."""
    async with quillmar.open(a, "rb") as fa, quillmar.open(b, "rb") as fb:
        offset = 0
        while True:
            da, db = await asyncio.gather(fa.read(chunk_size), fb.read(chunk_size))
            if da != db:
                return offset + next((i for i, (x, y) in enumerate(zip(da, db)) if x != y),
                                     min(len(da), len(db)))
            if not da:
                return None
            offset += len(da)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="copy_file.py", description="Copy a file with bounded memory and a "
        "progress bar, flushed to disk at the end.")
    parser.add_argument("src", metavar="SRC", help="file to copy")
    parser.add_argument("dst", metavar="DST", help="new file, or a directory to copy into")
    parser.add_argument("--chunk-size", type=parse_size, default=1 << 20, metavar="SIZE",
                        help="bytes per read and write, with an optional K/M/G suffix "
                        "(default 1M)")
    parser.add_argument("--depth", type=positive, default=4, metavar="N",
                        help="chunks in memory at once (default 4)")
    parser.add_argument("--verify", action="store_true",
                        help="compare the copy with the source byte by byte afterwards")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="show the progress bar (default: when stderr is a terminal)")
    args = parser.parse_args(argv)
    dst = args.dst
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(args.src))
    show = sys.stderr.isatty() if args.progress is None else args.progress

    start = time.perf_counter()
    bar: ProgressBar | None = None
    try:
        size = os.stat(args.src).st_size
        bar = ProgressBar(size, sys.stderr) if show else None
        copied = asyncio.run(copy_file(args.src, dst, chunk_size=args.chunk_size,
                                       depth=args.depth,
                                       progress=bar.update if bar else None))
        if bar is not None:
            bar.finish(copied)
            bar = None
        elapsed = time.perf_counter() - start
        copy_size = os.stat(dst).st_size
        if copy_size != size:
            print(f"{parser.prog}: {dst} has {copy_size} bytes, {args.src} has {size}",
                  file=sys.stderr)
            return 1
        verified = ""
        if args.verify:
            mismatch = asyncio.run(same_content(args.src, dst))
            if mismatch is not None:
                print(f"{parser.prog}: {dst} differs from {args.src} at byte {mismatch}",
                      file=sys.stderr)
                return 1
            verified = ", contents verified"
    except (OSError, ValueError) as error:
        if bar is not None:
            sys.stderr.write("\n")
        if isinstance(error, OSError) and error.filename is not None:
            print(f"{parser.prog}: {error.filename}: {error.strerror}", file=sys.stderr)
        else:
            print(f"{parser.prog}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        return 130
    mib = copied / (1 << 20)
    engine = quillmar.get_backend_info()["backend"]
    print(f"copied {mib:.1f} MiB to {dst} in {elapsed:.2f} s "
          f"({mib / max(elapsed, 1e-9):.0f} MiB/s), flushed to disk{verified}; "
          f"{args.depth} x {args.chunk_size >> 10} KiB buffers, engine {engine}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
