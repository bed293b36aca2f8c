"""A process killed with SIGKILL while it writes: what a resolved flush covered is intact.

Data written by a process that is then killed stays in the page cache, and the kernel
still writes it out, so these kills check the order the module keeps (a flush resolves
only after every write issued before it has landed, and none is lost on the way), not
durability across a power loss.
"""
import textwrap

KILLS = 200

# A small parent that forks one writer per round, so that each round costs a fork rather
# than a new interpreter. The writer appends checksummed records and, each time a flush
# resolves, tells the parent through a pipe how many records it covered. The parent
# kills the writer a few milliseconds after its first report and checks the file.
PROGRAM = """
import asyncio, os, random, select, signal, struct, sys, time, zlib
import _quillmar

directory, rounds, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HEAD = struct.Struct("<III")            # sequence number, payload length, crc32
COUNT = struct.Struct("<I")


def record(rng, seq):
    payload = rng.randbytes(rng.choice((0, 10, 100, 1000, 5000, 70000)))
    return HEAD.pack(seq, len(payload), zlib.crc32(payload)) + payload


async def write(path, mode, rng, report):
    f = _quillmar.AsyncFile(path, mode)
    seq = 0
    os.write(report, b"R")
    while True:
        batch = []
        for _ in range(rng.randint(1, 8)):
            batch.append(f.write(record(rng, seq)))
            seq += 1
        if rng.random() < 0.3:
            await asyncio.gather(*batch)
        await f.flush()
        os.write(report, COUNT.pack(seq))


def child(path, mode, seed, report):
    try:
        asyncio.run(write(path, mode, random.Random(seed), report))
    finally:
        os._exit(1)


def read_exactly(fd, n, deadline):
    data = b""
    while len(data) < n:
        if not select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
            raise SystemExit("the writer sent nothing for 30 s")
        chunk = os.read(fd, n - len(data))
        if not chunk:
            raise SystemExit("the writer ended before it was killed")
        data += chunk
    return data


def check(path, flushed):
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    for seq in range(flushed):
        if at + HEAD.size > len(data):
            raise SystemExit(f"{path}: record {seq} of {flushed} flushed is missing")
        got, length, crc = HEAD.unpack_from(data, at)
        payload = data[at + HEAD.size:at + HEAD.size + length]
        if got != seq or len(payload) != length or zlib.crc32(payload) != crc:
            raise SystemExit(f"{path}: record {seq} of {flushed} flushed is damaged")
        at += HEAD.size + length


rng = random.Random(seed)
records = 0
for i in range(rounds):
    path = os.path.join(directory, f"kill{i}.bin")
    mode = rng.choice(("ab", "a+b", "w+b"))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(path, mode, rng.randrange(1 << 32), w)
    os.close(w)
    deadline = time.monotonic() + 30
    assert read_exactly(r, 1, deadline) == b"R"
    flushed = COUNT.unpack(read_exactly(r, COUNT.size, deadline))[0]
    kill_at = time.monotonic() + rng.uniform(0.005, 0.05)
    while time.monotonic() < kill_at:
        time.sleep(0.001)
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGKILL:
        raise SystemExit(f"the writer ended with status {status} before it was killed")
    # Every report the writer made before it died is still in the pipe.
    rest = b""
    while chunk := os.read(r, 65536):
        rest += chunk
    os.close(r)
    for (count,) in COUNT.iter_unpack(rest[:len(rest) - len(rest) % COUNT.size]):
        flushed = max(flushed, count)
    check(path, flushed)
    records += flushed
    os.unlink(path)
print(f"{rounds} kills, {records} flushed records intact")
"""


def test_records_flushed_before_a_kill_survive_it(script, tmp_path):
    proc = script(textwrap.dedent(PROGRAM), tmp_path, KILLS, 1234, timeout=240)
    last = proc.stdout.strip().splitlines()[-1]
    assert last.startswith(f"{KILLS} kills, "), proc.stdout
    # Each round waits for the writer's first resolved flush, so every kill found some.
    assert int(last.split()[2]) >= KILLS, last
