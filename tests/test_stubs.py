"""The type stubs name every attribute with the module's own parameters and defaults."""

import ast
import inspect
import pathlib

import pytest

import _keldo_native as kn

STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "_keldo_native.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_params(fn: ast.FunctionDef, skip_first: bool):
    args = fn.args.args[1:] if skip_first else fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
    return [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
            for a, d in zip(args, defaults)]


def module_params(obj):
    return [(p.name, p.default) for p in inspect.signature(obj).parameters.values()
            if p.name != "self"]


def top_level():
    out = {}
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
    return out


def test_stub_names_follow_all():
    names = [n for n in top_level() if n != "__all__"]
    assert names == kn.__all__


@pytest.mark.parametrize("name", [n for n in kn.__all__ if callable(getattr(kn, n))])
def test_stub_signatures(name):
    node = top_level()[name]
    obj = getattr(kn, name)
    if isinstance(obj, type):
        methods = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        assert stub_params(methods.pop("__new__"), True) == module_params(obj)
        methods.pop("__len__", None)
        public = [m for m, v in vars(obj).items() if not m.startswith("_") and callable(v)]
        assert list(methods) == public
        for m in public:
            assert stub_params(methods[m], True) == module_params(getattr(obj, m)), m
    else:
        assert stub_params(node, False) == module_params(obj)
