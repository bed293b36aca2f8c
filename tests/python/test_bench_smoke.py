"""The benchmark's quick run completes and writes well-formed results, and the page-cache
counting behind its evicted-file workload is right. No speed is asserted."""
import importlib.util
import json
import mmap
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")

# The suite also runs under tools/no_uring.py; once is enough for the benchmark.
pytestmark = pytest.mark.skipif(os.environ.get("QUILLMAR_EXPECT_ENGINE") == "thread_pool",
                                reason="the benchmark smoke run belongs to the unrestricted pass")

ALWAYS = ("quillmar-uring", "quillmar-uring-sqpoll", "quillmar-thread", "quillmar.open-uring",
          "quillmar.open-uring-unbuffered", "quillmar.open-thread",
          "quillmar.open-thread-unbuffered", "sync", "sync-filtered", "sync-future",
          "run_in_executor", "to_thread", "quillmar.shutil-uring", "quillmar.shutil-thread")
PEERS = {"aiofiles": "aiofiles", "aiofile": "aiofile", "anyio": "anyio", "aioshutil": "aioshutil"}
# Built by another change; until then these are listed as not running.
PACKAGE_OS = ("quillmar.os-uring", "quillmar.os-thread")
TARGET_COLUMNS = {"A c=1", "A c=16", "A c=128", "B read", "B readinto", "C write", "D p50",
                  "F c=128"}
KEYS = {"A": [("A:random-read-4k", 1), ("A:random-read-4k", 16), ("A:random-read-4k", 128)],
        "B": [("B:seq-read-1m", 1), ("B:seq-readinto-1m", 1)], "C": [("C:seq-write-64k", 1)],
        "D": [("D:latency-4k", 1)], "E": [("E:outstanding-reads-4k", 4000)],
        "F": [("F:cold-random-read-4k", 1), ("F:cold-random-read-4k", 16),
              ("F:cold-random-read-4k", 128)],
        "W": [("W:write-lines", 1)], "L": [("L:read-lines", 1)], "T": [("T:readline-tell", 1)],
        "S": [("S:write-small-files", 32)], "O": [("O:open-read-close", 32)],
        "M": [("M:stat-rename-unlink", 32)], "N": [("N:scandir", 1)],
        "R": [("R:rglob", 1)],
        "Y": [("Y:flushed-lines", 1)], "Z": [("Z:synced-writes-64k", 1)],
        "X": [("X:atomic-replace-4k", 1)],
        "K": [("K:copyfile-fsync", 1)], "P": [("P:copytree", 1)], "Q": [("Q:rmtree", 1)]}


def bench_module(name):
    where = importlib.util.spec_from_file_location(f"bench_{name}", os.path.join(BENCH, f"{name}.py"))
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


def test_quick_run_writes_every_system_and_workload(tmp_path):
    out = tmp_path / "results" / "latest.json"
    plot = importlib.util.find_spec("matplotlib") is not None
    cmd = [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick",
           "--out", str(out), "--dir", str(tmp_path / "data")] + (["--plot"] if plot else [])
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "| system |" in proc.stdout and "× quillmar-uring" in proc.stdout
    assert "## Targets" in proc.stdout

    data = json.loads(out.read_text())
    meta, records = data["meta"], data["records"]
    assert meta["reference"] == "quillmar-uring"
    assert meta["references"]["package"] == "quillmar.open-uring"
    assert meta["references"]["shutil"] == "quillmar.shutil-uring"
    workers = meta["workers"]
    for name in ("quillmar-thread", "quillmar.open-thread", "quillmar.open-thread-unbuffered"):
        assert workers[name]["backend_info"]["backend"] == "thread_pool", name
    for name in ("quillmar-uring", "quillmar-uring-sqpoll", "quillmar.open-uring"):
        assert workers[name]["backend_info"]["backend"] == "io_uring", name
    assert workers["quillmar-uring-sqpoll"]["io_uring_sqpoll"] is True
    assert workers["quillmar-uring"]["io_uring_sqpoll"] is False
    # The floor of the worker pool runs under the same seccomp filter, the plain one not.
    assert workers["sync-filtered"]["seccomp"] == workers["quillmar-thread"]["seccomp"] == 2
    assert workers["sync"]["seccomp"] == workers["quillmar-uring"]["seccomp"] == 0

    systems = bench_module("systems")
    has_package_os = importlib.util.find_spec("quillmar.os") is not None
    base = list(ALWAYS) + [s for s, mod in PEERS.items() if importlib.util.find_spec(mod)]
    base += list(PACKAGE_OS) if has_package_os else []
    expected = base + ([f"{s}+uvloop" for s in base if not s.startswith("sync")
                        or s == "sync-future"] if importlib.util.find_spec("uvloop") else [])
    if not has_package_os:
        for name in PACKAGE_OS:
            assert "No module named 'quillmar.os'" in meta["did_not_run"][name]
    seen = {}
    for rec in records:
        for field in ("system", "workload", "concurrency", "metric", "median", "min", "max",
                      "runs", "ratios"):
            assert field in rec, (field, rec)
        assert rec["min"] <= rec["median"] <= rec["max"]
        assert len(rec["ratios"]) == len(rec["runs"])
        # CPU time for every system on every workload.
        assert rec["cpu_us_per_op"]["median"] > 0, rec
        seen.setdefault(rec["system"], set()).add((rec["workload"], rec["concurrency"]))
        if rec["system"] == rec["reference"]:
            assert rec["ratios"] == [1.0] * len(rec["runs"])
        if rec["workload"][0] in "WLTY":
            assert all(0 < done <= 1 for done in rec["done"]), rec
        if rec["workload"].startswith("F:"):
            before = rec["resident_before"]
            assert 0.0 <= before["min"] <= before["max"] <= 1.0, rec
            for field in ("resident_after", "pages_per_read", "exhausted"):
                assert len(rec[field]) == len(rec["runs"]), (field, rec)

    for system in expected:
        offered = systems.entry(system).workloads
        missing = {k for w in offered for k in KEYS[w]} - seen.get(system, set())
        if system.startswith("aiofile") and not system.startswith("aiofiles"):
            missing.discard(("B:seq-readinto-1m", 1))      # the library has no readinto
        assert not missing, (system, missing, meta["did_not_run"], meta["skipped"])
    # The workloads through a library's open are measured on the package and its peers,
    # with the loop's longest gap on O and M.
    for key, _c in KEYS["W"] + KEYS["L"] + KEYS["T"] + KEYS["S"] + KEYS["O"]:
        assert {"quillmar.open-uring", "quillmar.open-thread", "sync", "to_thread"} <= {
            r["system"] for r in records if r["workload"] == key}, key
    gaps = {(r["workload"][0], r["system"]) for r in records if r["metric"] == "longest_gap_ms"}
    assert {("O", "quillmar.open-uring"), ("O", "sync"), ("M", "sync"), ("M", "to_thread"),
            ("N", "sync"), ("R", "sync"), ("R", "quillmar.os-uring"),
            ("K", "quillmar.shutil-uring"), ("P", "quillmar.shutil-thread"),
            ("Q", "aioshutil")} <= gaps

    # The polled ring's process has its polling thread, found after each measurement.
    polled = {p["system"]: p for p in data["polling"]}
    assert polled["quillmar-uring-sqpoll"]["threads"] == 1
    assert polled["quillmar-uring-sqpoll"]["measurements"] >= len(KEYS["A"])
    assert "quillmar-uring" not in polled

    # Targets: every quillmar system against sync and against sync-future on its own
    # kind of loop, plus its memory growth per payload.
    columns = {}
    for t in data["targets"]:
        assert t["ratios"] and t["min"] <= t["median"] <= t["max"], t
        if t["against"].startswith("sync-future"):
            assert t["against"].endswith("+uvloop") == t["system"].endswith("+uvloop"), t
        columns.setdefault((t["system"], t["against"]), set()).add(t["column"])
    for system in expected:
        if system.startswith("quillmar-"):
            future = "sync-future+uvloop" if system.endswith("+uvloop") else "sync-future"
            assert columns.get((system, "sync")) == TARGET_COLUMNS, system
            assert columns.get((system, future)) == TARGET_COLUMNS, system
            assert columns.get((system, "payload")) == {"E memory ÷ payload"}, system
            filtered = columns.get((system, "sync-filtered"))
            assert filtered == (TARGET_COLUMNS if "thread" in system else None), system
    assert not any(s.startswith("quillmar.") for s, _against in columns)

    # The targets of the package, the polled ring and the file-system calls: each with
    # its figure where its systems ran, and why not where they did not.
    goals = data["goals"]
    assert {g["workload"] for g in goals} >= {"W", "L", "S", "C", "A c=128", "F c=128", "O",
                                              "O gap", "M", "M gap", "K", "P", "Q", "R", "K gap",
                                              "P gap", "Q gap", "R gap"}
    for g in goals:
        if g["median"] is None:
            assert g["system"].startswith("quillmar.os") and not has_package_os, g
            assert "did not run" in g["why"], g
        else:
            assert g["min"] <= g["median"] <= g["max"] and isinstance(g["met"], bool), g
    w_aiofiles = next(g for g in goals if g["workload"] == "W" and g["against"] == "aiofiles"
                      and g["system"] == "quillmar.open-uring")
    times = {r["system"]: r["runs"][0] for r in records if r["workload"] == "W:write-lines"}
    assert w_aiofiles["median"] == pytest.approx(times["aiofiles"] / times["quillmar.open-uring"])
    assert "Not compared: this is not a full run" in proc.stdout

    assert (tmp_path / "results" / "latest.md").exists()
    if plot:
        assert (tmp_path / "results" / "latest.png").stat().st_size > 0

    # The eviction takes on this machine, so the marking of a measurement that started
    # with the file still cached is exercised here, on the run's own records.
    run = bench_module("run")
    # The comparison with the last full run, on the run's own records made to look full:
    # one figure 10% down misses the 5% margin, one 3% down meets it.
    full = dict(meta, mode="full")
    before = {"path": "before.json", "meta": full,
              "records": [dict(r) for r in records]}
    for r in before["records"]:
        if r["system"] == "quillmar-uring" and r["workload"] == "A:random-read-4k":
            r["median"] = r["median"] / (0.90 if r["concurrency"] == 1 else 0.97)
    entries, why = run.compare_previous(records, full, before)
    met = {(e["system"], e["column"]): e["met"] for e in entries}
    assert met[("quillmar-uring", "A c=1")] is False and met[("quillmar-uring", "A c=16")]
    assert met[("quillmar-thread", "E memory")] and why is None
    assert run.compare_previous(records, full, dict(before, meta=meta))[1].endswith("(mode)")

    f_rec = next(r for r in records if r["workload"].startswith("F:")
                 and r["system"] == "quillmar-uring" and r["concurrency"] == 128)
    f_rec["resident_before"] = {"median": 0.5, "min": 0.5, "max": 0.5, "runs": [0.5]}
    md = run.markdown(records, meta, data["targets"])
    assert "pages not evicted: 50% resident" in md
    absolute = next(ln for ln in md.splitlines() if ln.startswith("| quillmar-uring (absolute)"))
    assert absolute.split("|")[-2].strip().endswith("⚠"), absolute      # the F c=128 cell


def filesystem_type(path):
    path = os.path.realpath(path)
    best, fstype = "", None
    with open("/proc/self/mounts") as f:
        for line in f:
            _dev, mount, kind = line.split()[:3]
            inside = path == mount or path.startswith(mount.rstrip("/") + "/")
            if inside and len(mount) > len(best):
                best, fstype = mount, kind
    return fstype


def test_resident_pages_are_counted_and_eviction_takes(tmp_path):
    worker = bench_module("worker")
    page, pages = mmap.PAGESIZE, 64
    path = tmp_path / "pages.bin"
    path.write_bytes(os.urandom(page * pages))       # dirty: eviction has to write it first
    fd = os.open(path, os.O_RDONLY)
    try:
        # No readahead: each read brings in exactly its own page.
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
        for i in range(pages):
            os.pread(fd, page, i * page)
        assert worker.resident_fraction(path) == 1.0

        worker.evict_from_page_cache(path)
        left = worker.resident_fraction(path)
        if filesystem_type(tmp_path) in ("tmpfs", "ramfs"):
            pytest.skip(f"{tmp_path} is in memory: its pages cannot be evicted")
        assert left <= 0.05

        for i in range(1, pages, 2):
            os.pread(fd, page, i * page)
        assert worker.resident_fraction(path) == 0.5
    finally:
        os.close(fd)
