"""Typed validation where it is its own: records made directly (values of any kind, short field lists, any
header), the argument errors, and the error payload. The rules both validators share are in
test_validation_shared.py."""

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


# The rules over records that a payload text can hold are in test_validation_shared.py; a thread in quoted form
# is shown here from records made directly.
def test_thread_in_quoted_form():
    thread = 'q"\t\\\n\u00a0\u0301é'
    assert validate([msg("a", 9, thread=thread), msg("b", 4, thread=thread)]) == error(
        message='Row 2: step 4 is less than previous step 9 in thread "q\\"\\t\\\\\\n\\u{a0}\\u{301}é"',
        row=2, field="step", expected=">= 9", got="4", suggestion="steps must be non-decreasing within a thread")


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
