"""Validation of typed agent records with hints, and the error payload."""

import pytest

import _keldo_native as kn
from builders import rec

ROLE_LIST = '["assistant", "system", "user"]'


def msg(id_, step=1, role="user", thread="t"):
    return rec("msg", id_, step, [role, 1, "hi", 1, False], thread)


def validate(records, header=None):
    return kn.validate_payload_from_parts({} if header is None else header, records)


def error(**kw):
    e = {"message": None, "row": None, "field": None, "expected": None, "got": None, "suggestion": None}
    e.update(kw)
    return {"valid": False, "error": e}


VALID = {"valid": True, "error": None}


@pytest.mark.parametrize("records, expected", [
    ([], VALID),
    ([msg("m1", 1), msg("m2", 1), msg("m3", 2)], VALID),
    ([msg("a", 5, thread="x"), msg("b", 1, thread="y")], VALID),
    ([msg("m1", 1, thread="")],
     error(message="Row 1: thread_id is empty", row=1, field="thread_id", expected="non-empty string",
           got="empty string", suggestion="Set thread_id to a unique thread identifier")),
    # Both empty: the thread is reported.
    ([msg("", 1, thread="")],
     error(message="Row 1: thread_id is empty", row=1, field="thread_id", expected="non-empty string",
           got="empty string", suggestion="Set thread_id to a unique thread identifier")),
    ([msg("m1", 1), msg("", 2)],
     error(message="Row 2: id is empty", row=2, field="id", expected="non-empty string", got="empty string",
           suggestion="Set id to a unique record identifier")),
    ([msg("m1", 0)],
     error(message="Row 1: step must be positive integer, got 0", row=1, field="step",
           expected="positive integer >= 1", got="0", suggestion="step starts at 1 and increments monotonically")),
    ([msg("m1", -3)],
     error(message="Row 1: step must be positive integer, got -3", row=1, field="step",
           expected="positive integer >= 1", got="-3", suggestion="step starts at 1 and increments monotonically")),
    ([msg("m1", -2**63)],
     error(message=f"Row 1: step must be positive integer, got {-2**63}", row=1, field="step",
           expected="positive integer >= 1", got=str(-2**63),
           suggestion="step starts at 1 and increments monotonically")),
    ([msg("m1", 3), msg("m2", 2)],
     error(message='Row 2: step 2 is less than previous step 3 in thread "t"', row=2, field="step",
           expected=">= 3", got="2", suggestion="steps must be non-decreasing within a thread")),
    # A res at step 1 after a msg at step 2 in the same thread.
    ([msg("m1", 2), rec("res", "x", 1, ["n", "d", "done", 1])],
     error(message='Row 2: step 1 is less than previous step 2 in thread "t"', row=2, field="step",
           expected=">= 2", got="1", suggestion="steps must be non-decreasing within a thread")),
    # The thread is shown in quoted form.
    ([msg("a", 9, thread='q"\t\\\n\u00a0\u0301é'), msg("b", 4, thread='q"\t\\\n\u00a0\u0301é')],
     error(message='Row 2: step 4 is less than previous step 9 in thread "q\\"\\t\\\\\\n\\u{a0}\\u{301}é"',
           row=2, field="step", expected=">= 9", got="4", suggestion="steps must be non-decreasing within a thread")),
    # Threads keep their own last step.
    ([msg("a", 5, thread="x"), msg("b", 1, thread="y"), msg("c", 4, thread="x")],
     error(message='Row 3: step 4 is less than previous step 5 in thread "x"', row=3, field="step",
           expected=">= 5", got="4", suggestion="steps must be non-decreasing within a thread")),
])
def test_rules(records, expected):
    assert validate(records) == expected


def test_result_key_order():
    out = validate([msg("m1", 0)])
    assert list(out) == ["valid", "error"]
    assert list(out["error"]) == ["message", "row", "field", "expected", "got", "suggestion"]


def test_a_failing_step_does_not_update_the_last_step():
    # Row 2 fails rule 3 and ends the run; rule 4 only sees passing records.
    out = validate([msg("a", 5), msg("b", 6), msg("c", 5)])
    assert out["error"]["message"] == 'Row 3: step 5 is less than previous step 6 in thread "t"'


@pytest.mark.parametrize("type_, fields, name, values", [
    ("msg", ["bad", 1, "c", 1, False], "role", ["assistant", "system", "user"]),
    ("tool", ["n", "a", "bad"], "status", ["done", "error", "pending", "running"]),
    ("res", ["n", "d", "bad", 1], "status", ["done", "error", "timeout"]),
    ("plan", [1, "d", "bad"], "status", ["active", "done", "pending", "skipped"]),
    ("cot", [1, "bad", "t", 0.5], "cot_type", ["compute", "conclude", "observe", "plan", "verify"]),
])
def test_enumerated_fields(type_, fields, name, values):
    records = [rec("tool", "x", 1, ["n", "a", "done"])] if type_ == "res" else []
    bad = rec(type_, "x", 1, fields)
    row = len(records) + 1
    listed = "[" + ", ".join(f'"{v}"' for v in values) + "]"
    assert validate(records + [bad]) == error(
        message=f'Row {row}: field "{name}" value "bad" not in {listed}', row=row, field=name,
        expected=" / ".join(values), got="bad", suggestion="Use one of: " + ", ".join(values))
    for v in values:
        good = list(fields)
        good[fields.index("bad")] = v
        assert validate(records + [rec(type_, "x", 1, good)]) == VALID


@pytest.mark.parametrize("role, passes", [
    ("user", True), ("assistant", True), ("system", True),
    ("User", False), ("", False), ("user ", False), ("us", False), ("zzz", False),
    (None, True), (0, True), (7, True), (1.5, True), (float("nan"), True),
])
def test_role_values(role, passes):
    out = validate([msg("m1", 1, role)])
    if passes:
        assert out == VALID
    else:
        assert out == error(message=f'Row 1: field "role" value "{role}" not in {ROLE_LIST}', row=1, field="role",
                            expected="assistant / system / user", got=role,
                            suggestion="Use one of: assistant, system, user")


@pytest.mark.parametrize("flag, letter", [(True, "T"), (False, "F")])
def test_boolean_enumerated_value_always_fails_with_a_bare_issue(flag, letter):
    out = validate([msg("m0", 1), msg("m1", 1, flag)])
    assert out == error(message=f'Row 2: field "role" value "{letter}" not in {ROLE_LIST}', row=2, field="role")


def test_enumerated_value_in_quoted_form():
    out = validate([msg("m1", 1, 'a"b\\c\td\x00\x7f\u200b')])
    assert out["error"]["message"] == (
        'Row 1: field "role" value "a\\"b\\\\c\\td\\0\\u{7f}\\u{200b}" not in ' + ROLE_LIST)
    assert out["error"]["got"] == 'a"b\\c\td\x00\x7f\u200b'


@pytest.mark.parametrize("records", [
    [rec("cot", "c", 1, [1])],            # no cot_type position
    [rec("msg", "m", 1, [])],             # no role position
    [rec("tool", "a", 1, ["n", "a"])],    # no status position
    [rec("plan", "p", 1, [1, "d", None])],
])
def test_missing_enumerated_positions_pass(records):
    assert validate(records) == VALID


@pytest.mark.parametrize("type_", ["obs", "err", "mem", "rag", "hyp"])
def test_types_without_enumerated_fields(type_):
    assert validate([rec(type_, "x", 1, ["anything", "at all", "zzz", "qqq", "p"])]) == VALID


def test_result_without_tool():
    out = validate([msg("m1", 1), rec("res", 'x"1', 2, ["n", "d", "done", 1])])
    assert out == error(message='row 2: res id "x\\"1" has no matching tool row', row=None, field="id",
                        expected='tool row with id="x\\"1"', got="no matching tool row",
                        suggestion='Add a tool row with id="x\\"1" before the res row')


def test_result_before_its_tool_passes_in_any_thread():
    records = [rec("res", "a", 1, ["n", "d", "done", 1], thread="x"), rec("tool", "a", 2, ["n", "a", "done"], thread="y")]
    assert validate(records) == VALID


def test_first_unmatched_result_is_reported():
    records = [rec("tool", "a", 1, ["n", "a", "done"]), rec("res", "a", 2), rec("res", "b", 3), rec("res", "c", 4)]
    assert validate(records)["error"]["message"] == 'row 3: res id "b" has no matching tool row'


def test_per_record_rules_run_before_the_result_rule():
    records = [msg("m1", 1), rec("res", "orphan", 2), msg("m3", 3, "bad"), msg("m4", 4)]
    out = validate(records)
    assert out["error"]["row"] == 3 and out["error"]["field"] == "role"


def test_header_content_is_ignored():
    header = {"thread_id": 5, "context_window": "x", "meta_fields": "priority", "record_count": -1, object(): 1}
    assert validate([msg("m1", 1)], header) == VALID


@pytest.mark.parametrize("header, records, exc, text", [
    (None, [], TypeError, "argument 'header': 'NoneType' object cannot be converted to 'dict'"),
    ([], [], TypeError, "argument 'header': 'list' object cannot be converted to 'dict'"),
    ({}, None, TypeError, "argument 'records': 'NoneType' object cannot be converted to 'list'"),
    (None, None, TypeError, "argument 'header': 'NoneType' object cannot be converted to 'dict'"),
    ({}, [1], ValueError, "each record must be a dict"),
    ({}, [{"id": "x"}], ValueError, "missing 'type'"),
    ({}, [msg("m1", 0), {"type": "msg"}], ValueError, "missing 'id'"),
])
def test_from_parts_errors(header, records, exc, text):
    with pytest.raises(exc) as e:
        kn.validate_payload_from_parts(header, records)
    assert type(e.value) is exc and str(e.value) == text


def test_records_list_shrunk_while_read():
    records = []

    class Step:
        def __index__(self):
            records.clear()
            return 0

    records.extend([msg("m1", Step()), rec("res", "orphan", 2)])
    assert validate(records)["error"]["message"] == "Row 1: step must be positive integer, got 0"


def test_field_value_whose_float_conversion_mutates_the_list():
    records = []

    class Number:
        def __float__(self):
            records.clear()
            return 0.5

    records.extend([rec("obs", "o", 1, ["s", "c", Number()]), msg("m", 0)])
    assert validate(records) == VALID


PAYLOAD_TOO_SHORT = {"message": "parse error: payload too short", "row": None, "field": None, "expected": None,
                     "got": None, "suggestion": "Check payload structure and header lines"}


@pytest.mark.parametrize("text, message", [
    ("", "parse error: payload too short"),
    ("garbage", "parse error: payload too short"),
    ("x\ny", 'parse error: bad magic: expected "KELDO-AGENT v1", got "x"'),
    ("KELDO-AGENT v1\r\nrecords: 0\r\n", 'parse error: bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"'),
    ("KELDO-AGENT v1\nthread: t\n", "parse error: records: not found"),
    ("KELDO-AGENT v1\nrecords: 2\nmsg|m|t|1|user|1|c|1|F\n", "parse error: record count mismatch: declared 2, found 1"),
    ("KELDO-AGENT v1\nrecords: 1\nmsg|m|t|x|user|1|c|1|F\n",
     'parse error: row 1: field decode error: invalid int: "x"'),
])
def test_text_that_does_not_decode(text, message):
    assert kn.validate_payload_str_py(text) == {"valid": False, "error": dict(PAYLOAD_TOO_SHORT, message=message)}


@pytest.mark.parametrize("text, expected", [
    ("KELDO-AGENT v1\nrecords: 0\n", VALID),
    ("KELDO-AGENT v1\nthread: t\nrecords: 2\nmsg|m|t|1|user|1|c|1|F\nmsg|n|t|2|system|1|c|1|F\n", VALID),
    ("KELDO-AGENT v1\nrecords: 2\nmsg|m|t|1|user|1|c|1|F\nmsg|n|t|1|boss|1|c|1|F\n",
     error(message=f'Row 2: field "role" value "boss" not in {ROLE_LIST}', row=2, field="role",
           expected="assistant / system / user", got="boss", suggestion="Use one of: assistant, system, user")),
    ("KELDO-AGENT v1\nrecords: 1\nres|r1|t|1|n|d|done|1\n",
     error(message='row 1: res id "r1" has no matching tool row', field="id", expected='tool row with id="r1"',
           got="no matching tool row", suggestion='Add a tool row with id="r1" before the res row')),
])
def test_text_that_decodes_is_validated(text, expected):
    assert kn.validate_payload_str_py(text) == expected


def test_text_argument():
    with pytest.raises(TypeError, match=r"^argument 'text': 'NoneType' object cannot be converted to 'str'$"):
        kn.validate_payload_str_py(None)
    with pytest.raises(UnicodeEncodeError):
        kn.validate_payload_str_py("\ud800")


@pytest.mark.parametrize("message, thread", [
    ("boom", "t1"), ("", ""), ("a|b\n\"c\\", "N"), ("N", "T"), ("$0=", "é\u00a0"),
])
def test_error_payload(message, thread):
    assert kn.make_error_payload_py(message, thread) == {
        "header": {"record_count": 1},
        "records": [{"type": "err", "id": "er_val_001", "thread_id": thread, "step": 1,
                     "fields": ["VALIDATION_FAILED", message, "validator", False], "meta": {}}],
    }


@pytest.mark.parametrize("message, thread, row", [
    ("boom", "t1", "err|er_val_001|t1|1|VALIDATION_FAILED|boom|validator|F"),
    ("", "", "err|er_val_001|$0=|1|VALIDATION_FAILED|$0=|validator|F"),
    ('a|"b"', "x\ry", 'err|er_val_001|"x\\ry"|1|VALIDATION_FAILED|"a|""b"""|validator|F'),
])
def test_error_payload_text(message, thread, row):
    payload = kn.make_error_payload_py(message, thread)
    text = kn.encode_payload_py(payload["header"], payload["records"])
    assert text == f"KELDO-AGENT v1\nrecords: 1\n{row}\n"
    assert kn.decode_payload_py(text) == payload


def test_error_payload_validates():
    payload = kn.make_error_payload_py("boom", "t1")
    assert validate(payload["records"], payload["header"]) == VALID


@pytest.mark.parametrize("args, text", [
    ((None, "t"), "argument 'msg': 'NoneType' object cannot be converted to 'str'"),
    (("m", None), "argument 'thread_id': 'NoneType' object cannot be converted to 'str'"),
    (("m", 1), "argument 'thread_id': 'int' object cannot be converted to 'str'"),
])
def test_error_payload_arguments(args, text):
    with pytest.raises(TypeError) as e:
        kn.make_error_payload_py(*args)
    assert str(e.value) == text


def test_error_payload_requires_both_arguments():
    with pytest.raises(TypeError) as e:
        kn.make_error_payload_py()
    assert str(e.value) == "make_error_payload_py() missing 2 required positional arguments: 'msg' and 'thread_id'"
