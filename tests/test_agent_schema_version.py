"""Schema versions, compatibility reports and default filling of typed agent records."""

import pytest

import _keldo_native as kn
from builders import same

SCHEMA_FIELDS = {"msg": 5, "tool": 3, "res": 4, "plan": 3, "obs": 3, "err": 4, "mem": 4, "rag": 5, "hyp": 4, "cot": 4}
DEFAULTS = {
    "msg": ["", 0, "", 0, False],
    "tool": ["", "", ""],
    "res": ["", "", "", 0],
    "plan": [0, "", ""],
    "obs": ["", "", 0.0],
    "err": ["", "", "", False],
    "mem": ["", "", 0.0, 0],
    "rag": [0, 0.0, "", "", False],
    "hyp": ["", "", 0.0, False],
    "cot": [0, "", "", 0.0],
}


def rec(type_, id_, fields, step=1):
    return {"type": type_, "id": id_, "thread_id": "t", "step": step, "fields": fields, "meta": {}}


def test_current():
    assert kn.schema_version_current_py() == "1.0.0" == kn.AGENT_VERSION
    with pytest.raises(TypeError):
        kn.schema_version_current_py(1)


@pytest.mark.parametrize("text, version", [
    ("1.2.3", (1, 2, 3)), ("+1.2.3", (1, 2, 3)), ("01.002.3", (1, 2, 3)), ("+1.+2.+3", (1, 2, 3)),
    ("0.0.0", (0, 0, 0)), ("4294967295.4294967295.4294967295", (4294967295,) * 3),
    ("000000000000000000007.0.0", (7, 0, 0)),
    ("1.2", None), ("1.2.3.4", None), ("1..3", None), ("1.2.x", None), ("-1.2.3", None), (" 1.2.3", None),
    ("1.2.3 ", None), ("4294967296.0.0", None), ("", None), ("...", None), ("1.2.", None), (".1.2", None),
    ("++1.2.3", None), ("+.1.2", None), ("1.2.3\n", None), ("١.2.3", None), ("1.2.3e0", None),
    ("99999999999999999999.0.0", None),
])
def test_parse(text, version):
    out = kn.schema_version_parse_py(text)
    assert out == version
    if version is not None:
        assert type(out) is tuple and all(type(x) is int for x in out)


@pytest.mark.parametrize("a, b, compatible", [
    ("1.0.0", "1.9.9", True), ("2.0.0", "2.1.0", True), ("1.0.0", "2.0.0", False), ("x", "x", False),
    ("1.0.0", "1.0", False), ("+01.0.0", "1.5.7", True), ("", "", False),
])
def test_compatible(a, b, compatible):
    assert kn.schema_version_compatible_py(a, b) is compatible
    assert kn.schema_version_compatible_py(b, a) is compatible


@pytest.mark.parametrize("fn, args, text", [
    (kn.schema_version_parse_py, (None,), "argument 's': 'NoneType' object cannot be converted to 'str'"),
    (kn.schema_version_compatible_py, ("1.0.0", None), "argument 'b': 'NoneType' object cannot be converted to 'str'"),
    (kn.schema_version_compatible_py, ("1.0.0",), "schema_version_compatible_py() missing 1 required positional argument: 'b'"),
])
def test_version_argument_errors(fn, args, text):
    with pytest.raises(TypeError) as e:
        fn(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("header, compatible, version", [
    ({}, True, "1.0.0"),
    ({"schema_version": "1.4.2"}, True, "1.4.2"),
    ({"schema_version": "+01.02.03"}, True, "1.2.3"),
    ({"schema_version": "2.0.0"}, False, "2.0.0"),
    ({"schema_version": "0.9.0"}, False, "0.9.0"),
    ({"schema_version": "garbage"}, True, "1.0.0"),
    ({"schema_version": 2}, True, "1.0.0"),
    ({"schema_version": None}, True, "1.0.0"),
])
def test_compatibility_version(header, compatible, version):
    out = kn.check_compatibility_py(header, [])
    assert out == {"compatible": compatible, "payload_version": version, "current_version": "1.0.0", "issues": []}
    assert list(out) == ["compatible", "payload_version", "current_version", "issues"]


def test_compatibility_issues():
    records = [rec("msg", "m1", ["user", 1, "hi"]), rec("tool", "t|1", ["n", "a", "done"]),
               rec("res", "r 1", []), rec("obs", "o", ["a", "b", 1.0, "extra"]), rec("cot", "c\n", [1])]
    out = kn.check_compatibility_py({"schema_version": "2.0.0"}, records)
    assert out == {"compatible": False, "payload_version": "2.0.0", "current_version": "1.0.0", "issues": [
        "record m1 (msg): expected 5 fields, got 3",
        "record r 1 (res): expected 4 fields, got 0",
        "record c\n (cot): expected 4 fields, got 1",
    ]}


@pytest.mark.parametrize("type_, count", SCHEMA_FIELDS.items())
def test_issue_counts_are_schema_field_counts(type_, count):
    out = kn.check_compatibility_py({}, [rec(type_, "x", [None] * (count - 1)), rec(type_, "y", [None] * count)])
    assert out["issues"] == [f"record x ({type_}): expected {count} fields, got {count - 1}"]


def test_fill_defaults_msg_example():
    out = kn.fill_defaults_py({}, [rec("msg", "m1", ["user", 1, "hi"])])
    assert same(out[0]["fields"], ["user", 1, "hi", 0, False])


@pytest.mark.parametrize("type_, defaults", DEFAULTS.items())
def test_fill_defaults_by_letter(type_, defaults):
    out = kn.fill_defaults_py({}, [rec(type_, "x", [])])
    assert same(out[0]["fields"], defaults)
    assert out[0] == dict(rec(type_, "x", []), fields=out[0]["fields"])


def test_fill_defaults_never_converts_or_removes():
    records = [rec("obs", "o", [1, None, "not a float"]), rec("tool", "t", ["a", "b", "c", "d", 5]),
               rec("mem", "m", [None]), rec("rag", "r", [True, 2])]
    out = kn.fill_defaults_py({"anything": object(), "schema_version": "9.9.9"}, records)
    assert same(out[0]["fields"], [1, None, "not a float"])
    assert same(out[1]["fields"], ["a", "b", "c", "d", 5])
    assert same(out[2]["fields"], [None, "", 0.0, 0])
    assert same(out[3]["fields"], [True, 2, "", "", False])
    # The input is not changed.
    assert records[2]["fields"] == [None]


def test_fill_defaults_keeps_order_and_meta():
    records = [dict(rec("msg", "b", []), meta={"priority": 2}), rec("err", "a", ["E"])]
    out = kn.fill_defaults_py({}, records)
    assert [r["id"] for r in out] == ["b", "a"] and out[0]["meta"] == {"priority": 2}


@pytest.mark.parametrize("fn", [kn.check_compatibility_py, kn.fill_defaults_py])
def test_header_and_records_arguments(fn):
    with pytest.raises(TypeError, match=r"^argument 'header': 'NoneType' object cannot be converted to 'dict'$"):
        fn(None, [])
    with pytest.raises(TypeError, match=r"^argument 'header': 'list' object cannot be converted to 'dict'$"):
        fn([], None)
    with pytest.raises(TypeError, match=r"^argument 'records': 'NoneType' object cannot be converted to 'list'$"):
        fn({}, None)
    with pytest.raises(ValueError, match="^missing 'type'$"):
        fn({}, [{"id": "x"}])
    with pytest.raises(ValueError, match="^each record must be a dict$"):
        fn({}, [rec("msg", "m", []), ()])


@pytest.mark.parametrize("fn", [kn.check_compatibility_py, kn.fill_defaults_py])
def test_records_list_shrunk_while_read(fn):
    records = []

    class Flag:
        def __index__(self):
            records.clear()
            return 3

    records.extend([rec("msg", "m", ["user", Flag()]), rec("tool", "t", [])])
    out = fn({}, records)
    if fn is kn.fill_defaults_py:
        assert [r["id"] for r in out] == ["m"] and same(out[0]["fields"], ["user", 3, "", 0, False])
    else:
        assert out["issues"] == ["record m (msg): expected 5 fields, got 2"]
