"""Module entry, registry order, docstrings and the internal-failure exception."""

import importlib
import subprocess
import sys
import textwrap

import pytest

import _keldo_native as kn
from registry_order import REGISTRY_ORDER


def test_registry_order_and_all():
    assert len(REGISTRY_ORDER) == 62
    assert kn.__all__ == REGISTRY_ORDER
    kinds = [type(getattr(kn, n)).__name__ for n in kn.__all__]
    assert kinds.count("str") == 4 and kinds.count("type") == 3
    assert kinds.count("builtin_function_or_method") == 55


def test_constants_and_module_object():
    assert (kn.VERSION, kn.EDITION, kn.AGENT_MAGIC, kn.AGENT_VERSION) == (
        "1.0.7", "KELDO V1", "KELDO-AGENT v1", "1.0.0")
    assert kn.__doc__ == ""
    assert kn.__name__ == "_keldo_native"


def test_reimport_returns_the_same_module():
    before = list(kn.__all__)
    del sys.modules["_keldo_native"]
    again = importlib.import_module("_keldo_native")
    assert again is kn
    assert again.__all__ == before


def test_sub_interpreter_import_is_refused():
    # CPython 3.12 and later refuse the import themselves, before the module
    # runs; earlier ones leave it to the module. Either refusal will do.
    code = textwrap.dedent("""
        import _keldo_native
        try:
            import _interpreters as interpreters
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                raise SystemExit(77)
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import _keldo_native")
        except Exception as exc:
            print(exc)
        else:
            print(failure.formatted if failure is not None else "imported")
        import _keldo_native as again
        print(again.VERSION)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode == 77:
        pytest.skip("no sub-interpreter support in this Python")
    assert out.returncode == 0, out.stderr
    refusal, version = out.stdout.splitlines()
    # A raised RunFailedError shows the class as "<class 'ImportError'>".
    assert refusal.startswith(("ImportError: ", "<class 'ImportError'>: ")), refusal
    assert refusal.endswith(("_keldo_native does not support sub-interpreters: it can only be imported once "
                             "per process, in the main interpreter",
                             "module _keldo_native does not support loading in subinterpreters")), refusal
    assert version == kn.VERSION


def test_function_objects_and_docstrings():
    f = kn.encode_text_records_native
    assert f.__name__ == "encode_text_records_native"
    assert f.__module__ == "_keldo_native"
    assert f.__self__ is kn


def _trip_internal_failure(kind):
    class Sneaky:
        def __index__(self):
            if kind == "size":
                record["c"] = 3
            else:
                del record["a"]
                record["z"] = 0
            return 1

    record = {"a": Sneaky(), "b": 2}
    return [{"a": 1, "b": 2}, record]


@pytest.mark.parametrize("kind, text", [
    ("size", "dictionary changed size during iteration"),
    ("keys", "dictionary keys changed during iteration"),
])
def test_dict_changed_during_read_is_an_internal_failure(kind, text):
    with pytest.raises(BaseException) as info:
        kn.encode_binary_records_native(_trip_internal_failure(kind))
    exc = info.value
    assert not isinstance(exc, Exception)
    assert type(exc).__bases__ == (BaseException,)
    assert exc.args == (text,)
    # Created once per process.
    with pytest.raises(BaseException) as again:
        kn.encode_text_records_native(_trip_internal_failure(kind))
    assert type(again.value) is type(exc)
