"""The generated _quillmar.pyi against the module it describes: the stub's types are
refined by hand in a pattern file, so its names, parameters, defaults and docstrings are
checked here against what the module itself reports."""
import ast
import inspect
import pathlib
import re

import pytest

import _quillmar

STUB = pathlib.Path(_quillmar.__file__).with_name("_quillmar.pyi")


def public(name):
    return name == "__init__" or not name.startswith("_")


def runtime_functions(owner):
    """name -> the module's own signatures (one per overload) and docstring."""
    return {name: value.__nb_signature__ for name, value in vars(owner).items()
            if hasattr(value, "__nb_signature__") and public(name)}


def stub_functions(body):
    """name -> the stub's FunctionDef nodes (one per overload)."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
    return found


def parse_runtime(signature):
    """The FunctionDef of one rendered signature, its defaults put back in."""
    text, _doc, defaults = signature
    text = re.sub(r"\\(\d+)", lambda m: repr(defaults[int(m.group(1))]), text)
    return ast.parse(text + ": ...").body[0]


def shape(fn):
    """What a caller depends on: positional-only count, then each other parameter's name,
    kind and default. Positional-only names are not part of the interface."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    only = len(args.posonlyargs)
    params = [(a.arg, "positional", d) for a, d in zip(positional[only:], defaults[only:])]
    params += [(a.arg, "keyword", None if d is None else ast.literal_eval(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return only, defaults[:only], params, args.vararg is not None, args.kwarg is not None


def stub_tree():
    assert STUB.is_file(), f"no stub beside the module at {STUB}"
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_class(tree, name):
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def owners():
    tree = stub_tree()
    return [("module", _quillmar, tree.body),
            ("AsyncFile", _quillmar.AsyncFile, stub_class(tree, "AsyncFile").body),
            ("DirReader", _quillmar.DirReader, stub_class(tree, "DirReader").body)]


@pytest.mark.parametrize("owner_name", ["module", "AsyncFile", "DirReader"])
def test_stub_names_match_module(owner_name):
    _, owner, body = next(o for o in owners() if o[0] == owner_name)
    assert sorted(stub_functions(body)) == sorted(runtime_functions(owner))


def test_stub_classes_match_module():
    names = {n.name for n in stub_tree().body if isinstance(n, ast.ClassDef)}
    runtime = {name for name, v in vars(_quillmar).items() if isinstance(v, type)}
    assert {n for n in names if public(n)} == runtime


def test_stub_parameters_match_module():
    for owner_name, owner, body in owners():
        stub = stub_functions(body)
        for name, signatures in runtime_functions(owner).items():
            expected = [shape(parse_runtime(s)) for s in signatures]
            assert [shape(fn) for fn in stub[name]] == expected, f"{owner_name}.{name}"


def test_stub_docstrings_match_module():
    """Module functions keep their docstrings in the stub, also where a pattern replaced
    the entry."""
    stub = stub_functions(stub_tree().body)
    for name, signatures in runtime_functions(_quillmar).items():
        doc = signatures[0][1]
        assert ast.get_docstring(stub[name][0]) == inspect.cleandoc(doc), name
