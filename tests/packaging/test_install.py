"""The distribution as a user gets it: the repaired wheel in dist/ (`make wheel`) and the
checkout's tracked files, as a fresh clone has them, each installed into a fresh virtual
environment, where the README's example runs from a directory outside the tree with
nothing of the tree on sys.path. The one wheel is built for CPython's stable ABI, and is
installed into an environment of every CPython 3.12+ of the machine (tools/pythons). It
must not need the system's liburing: it is also run in a mount namespace where the
system's copy and the whole tree are hidden."""
import base64
import csv
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The README's first program, word for word (a test of the README checks that).
EXAMPLE = ROOT / "examples" / "hello.py"
EXPECTED_OUTPUT = "Hello from the event loop\n"

# Run in the installed environment after the example: where the modules came from, what
# is on sys.path, which liburing files the process has mapped, and whether the loader
# can still find a liburing of its own.
PROBE = """
import ctypes, json, os, sys, sysconfig
import _quillmar, quillmar
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split()[-1] for line in maps if "liburing" in line})
try:
    ctypes.CDLL("liburing.so.2")
    loader_finds = True
except OSError:
    loader_finds = False
print(json.dumps({"native": _quillmar.__file__, "package": quillmar.__file__,
                  "site": sysconfig.get_path("purelib"),
                  "path": sys.path, "cwd": os.getcwd(), "mapped": mapped,
                  "loader_finds_liburing": loader_finds}))
"""


def inside_tree(path):
    return pathlib.Path(path).resolve().is_relative_to(ROOT)


def clean_env():
    """The caller's environment without anything that points into the tree."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PYTHON") and k not in ("VIRTUAL_ENV", "MAKEFLAGS", "MFLAGS")}
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", os.defpath).split(os.pathsep)
                                  if p and not inside_tree(p))
    return env


def fresh_venv(where, interpreter=None):
    """A new virtual environment on `interpreter`, by default the one the development
    environment was made from."""
    subprocess.run([interpreter or sys._base_executable, "-m", "venv", str(where)],
                   check=True, timeout=300)
    return where / "bin" / "python"


def machine_pythons():
    """(version, path) of each CPython 3.12+ of the machine, as tools/pythons finds them."""
    out = subprocess.run([str(ROOT / "tools" / "pythons")], capture_output=True, text=True,
                         check=True).stdout
    return [tuple(line.split(" ", 1)) for line in out.splitlines() if line]


PYTHONS = machine_pythons()


def system_liburing_files():
    """The liburing files the system's loader would find, symlinks resolved."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    found = {os.path.realpath(line.split("=>")[-1].strip())
             for line in out.splitlines() if "liburing.so" in line and "=>" in line}
    return sorted(f for f in found if os.path.isfile(f))


def hiding_prefix(empty_dir):
    """A command prefix that runs its command in a private mount namespace where every
    system liburing file reads as empty and the tree is an empty directory; None when
    this machine refuses such namespaces."""
    probe = subprocess.run(["unshare", "--mount", "--map-root-user", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    script = ('for lib in $HIDDEN_LIBS; do mount --bind /dev/null "$lib" || exit 97; done; '
              'mount --bind "$EMPTY_DIR" "$HIDDEN_TREE" || exit 97; exec "$@"')
    return ["env", f"HIDDEN_LIBS={' '.join(system_liburing_files())}",
            f"EMPTY_DIR={empty_dir}", f"HIDDEN_TREE={ROOT}",
            "unshare", "--mount", "--map-root-user", "sh", "-c", script, "sh"]


def run_example(python, workdir, env, prefix=()):
    """Runs the README's example and the probe in `workdir`, in isolated mode (no script
    directory, no user site, no PYTHON* variables); returns the probe's findings."""
    shutil.copy(EXAMPLE, workdir / "example.py")
    example = subprocess.run([*prefix, str(python), "-I", "example.py"], cwd=workdir, env=env,
                             capture_output=True, text=True, timeout=120)
    assert example.returncode == 0, example.stdout + example.stderr
    assert example.stdout == EXPECTED_OUTPUT, example.stdout
    probe = subprocess.run([*prefix, str(python), "-I", "-c", PROBE], cwd=workdir, env=env,
                           capture_output=True, text=True, timeout=120)
    assert probe.returncode == 0, probe.stdout + probe.stderr
    found = json.loads(probe.stdout)
    # The environment's own site-packages, named by its interpreter's version.
    site = pathlib.Path(found["site"])
    assert site.resolve().is_relative_to(python.parents[1].resolve()), found
    assert pathlib.Path(found["native"]).resolve().parent == site.resolve(), found
    assert pathlib.Path(found["package"]).resolve().parent.parent == site.resolve(), found
    assert not inside_tree(found["cwd"]), found
    assert not [p for p in found["path"] if p and inside_tree(p)], found
    return found


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted((ROOT / "dist").glob("quillmar-*.whl"))
    assert len(wheels) == 1 and "-cp312-abi3-manylinux_" in wheels[0].name, (
        f"expected one repaired cp312-abi3 wheel in dist/ (make wheel): {wheels}")
    return wheels[0]


@pytest.fixture(scope="module", params=PYTHONS, ids=[version for version, _ in PYTHONS])
def wheel_venv(request, wheel, tmp_path_factory):
    """A fresh environment of one of the machine's interpreters with the wheel installed
    from the file alone: no index, so the wheel can have no dependency to fetch."""
    version, interpreter = request.param
    python = fresh_venv(tmp_path_factory.mktemp(f"wheel-venv-{version}") / "venv", interpreter)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", str(wheel)],
                   env=clean_env(), check=True, timeout=300)
    return python


def test_wheel_is_one_build_for_every_later_python(wheel, wheel_venv, tmp_path):
    """The wheel says it is for CPython 3.12 and later (cp312-abi3), holds the module
    under the stable ABI's name alone, and that module calls nothing of the interpreter
    outside the stable ABI of 3.12 (abi3audit reads its symbols); each interpreter
    installs it and imports that module."""
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        wheel_file = next(n for n in names if n.endswith(".dist-info/WHEEL"))
        tags = [line.split(": ", 1)[1] for line in zf.read(wheel_file).decode().splitlines()
                if line.startswith("Tag: ")]
        modules = [n for n in names if n.startswith("_quillmar") and n.endswith(".so")]
        assert modules == ["_quillmar.abi3.so"], modules
        (tmp_path / "_quillmar.abi3.so").write_bytes(zf.read(modules[0]))
    assert tags and all(t.startswith("cp312-abi3-manylinux_") for t in tags), tags
    audit = subprocess.run([sys.executable, "-m", "abi3audit", "--strict", "--summary",
                            "--assume-minimum-abi3", "3.12", str(tmp_path / "_quillmar.abi3.so")],
                           capture_output=True, text=True, timeout=300)
    said = " ".join((audit.stdout + audit.stderr).split())
    assert audit.returncode == 0 and "0 ABI violations" in said, said
    imported = subprocess.run(
        [str(wheel_venv), "-I", "-c", "import _quillmar; print(_quillmar.__file__)"],
        cwd=tmp_path.parent, env=clean_env(), capture_output=True, text=True, timeout=120)
    assert imported.stdout.strip().endswith("/site-packages/_quillmar.abi3.so"), (
        imported.stdout + imported.stderr)


def test_wheel_carries_its_liburing(wheel_venv, tmp_path):
    python = wheel_venv
    found = run_example(python, tmp_path, clean_env())
    libs = python.parents[1] / "lib"
    bundled = [m for m in found["mapped"] if "/site-packages/quillmar.libs/" in m]
    assert len(bundled) == 1 and pathlib.Path(bundled[0]).is_relative_to(libs), found
    assert found["mapped"] == bundled, "a liburing from outside the wheel is mapped too"


def test_wheel_runs_without_system_liburing_or_tree(wheel_venv, tmp_path):
    python = wheel_venv
    empty = tmp_path / "empty"
    empty.mkdir()
    prefix = hiding_prefix(empty)
    if prefix is None:
        pytest.skip("unshare --mount --map-root-user is refused here, so the system's "
                    "liburing cannot be hidden from the loader")
    work = tmp_path / "work"
    work.mkdir()
    found = run_example(python, work, clean_env(), prefix)
    assert not found["loader_finds_liburing"], "the system's liburing was not hidden"
    assert [m for m in found["mapped"] if "/quillmar.libs/" in m] == found["mapped"] != []


def test_wheel_carries_the_licences_of_what_it_bundles(wheel):
    """Our licence and liburing's (the copyright file of the Debian package the bundled
    copy came from, MIT or LGPL-2.1+, with the full LGPL-2.1 text), each named in
    METADATA and listed in RECORD with its true hash."""
    with zipfile.ZipFile(wheel) as zf:
        entries = {name: zf.read(name) for name in zf.namelist() if not name.endswith("/")}
    dist_info = next(n.split("/")[0] for n in entries if n.endswith(".dist-info/METADATA"))
    licences = {n.split("/licenses/", 1)[1]: data for n, data in entries.items()
                if n.startswith(f"{dist_info}/licenses/")}
    assert b"MIT License" in licences["LICENSE"]
    bundled = [n for n in entries if n.startswith("quillmar.libs/liburing")]
    assert len(bundled) == 1, bundled
    copyright_text = licences["liburing2/copyright"].decode()
    assert "License: MIT" in copyright_text and "License: LGPL-2.1+" in copyright_text
    assert "Permission is hereby granted" in copyright_text
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in licences["liburing2/LGPL-2.1"].decode()
    metadata = entries[f"{dist_info}/METADATA"].decode().partition("\n\n")[0]
    named = {line.split(": ", 1)[1] for line in metadata.splitlines()
             if line.startswith("License-File: ")}
    assert named == set(licences), (named, set(licences))
    rows = {row[0]: row for row in csv.reader(io.StringIO(entries[f"{dist_info}/RECORD"]
                                                          .decode())) if row}
    assert set(rows) == set(entries)
    for name, data in entries.items():
        if name.endswith("/RECORD"):
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        assert rows[name][1:] == [f"sha256={digest.decode()}", str(len(data))], name


def test_wheel_types_reach_a_checker(wheel_venv, tmp_path):
    """mypy, pointed at the environment, takes the package's annotations and the native
    module's stub from the installed wheel: the typing checks hold there as in the tree."""
    python = wheel_venv
    shutil.copy(ROOT / "tests" / "typing" / "usage.py", tmp_path / "usage.py")
    env = clean_env()
    env.pop("MYPYPATH", None)
    check = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.12",
         "--python-executable", str(python), "--config-file", "", "--cache-dir",
         str(tmp_path / "cache"), "usage.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.timeout(1200)
def test_checkout_installs_with_pip(tmp_path):
    """`pip install .` of the tracked files (what a fresh clone holds) builds the module
    with isolated build dependencies and installs the package, stub and all."""
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True,
                             check=True).stdout.decode().split("\0")
    clone = tmp_path / "clone"
    for name in filter(None, tracked):
        source = ROOT / name
        if source.is_file():
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, clone / name, follow_symlinks=False)
    python = fresh_venv(tmp_path / "venv")
    env = clean_env()
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(clone)], env=env,
                   check=True, timeout=1100)
    found = run_example(python, tmp_path, env)
    site = pathlib.Path(found["native"]).parent
    assert (site / "_quillmar.pyi").is_file() and (site / "_quillmar-stubs/__init__.pyi").is_file()
    assert (site / "quillmar" / "py.typed").is_file()
