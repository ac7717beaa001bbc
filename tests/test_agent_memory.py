"""Memory record operations on typed agent records: dedup, latest lookup and subgraph extraction."""

import pytest

import _keldo_native as kn
from builders import rec_with_meta as rec


def mem(id_, key, step=1, thread="t", value="v"):
    return rec("mem", id_, step, [key, value, 0.5, None], thread)


def ids(records):
    return [r["id"] for r in records]


def test_dedup_keeps_the_latest_per_thread_and_key_in_input_order():
    records = [mem("a1", "k", 1), rec("msg", "m1", 2), mem("b1", "k", 1, thread="u"), mem("a2", "k", 5),
               mem("a3", "k", 3), mem("c1", "other", 1), rec("tool", "t1", 9, ["n", "a", "done"])]
    assert ids(kn.dedup_mem_py(records)) == ["m1", "b1", "a2", "c1", "t1"]


def test_dedup_tie_keeps_the_first():
    assert ids(kn.dedup_mem_py([mem("a", "k", 4), mem("b", "k", 4), mem("c", "k", 2)])) == ["a"]


def test_dedup_steps_are_signed():
    assert ids(kn.dedup_mem_py([mem("a", "k", -5), mem("b", "k", -1), mem("c", "k", -9)])) == ["b"]


@pytest.mark.parametrize("fields", [[], [7, "v"], [None, "v"], [True], [1.5]])
def test_dedup_keeps_mem_records_without_a_key_in_place(fields):
    records = [mem("a", "k", 1), rec("mem", "nokey", 2, fields), rec("mem", "nokey", 2, fields), mem("b", "k", 3)]
    assert ids(kn.dedup_mem_py(records)) == ["nokey", "nokey", "b"]


def test_dedup_keys_are_exact():
    records = [mem("a", "k"), mem("b", "K"), mem("c", "k "), mem("d", "k", thread="T")]
    assert ids(kn.dedup_mem_py(records)) == ["a", "b", "c", "d"]


def test_dedup_other_types_are_kept_whatever_their_content():
    records = [rec("msg", "m", 1, ["k", "v"]), rec("msg", "m", 1, ["k", "v"]), rec("obs", "o", 1, ["k"])]
    assert kn.dedup_mem_py(records) == records


def test_dedup_returns_copies():
    records = [mem("a", "k")]
    out = kn.dedup_mem_py(records)
    assert out == records and out[0] is not records[0]
    assert kn.dedup_mem_py([]) == []


@pytest.mark.parametrize("records, key, expected", [
    ([], "k", None),
    ([mem("a", "x")], "k", None),
    ([mem("a", "k", 0, thread="x"), mem("b", "k", 5, thread="y"), mem("c", "k", 2)], "k", "b"),
    ([mem("a", "k", 3), mem("b", "k", 3)], "k", "a"),
    # Any step wins over no match, negative ones included.
    ([mem("a", "k", -1)], "k", "a"),
    ([mem("a", "k", -2**63)], "k", "a"),
    ([mem("a", "k", -9), mem("b", "k", -3), mem("c", "k", -3)], "k", "b"),
    ([mem("a", "K", 1), mem("b", "k ", 2)], "k", None),
    ([rec("mem", "a", 1, [5, "v"]), rec("mem", "b", 1, []), rec("msg", "c", 9, ["k"])], "k", None),
    ([mem("a", "", 1)], "", "a"),
    ([mem("a", "é\u0301", 1)], "é\u0301", "a"),
])
def test_get_latest(records, key, expected):
    out = kn.get_latest_mem_py(records, key)
    if expected is None:
        assert out is None
    else:
        assert out["id"] == expected
        assert out == next(r for r in records if r["id"] == expected)


def test_get_latest_key_argument():
    with pytest.raises(TypeError, match=r"^argument 'key': 'NoneType' object cannot be converted to 'str'$"):
        kn.get_latest_mem_py([], None)
    # The list check comes first.
    with pytest.raises(TypeError, match=r"^argument 'records': "):
        kn.get_latest_mem_py(None, None)
    # Parameters are converted before the records.
    with pytest.raises(TypeError, match=r"^argument 'key': "):
        kn.get_latest_mem_py([1], 5)


def graph():
    return [rec("msg", "m1", 1, thread="t1"), rec("tool", "c1", 2, thread="t1"), rec("res", "c1", 3, thread="t1"),
            rec("msg", "m2", 4, thread="t2"), rec("cot", "k1", -2, thread=""), rec("mem", "x", 7, thread="T1")]


@pytest.mark.parametrize("kw, expected", [
    ({}, ["m1", "c1", "c1", "m2", "k1", "x"]),
    ({"thread_id": "t1"}, ["m1", "c1", "c1"]),
    ({"thread_id": "T1"}, ["x"]),
    ({"thread_id": ""}, ["k1"]),
    ({"thread_id": "none"}, []),
    ({"step_min": 2}, ["c1", "c1", "m2", "x"]),
    ({"step_max": 2}, ["m1", "c1", "k1"]),
    ({"step_min": 2, "step_max": 3}, ["c1", "c1"]),
    ({"step_min": 3, "step_max": 3}, ["c1"]),
    ({"step_min": 5, "step_max": 3}, []),
    ({"step_min": -2**63, "step_max": -2}, ["k1"]),
    ({"types": []}, []),
    ({"types": ["MSG", "bogus"]}, []),
    ({"types": ["msg", "bogus"]}, ["m1", "m2"]),
    ({"types": ("res", "cot", "res")}, ["c1", "k1"]),
    ({"thread_id": "t1", "step_min": 1, "step_max": 10, "types": ["tool", "msg"]}, ["m1", "c1"]),
    ({"thread_id": None, "step_min": None, "step_max": None, "types": None}, ["m1", "c1", "c1", "m2", "k1", "x"]),
])
def test_extract(kw, expected):
    assert ids(kn.extract_subgraph_py(graph(), **kw)) == expected


def test_extract_returns_copies():
    records = graph()
    out = kn.extract_subgraph_py(records)
    assert out == records
    assert all(a is not b for a, b in zip(out, records))


@pytest.mark.parametrize("kw, exc, text", [
    ({"thread_id": 1}, TypeError, "argument 'thread_id': 'int' object cannot be converted to 'str'"),
    ({"step_min": "1"}, TypeError, "argument 'step_min': "),
    ({"step_max": 2**63}, OverflowError, None),
    ({"types": "msg"}, TypeError, "argument 'types': "),
    ({"types": [b"msg"]}, TypeError, "argument 'types': "),
])
def test_extract_argument_errors(kw, exc, text):
    with pytest.raises(exc) as e:
        kn.extract_subgraph_py([], **kw)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)


@pytest.mark.parametrize("fn, extra", [
    (kn.dedup_mem_py, ()), (kn.get_latest_mem_py, ("k",)), (kn.extract_subgraph_py, ()),
])
def test_record_errors(fn, extra):
    with pytest.raises(ValueError, match="^each record must be a dict$"):
        fn([mem("a", "k"), 3], *extra)
    with pytest.raises(ValueError, match="^missing 'fields'$"):
        fn([{"type": "mem", "id": "a", "thread_id": "t", "step": 1}], *extra)


@pytest.mark.parametrize("fn, extra", [
    (kn.dedup_mem_py, ()), (kn.get_latest_mem_py, ("k",)), (kn.extract_subgraph_py, ()),
])
def test_records_list_shrunk_while_read(fn, extra):
    records = []

    class Step:
        def __index__(self):
            records.clear()
            return 4

    records.extend([mem("a", "k", Step()), mem("b", "k", 9)])
    out = fn(records, *extra)
    out = [out] if isinstance(out, dict) else out
    assert [(r["id"], r["step"]) for r in out] == [("a", 4)]
