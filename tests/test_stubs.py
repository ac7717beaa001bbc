"""The type stubs name every attribute with the module's own parameters and defaults, their return
annotations hold for what the module returns, and type checkers find them in the installed package."""

import __future__

import ast
import importlib.metadata
import inspect
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys
import types
import typing
from typing import Any

import pytest

import _keldo_native as kn
import call_table as ct
import gen_stubs

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
STUB = ROOT / "python" / "_keldo_native-stubs" / "__init__.pyi"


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


def stub_callables():
    """Every function of the stubs, and every method as "Class.method"."""
    names = []
    for name, node in top_level().items():
        if isinstance(node, ast.FunctionDef):
            names.append(name)
        elif isinstance(node, ast.ClassDef):
            names += [f"{name}.{f.name}" for f in node.body if isinstance(f, ast.FunctionDef)]
    return names


def test_stub_names_follow_all():
    names = [n for n in top_level() if n != "__all__"]
    assert names == kn.__all__
    assert STUBS.__all__ == kn.__all__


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


def test_generator_reproduces_the_stub_file():
    assert gen_stubs.render() == STUB.read_text(), "stale stubs: run python3 tools/gen_stubs.py"


def test_every_function_and_method_has_a_docstring():
    missing = []
    for node in ast.walk(stub_tree()):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not (ast.get_docstring(node) or "").strip():
            missing.append(node.name)
    assert not missing


# Return annotations, evaluated from the stub source and checked against real results.

STUB_MODULE = "_keldo_native_stub"


def stub_namespace():
    code = compile(STUB.read_text(), str(STUB), "exec", flags=__future__.annotations.compiler_flag,
                   dont_inherit=True)
    module = types.ModuleType(STUB_MODULE)
    exec(code, module.__dict__)
    return module


STUBS = stub_namespace()


def overload_hints(name):
    """The return annotations of a module function's overloads, in order (read from the source: an
    overload's function object cannot be had on every host version)."""
    return [eval(ast.unparse(node.returns), vars(STUBS)) for node in stub_tree().body
            if isinstance(node, ast.FunctionDef) and node.name == name
            and any(ast.unparse(d) == "overload" for d in node.decorator_list)]


def return_hint(name):
    """The return annotation; for an overloaded function the union of its overloads'."""
    owner, _, attr = name.rpartition(".")
    if not owner and (hints := overload_hints(attr)):
        return typing.Union[tuple(hints)]
    fn = getattr(getattr(STUBS, owner), attr) if owner else getattr(STUBS, attr)
    return typing.get_type_hints(fn)["return"]


def conforms(value, hint) -> bool:
    """Whether a type checker would accept `value` as a `hint`, containers checked item by item."""
    if hint is Any:
        return True
    if hint is None or hint is type(None):
        return value is None
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin is typing.Literal:
        return any(type(value) is type(a) and value == a for a in args)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(conforms(k, args[0]) and conforms(v, args[1])
                                               for k, v in value.items())
    if origin is tuple:
        if not isinstance(value, tuple):
            return False
        if len(args) == 2 and args[1] is Ellipsis:
            return all(conforms(v, args[0]) for v in value)
        return len(value) == len(args) and all(map(conforms, value, args))
    if origin is None and isinstance(hint, type):
        if hint.__module__ == STUB_MODULE:
            return type(value) is getattr(kn, hint.__name__)
        # An int is accepted where a float is declared, as type checkers do.
        return isinstance(value, (int, float)) if hint is float else isinstance(value, hint)
    raise TypeError(f"no check for the annotation {hint!r}")


@pytest.mark.parametrize("value, hint, expected", [
    ([{"a": 1}], list[dict[str, Any]], True),
    ([None], list[dict[str, Any]], False),
    ([{1: "a"}], list[dict[str, Any]], False),
    ([b"x", "y"], list[bytes], False),
    ((1, 2, 3.5), tuple[int, int, float], True),
    ((1, 2), tuple[int, int, int], False),
    ((1, "2", 3), tuple[int, int, int], False),
    (None, tuple[int, int, int] | None, True),
    ("{}", dict[str, Any], False),
    (True, bool | str | None, True),
    (1.5, int, False),
    (3, float, True),
    ("x", typing.Optional[bytes], False),
    ((True, None), tuple[typing.Literal[True], None] | tuple[typing.Literal[False], str], True),
    ((True, "x"), tuple[typing.Literal[True], None] | tuple[typing.Literal[False], str], False),
    ((1, None), tuple[typing.Literal[True], None], False),
])
def test_conforms_checks_containers_and_unions(value, hint, expected):
    assert conforms(value, hint) is expected


def test_conforms_takes_stub_classes_for_the_module_classes():
    hint = return_hint("KeldoStreamEncoder.__new__")
    assert conforms(kn.KeldoStreamEncoder(), hint)
    assert not conforms(kn.KeldoDictNative(), hint)


# Results that the call table's inputs do not reach but the annotations must still allow.
EDGE_CALLS = {
    # A binary payload may hold top-level values other than records.
    "decode_binary_records_native": [ct.ok(b"KELB\x03\x03\x06")],
    # The bare-value shape of the LLM form.
    "decode_keldo_llm_native": [ct.ok("L|\n1\nx")],
    # Kept items are handed back as they are, dicts or not.
    "compress_context_native": [ct.ok([{"type": "msg", "id": "m", "thread_id": "t", "step": 1}, "x"],
                                      "sliding_window", window_size=1)],
}

TABLE = {e.name: e for e in ct.build(kn)}


@pytest.mark.parametrize("name", stub_callables())
def test_results_match_return_annotations(name):
    entry = TABLE.get(name)
    assert entry is not None and entry.valid, f"{name}: no valid call in tools/call_table.py"
    hint = return_hint(name)
    for call in entry.valid + EDGE_CALLS.get(name, []):
        fn, reason = ct.bind(kn, entry)
        assert fn is not None, reason
        result = fn(*call.args, **call.kwargs)
        assert conforms(result, hint), f"{name}{call.args}{call.kwargs} gave {result!r}, declared {hint}"


@pytest.mark.parametrize("text", [ct.FLAT_TEXT, ct.NOT_A_PAYLOAD, ct.FLAT_TEXT.replace("|1|", "|0|", 1)])
def test_validator_overloads_hold_for_each_mode(text):
    plain, structured, general = overload_hints("validate_agent_payload_native")
    assert conforms(kn.validate_agent_payload_native(text), plain)
    assert conforms(kn.validate_agent_payload_native(text, structured=False), plain)
    assert conforms(kn.validate_agent_payload_native(text, structured=True), structured)
    assert not conforms(kn.validate_agent_payload_native(text), structured)


# The installed package, as type checkers see it.

def test_installed_wheel_ships_the_stub_package():
    try:
        files = {p.as_posix(): p for p in importlib.metadata.files("keldo") or []}
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the keldo distribution is not installed (the module is taken from a build tree)")
    assert "_keldo_native.pyi" not in files
    installed = files.get("_keldo_native-stubs/__init__.pyi")
    assert installed is not None, "the installed keldo has no _keldo_native-stubs/__init__.pyi"
    assert installed.read_text() == STUB.read_text(), "the installed stubs are stale: reinstall the package"


def test_typical_use_script_runs():
    runpy.run_path(str(TESTS / "typing_use.py"), run_name="__main__")


def run_checker(tmp_path, *args):
    """mypy's command line run in an empty directory, so that `_keldo_native` and `keldo` resolve from
    site-packages and never from the source tree."""
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extras)")
    try:
        importlib.metadata.distribution("keldo")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the keldo distribution is not installed (the module is taken from a build tree)")
    # A sanitizer build's preload and the source tree's paths are no concern of the type checker.
    dropped = ("MYPYPATH", "PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)


def test_stubtest_finds_the_installed_stubs_true_to_the_module(tmp_path):
    proc = run_checker(tmp_path, "mypy.stubtest", "--mypy-config-file", os.devnull, "_keldo_native")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def mypy_errors(tmp_path, *scripts):
    """{(file, line, code)} of `mypy --strict` on copies of the scripts."""
    for script in scripts:
        shutil.copy(TESTS / script, tmp_path / script)
    proc = run_checker(tmp_path, "mypy", "--strict", "--no-incremental", "--show-error-codes",
                       "--no-error-summary", "--cache-dir", str(tmp_path / ".mypy_cache"), *scripts)
    found = set(re.findall(r"^([\w.]+):(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.M))
    assert proc.returncode in (0, 1) and (proc.returncode == 0) == (not found), proc.stdout + proc.stderr
    return {(f, int(line), code) for f, line, code in found}, proc.stdout


def test_mypy_accepts_typical_use_and_flags_each_misuse(tmp_path):
    errors, out = mypy_errors(tmp_path, "typing_use.py", "typing_misuse.py")
    expected = {("typing_misuse.py", i, m.group(1))
                for i, line in enumerate((TESTS / "typing_misuse.py").read_text().splitlines(), 1)
                if (m := re.search(r"# expect-error: ([\w-]+)$", line))}
    assert len(expected) >= 5
    assert errors == expected, out


# Text signatures and docstrings as the module shows them, exactly: the stubs' parameters above are compared
# through inspect, which does not see how a default is spelled or whether a description follows.

DICT_CLASS_METHODS = [
    ("pool_size", "($self)"),
    ("encode_text", "($self)"),
    ("encode_binary", "($self)"),
    ("encode_binary_pooled", "($self)"),
    ("encode_binary_pooled_raw", "($self)"),
    ("encode_binary_zlib", "($self, level=6)"),
    ("encode_keldo_llm", "($self)"),
    ("bench_encode_text_only", "($self, iters)"),
    ("bench_encode_binary_only", "($self, iters)"),
    ("bench_encode_text_clone", "($self, iters)"),
    ("bench_encode_binary_clone", "($self, iters)"),
]

# (function or "Class.method", text signature, docstring); a class's docstring is only its signature, which the
# host takes away from __doc__.
TEXT_SIGNATURES = [
    ("encode_text_records_native", "(data, pool_size_limit=64)", None),
    ("decode_text_records_native", "(text)", None),
    ("decode_binary_records_native", "(data)", None),
    ("encode_keldo_llm_native", "(data)", None),
    ("decode_keldo_llm_native", "(text)", None),
    ("encode_binary_stream_chunked", "(data, window_size=1000, pool_size_limit=64)", None),
    ("KeldoDictNative", "(data=None, optimizations=False, pool_size_limit=64)", ""),
    ("KeldoDictFullNative", "(data=None, pool_size_limit=256)", ""),
    *[(f"{cls}.{name}", signature, None) for cls in ("KeldoDictNative", "KeldoDictFullNative")
      for name, signature in DICT_CLASS_METHODS],
    ("KeldoStreamEncoder", "(pool_size_limit=64, chunk_size=65536)", ""),
    ("KeldoStreamEncoder.feed_record", "($self, record)", "Feed one record dict. Must be called before finish()."),
    ("KeldoStreamEncoder.feed_records", "($self, records)", "Feed multiple records at once (list of dicts)."),
    ("KeldoStreamEncoder.record_count", "($self)", "Number of records fed so far."),
    ("KeldoStreamEncoder.finish", "($self)", "Finish encoding. Returns list of bytes chunks (each <= chunk_size "
                                             "bytes).\nAfter finish() the encoder is reset and can be reused."),
    ("KeldoStreamEncoder.reset", "($self)", "Reset the encoder to initial state (called automatically by finish())."),
    ("agent_magic", "()", None),
    ("agent_version", "()", None),
    ("meta_field_names_py", "()", None),
    ("record_types_py", "()", None),
    ("field_count_py", "(record_type)", None),
    ("encode_field_py", "(value)", None),
    ("encode_record_py", "(record, meta_fields=None)", None),
    ("decode_record_py", "(line, meta_fields=None)", None),
    ("encode_payload_py", "(header, records)", None),
    ("decode_payload_py", "(text)", None),
    ("count_tokens_py", "(text)", None),
    ("estimate_tokens_py", "(text)", None),
    ("count_tokens_with_overhead_py", "(text, per_record_overhead=3)", None),
    ("count_tokens", "(text)", "Count tokens using cl100k_base-compatible approximation."),
    ("estimate_tokens", "(text)", "Rough token estimate (chars / 4). Fast but less accurate."),
    ("count_tokens_exact_native", "(text)", None),
    ("count_tokens_exact_records_native", "(text, per_record_overhead=3)", None),
    ("chunk_payload_py",
     "(records, budget, thread_id=None, meta_fields=None, overlap=1, parent_payload_id=None, session_id=None)", None),
    ("merge_chunks_py", "(chunks)", None),
    ("chunk_payload_native",
     "(records, token_budget, thread_id=None, meta_fields=None, overlap=0, parent_payload_id=None, session_id=None)",
     None),
    ("merge_chunks_native", "(payloads)", None),
    ("compress_context_py", '(records, strategy="completed_sequences", keep_priority=3, keep_types=None, '
                            'window_size=None, preserve_cot=False)', None),
    ("summarize_as_mem_py", "(records)", None),
    ("compress_context_native", '(records, strategy="completed_sequences", keep_priority=2, target_reduction=0.5, '
                                'keep_types=None, window_size=None, preserve_cot=False)', None),
    ("dedup_mem_py", "(records)", None),
    ("get_latest_mem_py", "(records, key)", None),
    ("extract_subgraph_py", "(records, thread_id=None, step_min=None, step_max=None, types=None)", None),
    ("schema_version_current_py", "()", None),
    ("schema_version_parse_py", "(s)", None),
    ("schema_version_compatible_py", "(a, b)", None),
    ("check_compatibility_py", "(header, records)", None),
    ("fill_defaults_py", "(header, records)", None),
    ("validate_payload_from_parts", "(header, records)", None),
    ("validate_payload_str_py", "(text)", None),
    ("make_error_payload_py", "(msg, thread_id)", None),
    ("validate_agent_payload_native", "(text, structured=False)", None),
    ("parse_llm_output_py", "(raw_text, thread_id=None, strict=False)", None),
    ("parse_llm_output_native", "(raw_text, thread_id=None, strict=False)", None),
]


@pytest.mark.parametrize("name, signature, doc", TEXT_SIGNATURES, ids=[n for n, _, _ in TEXT_SIGNATURES])
def test_text_signature(name, signature, doc):
    owner, _, attr = name.rpartition(".")
    obj = getattr(getattr(kn, owner), attr) if owner else getattr(kn, name)
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == doc
    if not owner and not isinstance(obj, type):
        assert obj.__module__ == "_keldo_native" and obj.__name__ == name and obj.__self__ is kn
