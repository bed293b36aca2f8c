"""Copies a file of any size with quillmar.shutil.copyfile and a progress bar, and
flushes the copy to disk before it reports success.

    python examples/copy_file.py SRC DST [--verify] [--progress | --no-progress]

The copy is made by the kernel on a worker thread (copy_file_range, which shares the
blocks on file systems that can, or sendfile), so no byte passes through Python and the
event loop stays free: the progress bar is drawn from the copy's growing size, asked
every tenth of a second meanwhile. At the end the copy is synced (fsync): when the
program says it is done, the data is on the disk.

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
import quillmar.os
import quillmar.shutil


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


async def copy_file(src_path: str, dst_path: str, *,
                    progress: Callable[[int, str], None] | None = None,
                    interval: float = 0.1) -> int:
    """Copies `src_path` to `dst_path` (created or truncated) and flushes it to disk;
    returns the number of bytes copied. `progress(done, note)` is called with the size
    the copy has reached, every `interval` seconds while it grows.
    """
    total = (await quillmar.os.stat(src_path)).st_size if progress is not None else 0
    copying = asyncio.ensure_future(quillmar.shutil.copyfile(src_path, dst_path))
    if progress is not None:
        done = 0
        progress(done, "")
        while not copying.done():
            await asyncio.wait([copying], timeout=interval)
            try:
                size = (await quillmar.os.stat(dst_path)).st_size
            except OSError:
                continue        # not made yet, or the copy failed: its error follows
            # A target that held more before the copy emptied it shows its old size
            # for a moment: the bar neither passes the source's size nor goes back.
            done = max(done, min(size, total))
            progress(done, "")
    await copying
    async with quillmar.open(dst_path, "r+b") as dst:
        copied = os.fstat(dst.fileno()).st_size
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
        prog="copy_file.py", description="Copy a file in the kernel, with a progress "
        "bar, flushed to disk at the end.")
    parser.add_argument("src", metavar="SRC", help="file to copy")
    parser.add_argument("dst", metavar="DST", help="new file, or a directory to copy into")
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
        copied = asyncio.run(copy_file(args.src, dst, progress=bar.update if bar else None))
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
    except quillmar.shutil.SameFileError:
        if bar is not None:
            sys.stderr.write("\n")
        print(f"{parser.prog}: {args.src} and {dst} are the same file", file=sys.stderr)
        return 1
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
          f"engine {engine}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
