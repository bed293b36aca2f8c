"""The Python-visible surface: names, signatures, argument conversion, import rules."""
import builtins
import io
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _quillmar
from conftest import descriptor_closed
from conftest import engine_expected

MODULE_FUNCTIONS = {
    "cleanup": "Perform native cleanup (safe to call from Python atexit)",
    "set_handle_pool_limits": "Set handle pool max_per_key and max_total",
    "drain_handle_pool": "Drain all cached handles from the pool (useful between benchmark rounds)",
    "drain_buffer_pool": "Drain all cached I/O buffers from the buffer pool",
    "get_handle_pool_limits": "Get current handle pool limits as (max_per_key, max_total)",
    "set_worker_count": "Set global IO worker count (cross-platform)",
    "configure": "Configure quillmar with a dictionary of options.",
    "get_config": "Get current configuration as a dictionary",
    "reset_config": "Reset configuration to defaults",
    "get_backend_info": "Get current backend information.",
    "open_file": "Opens a path away from the loop",
    "open_descriptor": "os.open away from the loop",
    "adopt_file": "Takes an open descriptor away from the loop",
    "stat": "os.stat away from the loop",
    "rename": "os.rename away from the loop",
    "unlink": "os.unlink, or os.rmdir with directory=True, away from the loop",
    "mkdir": "os.mkdir away from the loop",
    "symlink": "os.symlink away from the loop",
    "link": "os.link away from the loop",
    "chmod": "os.chmod away from the loop",
    "readlink": "os.readlink away from the loop",
    "listdir": "os.listdir away from the loop",
    "scandir": "Reads a directory away from the loop",
    "access": "os.access away from the loop",
    "statvfs": "os.statvfs away from the loop",
    "sendfile": "os.sendfile away from the loop",
    "fsync": "os.fsync, or os.fdatasync with datasync=True, of a descriptor away from the loop",
    "close_descriptor": "os.close away from the loop",
}


def test_module_doc_and_functions():
    assert _quillmar.__doc__ == "Cross-platform async file I/O module"
    for name, doc in MODULE_FUNCTIONS.items():
        assert doc in getattr(_quillmar, name).__doc__, name
    assert "enable_debug_log (bool): Enable debug logging (default False)" in _quillmar.configure.__doc__
    assert "'platform': 'windows', 'backend': 'iocp'" in _quillmar.get_backend_info.__doc__


def test_async_file_methods_exist():
    for name in ("read", "write", "seek", "flush", "fsync", "close", "aclose", "tell",
                 "truncate", "readinto", "fileno", "seekable", "_close_impl"):
        assert callable(getattr(_quillmar.AsyncFile, name)), name


def test_backend_info():
    info = _quillmar.get_backend_info()
    assert list(info) == ["platform", "backend", "is_truly_async", "description"]
    assert info == _quillmar.get_backend_info()
    assert info["platform"] == "linux"
    if info["backend"] == "io_uring":
        assert info["is_truly_async"] is True
        assert info["description"] == "io_uring - native async I/O (Linux 5.1+)"
    else:
        assert info == {"platform": "linux", "backend": "thread_pool", "is_truly_async": False,
                        "description": "Thread pool - fallback mode (io_uring not available)"}
    if engine_expected():
        assert info["backend"] == engine_expected()


@pytest.mark.parametrize("call", [
    lambda: _quillmar.AsyncFile(b"data.bin"),
    lambda: _quillmar.AsyncFile(pathlib.Path("data.bin")),
    lambda: _quillmar.AsyncFile(3, "rb", 1),               # owns_fd takes only True/False
    lambda: _quillmar.AsyncFile(2**31),                     # fd must fit 32 bits
    lambda: _quillmar.set_worker_count(-1),
    lambda: _quillmar.set_worker_count(1.0),
    lambda: _quillmar.set_handle_pool_limits(-1, 10),
    lambda: _quillmar.configure([("io_worker_count", 2)]),
    lambda: _quillmar.open_file("x", 1.5),
], ids=["bytes-path", "pathlib-path", "int-owns-fd", "fd-too-wide", "negative-unsigned",
        "float-for-int", "negative-u64", "not-a-dict", "fs-float-flags"])
def test_argument_conversion_refusals(call):
    with pytest.raises(TypeError):
        call()


def test_method_argument_conversion(make_file):
    f = _quillmar.AsyncFile(make_file(b"x"))
    with pytest.raises(TypeError):
        f.read(1.5)
    with pytest.raises(TypeError):
        f.truncate()
    with pytest.raises(TypeError):
        f.write(data=b"x")       # the parameter has no name
    with pytest.raises(TypeError):
        f.write("text")          # a str has no buffer interface
    assert f.fileno() >= 0 and type(f.fileno()) is int
    fd = f.fileno()
    assert f._close_impl() is None
    assert descriptor_closed(fd)


@pytest.mark.parametrize("call", [
    lambda f: f.read(2**63),
    lambda f: f.read(-2**63 - 1),
    lambda f: f.seek(2**63),
    lambda f: f.seek(-2**63 - 1, 1),
    lambda f: f.seek(0, 2**31),
    lambda f: f.truncate(2**64),
], ids=["read", "read-negative", "seek", "seek-negative", "whence", "truncate"])
def test_integers_out_of_range_raise_as_the_builtin_file_does(make_file, call):
    path = make_file(b"x")
    with io.FileIO(path, "r+") as builtin, pytest.raises(OverflowError):
        call(builtin)
    f = _quillmar.AsyncFile(path, "r+b")
    with pytest.raises(OverflowError):
        call(f)
    f._close_impl()


def test_negative_descriptor_is_refused_as_the_builtin_file_refuses_it():
    for owns in (True, False):
        with pytest.raises(ValueError, match="^negative file descriptor$"):
            io.FileIO(-5, "rb", closefd=owns)
        with pytest.raises(ValueError, match="^negative file descriptor$"):
            _quillmar.AsyncFile(-5, "rb", owns)


def test_default_arguments(make_file, run):
    path = make_file(b"0123456789")

    async def main():
        f = _quillmar.AsyncFile(path)                      # mode "rb"
        assert await f.read() == b"0123456789"             # size -1
        assert await f.seek(3) == 3                        # whence 0
        with pytest.raises(OSError):
            await f.write(b"x")                            # opened read-only
        await f.close()
    run(main)


def test_descriptor_overload_defaults(make_file, run):
    import os
    fd = os.open(make_file(b"abc"), os.O_RDONLY)

    async def main():
        f = _quillmar.AsyncFile(fd)                        # mode "rb", owns_fd False
        assert await f.read() == b"abc"
        await f.close()
    run(main)
    os.fstat(fd)  # still open: the file did not own it
    os.close(fd)


def test_missing_path_raises_file_not_found(tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(FileNotFoundError) as info:
        _quillmar.AsyncFile(missing)
    assert info.value.errno == 2
    assert info.value.strerror == "Failed to open file"
    assert info.value.filename == missing
    assert type(info.value) is builtins.FileNotFoundError


def test_subinterpreter_import_refused():
    code = textwrap.dedent("""
        import _interpreters as interpreters
        interp = interpreters.create()
        try:
            err = interpreters.exec(interp, "import _quillmar")
        except Exception as e:
            err = e
        print("REFUSED" if err else "IMPORTED")
    """)
    if sys.version_info < (3, 13):
        code = code.replace("_interpreters as interpreters", "_xxsubinterpreters as interpreters")
        code = code.replace("interpreters.exec(", "interpreters.run_string(")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "REFUSED" in out.stdout, out.stdout + out.stderr


UNENCODABLE = """
import asyncio, os, sys
import _quillmar

directory = sys.argv[1]
# A name made of bytes that are not UTF-8, as os.fsdecode gives it.
name = os.fsdecode(os.fsencode(directory) + b"/caf\\xe9")
with open(name, "wb") as f:
    f.write(b"abc")

def outcome(call):
    try:
        call()
    except Exception as e:
        return type(e), e.args
    return None

expected = outcome(lambda: open(name, "\\udcff"))
assert expected[0] is UnicodeEncodeError, expected

async def main():
    fd = os.open(name, os.O_RDONLY)
    calls = [lambda: _quillmar.AsyncFile(name, "\\udcff"),
             lambda: _quillmar.open_file(name, os.O_RDONLY, 0o666, "\\udcff"),
             lambda: _quillmar.adopt_file(fd, "\\udcff")]
    for call in calls:
        assert outcome(call) == expected
    # The name itself opens the file os made, by every way in.
    f = _quillmar.AsyncFile(name, "rb")
    assert await f.read() == b"abc"
    await f.close()
    f, _, _ = await _quillmar.open_file(name, os.O_RDONLY, 0o666, "rb")
    assert await f.read() == b"abc"
    await f.close()
    os.close(fd)
    missing = name + "-missing"
    try:
        _quillmar.AsyncFile(missing, "rb")
    except FileNotFoundError as e:
        assert e.filename == missing, e.filename
    print("ok")

asyncio.run(main())
"""


def test_strings_that_cannot_be_encoded_raise_as_the_builtin_open_does(tmp_path, script):
    # Run apart: the mode once crashed the interpreter.
    assert script(UNENCODABLE, tmp_path).stdout == "ok\n"
