"""Power cuts under a workload of acknowledged writes: what a disk that loses its power
keeps of what an fsync acknowledged.

The disk is an ext4 on a loop device whose backing file lives on faultfs started
volatile (faultfs.py): the loop device turns the file system's cache flushes into
fsync requests, and only those commit the server's cache. A workload process (the
`workload` command of this file) runs on the ext4 with the engine of the process that
started it (under tools/no_uring.py it inherits the filter, so the worker pool serves
it) and writes a line to a log outside the disk after each acknowledgement, never
before. Each cut:

- the disk's power goes at the n-th request that would change it, n drawn at random
  (or when the workload is done), keeping a random share of the writes still in its
  cache; every later write or fsync fails with EIO, so no acknowledgement comes after it;
- the workload is killed with SIGKILL, the ext4 unmounted lazily and the loop device
  detached, while the power stays off;
- the image the cut left is repaired with `e2fsck -fy` (which must leave it clean),
  mounted read-only on a loop device of its own and checked against the log.

Actors of the workload, each on files of its own, all at once on one event loop
(asyncio's or uvloop's):

- file actors write, append and truncate one file in batches, each batch made durable
  by one sync: the package's `fsync()`/`fdatasync()` of binary and text files,
  `quillmar.os.fsync`/`fdatasync` of a file or a descriptor, the native
  `AsyncFile.flush()`, and the built-in `open` with `os.fsync`/`os.fdatasync` as the
  control. After a cut the file holds, page by page, the content of some state from
  the last acknowledged one on (the batch after it may have reached the disk in part),
  and a size between the smallest and largest of them.
- atomic actors replace one file whole: `quillmar.atomic_write` (binary and text,
  durable or not), `quillmar.write_bytes`/`write_text(..., atomic=True)`, and a
  temporary file fsynced, renamed over the target and its directory fsynced as the
  control. The target holds exactly one version, never older than the last durable
  replace that returned.
- the rename actor renames a file to a new name each batch and fsyncs the directory
  with `quillmar.os.fsync`: exactly one name exists, never older than the last
  acknowledged one, with the file's content.
- the unsynced actor is a file actor of the built-in `open` that logs each batch after
  writing it out to the kernel without any sync: the same check fails for it in the cuts
  that lost some of its writes, the proof that the harness can fail. The run counts those
  cuts instead of failing.

Actors whose functions the package lacks are skipped, each with its reason.

Run as a program for many cuts on the engine of this process:
`python powercut.py [--cuts N] [--seed S]`.
"""
import argparse
import asyncio
import dataclasses
import errno
import inspect
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

from faultfs import FaultFS, detach, mount, mounted, syncfs

PAGE = 4096
# The largest offset a file actor writes at or truncates to.
SPAN = 96 * 1024
# Batches of each actor in one run of the workload.
BATCHES = 12
IMAGE_SIZE = 32 * 1024 * 1024
# Inode tables and the journal are written now, so that no thread of the file system
# initialises them later; nothing is discarded through FUSE.
MKFS = ["-q", "-F", "-b", "4096", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"]
DISK = "disk"
# Far beyond what any step here takes: only a hang reaches it.
HANG = 60
TOOL_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
MS_RDONLY = 1
# What calls meet once the power is cut: the disk's EIO, and the read-only file system
# the ext4 becomes when its journal fails.
CUT_ERRORS = (errno.EIO, errno.EROFS)
# Shares of the writes left in the disk's cache that a cut keeps.
KEEPS = (0.0, 0.0, 0.5, 1.0)

# File actors: how they sync a batch.
FILE_SYNCS = {
    "native": ("flush",),
    "builtin": ("fsync", "fdatasync"),
    "pkg-binary": ("fsync", "fdatasync"),
    "pkg-text": ("fsync", "fdatasync"),
    "pkg-os": ("os.fsync(file)", "os.fsync(fd)", "os.fdatasync(file)", "os.fdatasync(fd)"),
    "unsynced": ("none",),
}
# Atomic actors: how they replace (and whether the replace is durable when it returns).
ATOMIC_KINDS = {
    "atomic-pkg": {"atomic_write-binary": True, "atomic_write-text": True,
                   "atomic_write-not-durable": False, "write_bytes": True, "write_text": True},
    "atomic-builtin": {"replace": True},
}
ACTORS = (*FILE_SYNCS, *ATOMIC_KINDS, "rename")
TEXT_ALPHABET = "abcdefghij KLMNOP\n\u00e9\u00df\u20ac\u4e2d\U0001f600"


# -- the plan: what each actor does, the same in the workload and the check -------------

def _rng(seed, actor):
    return random.Random(f"{seed}:{actor}")


def _data(rng, size, text):
    if text:
        return "".join(rng.choice(TEXT_ALPHABET) for _ in range(size // 2))
    return rng.randbytes(size)


def _encoded(data):
    return data.encode() if isinstance(data, str) else data


def file_plan(seed, actor, batches):
    """The initial content of a file actor's file and its batches: ([op, ...], sync),
    an op being ("write", offset, data), ("append", data) or ("truncate", size); a text
    file's writes all go to offset 0 and its data is str."""
    rng = _rng(seed, actor)
    text = actor == "pkg-text"
    initial = _encoded(_data(rng, rng.randrange(SPAN // 2), text))
    plan = []
    for _ in range(batches):
        ops = []
        for _ in range(rng.randint(1, 4)):
            kind = rng.choice(("write", "write", "append", "truncate"))
            if kind == "truncate":
                ops.append(("truncate", rng.randrange(SPAN)))
                continue
            data = _data(rng, rng.choice((1, 100, PAGE, 3 * PAGE + 7, rng.randrange(1, 20000))),
                         text)
            if kind == "append":
                ops.append(("append", data))
            else:
                ops.append(("write", 0 if text else rng.randrange(SPAN), data))
        plan.append((ops, rng.choice(FILE_SYNCS[actor])))
    return initial, plan


def apply(state, op):
    """Applies a file actor's op to `state` (a bytearray), as the file system does."""
    if op[0] == "truncate":
        del state[op[1]:]
        state.extend(bytes(op[1] - len(state)))
        return
    if op[0] == "append":
        state.extend(_encoded(op[1]))
        return
    _, offset, data = op
    data = _encoded(data)
    if offset > len(state):
        state.extend(bytes(offset - len(state)))
    state[offset:offset + len(data)] = data


def atomic_plan(seed, actor, batches):
    """The initial content of an atomic actor's target and its batches: (kind, data)."""
    rng = _rng(seed, actor)
    initial = rng.randbytes(rng.randrange(1, 3 * PAGE))
    plan = []
    for _ in range(batches):
        kind = rng.choice(sorted(ATOMIC_KINDS[actor]))
        data = _data(rng, rng.randrange(0, 5 * PAGE), kind.endswith("text"))
        plan.append((kind, data))
    return initial, plan


def rename_plan(seed, batches):
    """The content of the renamed file and the operation of each batch."""
    rng = _rng(seed, "rename")
    return rng.randbytes(rng.randrange(1, 3 * PAGE)), [rng.choice(("rename", "replace"))
                                                       for _ in range(batches)]


def file_name(actor, n=None):
    return f"rename.{n}" if actor == "rename" else f"{actor}.dat"


# -- the workload process -------------------------------------------------------------

class Log:
    """The acknowledgement log: one line per event, written with one write(2) to a file
    opened for appending, so that a line is whole or absent whatever the kill cuts."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def __call__(self, tag, actor, detail=""):
        os.write(self.fd, f"{tag} {actor} {detail}".rstrip().encode() + b"\n")


def _missing(actor):
    """Why the package cannot run `actor`, or None when it can."""
    import quillmar

    binary, text = quillmar.AsyncBinaryFile, quillmar.AsyncTextFile
    needs = {
        "pkg-binary": [(binary, "fsync"), (binary, "fdatasync")],
        "pkg-text": [(text, "fsync"), (text, "fdatasync")],
        "pkg-os": [(quillmar.os, "fsync"), (quillmar.os, "fdatasync")],
        "atomic-pkg": [(quillmar, "atomic_write")],
        "rename": [(quillmar.os, "fsync")],
    }.get(actor, [])
    for owner, name in needs:
        if not hasattr(owner, name):
            return f"the package has no {getattr(owner, '__name__', owner)}.{name}"
    if actor == "atomic-pkg":
        for function in (quillmar.write_bytes, quillmar.write_text):
            if "atomic" not in inspect.signature(function).parameters:
                return f"quillmar.{function.__name__} takes no atomic argument"
    return None


def _dir_fsync(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _builtin_file_actor(actor, path, plan, log):
    with open(path, "r+b") as f:
        for n, (ops, sync) in enumerate(plan, 1):
            for op in ops:
                if op[0] == "truncate":
                    f.truncate(op[1])
                    continue
                f.seek(*((0, 2) if op[0] == "append" else (op[1], 0)))
                f.write(op[-1])
            f.flush()
            if sync != "none":
                (os.fsync if sync == "fsync" else os.fdatasync)(f.fileno())
            log("A", actor, n)


def _builtin_atomic_actor(path, plan, log):
    directory = os.path.dirname(path)
    for n, (_, data) in enumerate(plan, 1):
        log("B", "atomic-builtin", n)
        temporary = path + ".tmp"
        with open(temporary, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
        _dir_fsync(directory)
        log("A", "atomic-builtin", n)


async def _package_file_actor(actor, path, plan, log):
    import _quillmar
    import quillmar

    if actor == "native":
        f = _quillmar.AsyncFile(path, "r+b")
    elif actor == "pkg-text":
        f = await quillmar.open(path, "r+", encoding="utf-8", newline="")
    else:
        f = await quillmar.open(path, "r+b")
    try:
        for n, (ops, sync) in enumerate(plan, 1):
            for op in ops:
                if op[0] == "truncate":
                    await f.truncate(op[1])
                    continue
                await f.seek(*((0, 2) if op[0] == "append" else (op[1], 0)))
                await f.write(op[-1])
            if sync == "flush":
                await f.flush()
            elif sync in ("fsync", "fdatasync"):
                await getattr(f, sync)()
            else:
                # os.fsync(file) or the like: the package's flush writes out the buffer
                # and makes nothing durable, which the call then does.
                await f.flush()
                function = getattr(quillmar.os, sync.split("(")[0].split(".")[1])
                await function(f if sync.endswith("(file)") else f.fileno())
            log("A", actor, n)
    finally:
        await f.close()


async def _package_atomic_actor(path, plan, log):
    import quillmar

    for n, (kind, data) in enumerate(plan, 1):
        log("B", "atomic-pkg", n)
        if kind == "write_bytes":
            await quillmar.write_bytes(path, data, atomic=True)
        elif kind == "write_text":
            await quillmar.write_text(path, data, encoding="utf-8", atomic=True)
        else:
            text = kind.endswith("text")
            mode, encoding, newline = ("w", "utf-8", "") if text else ("wb", None, None)
            async with quillmar.atomic_write(path, mode, encoding=encoding, newline=newline,
                                             durable=kind != "atomic_write-not-durable") as f:
                # In pieces, so that the temporary file sees several writes.
                half = len(data) // 2
                await f.write(data[:half])
                await f.write(data[half:])
        log("A", "atomic-pkg", n)


async def _rename_actor(directory, plan, log):
    import quillmar

    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for n, kind in enumerate(plan, 1):
            log("B", "rename", n)
            move = quillmar.os.rename if kind == "rename" else quillmar.os.replace
            await move(os.path.join(directory, file_name("rename", n - 1)),
                       os.path.join(directory, file_name("rename", n)))
            await quillmar.os.fsync(fd)
            log("A", "rename", n)
    finally:
        os.close(fd)



def workload(directory, log_path, seed, batches, loop_name):
    """Lays out every actor's first files, makes them durable, says "ready" on standard
    output and runs the actors together; each actor stops at its first error (after
    the cut, every sync fails)."""
    log = Log(log_path)
    plans = {}
    for actor in ACTORS:
        reason = _missing(actor)
        if reason is not None:
            log("S", actor, reason)
            continue
        if actor in FILE_SYNCS:
            initial, plans[actor] = file_plan(seed, actor, batches)
        elif actor in ATOMIC_KINDS:
            initial, plans[actor] = atomic_plan(seed, actor, batches)
        else:
            initial, plans[actor] = rename_plan(seed, batches)
        with open(os.path.join(directory, file_name(actor, 0)), "wb") as f:
            f.write(initial)
    syncfs(directory)

    async def guarded(actor, work):
        try:
            await work
        except Exception as e:
            message = f"{type(e).__name__}: {e}".replace("\n", " ")
            log("E", actor, f"{getattr(e, 'errno', None)} {message}")
            return False
        return True

    async def main():
        works = []
        for actor, plan in plans.items():
            path = os.path.join(directory, file_name(actor))
            # The built-in calls block: they run on threads of their own.
            if actor in ("builtin", "unsynced"):
                work = asyncio.to_thread(_builtin_file_actor, actor, path, plan, log)
            elif actor == "atomic-builtin":
                work = asyncio.to_thread(_builtin_atomic_actor, path, plan, log)
            elif actor in FILE_SYNCS:
                work = _package_file_actor(actor, path, plan, log)
            elif actor == "atomic-pkg":
                work = _package_atomic_actor(path, plan, log)
            else:
                work = _rename_actor(directory, plan, log)
            works.append(guarded(actor, work))
        print("ready", flush=True)
        return all(await asyncio.gather(*works))

    factory = None
    if loop_name == "uvloop":
        import uvloop
        factory = uvloop.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        ok = runner.run(main())
    log("D", "workload")
    return 0 if ok else 1


# -- the check ------------------------------------------------------------------------

@dataclasses.dataclass
class Events:
    """What the log of one run says, by actor."""
    acked: dict        # last acknowledged batch
    begun: dict        # last batch begun (atomic and rename actors)
    skipped: dict      # reason
    errors: dict       # (errno or None, message)
    done: bool


def read_log(path):
    events = Events({}, {}, {}, {}, False)
    with open(path) as f:
        text = f.read()
    # A line the kill cut short never happened: the acknowledgement it would log was
    # not given before the kill.
    for line in text.split("\n")[:-1]:
        tag, actor, *rest = line.split(" ", 2)
        detail = rest[0] if rest else ""
        if tag == "A":
            events.acked[actor] = max(events.acked.get(actor, 0), int(detail))
        elif tag == "B":
            events.begun[actor] = max(events.begun.get(actor, 0), int(detail))
        elif tag == "S":
            events.skipped[actor] = detail
        elif tag == "E":
            code, message = detail.split(" ", 1)
            events.errors[actor] = (None if code == "None" else int(code), message)
        elif tag == "D":
            events.done = True
    return events


def _page(state, offset, size):
    chunk = state[offset:offset + size]
    return chunk + bytes(size - len(chunk))


def match_states(actual, states):
    """Why `actual` (None: no such file) is not what a crash can leave of a file that
    went through `states`, the first of them durable; None when it is. Each page must
    be the page of some state (pages reach the disk whole, in any order), the size
    between the smallest and the largest."""
    if actual is None:
        return "the file is missing"
    sizes = [len(state) for state in states]
    if not min(sizes) <= len(actual) <= max(sizes):
        return f"size {len(actual)}, not within {min(sizes)}..{max(sizes)}"
    for offset in range(0, len(actual), PAGE):
        got = actual[offset:offset + PAGE]
        if not any(_page(state, offset, len(got)) == got for state in states):
            return (f"bytes {offset}..{offset + len(got)} are those of no state from "
                    "the last acknowledged on")
    return None


def _describe(actual, versions):
    """What a file's content looks like, page by page, against the versions it could
    have held."""
    pages = []
    for offset in range(0, len(actual), PAGE):
        got = actual[offset:offset + PAGE]
        matching = [n for n, version in enumerate(versions)
                    if version[offset:offset + len(got)] == got]
        pages.append("zeros" if not any(got) and not matching else
                     "/".join(map(str, matching)) if matching else "?")
    sizes = [n for n, version in enumerate(versions) if len(version) == len(actual)]
    return (f"{len(actual)} bytes (the size of versions {sizes}), its pages those of "
            f"versions [{', '.join(pages)}]")


def _read(root, name):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


@dataclasses.dataclass
class Verdict:
    """The check of one crash image."""
    failures: dict      # actor -> what is wrong, the unsynced actor's included
    checked: dict       # actor -> acknowledgements checked

    @property
    def failed(self):
        """Whether an actor that syncs lost what its syncs acknowledged."""
        return any(actor != "unsynced" for actor in self.failures)

    @property
    def lost_unsynced(self):
        return "unsynced" in self.failures


def check(root, events, seed, batches):
    """Checks the file system mounted at `root` against the acknowledgements."""
    failures, checked = {}, {}
    for actor in ACTORS:
        if actor in events.skipped:
            continue
        acked = events.acked.get(actor, 0)
        checked[actor] = acked
        if actor in FILE_SYNCS:
            initial, plan = file_plan(seed, actor, batches)
            state = bytearray(initial)
            for ops, _ in plan[:acked]:
                for op in ops:
                    apply(state, op)
            states = [bytes(state)]
            # The batch after the last acknowledged one may have been under way.
            for op in (plan[acked][0] if acked < len(plan) else []):
                apply(state, op)
                states.append(bytes(state))
            why = match_states(_read(root, file_name(actor)), states)
        elif actor in ATOMIC_KINDS:
            initial, plan = atomic_plan(seed, actor, batches)
            versions = [initial, *(_encoded(data) for _, data in plan)]
            durable = [True, *(ATOMIC_KINDS[actor][kind] for kind, _ in plan)]
            floor = max(n for n in range(acked + 1) if durable[n])
            top = max(acked, events.begun.get(actor, 0))
            actual = _read(root, file_name(actor))
            allowed = versions[floor:top + 1]
            why = None if actual in allowed else (
                "the file is missing" if actual is None else
                f"none of versions {floor}..{top}: {_describe(actual, versions)}")
        else:
            content, _ = rename_plan(seed, batches)
            top = max(acked, events.begun.get(actor, 0))
            present = [n for n in range(batches + 1)
                       if os.path.exists(os.path.join(root, file_name(actor, n)))]
            why = None
            if len(present) != 1 or not acked <= present[0] <= top:
                why = f"names {present} present, one of {acked}..{top} expected"
            elif _read(root, file_name(actor, present[0])) != content:
                why = f"{file_name(actor, present[0])} lost its content"
        code, message = events.errors.get(actor, (None, None))
        if message is not None and code not in CUT_ERRORS:
            # Whenever it came, this is no answer of a disk without power.
            why = f"{why}; " if why else ""
            why += f"the actor failed with {message}"
        if why is not None:
            failures[actor] = f"{why} ({acked} batches acknowledged)"
    return Verdict(failures, checked)


# -- the rig --------------------------------------------------------------------------

class Unavailable(Exception):
    """The machine cannot host the rig (no root, no FUSE, no loop devices, no tools)."""


def _tool(name):
    found = shutil.which(name, path=TOOL_PATH)
    if found is None:
        raise Unavailable(f"{name} is not installed")
    return found


def _system(*args, check=True):
    """Runs a system tool without the sanitizer runtime this process may have preloaded
    (the tools are not under test)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")}
    env["PATH"] = TOOL_PATH
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=HANG)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: status {done.returncode}\n"
                           f"{done.stdout}{done.stderr}")
    return done


def _attach(image, *options):
    return _system(_tool("losetup"), "-f", "--show", *options, image).stdout.strip()


@dataclasses.dataclass
class Cut:
    """One cut: what it did and what the check found."""
    seed: int
    loop: str
    after: int | None       # the request the power went at; None: when the workload ended
    keep: float
    lie: bool
    requests: int           # requests that changed the disk from "ready" to the cut
    power: dict             # the disk's report at the cut
    damage: list            # what e2fsck mended beyond what a journal replay leaves
    verdict: Verdict
    events: Events

    @property
    def failed(self):
        return self.verdict.failed


class Rig:
    """A volatile faultfs under `workdir`, with an ext4 template to start each cut from.
    Everything it sets up is torn down by close(), whatever happened."""

    def __init__(self, workdir):
        if os.geteuid() != 0:
            raise Unavailable("loop devices and mounts need root")
        for device in ("/dev/fuse", "/dev/loop-control"):
            if not os.path.exists(device):
                raise Unavailable(f"no {device}")
        for tool in ("losetup", "mkfs.ext4", "e2fsck"):
            _tool(tool)
        self.workdir = workdir
        self.template = os.path.join(workdir, "template.img")
        with open(self.template, "wb") as f:
            f.truncate(IMAGE_SIZE)
        _system(_tool("mkfs.ext4"), *MKFS, self.template)
        fuse = os.path.join(workdir, "fuse")
        os.mkdir(fuse)
        try:
            self.fs = FaultFS(fuse, volatile=True)
        except OSError as e:
            raise Unavailable(f"FUSE cannot be mounted here: {e}") from e
        self.mountpoint = os.path.join(workdir, "ext4")
        self.inspect_point = os.path.join(workdir, "image")
        os.mkdir(self.mountpoint)
        os.mkdir(self.inspect_point)
        self.device = None
        self.workload = None

    def close(self):
        try:
            self._abandon_disk()
        finally:
            self.fs.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _abandon_disk(self):
        """Kills the workload, unmounts the ext4 lazily and detaches its loop device;
        waits until the loop device has let go of the backing file."""
        try:
            if self.workload is not None:
                if self.workload.poll() is None:
                    self.workload.kill()
                self.workload.wait(HANG)
                self.workload.stdout.close()
                self.workload = None
        finally:
            try:
                if mounted(self.mountpoint):
                    detach(self.mountpoint)
            finally:
                if self.device is not None:
                    device, self.device = self.device, None
                    _system(_tool("losetup"), "-d", device)
                    deadline = time.monotonic() + HANG
                    while self.fs.stats(DISK)["handles"] != 0:
                        if time.monotonic() > deadline:
                            raise RuntimeError(f"{device} still holds the backing file")
                        time.sleep(0.01)

    def _disk_requests(self):
        requests = self.fs.stats(DISK)["requests"]
        return requests["write"] + requests["fsync"] + requests["setattr"]

    def _power_on(self, options=""):
        """A fresh ext4 from the template, mounted at `mountpoint` with `options` on a
        loop device over the volatile disk."""
        image = self.fs.load(DISK, self.template)
        self.device = _attach(image, "--direct-io=on")
        mount(self.device, self.mountpoint, "ext4", options)

    def _crash_image(self, keep, seed):
        """Cuts the power (unless an armed cut came first), abandons the disk and
        saves the image the cut left; returns its path and the disk's report."""
        # Cut before anything else, so that no acknowledgement can come after.
        power = self.fs.cut(DISK, keep, seed)
        self._abandon_disk()
        crash = os.path.join(self.workdir, "crash.img")
        self.fs.save(DISK, crash)
        return crash, power

    def cut(self, seed, after=None, keep=0.0, lie=False, loop="asyncio", batches=BATCHES):
        """Runs the workload on a fresh ext4 and cuts the power at the `after`-th request
        that would change the disk from "ready" on (None: when the workload is done).
        `lie`: from "ready" on, the disk answers fsync requests without committing."""
        log_path = os.path.join(self.workdir, f"log.{seed}")
        try:
            self._power_on()
            self.workload = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "workload", self.mountpoint,
                 log_path, str(seed), str(batches), loop],
                stdout=subprocess.PIPE, text=True)
            if not select.select([self.workload.stdout], [], [], HANG)[0]:
                raise RuntimeError("the workload did not start")
            line = self.workload.stdout.readline()
            if line != "ready\n":
                raise RuntimeError(f"the workload did not start: {line!r}, "
                                   f"status {self.workload.wait(HANG)}")
            start = self._disk_requests()
            if after is not None or lie:
                self.fs.arm(DISK, after if after is not None else 1 << 62, keep, seed, lie)
            while not self.fs.stats(DISK)["power"]["cut"] and self.workload.poll() is None:
                time.sleep(0.002)
            # Asked in this order, a workload that ended before the power went shows as
            # one: it made every call of its plan with the power on.
            status = self.workload.poll()
            ended_first = status is not None and not self.fs.stats(DISK)["power"]["cut"]
            requests = self._disk_requests() - start
            crash, power = self._crash_image(keep, seed)
        finally:
            self._abandon_disk()
        events = read_log(log_path)
        os.unlink(log_path)
        if ended_first and (status != 0 or events.errors or not events.done):
            raise RuntimeError(f"the workload failed with the power on (status {status}): "
                               f"{events.errors}")
        damage, verdict = self._inspect(crash, lambda root: check(root, events, seed, batches))
        return Cut(seed, loop, after, keep, lie, requests, power, damage, verdict, events)

    def scenario(self, work, options="", keep=0.0, seed=0):
        """Runs `work(root)` in this process on a fresh ext4 mounted at `root` with
        `options`, cuts the power when it returns, and gives back what e2fsck mended
        beyond a journal replay and the files of the repaired image's top directory,
        name by name."""
        try:
            self._power_on(options)
            work(self.mountpoint)
            crash, _ = self._crash_image(keep, seed)
        finally:
            self._abandon_disk()

        def files(root):
            return {name: _read(root, name) for name in os.listdir(root)
                    if os.path.isfile(os.path.join(root, name))}
        return self._inspect(crash, files)

    def _inspect(self, crash, examine):
        """Repairs the image with e2fsck, checks that it is clean then, and returns what
        e2fsck mended with what `examine` gives for the image mounted read-only."""
        try:
            e2fsck = _tool("e2fsck")
            repaired = _system(e2fsck, "-fy", crash, check=False)
            # 0: clean, 1: errors corrected (replaying the journal leaves the free counts
            # of the superblock to correct); anything else is damage e2fsck could not mend.
            if repaired.returncode not in (0, 1):
                raise RuntimeError(f"e2fsck -fy: status {repaired.returncode}\n"
                                   f"{repaired.stdout}")
            again = _system(e2fsck, "-fn", crash, check=False)
            if again.returncode != 0:
                raise RuntimeError(f"e2fsck left the image damaged\n{again.stdout}")
            device = _attach(crash, "-r")
            try:
                mount(device, self.inspect_point, "ext4", "", MS_RDONLY)
                try:
                    found = examine(self.inspect_point)
                finally:
                    detach(self.inspect_point)
            finally:
                _system(_tool("losetup"), "-d", device)
        finally:
            os.unlink(crash)
        return _damage(repaired.stdout), found


# What e2fsck corrects after a mere journal replay: the superblock's free counts, which
# the ext4 keeps up to date only in its group descriptors, and extent trees it offers to
# make smaller, which is no damage.
REPLAY_LEFTOVERS = ("Free blocks count wrong (", "Free inodes count wrong (",
                    "could be shorter", "could be narrower")


def _damage(report):
    """The problems e2fsck -fy's report says it fixed, but for the leftovers of a journal
    replay and the trees it only makes smaller."""
    problems = []
    lines = report.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith("? yes"):
            # A question of one word ("Fix?") stands on the line after its problem.
            question = line.rstrip()[:-len("? yes")].strip()
            problem = lines[i - 1] if " " not in question and i else line
            if not any(leftover in problem for leftover in REPLAY_LEFTOVERS):
                problems.append(problem.strip())
    return problems


def loops():
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return ("asyncio",)
    return ("asyncio", "uvloop")


def campaign(rig, cuts, seed, batches=BATCHES, report=None):
    """The first run goes to its end and counts the requests that change the disk; each
    of `cuts` more cuts the power at a request drawn from that count. Returns the cuts,
    the measuring one first."""
    rng = random.Random(seed)
    choices = loops()
    done = [rig.cut(rng.randrange(1 << 32), loop=choices[0], batches=batches)]
    span = max(done[0].requests, 1)
    for i in range(cuts):
        done.append(rig.cut(rng.randrange(1 << 32), after=rng.randint(1, span),
                            keep=rng.choice(KEEPS), loop=choices[(i + 1) % len(choices)],
                            batches=batches))
        if report:
            report(done[-1])
    return done


def summary(cuts, liar):
    """The figures of a campaign and of the run on a disk that ignores flushes, one line
    each."""
    import _quillmar

    engine = _quillmar.get_backend_info()["backend"]
    failed = [c for c in cuts if c.failed]
    acks = {}
    for c in cuts:
        for actor, count in c.verdict.checked.items():
            acks[actor] = acks.get(actor, 0) + count
    skipped = {a: r for c in cuts for a, r in c.events.skipped.items()}
    lines = [
        f"engine {engine}: {len(cuts)} cuts ({sum(c.after is not None for c in cuts)} at a "
        f"random request), {len(failed)} failed",
        "acknowledged batches checked: " + ", ".join(
            f"{actor} {count}" for actor, count in acks.items() if actor != "unsynced"),
        f"control: writes never synced lost in {sum(c.verdict.lost_unsynced for c in cuts)} "
        f"of {len(cuts)} cuts",
        "control: a disk that ignores flushes " + (
            f"failed the check of {', '.join(sorted(liar.verdict.failures))}" if liar.failed
            else "passed the check: the harness cannot tell a lost sync"),
        f"e2fsck mended more than a journal replay leaves in "
        f"{sum(bool(c.damage) for c in cuts)} images; the cuts kept "
        f"{sum(c.power['kept'] for c in cuts)} of {sum(c.power['pending'] for c in cuts)} "
        "writes left in the cache",
    ]
    lines += [f"skipped {actor}: {reason}" for actor, reason in sorted(skipped.items())]
    for c in cuts:
        if c.damage:
            lines.append(f"e2fsck mended, cut seed={c.seed} after={c.after}: {c.damage[:5]}")
    for c in failed:
        lines.append(f"FAILED cut seed={c.seed} after={c.after} keep={c.keep} loop={c.loop}: "
                     f"{c.verdict.failures}")
    return lines


def passed(cuts, liar):
    """Whether no sync lost what it acknowledged, and the controls show that the check
    would have seen it."""
    return (not any(c.failed for c in cuts) and liar.failed
            and any(c.verdict.lost_unsynced for c in cuts))


def main(argv):
    if argv and argv[0] == "workload":
        directory, log_path, seed, batches, loop_name = argv[1:]
        return workload(directory, log_path, int(seed), int(batches), loop_name)
    parser = argparse.ArgumentParser(description="power cuts under a workload of syncs")
    parser.add_argument("--cuts", type=int, default=100)
    parser.add_argument("--seed", type=int, default=random.randrange(1 << 32))
    parser.add_argument("--batches", type=int, default=BATCHES)
    args = parser.parse_args(argv)
    print(f"powercut: seed {args.seed}", flush=True)

    def report(c):
        failures = {a: f for a, f in c.verdict.failures.items() if a != "unsynced"}
        print(f"cut at request {c.after} of the disk, keeping {c.keep:.0%} of its cache, "
              f"{c.loop}: {sum(n for a, n in c.verdict.checked.items() if a != 'unsynced')} "
              "synced batches acknowledged, "
              f"unsynced writes {'lost' if c.verdict.lost_unsynced else 'kept'}, "
              + (f"FAILED {failures}" if failures else "ok"), flush=True)

    with tempfile.TemporaryDirectory(prefix="powercut-") as workdir:
        try:
            rig = Rig(workdir)
        except Unavailable as e:
            print(f"powercut: cannot run here: {e}")
            return 1
        with rig:
            cuts = campaign(rig, args.cuts, args.seed, args.batches, report)
            liar = rig.cut(args.seed, lie=True, batches=args.batches)
    print("\n".join(summary(cuts, liar)))
    return 0 if passed(cuts, liar) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
