"""Validation rules that the typed and the dict-level validators share, over payload texts that both read
alike: empty threads and ids, positive and non-decreasing steps per thread, enumerated field values, results
without their tool call, and texts that do not read. A finding is compared as (message, row, field, expected,
got, suggestion); each side words some of them in its own way."""

import pytest

import _keldo_native as kn
from builders import MAGIC
from keldo.core import _agent

CHECK = "Check payload structure and header lines"
ERROR_KEYS = ["message", "row", "field", "expected", "got", "suggestion"]


def payload(*rows, header=()):
    return "".join(line + "\n" for line in (MAGIC, *header, f"records: {len(rows)}", *rows))


def msg(id_="m1", thread="t", step="1", role="user"):
    return f"msg|{id_}|{thread}|{step}|{role}|1|hello|3|F"


def tool(id_="c1", thread="t", step="1", status="done"):
    return f"tool|{id_}|{thread}|{step}|search|q|{status}"


def res(id_="c1", thread="t", step="1", status="done"):
    return f"res|{id_}|{thread}|{step}|search|data|{status}|5"


class Typed:
    """validate_payload_str_py, and validate_payload_from_parts over the records the text decodes to."""

    def __repr__(self):
        return "typed"

    def finding(self, text):
        out = kn.validate_payload_str_py(text)
        assert list(out) == ["valid", "error"]
        try:
            payload = kn.decode_payload_py(text)
        except RuntimeError as e:
            # A text that does not decode is reported with the decoder's own message.
            assert out["error"]["message"] == str(e)
        else:
            assert kn.validate_payload_from_parts(payload["header"], payload["records"]) == out
        if out["valid"]:
            assert out["error"] is None
            return None
        assert list(out["error"]) == ERROR_KEYS
        return tuple(out["error"][k] for k in ERROR_KEYS)

    def thread_message(self, n):
        return f"Row {n}: thread_id is empty"

    def id_message(self, n):
        return f"Row {n}: id is empty"

    def expected_words(self, values):
        return " / ".join(values), "Use one of: " + ", ".join(values)

    def parse_error(self, typed_message, dict_message):
        return "parse error: " + typed_message


class Flat:
    """validate_agent_payload_native, in both modes."""

    def __repr__(self):
        return "dict"

    def finding(self, text):
        valid, error = kn.validate_agent_payload_native(text, True)
        assert valid is True or isinstance(error, _agent.ValidationError)
        plain = kn.validate_agent_payload_native(text)
        if valid:
            assert error is None and plain == (True, "")
            return None
        assert valid is False and plain == (False, error.message)
        return (error.message, error.row, error.field, error.expected, error.got, error.hint)

    def thread_message(self, n):
        return (f"Row {n}: thread_id is empty | row={n} | field='thread_id' | expected='non-empty string' "
                f"| got='empty string'")

    def id_message(self, n):
        return f"Row {n}: id is empty | row={n} | field='id'"

    def expected_words(self, values):
        return "/".join(values), "Use one of: " + "/".join(values)

    def parse_error(self, typed_message, dict_message):
        return "ValueError: " + dict_message


TYPED, FLAT = Typed(), Flat()
SIDES = [TYPED, FLAT]


def thread_issue(side, n):
    return (side.thread_message(n), n, "thread_id", "non-empty string", "empty string",
            "Set thread_id to a unique thread identifier")


def id_issue(side, n):
    return side.id_message(n), n, "id", "non-empty string", "empty string", "Set id to a unique record identifier"


def step_issue(side, n, s):
    return (f"Row {n}: step must be positive integer, got {s}", n, "step", "positive integer >= 1", str(s),
            "step starts at 1 and increments monotonically")


def back_issue(side, n, s, p, quoted):
    return (f"Row {n}: step {s} is less than previous step {p} in thread {quoted}", n, "step", f">= {p}",
            str(s), "steps must be non-decreasing within a thread")


def enum_issue(side, n, name, value, values):
    listed = "[" + ", ".join(f'"{v}"' for v in values) + "]"
    expected, suggestion = side.expected_words(values)
    return f'Row {n}: field "{name}" value "{value}" not in {listed}', n, name, expected, value, suggestion


def orphan_issue(side, n, id_):
    return (f'row {n}: res id "{id_}" has no matching tool row', None, "id", f'tool row with id="{id_}"',
            "no matching tool row", f'Add a tool row with id="{id_}" before the res row')


ROLES = ["assistant", "system", "user"]
BIG = str(-2 ** 63)

RULES = [
    # "N" and "$0=" both read as an empty thread or id
    ([msg(thread="N")], thread_issue, 1),
    ([msg(thread="$0=")], thread_issue, 1),
    ([msg("m1", "t"), msg("m2", thread="$0=", step="2")], thread_issue, 2),
    # both empty: the thread is reported
    ([msg(id_="N", thread="N")], thread_issue, 1),
    ([msg(id_="$0=", thread="$0=")], thread_issue, 1),
    ([msg(id_="N")], id_issue, 1),
    ([msg(), msg(id_="$0=", step="2")], id_issue, 2),
    ([res("N")], id_issue, 1),
    ([msg(step="0")], step_issue, 1, 0),
    ([msg(step="-3")], step_issue, 1, -3),
    ([msg(step=BIG)], step_issue, 1, BIG),
    ([msg(step="N")], step_issue, 1, 0),
    ([msg(step="2"), msg(id_="m2", step="1")], back_issue, 2, 1, 2, '"t"'),
    ([msg(step="3"), msg(id_="m2", step="2")], back_issue, 2, 2, 3, '"t"'),
    ([msg(step="3"), msg(step="2"), msg(step="1")], back_issue, 2, 2, 3, '"t"'),
    # A res at step 1 after a msg at step 2 in the same thread.
    ([msg(step="2"), res("x", step="1")], back_issue, 2, 1, 2, '"t"'),
    ([msg(thread="t\tx", step="5"), msg(thread="t\tx", step="4")], back_issue, 2, 4, 5, '"t\\tx"'),
    # Threads keep their own last step.
    ([msg("a", "x", "5"), msg("b", "y", "1"), msg("c", "x", "4")], back_issue, 3, 4, 5, '"x"'),
    # A failing step does not become the last one: the run ends at the first failure.
    ([msg("a", step="5"), msg("b", step="6"), msg("c", step="5")], back_issue, 3, 5, 6, '"t"'),
    ([msg(step="5"), msg(step="4"), msg(step="0")], back_issue, 2, 4, 5, '"t"'),
    ([msg(role="User")], enum_issue, 1, "role", "User", ROLES),
    ([msg(role="5")], enum_issue, 1, "role", "5", ROLES),
    ([msg(), msg("n", step="1", role="boss")], enum_issue, 2, "role", "boss", ROLES),
    ([tool(status="ok")], enum_issue, 1, "status", "ok", ["done", "error", "pending", "running"]),
    ([tool(), res(status="running")], enum_issue, 2, "status", "running", ["done", "error", "timeout"]),
    (["plan|p1|t|1|1|goal|bogus"], enum_issue, 1, "status", "bogus", ["active", "done", "pending", "skipped"]),
    (["cot|c|t|1|1|think|text|0.5"], enum_issue, 1, "cot_type", "think",
     ["compute", "conclude", "observe", "plan", "verify"]),
    ([res("x")], orphan_issue, 1, "x"),
    ([res("r1", step="1")], orphan_issue, 1, "r1"),
    ([msg(), res("x", step="2")], orphan_issue, 2, "x"),
    ([tool("a"), res("a"), res("b"), res("c")], orphan_issue, 3, "b"),
    # the per-record rules run over every record before the result rule
    ([res("x"), msg(role="nobody")], enum_issue, 2, "role", "nobody", ROLES),
    ([msg(), res("orphan", step="2"), msg("m3", step="3", role="bad"), msg("m4", step="4")],
     enum_issue, 3, "role", "bad", ROLES),
]


# The dict-level reader reads "T" and "F" in a text or integer column as it reads "N"; the typed reader refuses
# them there (or, in the role column, reads a bool, which fails as a bare finding).
DICT_RULES = [
    ([msg(), msg(thread="T")], thread_issue, 2),
    ([msg(thread="F")], thread_issue, 1),
    ([msg(id_="T")], id_issue, 1),
    ([msg(step="F")], step_issue, 1, 0),
    ([msg(role="T")], enum_issue, 1, "role", "T", ROLES),
    ([msg(role="F")], enum_issue, 1, "role", "F", ROLES),
]


@pytest.mark.parametrize("side, rows, issue, args", [(side, rows, issue, args) for side in SIDES
                                                     for rows, issue, *args in RULES]
                         + [(FLAT, rows, issue, args) for rows, issue, *args in DICT_RULES])
def test_rules(side, rows, issue, args):
    assert side.finding(payload(*rows)) == issue(side, *args)


# (record type, row with {} in the enumerated column, field name, allowed words in their listed order)
ENUMERATED = [
    ("msg", "msg|m|t|1|{}|1|c|1|F", "role", ["assistant", "system", "user"]),
    ("tool", "tool|x|t|1|n|a|{}", "status", ["done", "error", "pending", "running"]),
    ("res", "res|x|t|1|n|d|{}|1", "status", ["done", "error", "timeout"]),
    ("plan", "plan|x|t|1|1|d|{}", "status", ["active", "done", "pending", "skipped"]),
    ("cot", "cot|x|t|1|1|{}|t|0.5", "cot_type", ["compute", "conclude", "observe", "plan", "verify"]),
]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("type_, row, name, values", ENUMERATED, ids=[e[0] for e in ENUMERATED])
def test_enumerated_fields(side, type_, row, name, values):
    before = ["tool|x|t|1|n|a|done"] if type_ == "res" else []
    n = len(before) + 1
    assert side.finding(payload(*before, row.format("bad"))) == enum_issue(side, n, name, "bad", values)
    for v in values:
        assert side.finding(payload(*before, row.format(v))) is None


# Texts the dict-level reader reads as valid where the typed one does not (see DICT_RULES): "T" as a step,
# and text tokens in enumerated columns, which it compares as they are written.
DICT_VALID = [
    [msg(step="T")],
    [msg(role="$0=")],
    [msg(role='"N"')],
    ["cot|c|t|1|1|\"N\"|text|0.5"],
]


@pytest.mark.parametrize("side, rows", [(side, rows) for side in SIDES for rows in [
    [],
    [msg()],
    [msg(step="1"), msg(id_="m2", step="1"), msg(id_="m3", step="2")],
    [msg(thread="a", step="5"), msg(thread="b", step="1")],
    [msg("m", step="1"), msg("n", step="2", role="system")],
    # a result before its tool call, in any thread
    [res("later"), msg(thread="other"), tool("later", thread="elsewhere", step="9")],
    [res("a", thread="x"), tool("a", thread="y", step="2")],
    [msg(id_=f"m{r}", role=r) for r in ROLES],
    [tool(status=s) for s in ("done", "error", "pending", "running")],
    ["plan|p1|t|1|1|goal|skipped", "cot|c|t|1|1|verify|text|0.5"],
    ["obs|o|t|1|web|seen|0.5", "err|e|t|1|E|boom|x|T", "mem|k|t|1|key|v|0.5|N",
     "rag|r|t|1|1|0.5|doc|chunk|T", "hyp|h|t|1|s|e|0.5|F"],
    [tool("1"), tool("1"), res("1"), res("1")],
]] + [(FLAT, rows) for rows in DICT_VALID])
def test_valid_payloads(side, rows):
    assert side.finding(payload(*rows)) is None


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_header_lines_take_no_part(side):
    header = ("thread: other", "context_window: 1", "context_used: 99")
    assert side.finding(payload(msg(step="0"), header=header)) == step_issue(side, 1, 0)
    assert side.finding(payload(msg() + "|5", header=header + ("meta: priority",))) is None


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("text, typed_message, dict_message", [
    ("", "payload too short", "Payload too short: missing header lines"),
    ("garbage", "payload too short", "Payload too short: missing header lines"),
    ("x\ny", 'bad magic: expected "KELDO-AGENT v1", got "x"', 'Bad magic: expected "KELDO-AGENT v1", got "x"'),
    ("KELDO-AGENT v1\r\nrecords: 0\r\n", 'bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"',
     'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"'),
    ("KELDO-AGENT v1\r\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"',
     'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"'),
    ("KELDO-AGENT v2\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v2"',
     'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v2"'),
    ("KELDO-AGENT v1\nthread: t\n", "records: not found", "records: not found"),
    (payload(msg())[:-1].replace("records: 1", "records: 2"), "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    ("KELDO-AGENT v1\nmeta: foo\nrecords: 0\n", 'unknown meta field: "foo"', 'Unknown meta fields: ["foo"]'),
    ("KELDO-AGENT v1\nrecords: x\n", 'bad record count: "records: x"', 'Bad record count: "records: x"'),
    ("KELDO-AGENT v1\nrecords: 1\nzzz|1\n", 'row 1: parse error: unknown type: "zzz"',
     'Row 1: ValueError: Unknown record type: "zzz"'),
    ("KELDO-AGENT v1\nrecords: 1\nmsg|m|t|x|user|1|c|1|F\n", 'row 1: field decode error: invalid int: "x"',
     'Row 1: ValueError: Common field error in row "msg|m|t|x|user|1|c|1|F": ValueError: Invalid int token: "x"'),
    # "N" in the required role field is refused by the reader before any rule runs.
    ("KELDO-AGENT v1\nrecords: 1\nmsg|m|t|1|N|1|hi|1|F\n", 'row 1: parse error: required field "role" is null',
     'Row 1: ValueError: Required field "role" is null in row "msg|m|t|1|N|1|hi|1|F"'),
    (payload(msg(), header=("meta: priority",)), 'row 1: parse error: type "msg" expects 10 fields, got 9',
     f'Row 1: ValueError: Row type "msg" expects 10 fields, got 9: "{msg()}"'),
])
def test_text_that_does_not_read(side, text, typed_message, dict_message):
    message = side.parse_error(typed_message, dict_message)
    assert side.finding(text) == (message, None, None, None, None, CHECK)
