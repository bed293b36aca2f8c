"""A small FUSE file system whose requests fail or stall on command, for fault tests.

The server speaks the kernel's FUSE protocol on /dev/fuse itself (no libfuse), serves a
flat directory of in-memory files and runs in a process of its own, so that a request it
holds back stalls only the caller that made it. It reaches every path into the kernel,
io_uring requests included, which no system-call interposer does.

The test drives it through `FaultFS`, over the server's standard input and output:

    with FaultFS(mountpoint) as fs:
        fs.create("a", data)
        fs.fail("a", "read", after=1, count=1)   # the 2nd read request fails with EIO
        fs.delay("a", "read", 30)                # every read request is answered after 30 s
        ...
        fs.contents("a"), fs.stats("a"), fs.stalls()

Files are opened with direct I/O by default, so every read and write of a caller
becomes read and write requests of its own (one per MAX_PAGES pages), counted and
failed exactly as asked; with `direct_io=False` the kernel's page cache stands in
between (writes still go through at once: no write-back cache is asked for). Names and
attributes are not cached by the kernel unless `cache_entries=True`, which lets it keep
both for a minute, as most FUSE file systems let it.

With `volatile=True` every file is a disk with a volatile write cache whose power can
be cut: writes and size changes are served at once but become durable only when an
fsync request commits them, and `cut` (or `arm`, at the n-th request that would change
the disk) freezes the durable image, optionally with a random subset of the writes still
in the cache, as a disk that reorders its cache may leave. After the cut every write,
size change and fsync of the file fails with EIO, as on a disk without power; `save`
writes the image the cut left to a plain file. A flush request is the close of a
descriptor, not a cache flush: it makes nothing durable. A loop device over such a file
sends the cache flushes of the file system on it as fsync requests.

Run as a program, it is the server:
`python faultfs.py MOUNTPOINT [--page-cache] [--cache-entries] [--volatile]`.
"""
import base64
import ctypes
import errno
import json
import os
import random
import stat
import struct
import subprocess
import sys
import threading
import time

# Request opcodes.
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
MKNOD, UNLINK, RENAME = 8, 10, 12
OPEN, READ, WRITE, STATFS, RELEASE = 14, 15, 16, 17, 18
FSYNC, FLUSH, INIT = 20, 25, 26
OPENDIR, READDIR, RELEASEDIR = 27, 28, 29
CREATE, INTERRUPT, DESTROY, BATCH_FORGET = 35, 36, 38, 42
RENAME2 = 45

# The requests a fault or a delay can be set on, by the names the control uses. A
# request about a name in the directory (unlink, rename) counts for the file it names;
# readdir counts for the directory, named ".".
FAULTABLE = {"read": READ, "write": WRITE, "flush": FLUSH, "fsync": FSYNC, "open": OPEN,
             "release": RELEASE, "setattr": SETATTR, "getattr": GETATTR, "unlink": UNLINK,
             "rename": RENAME, "readdir": READDIR}
ROOT_NAME = "."

ROOT_ID = 1
KERNEL_MAJOR = 7
OUR_MINOR = 38           # the protocol revision whose structures this file packs
MAX_PAGES = 256          # so one request carries up to 1 MiB
MAX_WRITE = MAX_PAGES * 4096
# The kernel refuses reads of the device into less than a whole write request.
READ_BUFFER = MAX_WRITE + 4096
SERVING_THREADS = 4

FUSE_ASYNC_READ = 1 << 0
FUSE_BIG_WRITES = 1 << 5
FUSE_MAX_PAGES = 1 << 22
FOPEN_DIRECT_IO = 1 << 0
FATTR_SIZE = 1 << 3

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ENTRY_OUT = struct.Struct("<QQQQII")       # followed by ATTR
ATTR_OUT = struct.Struct("<QII")           # followed by ATTR
OPEN_OUT = struct.Struct("<QII")
INIT_IN = struct.Struct("<IIII")
INIT_OUT = struct.Struct("<IIIIHHIIHHI7I")
READ_IN = struct.Struct("<QQIIQII")        # the write request has the same layout
WRITE_OUT = struct.Struct("<II")
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")
RENAME_IN = struct.Struct("<Q")
RENAME2_IN = struct.Struct("<QII")
RENAME_NOREPLACE = 1
# How long the kernel may keep names and attributes with cache_entries.
CACHE_SECONDS = 60
CREATE_IN = struct.Struct("<IIII")
MKNOD_IN = struct.Struct("<IIII")
KSTATFS = struct.Struct("<QQQQQIIII6I")
DIRENT = struct.Struct("<QQII")


class _Fault:
    """Fails requests of one kind: `after` of them pass, then `count` fail (None: all)."""

    def __init__(self, error, after, count):
        self.error, self.after, self.count = error, after, count

    def take(self):
        """The errno for the next request, or 0 when it passes."""
        if self.after > 0:
            self.after -= 1
            return 0
        if self.count is None:
            return self.error
        if self.count > 0:
            self.count -= 1
            return self.error
        return 0


class _VolatileCache:
    """The write cache of a file served as a disk whose power can be cut."""

    def __init__(self, data=b""):
        self.durable = bytearray(data)
        # What the cache holds beyond `durable`, in arrival order: (offset, bytes) for a
        # write, (None, size) for a size change.
        self.pending = []
        self.commits = 0             # fsync requests that committed the cache
        # Requests that may still change the disk before the armed cut (the last of
        # them is refused by the cut); None: no cut armed.
        self.countdown = None
        self.keep, self.seed = 0.0, 0
        self.lie = False             # fsync requests are answered but commit nothing
        self.image = None            # the durable image the cut left; None: no cut yet
        self.kept = 0                # cached writes the cut let through to the image

    def record(self, entry):
        self.pending.append(entry)

    def commit(self):
        if self.lie:
            return
        for entry in self.pending:
            _apply(self.durable, entry)
        self.pending.clear()
        self.commits += 1

    def cut(self):
        """Freezes the durable image: what fsync committed, and each write still in
        the cache with probability `keep`, applied in arrival order."""
        if self.image is not None:
            return
        rng = random.Random(self.seed)
        image = bytearray(self.durable)
        for entry in self.pending:
            if rng.random() < self.keep:
                _apply(image, entry)
                self.kept += 1
        self.image = image
        self.countdown = None

    def report(self):
        return {"cut": self.image is not None, "pending": len(self.pending),
                "kept": self.kept, "commits": self.commits}


def _apply(image, entry):
    offset, value = entry
    if offset is None:
        _resize_bytes(image, value)
        return
    if offset > len(image):
        _resize_bytes(image, offset)
    image[offset:offset + len(value)] = value


class _Node:
    def __init__(self, ino, mode):
        self.ino = ino
        self.mode = mode
        self.data = bytearray()
        self.faults = {}      # request name -> _Fault
        self.delays = {}      # request name -> seconds
        self.read_limit = 0   # most bytes a read's reply carries; 0: all asked for
        self.requests = {name: 0 for name in FAULTABLE}
        self.failed = {name: 0 for name in FAULTABLE}
        self.handles = 0      # opened and not yet released
        self.cache = None     # _VolatileCache of a volatile server's file


class Server:
    """The file system: one flat directory of in-memory files, served on a /dev/fuse
    descriptor by several threads. `lock` guards every node and the name table."""

    def __init__(self, mountpoint, direct_io=True, cache_entries=False, volatile=False):
        self.mountpoint = mountpoint
        self.direct_io = direct_io
        self.volatile = volatile
        self.cache_seconds = CACHE_SECONDS if cache_entries else 0
        self.lock = threading.Lock()
        self.root = _Node(ROOT_ID, stat.S_IFDIR | 0o755)
        self.names = {}           # name -> _Node
        self.nodes = {ROOT_ID: self.root}
        self.next_ino = ROOT_ID + 1
        self.fd = -1
        # [request name, arrived, answered or None] of each delayed request, on the
        # clock of time.monotonic(), which every process of the machine shares.
        self.stalls = []

    # -- mounting -------------------------------------------------------------------

    def mount(self):
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = (f"fd={self.fd},rootmode={stat.S_IFDIR:o},user_id={os.getuid()},"
                   f"group_id={os.getgid()},allow_other")
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
        ms_nosuid, ms_nodev = 2, 4
        if libc.mount(b"faultfs", os.fsencode(self.mountpoint), b"fuse.faultfs",
                      ms_nosuid | ms_nodev, options.encode()) != 0:
            code = ctypes.get_errno()
            raise OSError(code, f"mount: {os.strerror(code)}", self.mountpoint)

    def serve_in_background(self):
        for _ in range(SERVING_THREADS):
            threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                message = os.read(self.fd, READ_BUFFER)
            except InterruptedError:
                continue
            except OSError as e:
                if e.errno == errno.ENOENT:       # the request was interrupted meanwhile
                    continue
                return                            # ENODEV: unmounted or aborted
            self._handle(message)

    # -- replies --------------------------------------------------------------------

    def _send(self, unique, error=0, payload=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique)
                     + payload)
        except OSError:
            pass    # the caller gave up on the request, or the connection is gone

    def _answer(self, stall, unique, error=0, payload=b""):
        """Answers a delayed request. The time is taken before the answer goes: the
        caller cannot go on before it."""
        if stall is not None:
            with self.lock:
                stall[2] = time.monotonic()
        self._send(unique, error, payload)

    def _attr(self, node):
        size = len(node.data)
        now = int(time.time())
        nlink = 2 if stat.S_ISDIR(node.mode) else 1
        return ATTR.pack(node.ino, size, (size + 511) // 512, now, now, now, 0, 0, 0,
                         node.mode, nlink, os.getuid(), os.getgid(), 0, 4096, 0)

    def _entry(self, node):
        # Unless asked to, no caching of names or attributes: every size the kernel
        # reports is ours.
        valid = self.cache_seconds
        return ENTRY_OUT.pack(node.ino, 0, valid, valid, 0, 0) + self._attr(node)

    def _attr_out(self, node):
        return ATTR_OUT.pack(self.cache_seconds, 0, 0) + self._attr(node)

    def _open_out(self, node):
        node.handles += 1
        return OPEN_OUT.pack(node.ino, FOPEN_DIRECT_IO if self.direct_io else 0, 0)

    # -- requests -------------------------------------------------------------------

    def _handle(self, message):
        length, opcode, unique, nodeid, _uid, _gid, _pid, _ext, _ = IN_HEADER.unpack_from(message)
        body = message[IN_HEADER.size:length]
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            # No reply is expected. An interrupted request is still answered when its
            # time comes: a stalled file system does not hurry because the caller waits.
            return
        with self.lock:
            node = self.nodes.get(nodeid)
            kind = next((name for name, code in FAULTABLE.items()
                         if code == opcode or (code == RENAME and opcode == RENAME2)), None)
            error = 0
            delay = 0
            target = node
            if kind in ("unlink", "rename"):
                layout = {UNLINK: None, RENAME: RENAME_IN, RENAME2: RENAME2_IN}[opcode]
                target = self.names.get(_name(body[layout.size if layout else 0:]))
            stall = None
            if target is not None and kind is not None:
                target.requests[kind] += 1
                fault = target.faults.get(kind)
                error = fault.take() if fault else 0
                if error:
                    target.failed[kind] += 1
                delay = target.delays.get(kind, 0)
                if delay:
                    stall = [kind, time.monotonic(), None]
                    self.stalls.append(stall)
            if not error and node is not None and node.cache is not None:
                error = self._power(node.cache, opcode, body)
            if error:
                result = (error, b"")
            else:
                try:
                    result = self._dispatch(opcode, node, body)
                except _Refused as e:
                    result = (e.error, b"")
        if delay:
            # Answered later from a timer, so the serving threads stay free.
            timer = threading.Timer(delay, self._answer, (stall, unique, *result))
            timer.daemon = True
            timer.start()
        else:
            self._send(unique, *result)

    def _power(self, cache, opcode, body):
        """The errno for a request to a volatile file: EIO for a request that would
        change the disk once its power is cut, or that meets the armed cut."""
        changes = (opcode in (WRITE, FSYNC)
                   or (opcode == SETATTR and SETATTR_IN.unpack_from(body)[0] & FATTR_SIZE)
                   or (opcode == OPEN and struct.unpack_from("<I", body)[0] & os.O_TRUNC))
        if not changes:
            return 0
        if cache.image is None and cache.countdown is not None:
            cache.countdown -= 1
            if cache.countdown <= 0:
                cache.cut()
        return errno.EIO if cache.image is not None else 0

    def _new_node(self, mode, data=b""):
        node = _Node(self.next_ino, mode)
        self.next_ino += 1
        self.nodes[node.ino] = node
        node.data = bytearray(data)
        if self.volatile:
            node.cache = _VolatileCache(data)
        return node

    def _dispatch(self, opcode, node, body):
        """Runs one request with `lock` held; returns (errno, payload)."""
        if opcode == INIT:
            major, minor, max_readahead, flags = INIT_IN.unpack_from(body)
            if major != KERNEL_MAJOR:
                raise _Refused(errno.EPROTO)
            wanted = (FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_MAX_PAGES) & flags
            return 0, INIT_OUT.pack(KERNEL_MAJOR, min(minor, OUR_MINOR), max_readahead, wanted,
                                    16, 12, MAX_WRITE, 1, MAX_PAGES, 0, 0, *[0] * 7)
        if opcode == DESTROY:
            return 0, b""
        if node is None:
            raise _Refused(errno.ENOENT)
        if opcode == LOOKUP:
            child = self.names.get(_name(body))
            if child is None:
                raise _Refused(errno.ENOENT)
            return 0, self._entry(child)
        if opcode == GETATTR:
            return 0, self._attr_out(node)
        if opcode == SETATTR:
            fields = SETATTR_IN.unpack_from(body)
            valid, size = fields[0], fields[3]
            if valid & FATTR_SIZE:
                _resize(node, size)
                if node.cache is not None:
                    node.cache.record((None, size))
            return 0, self._attr_out(node)
        if opcode in (CREATE, MKNOD):
            # The mode is the second field of a create request, the first of a mknod.
            layout, field = (CREATE_IN, 1) if opcode == CREATE else (MKNOD_IN, 0)
            mode = layout.unpack_from(body)[field]
            name = _name(body[layout.size:])
            if name in self.names:
                raise _Refused(errno.EEXIST)
            child = self._new_node(stat.S_IFREG | (mode & 0o7777))
            self.names[name] = child
            if opcode == MKNOD:
                return 0, self._entry(child)
            child.requests["open"] += 1
            return 0, self._entry(child) + self._open_out(child)
        if opcode == UNLINK:
            child = self.names.pop(_name(body), None)
            if child is None:
                raise _Refused(errno.ENOENT)
            return 0, b""
        if opcode in (RENAME, RENAME2):
            layout = RENAME_IN if opcode == RENAME else RENAME2_IN
            fields = layout.unpack_from(body)
            flags = fields[1] if opcode == RENAME2 else 0
            old, new = (part.decode() for part in body[layout.size:].split(b"\0")[:2])
            if fields[0] != ROOT_ID or old not in self.names:
                raise _Refused(errno.ENOENT)
            if flags & ~RENAME_NOREPLACE:
                raise _Refused(errno.EINVAL)
            if flags & RENAME_NOREPLACE and new in self.names:
                raise _Refused(errno.EEXIST)
            self.names[new] = self.names.pop(old)
            return 0, b""
        if opcode == OPEN:
            flags = struct.unpack_from("<I", body)[0]
            if flags & os.O_TRUNC:
                _resize(node, 0)
                if node.cache is not None:
                    node.cache.record((None, 0))
            return 0, self._open_out(node)
        if opcode == READ:
            _fh, offset, size = READ_IN.unpack_from(body)[:3]
            if node.read_limit:
                size = min(size, node.read_limit)
            return 0, bytes(node.data[offset:offset + size])
        if opcode == WRITE:
            _fh, offset, size = READ_IN.unpack_from(body)[:3]
            data = body[READ_IN.size:READ_IN.size + size]
            if offset > len(node.data):
                _resize(node, offset)
            node.data[offset:offset + len(data)] = data
            if node.cache is not None:
                node.cache.record((offset, bytes(data)))
            return 0, WRITE_OUT.pack(len(data), 0)
        if opcode == FSYNC:
            if node.cache is not None:
                node.cache.commit()
            return 0, b""
        if opcode == FLUSH:
            return 0, b""
        if opcode == RELEASE:
            node.handles -= 1
            return 0, b""
        if opcode == STATFS:
            return 0, KSTATFS.pack(1 << 20, 1 << 19, 1 << 19, 1 << 16, 1 << 15, 4096, 255,
                                   4096, 0, *[0] * 6)
        if opcode == OPENDIR:
            return 0, OPEN_OUT.pack(0, 0, 0)
        if opcode == READDIR:
            offset, size = READ_IN.unpack_from(body)[1:3]
            return 0, self._dirents(offset, size)
        if opcode == RELEASEDIR:
            return 0, b""
        # Everything else (extended attributes, links, renames, locks ...) is not
        # offered; the kernel remembers that and stops asking for most of them.
        raise _Refused(errno.ENOSYS)

    def _dirents(self, offset, size):
        entries = [(".", self.root), ("..", self.root), *sorted(self.names.items())]
        out = bytearray()
        for index in range(offset, len(entries)):
            name, node = entries[index]
            raw = name.encode()
            record = DIRENT.pack(node.ino, index + 1, len(raw), stat.S_IFMT(node.mode) >> 12) + raw
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        return bytes(out)

    # -- control --------------------------------------------------------------------

    def control(self, command):
        """Runs one command of the test; returns the reply as a dict."""
        op = command["op"]
        with self.lock:
            if op == "stalls":
                return {"stalls": [list(stall) for stall in self.stalls]}
            if op in ("create", "load"):
                if op == "create":
                    data = base64.b64decode(command["data"])
                else:
                    with open(command["path"], "rb") as f:
                        data = f.read()
                node = self.names.get(command["name"])
                if node is None:
                    self.names[command["name"]] = self._new_node(stat.S_IFREG | 0o644, data)
                else:
                    node.data = bytearray(data)
                    if self.volatile:
                        node.cache = _VolatileCache(data)
                return {}
            node = (self.root if command["name"] == ROOT_NAME
                    else self.names.get(command["name"]))
            if node is None:
                return {"error": f"no file {command['name']!r}"}
            if op == "contents":
                return {"data": base64.b64encode(bytes(node.data)).decode()}
            if op == "fault":
                node.faults[command["request"]] = _Fault(command["errno"], command["after"],
                                                         command["count"])
                return {}
            if op == "delay":
                node.delays[command["request"]] = command["seconds"]
                return {}
            if op == "shorten":
                node.read_limit = command["limit"]
                return {}
            if op == "stats":
                reply = {"requests": node.requests, "failed": node.failed,
                         "handles": node.handles}
                if node.cache is not None:
                    reply["power"] = node.cache.report()
                return reply
            if op in ("arm", "cut", "save") and node.cache is None:
                return {"error": "the file system was not started volatile"}
            if op == "arm":
                cache = node.cache
                cache.countdown = command["after"]
                cache.keep, cache.seed, cache.lie = command["keep"], command["seed"], command["lie"]
                return {}
            if op == "cut":
                if node.cache.image is None:
                    node.cache.keep, node.cache.seed = command["keep"], command["seed"]
                    node.cache.cut()
                return node.cache.report()
            if op == "save":
                if node.cache.image is None:
                    return {"error": f"{command['name']!r} has not lost its power"}
                with open(command["path"], "wb") as f:
                    f.write(node.cache.image)
                return {}
        return {"error": f"unknown command {op!r}"}


class _Refused(Exception):
    def __init__(self, error):
        super().__init__(error)
        self.error = error


def _name(raw):
    return raw.split(b"\0", 1)[0].decode()


def _resize(node, size):
    _resize_bytes(node.data, size)


def _resize_bytes(data, size):
    if size < len(data):
        del data[size:]
    else:
        data.extend(bytes(size - len(data)))


MNT_DETACH = 2


MS_NOATIME = 1024


def mount(source, mountpoint, fstype, options="", flags=0):
    """Mounts `source` (a device, or a name for a memory file system) at `mountpoint`
    with the file system's `options` and the generic mount `flags` (MS_*); a refusal
    raises OSError with the kernel's errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
    if libc.mount(os.fsencode(source), os.fsencode(mountpoint), fstype.encode(), flags,
                  options.encode()) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"mount: {os.strerror(code)}", str(mountpoint))


def mount_tmpfs(mountpoint, size):
    """Mounts a tmpfs of `size` bytes (a whole number of pages) at `mountpoint`."""
    mount("tmpfs", mountpoint, "tmpfs", f"size={size}")


def syncfs(directory):
    """Writes out everything the file system holding `directory` keeps dirty."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if libc.syncfs(fd) != 0:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code), directory)
    finally:
        os.close(fd)



def detach(mountpoint):
    """Unmounts lazily: the mount disappears at once, whatever still uses it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    if libc.umount2(os.fsencode(mountpoint), MNT_DETACH) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"umount: {os.strerror(code)}", mountpoint)


def mounted(mountpoint):
    """Whether something is mounted at `mountpoint` in this mount namespace."""
    target = os.path.realpath(mountpoint)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            path = line.split()[4].encode().decode("unicode_escape")
            if path == target:
                return True
    return False


def main(argv):
    mountpoint = argv[0]
    server = Server(mountpoint, direct_io="--page-cache" not in argv,
                    cache_entries="--cache-entries" in argv, volatile="--volatile" in argv)
    try:
        server.mount()
    except OSError as e:
        print(json.dumps({"error": e.strerror, "errno": e.errno}), flush=True)
        return 1
    server.serve_in_background()
    print(json.dumps({"ready": True}), flush=True)
    # The test's end of the pipe closing (the test process died) ends the server too.
    for line in sys.stdin:
        command = json.loads(line)
        if command["op"] == "quit":
            break
        try:
            reply = server.control(command)
        except Exception as e:  # a broken command must not take the file system down
            reply = {"error": repr(e)}
        print(json.dumps(reply), flush=True)
    # Unmounting first keeps new callers out; exiting closes the device, which aborts
    # the connection and ends every request still waiting for an answer.
    try:
        detach(mountpoint)
    except OSError:
        pass
    print(json.dumps({}), flush=True)
    os._exit(0)


# -- the test's side -----------------------------------------------------------------

class FaultFS:
    """A mounted fault-injecting file system, served by a child process."""

    def __init__(self, mountpoint, direct_io=True, cache_entries=False, volatile=False):
        self.mountpoint = str(mountpoint)
        args = [sys.executable, os.path.abspath(__file__), self.mountpoint]
        if not direct_io:
            args.append("--page-cache")
        if cache_entries:
            args.append("--cache-entries")
        if volatile:
            args.append("--volatile")
        # The server is not under test: it runs without a preloaded sanitizer runtime.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)
        first = self._reply()
        if "ready" not in first:
            self.process.wait(10)
            raise OSError(first.get("errno", 0), first.get("error", "the server did not start"),
                          self.mountpoint)

    def _reply(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the file system server has ended")
        return json.loads(line)

    def _call(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        reply = self._reply()
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def create(self, name, data=b""):
        """Creates `name` (or replaces its content) without going through the kernel."""
        self._call(op="create", name=name, data=base64.b64encode(data).decode())
        return self.path(name)

    def contents(self, name):
        """What the file system holds for `name`, not what any cache holds."""
        return base64.b64decode(self._call(op="contents", name=name)["data"])

    def fail(self, name, request, error=errno.EIO, after=0, count=1):
        """Lets `after` requests of the kind pass, then fails `count` of them (None:
        every one from then on). Counting starts now."""
        if request not in FAULTABLE:
            raise ValueError(request)
        self._call(op="fault", name=name, request=request, errno=error, after=after,
                   count=count)

    def delay(self, name, request, seconds):
        """Answers every later request of the kind `seconds` after it arrived (`name`
        "." for the directory itself). The request takes effect at once: a stalled
        unlink has removed the name before its answer comes."""
        self._call(op="delay", name=name, request=request, seconds=seconds)

    def shorten_reads(self, name, limit):
        """Answers every later read with at most `limit` bytes, wherever the file ends;
        with direct I/O the caller's read comes back short."""
        self._call(op="shorten", name=name, limit=limit)

    def stats(self, name):
        """Requests seen and failed per kind, and the handles still open; on a volatile
        file system also `power`: whether the power was cut, the writes in the cache,
        the writes the cut kept and the fsync requests that committed the cache."""
        return self._call(op="stats", name=name)

    def stalls(self):
        """(request name, arrived, answered or None) of each request held back so far,
        in order of arrival, on the clock of time.monotonic()."""
        return [tuple(stall) for stall in self._call(op="stalls")["stalls"]]

    def load(self, name, path):
        """Creates `name` (or replaces its content) with the content of the file at
        `path`, without going through the kernel; on a volatile file system it is
        durable, with its power on."""
        self._call(op="load", name=name, path=os.path.abspath(path))
        return self.path(name)

    def arm(self, name, after, keep=0.0, seed=0, lie=False):
        """Cuts the power of `name` at the `after`-th request from now that would change
        it (a write, a size change or an fsync), which fails; `keep` and `seed` as for
        `cut`. With `lie`, fsync requests are answered from now on but commit nothing."""
        self._call(op="arm", name=name, after=after, keep=keep, seed=seed, lie=lie)

    def cut(self, name, keep=0.0, seed=0):
        """Cuts the power of `name` now, unless an armed cut came first; each write
        still in the cache reaches the image with probability `keep` (drawn from `seed`,
        in arrival order). Returns the `power` record of `stats`."""
        return self._call(op="cut", name=name, keep=keep, seed=seed)

    def save(self, name, path):
        """Writes the image the cut of `name` left to the file at `path`."""
        self._call(op="save", name=name, path=os.path.abspath(path))

    def close(self):
        """Unmounts and stops the server; requests still waiting fail at once."""
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.process.stdin.flush()
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        if mounted(self.mountpoint):
            detach(self.mountpoint)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
