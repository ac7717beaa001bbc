"""The dict-level validator: payload text read into record dicts, the protocol's rules over their
values with the dict-level texts, and the finding as a plain message or a ValidationError."""

import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
from builders import MAGIC
from keldo.core import _agent

CHECK = "Check payload structure and header lines"


def payload(*rows, header=()):
    return "".join(line + "\n" for line in (MAGIC, *header, f"records: {len(rows)}", *rows))


def msg(id_="m1", thread="t", step="1", role="user"):
    return f"msg|{id_}|{thread}|{step}|{role}|1|hello|3|F"


def tool(id_="c1", thread="t", step="1", status="done"):
    return f"tool|{id_}|{thread}|{step}|search|q|{status}"


def res(id_="c1", thread="t", step="1", status="done"):
    return f"res|{id_}|{thread}|{step}|search|data|{status}|5"


def validate(text, structured=False):
    return kn.validate_agent_payload_native(text, structured)


def as_tuple(error):
    return (error.message, error.row, error.field, error.expected, error.got, error.hint)


def thread_issue(n):
    return (f"Row {n}: thread_id is empty | row={n} | field='thread_id' | expected='non-empty string' "
            f"| got='empty string'", n, "thread_id", "non-empty string", "empty string",
            "Set thread_id to a unique thread identifier")


def id_issue(n):
    return (f"Row {n}: id is empty | row={n} | field='id'", n, "id", "non-empty string", "empty string",
            "Set id to a unique record identifier")


def step_issue(n, s):
    return (f"Row {n}: step must be positive integer, got {s}", n, "step", "positive integer >= 1", str(s),
            "step starts at 1 and increments monotonically")


def back_issue(n, s, p, quoted):
    return (f"Row {n}: step {s} is less than previous step {p} in thread {quoted}", n, "step", f">= {p}",
            str(s), "steps must be non-decreasing within a thread")


def enum_issue(n, name, value, values):
    listed = "[" + ", ".join(f'"{v}"' for v in values) + "]"
    joined = "/".join(values)
    return (f'Row {n}: field "{name}" value "{value}" not in {listed}', n, name, joined, value,
            "Use one of: " + joined)


def orphan_issue(n, id_):
    return (f'row {n}: res id "{id_}" has no matching tool row', None, "id", f'tool row with id="{id_}"',
            "no matching tool row", f'Add a tool row with id="{id_}" before the res row')


ROLES = ["assistant", "system", "user"]

RULES = [
    # thread_id that the reader stores as None, "", True or False counts as empty
    ([msg(thread="N")], thread_issue(1)),
    ([msg(thread="$0=")], thread_issue(1)),
    ([msg(), msg(thread="T")], thread_issue(2)),
    ([msg(thread="F")], thread_issue(1)),
    # both empty: the thread is reported
    ([msg(id_="N", thread="N")], thread_issue(1)),
    ([msg(id_="N")], id_issue(1)),
    ([msg(), msg(id_="$0=")], id_issue(2)),
    ([msg(id_="T")], id_issue(1)),
    ([msg(step="0")], step_issue(1, 0)),
    ([msg(step="-3")], step_issue(1, -3)),
    ([msg(step="N")], step_issue(1, 0)),
    ([msg(step="F")], step_issue(1, 0)),
    ([msg(step="2"), msg(id_="m2", step="1")], back_issue(2, 1, 2, '"t"')),
    ([msg(thread="t\tx", step="5"), msg(thread="t\tx", step="4")], back_issue(2, 4, 5, '"t\\tx"')),
    ([msg(step="3"), msg(step="2"), msg(step="1")], back_issue(2, 2, 3, '"t"')),
    ([msg(role="User")], enum_issue(1, "role", "User", ROLES)),
    ([msg(role="T")], enum_issue(1, "role", "T", ROLES)),
    ([msg(role="F")], enum_issue(1, "role", "F", ROLES)),
    ([msg(role="5")], enum_issue(1, "role", "5", ROLES)),
    ([tool(status="ok")], enum_issue(1, "status", "ok", ["done", "error", "pending", "running"])),
    ([tool(), res(status="running")], enum_issue(2, "status", "running", ["done", "error", "timeout"])),
    (["plan|p1|t|1|1|goal|bogus"], enum_issue(1, "status", "bogus", ["active", "done", "pending", "skipped"])),
    (["cot|c|t|1|1|think|text|0.5"], enum_issue(1, "cot_type", "think",
                                                ["compute", "conclude", "observe", "plan", "verify"])),
    ([res("x")], orphan_issue(1, "x")),
    ([tool("a"), res("a"), res("b"), res("c")], orphan_issue(3, "b")),
    ([res("N")], id_issue(1)),
    # the per-record rules run over every record before the result rule
    ([res("x"), msg(role="nobody")], enum_issue(2, "role", "nobody", ROLES)),
]


@pytest.mark.parametrize("rows, issue", RULES)
def test_rules_plain(rows, issue):
    assert validate(payload(*rows)) == (False, issue[0])


@pytest.mark.parametrize("rows, issue", RULES)
def test_rules_structured(rows, issue):
    valid, error = validate(payload(*rows), True)
    assert valid is False
    assert isinstance(error, _agent.ValidationError)
    assert as_tuple(error) == issue


@pytest.mark.parametrize("rows", [
    [],
    [msg()],
    [msg(step="T")],
    [msg(step="1"), msg(id_="m2", step="1"), msg(id_="m3", step="2")],
    [msg(thread="a", step="5"), msg(thread="b", step="1")],
    [res("later"), msg(thread="other"), tool("later", thread="elsewhere", step="9")],
    [msg(role="$0=")],
    [msg(role='"N"')],
    [msg(id_=f"m{r}", role=r) for r in ROLES],
    [tool(status=s) for s in ("done", "error", "pending", "running")],
    ["plan|p1|t|1|1|goal|skipped", "cot|c|t|1|1|verify|text|0.5", "cot|c|t|1|1|\"N\"|text|0.5"],
    ["obs|o|t|1|web|seen|0.5", "err|e|t|1|E|boom|x|T", "mem|k|t|1|key|v|0.5|N",
     "rag|r|t|1|1|0.5|doc|chunk|T", "hyp|h|t|1|s|e|0.5|F"],
    [tool("1"), tool("1"), res("1"), res("1")],
])
def test_valid_payloads(rows):
    text = payload(*rows)
    assert validate(text) == (True, "")
    assert validate(text, True) == (True, None)


def test_step_read_back_keeps_the_last_passing_step():
    # The first failure ends the run: later records are not looked at.
    text = payload(msg(step="5"), msg(step="4"), msg(step="0"))
    assert validate(text) == (False, back_issue(2, 4, 5, '"t"')[0])


def test_header_lines_take_no_part():
    text = payload(msg(), header=("thread: other", "context_window: 1", "context_used: 99", "meta: priority"))
    assert validate(text) == (False, "ValueError: Row 1: ValueError: Row type \"msg\" expects 10 fields, "
                                     f"got 9: \"{msg()}\"")
    assert validate(payload(msg() + "|5", header=("context_window: 1", "meta: priority"))) == (True, "")


@pytest.mark.parametrize("text, message", [
    ("", "Payload too short: missing header lines"),
    ("x", "Payload too short: missing header lines"),
    ("KELDO-AGENT v1\r\nrecords: 0\n", 'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"'),
    ("KELDO-AGENT v2\nrecords: 0\n", 'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v2"'),
    ("KELDO-AGENT v1\nthread: t\n", "records: not found"),
    ("KELDO-AGENT v1\nrecords: 2\n" + msg() + "\n", "Record count mismatch: declared 2, found 1"),
    ("KELDO-AGENT v1\nmeta: foo\nrecords: 0\n", 'Unknown meta fields: ["foo"]'),
    ("KELDO-AGENT v1\nrecords: x\n", 'Bad record count: "records: x"'),
    ("KELDO-AGENT v1\nrecords: 1\nzzz|1\n", 'Row 1: ValueError: Unknown record type: "zzz"'),
    ("KELDO-AGENT v1\nrecords: 1\nmsg|m|t|x|user|1|hi|1|F\n",
     'Row 1: ValueError: Common field error in row "msg|m|t|x|user|1|hi|1|F": ValueError: Invalid int token: "x"'),
    # "N" in the required role field is refused by the reader before any rule runs.
    ("KELDO-AGENT v1\nrecords: 1\nmsg|m|t|1|N|1|hi|1|F\n",
     'Row 1: ValueError: Required field "role" is null in row "msg|m|t|1|N|1|hi|1|F"'),
])
def test_text_that_does_not_read(text, message):
    assert validate(text) == (False, "ValueError: " + message)
    valid, error = validate(text, True)
    assert valid is False
    assert as_tuple(error) == ("ValueError: " + message, None, None, None, None, CHECK)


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
    assert args == enum_issue(1, "role", "x", ROLES)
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
    assert validate(payload(msg(step="0"))) == (False, step_issue(1, 0)[0])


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
