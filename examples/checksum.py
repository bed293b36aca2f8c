"""Checksums every file under a directory, several files at a time, and prints one
`sha256  path` line per file in the format of sha256sum, so `sha256sum -c` can check
the output later.

    python examples/checksum.py DIR [--jobs N] [--chunk-size SIZE] [--quiet]

Each of the --jobs workers takes the next file of the walk, reads it with quillmar in
chunks into a buffer of its own and feeds the chunks to hashlib, so memory stays at
jobs x chunk-size whatever the tree holds. The reads run off the event loop's thread,
and so does the hashing of long chunks (on asyncio's default executor); walking the
tree and opening each file are ordinary system calls. A summary goes to
stderr; files that cannot be read are reported there and make the status 1.
"""
from __future__ import annotations

import argparse
import asyncio
import hashlib
import os
import stat
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass, field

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


@dataclass
class Report:
    """What a run found: the digest of every file read, and the failures."""
    digests: dict[str, str] = field(default_factory=dict)
    errors: list[tuple[str, OSError]] = field(default_factory=list)
    total_bytes: int = 0


def walk_files(root: str, report: Report) -> Iterator[str]:
    """Every regular file under `root` (or `root` itself when it is a file), directories
    in sorted order. Symbolic links to files are followed, links to directories are
    not, and devices, pipes and sockets are left out since reading them may never end."""
    if not os.path.isdir(root):
        yield root
        return

    def failed(error: OSError) -> None:
        report.errors.append((error.filename or root, error))

    for dirpath, dirnames, filenames in os.walk(root, onerror=failed):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                regular = stat.S_ISREG(os.stat(path).st_mode)
            except OSError:
                regular = True      # a dangling link: its read reports the failure
            if regular:
                yield path


# Chunks at least this long are hashed on a thread; shorter ones cost less to hash than
# the trip to a thread and back.
THREAD_HASH_MIN = 64 << 10


async def hash_file(path: str, buffer: memoryview) -> tuple[str, int]:
    """The sha256 of one file and its length, read through `buffer`."""
    digest = hashlib.sha256()
    length = 0
    async with quillmar.open(path, "rb") as f:
        while n := await f.readinto(buffer):
            if n >= THREAD_HASH_MIN:
                # hashlib lets go of the GIL while it hashes a long chunk, so files are
                # hashed in parallel on the default executor's threads and the event
                # loop is free meanwhile.
                await asyncio.to_thread(digest.update, buffer[:n])
            else:
                digest.update(buffer[:n])
            length += n
    return digest.hexdigest(), length


async def checksum_tree(root: str, jobs: int = 16, chunk_size: int = 256 << 10) -> Report:
    """Hashes every file under `root` with `jobs` files open at a time."""
    report = Report()
    paths = walk_files(root, report)

    async def worker() -> None:
        buffer = memoryview(bytearray(chunk_size))
        # The workers share one walk; each takes the next path when it is free.
        for path in paths:
            try:
                report.digests[path], length = await hash_file(path, buffer)
            except OSError as error:
                report.errors.append((path, error))
            else:
                report.total_bytes += length

    await asyncio.gather(*(worker() for _ in range(jobs)))
    return report


def checksum_line(digest: str, path: str) -> bytes:
    """One output line as sha256sum writes it: a name holding a backslash or a newline
    is escaped and the line starts with a backslash."""
    name = os.fsencode(path)
    if b"\\" in name or b"\n" in name:
        name = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n")
        return b"\\" + digest.encode() + b"  " + name + b"\n"
    return digest.encode() + b"  " + name + b"\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="checksum.py", description="sha256 of every file under a directory, read "
        "concurrently with quillmar.")
    parser.add_argument("root", metavar="DIR", help="directory (or single file) to hash")
    parser.add_argument("-j", "--jobs", type=positive, default=16,
                        help="files read at the same time (default 16)")
    parser.add_argument("--chunk-size", type=parse_size, default=256 << 10, metavar="SIZE",
                        help="bytes per read, with an optional K/M/G suffix (default 256K)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print only the summary, not a line per file")
    args = parser.parse_args(argv)
    if not os.path.exists(args.root):
        parser.error(f"no such file or directory: {args.root}")

    start = time.perf_counter()
    report = asyncio.run(checksum_tree(args.root, args.jobs, args.chunk_size))
    elapsed = time.perf_counter() - start

    if not args.quiet:
        out = sys.stdout.buffer
        for path in sorted(report.digests):
            out.write(checksum_line(report.digests[path], path))
        out.flush()
    for path, error in report.errors:
        print(f"{parser.prog}: {path}: {error.strerror or error}", file=sys.stderr)
    mib = report.total_bytes / (1 << 20)
    engine = quillmar.get_backend_info()["backend"]
    print(f"{len(report.digests)} files, {mib:.1f} MiB in {elapsed:.2f} s "
          f"({mib / max(elapsed, 1e-9):.0f} MiB/s), {args.jobs} at a time, engine {engine}"
          + (f"; {len(report.errors)} failed" if report.errors else ""), file=sys.stderr)
    return 1 if report.errors else 0


if __name__ == "__main__":
    sys.exit(main())
