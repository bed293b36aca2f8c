"""A short run of the stress program (tools/stress.py) on the engine of this pass.

`make stress` runs it for longer on both engines and both loops.
"""
import os
import re
import subprocess
import sys

STRESS = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "stress.py")


def test_short_stress_run_finds_no_fault(tmp_path):
    command = [sys.executable, STRESS, "--seconds", "4", "--loop", "mixed", "--seed", "20240",
               "--dir", str(tmp_path)]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=280)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output
    last = re.fullmatch(r"stress: (\d+) operations, (\d+) bytes verified, 0 faults",
                        proc.stdout.strip().splitlines()[-1])
    assert last, output
    assert int(last[1]) > 0 and int(last[2]) > 0, output
    assert proc.stderr == "", output
