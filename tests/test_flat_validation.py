"""The dict-level validator where it is its own: the finding as a plain message or a ValidationError looked up
at each finding, texts that never raise, and its arguments. The rules both validators share are in
test_validation_shared.py."""

import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
from builders import MAGIC
from keldo.core import _agent
from test_validation_shared import CHECK, FLAT, ROLES, enum_issue, msg, payload, res, step_issue, tool


def validate(text, structured=False):
    return kn.validate_agent_payload_native(text, structured)


class Recorder:
    """Stands in for keldo.core._agent: counts imports through the ValidationError lookups."""

    def __init__(self):
        self.calls = []

    def module(self):
        module = types.ModuleType("keldo.core._agent")
        recorder = self

        class ValidationError:
            def __init__(self, *args, **kwargs):
                recorder.calls.append((args, kwargs))

        module.ValidationError = ValidationError
        return module


def test_validation_error_is_called_with_six_positional_arguments(monkeypatch):
    recorder = Recorder()
    monkeypatch.setitem(sys.modules, "keldo.core._agent", recorder.module())
    valid, error = validate(payload(msg(role="x")), True)
    assert valid is False
    assert type(error).__name__ == "ValidationError"
    (args, kwargs), = recorder.calls
    assert kwargs == {}
    assert args == enum_issue(FLAT, 1, "role", "x", ROLES)
    assert type(args[1]) is int


def test_class_is_looked_up_at_each_finding(monkeypatch):
    first, second = Recorder(), Recorder()
    monkeypatch.setitem(sys.modules, "keldo.core._agent", first.module())
    validate(payload(res("x")), True)
    monkeypatch.setitem(sys.modules, "keldo.core._agent", second.module())
    validate(payload(res("x")), True)
    validate("x", True)
    assert len(first.calls) == 1 and len(second.calls) == 2
    assert second.calls[1][0] == ("ValueError: Payload too short: missing header lines", None, None, None,
                                  None, CHECK)


def test_returned_instance_is_handed_back_unchanged(monkeypatch):
    marker = object()
    monkeypatch.setattr(_agent, "ValidationError", lambda *args: marker)
    assert validate(payload(msg(step="0")), True) == (False, marker)
    # Plain mode never looks the class up.
    monkeypatch.setattr(_agent, "ValidationError", None)
    assert validate(payload(msg(step="0"))) == (False, step_issue(FLAT, 1, 0)[0])


def test_valid_payload_never_imports(monkeypatch):
    monkeypatch.setitem(sys.modules, "keldo.core._agent", None)
    assert validate(payload(msg()), True) == (True, None)
    with pytest.raises(ImportError):
        validate(payload(msg(step="0")), True)


def test_lookup_and_constructor_errors_propagate(monkeypatch):
    monkeypatch.delattr(_agent, "ValidationError")
    with pytest.raises(AttributeError):
        validate("x", True)

    def boom(*args):
        raise KeyError("constructor")

    monkeypatch.setattr(_agent, "ValidationError", boom, raising=False)
    with pytest.raises(KeyError, match="constructor"):
        validate(payload(res("x")), True)


PIECES = st.sampled_from([MAGIC, "records: 1", "records: 2", "records: 0", "meta: priority", "thread: t",
                          msg(), msg(step="0"), msg(thread="N"), tool(), res(), res("zz"), msg(role="bad"),
                          msg() + "|3", "", "\r", "|", '"', "msg|", "cot|c|t|1|1|plan|x|0.5"])


@settings(max_examples=300, deadline=None)
@given(st.lists(PIECES, max_size=8), st.booleans())
def test_any_text_gives_a_finding_never_an_exception(pieces, structured):
    text = "\n".join(pieces)
    valid, detail = validate(text, structured)
    assert valid is (detail == "" if not structured else detail is None)
    if not structured:
        assert isinstance(detail, str)
    elif not valid:
        assert isinstance(detail, _agent.ValidationError) and detail.message


@settings(max_examples=100, deadline=None)
@given(st.text(max_size=300))
def test_arbitrary_text(text):
    valid, detail = validate(MAGIC + "\n" + text)
    assert isinstance(valid, bool) and isinstance(detail, str)


@pytest.mark.parametrize("call, text", [
    (lambda: kn.validate_agent_payload_native(None),
     "argument 'text': 'NoneType' object cannot be converted to 'str'"),
    (lambda: kn.validate_agent_payload_native("x", None),
     "argument 'structured': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: kn.validate_agent_payload_native("x", 1),
     "argument 'structured': 'int' object cannot be converted to 'bool'"),
    (lambda: kn.validate_agent_payload_native(),
     "validate_agent_payload_native() missing 1 required positional argument: 'text'"),
    (lambda: kn.validate_agent_payload_native(text="x", strict=True),
     "validate_agent_payload_native() got an unexpected keyword argument 'strict'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_numpy_bool_is_a_flag():
    np = pytest.importorskip("numpy")
    assert validate("x", np.bool_(True))[1].hint == CHECK
    assert validate("x", np.bool_(False)) == (False, "ValueError: Payload too short: missing header lines")
