"""What README.md tells users, checked against the package and the module, so the
document cannot drift from the code."""
import ast
import inspect
import os
import re
import subprocess
import sys

import pytest

import quillmar

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
    README = f.read()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else None]


def table_rows(text, first_header):
    """The cells of each body row of the Markdown table whose header starts with
    `first_header`."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def test_first_program_is_examples_hello():
    with open(os.path.join(ROOT, "examples", "hello.py"), encoding="utf-8") as f:
        source = f.read()
    assert f"```python\n{source}```" in README


CONFIG = {row[0].strip("`"): row for row in table_rows(section("Configuration"), "key")}


def test_configuration_table_lists_every_key_with_its_default():
    defaults = quillmar.get_config()
    assert set(CONFIG) == set(defaults)
    for key, (_, default, *_rest) in CONFIG.items():
        assert ast.literal_eval(default.strip("`")) == defaults[key], key


@pytest.mark.parametrize("key", sorted(CONFIG))
def test_configuration_bounds_are_the_module_s(key):
    allowed = CONFIG[key][2]

    def accepted(value, **others):
        quillmar.reset_config()
        try:
            quillmar.configure({**others, key: value})
        except ValueError:
            return False
        return quillmar.get_config()[key] == value

    if m := re.fullmatch(r"(\d+) – (\d+)", allowed):
        low, high = int(m[1]), int(m[2])
        assert accepted(low) and accepted(high)
        assert not accepted(high + 1)
        assert low == 0 or not accepted(low - 1)
    elif m := re.fullmatch(r"(\d+) or more", allowed):
        low = int(m[1])
        assert accepted(low) and accepted(2**32 - 1)
        assert not accepted(low - 1)
    elif allowed == "`True` or `False`":
        assert accepted(True) and accepted(False)
        with pytest.raises(RuntimeError):
            quillmar.configure({key: 1})
    elif m := re.fullmatch(r"(\d+) – `(\w+)`", allowed):
        low, high = int(m[1]), quillmar.get_config()[m[2]]
        assert accepted(low) and accepted(high)
        assert not accepted(high + 1) and not accepted(low - 1)
    elif m := re.fullmatch(r"`(\w+)` or more", allowed):
        assert accepted(8, **{m[1]: 8}) and not accepted(7, **{m[1]: 8})
    else:
        pytest.fail(f"unread bound for {key}: {allowed}")


def test_documented_methods_and_functions_exist():
    methods = section("`quillmar.open`")
    awaited = [(name, row[1].startswith("binary only"))
               for row in table_rows(methods, "awaited method")
               for name in re.findall(r"`(\w+)\(", row[0])]
    assert {"read", "readinto", "close", "detach"} <= {name for name, _ in awaited}
    for name, binary_only in awaited:
        for cls in (quillmar.AsyncBinaryFile, quillmar.AsyncTextFile):
            if binary_only and cls is quillmar.AsyncTextFile:
                continue
            assert inspect.iscoroutinefunction(getattr(cls, name)), (cls, name)
    for cls in (quillmar.AsyncBinaryFile, quillmar.AsyncTextFile):
        assert cls.__aiter__ and cls.__anext__
    for name in ("fileno", "isatty", "readable", "writable", "seekable", "name", "mode",
                 "closed"):
        assert hasattr(quillmar.AsyncBinaryFile, name) and hasattr(quillmar.AsyncTextFile,
                                                                      name)
    for name in ("encoding", "errors", "newlines", "line_buffering", "buffer"):
        assert hasattr(quillmar.AsyncTextFile, name)
    helpers = re.findall(r"`await quillmar\.(\w+)\(", methods)
    assert helpers == ["read_bytes", "read_text", "write_bytes", "write_text"]
    for name in helpers:
        assert inspect.iscoroutinefunction(getattr(quillmar, name))
    engine = re.findall(r"`(?:quillmar\.)?(\w+)\(", "\n".join(
        row[0] for row in table_rows(methods, "function")))
    assert set(engine) == {"get_backend_info", "configure", "get_config", "reset_config",
                           "cleanup", "drain_buffer_pool"}
    for name in engine:
        assert callable(getattr(quillmar, name))
    assert set(quillmar.get_backend_info()) == {"backend", "is_truly_async", "description",
                                                "platform"}


def _code(title):
    """The Python block of a section."""
    text = section(title)
    return text[text.index("```python\n") + len("```python\n"):text.index("```\n", text.index("```python"))]


def test_the_os_example_runs(tmp_path, script):
    for name, content in (("app.log", b"now"), ("app.log.1", b"before"), ("app.log.3", b"old")):
        (tmp_path / name).write_bytes(content)
    out = script("import os, sys\nos.chdir(sys.argv[1])\n" + _code("`quillmar.os` and `quillmar.os.path`"),
                 tmp_path).stdout
    assert sorted(os.listdir(tmp_path)) == ["app.log.1", "app.log.2", "script.py"]
    assert (tmp_path / "app.log.1").read_bytes() == b"now"
    assert (tmp_path / "app.log.2").read_bytes() == b"before"
    assert sorted(out.splitlines()) == ["app.log.1 3", "app.log.2 6"]


def test_the_tempfile_example_runs(script):
    assert script(_code("`quillmar.tempfile`")).stdout == "a,b\n1,2\n\n"


def test_the_path_example_runs(tmp_path, script):
    out = script("import os, sys\nos.chdir(sys.argv[1])\n" + _code("`quillmar.Path`"),
                 tmp_path).stdout
    assert out == "src/pkg/mod.py 12\nsrc ['pkg'] []\nsrc/pkg [] ['mod.py']\n"
    assert (tmp_path / "src" / "pkg" / "mod.py").read_text() == "print('hi')\n"


def test_the_durability_example_runs(tmp_path, script):
    (tmp_path / "settings.json").write_text("{}")
    os.chmod(tmp_path / "settings.json", 0o600)
    out = script("import os, sys\nos.chdir(sys.argv[1])\n"
                 + _code("Durability: `fsync`, `fdatasync` and `atomic_write`"), tmp_path).stdout
    assert out == '{"theme": "dark", "size": 12}\n'
    assert sorted(os.listdir(tmp_path)) == ["journal.log", "script.py", "settings.json"]
    assert (tmp_path / "journal.log").read_text() == "saved settings\n"
    assert os.stat(tmp_path / "settings.json").st_mode & 0o777 == 0o600


def _blocks(title):
    """The Python blocks of a section, in order."""
    return re.findall(r"```python\n(.*?)```\n", section(title), re.S)


def _resolve(dotted):
    """The object a dotted name of the table names (importing its modules), or None.
    A name a module lists in __all__ counts without being fetched: the standard streams
    are made when first fetched."""
    import importlib
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for i, name in enumerate(parts[cut:]):
            if i == len(parts[cut:]) - 1 and name in getattr(obj, "__all__", ()):
                return name
            obj = getattr(obj, name, None)
        return obj
    return None


def test_porting_table_covers_aiofiles_and_names_what_exists():
    import importlib

    import aiofiles
    rows = table_rows(section("Porting from aiofiles"), "aiofiles")
    covered = set()
    for theirs, ours in rows:
        their_names = re.findall(r"`(aiofiles[\w.]*)`", theirs)
        our_names = re.findall(r"`(quillmar[\w.]*)`", ours)
        if their_names[0].endswith(".X"):
            # `aiofiles.m.X` for each name of a module: each has `quillmar.n.X`.
            prefixes = [n[:-2] for n in their_names if n.endswith(".X")]
            source = their_names[-1]
            skipped = set(re.findall(r"`(\w+)`", theirs.split(" but ", 1)[1])) \
                if " but " in theirs else set()
            names = set(importlib.import_module(source).__all__) - skipped
            for prefix in prefixes:
                covered |= {f"{prefix}.{n}" for n in names}
            for n in names:
                assert _resolve(f"{our_names[0][:-2]}.{n}") is not None, (source, n)
            continue
        for name in their_names:
            assert _resolve(name) is not None, name
            covered.add(name)
        for name in our_names:
            assert _resolve(name) is not None, name
    public = {f"aiofiles.{n}" for n in aiofiles.__all__} - {"aiofiles.tempfile"}
    for module, kinds in (("aiofiles.threadpool.binary", type),
                          ("aiofiles.threadpool.text", type),
                          ("aiofiles.tempfile.temptypes", type)):
        found = importlib.import_module(module)
        public |= {f"{module}.{n}" for n, v in vars(found).items()
                   if isinstance(v, kinds) and v.__module__ == module}
    public |= {"aiofiles.base.AiofilesContextManager", "aiofiles.base.wrap",
               "aiofiles.threadpool.wrap", "aiofiles.os.wrap"}
    assert public - covered == set()


def test_the_porting_example_runs(tmp_path):
    (tmp_path / "program.py").write_text(_blocks("Porting from aiofiles")[0])
    proc = subprocess.run([sys.executable, "program.py"], cwd=tmp_path, input="one\ntwo\n",
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "free space: True\n"
    assert (tmp_path / "report.txt").read_text() == "ONE\nTWO\n"


def test_the_testing_example_passes_under_pytest(tmp_path):
    (tmp_path / "test_guide.py").write_text(_blocks("Porting from aiofiles")[1])
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_guide.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "2 passed" in proc.stdout


def test_the_shutil_example_runs(tmp_path, script):
    project = tmp_path / "project"
    (project / "pkg" / "__pycache__").mkdir(parents=True)
    (project / "pkg" / "__pycache__" / "mod.pyc").write_bytes(b"cached")
    (project / "pkg" / "mod.py").write_text("x = 1\n")
    (project / "notes.tmp").write_text("scratch")
    (project / "README").write_text("readme")
    (tmp_path / "project.bak").mkdir()
    (tmp_path / "project.bak" / "stale").write_text("from the last backup")
    out = script("import os, sys\nos.chdir(sys.argv[1])\n" + _code("`quillmar.shutil`"),
                 tmp_path).stdout
    assert out == "['README', 'pkg']\n"
    assert sorted(os.listdir(tmp_path / "project.bak" / "pkg")) == ["mod.py"]
