"""The benchmark's quick run completes and writes well-formed results. No speed is asserted."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The suite also runs under tools/no_uring.py; once is enough for the benchmark.
pytestmark = pytest.mark.skipif(os.environ.get("QUILLMAR_EXPECT_ENGINE") == "thread_pool",
                                reason="the benchmark smoke run belongs to the unrestricted pass")

ALWAYS = ("quillmar-uring", "quillmar-thread", "sync", "run_in_executor", "to_thread")
PEERS = {"aiofiles": "aiofiles", "aiofile": "aiofile", "anyio": "anyio"}


def test_quick_run_writes_every_system_and_workload(tmp_path):
    out = tmp_path / "results" / "latest.json"
    plot = importlib.util.find_spec("matplotlib") is not None
    cmd = [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick",
           "--out", str(out), "--dir", str(tmp_path / "data")] + (["--plot"] if plot else [])
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "| system |" in proc.stdout and "× quillmar-uring" in proc.stdout

    data = json.loads(out.read_text())
    meta, records = data["meta"], data["records"]
    assert meta["reference"] == "quillmar-uring"
    assert meta["workers"]["quillmar-thread"]["backend_info"]["backend"] == "thread_pool"

    expected = list(ALWAYS) + [s for s, mod in PEERS.items() if importlib.util.find_spec(mod)]
    if importlib.util.find_spec("uvloop"):
        expected += [f"{s}+uvloop" for s in expected if s != "sync"]
    seen = {}
    for rec in records:
        for field in ("system", "workload", "concurrency", "metric", "median", "min", "max",
                      "runs", "ratios"):
            assert field in rec, (field, rec)
        assert rec["min"] <= rec["median"] <= rec["max"]
        assert len(rec["ratios"]) == len(rec["runs"])
        seen.setdefault(rec["system"], set()).add((rec["workload"], rec["concurrency"]))
        if rec["system"] == "quillmar-uring":
            assert rec["ratios"] == [1.0] * len(rec["runs"])

    workloads = {("A:random-read-4k", 1), ("A:random-read-4k", 16), ("A:random-read-4k", 128),
                 ("B:seq-read-1m", 1), ("B:seq-readinto-1m", 1), ("C:seq-write-64k", 1),
                 ("D:latency-4k", 1), ("E:outstanding-reads-4k", 4000)}
    for system in expected:
        missing = workloads - seen.get(system, set())
        if system.startswith("aiofile") and not system.startswith("aiofiles"):
            missing.discard(("B:seq-readinto-1m", 1))      # the library has no readinto
        assert not missing, (system, missing, meta["did_not_run"], meta["skipped"])

    assert (tmp_path / "results" / "latest.md").exists()
    if plot:
        assert (tmp_path / "results" / "latest.png").stat().st_size > 0
