"""Typed context compression where it is its own: cot fields read from a list, the order of record errors,
thread summaries and a list changed while read. The rules both compressors share are in
test_compression_shared.py."""

import pytest

import _keldo_native as kn


def rec(type_, id_, step=1, fields=None, thread="t", priority=None, **meta):
    if priority is not None:
        meta["priority"] = priority
    return {"type": type_, "id": id_, "thread_id": thread, "step": step,
            "fields": [] if fields is None else fields, "meta": meta}


def tool(id_, step=1, name="search", **kw):
    return rec("tool", id_, step, [name, "q", "done"], **kw)


def res(id_, step=2, **kw):
    return rec("res", id_, step, ["search", "data", "done", 5], **kw)


def cot(id_, fields, step=1, **kw):
    return rec("cot", id_, step, fields, **kw)


def compress(records, **kw):
    return kn.compress_context_py(records, **kw)


def mem(id_, thread, step, key, value, confidence, meta=None):
    return {"type": "mem", "id": id_, "thread_id": thread, "step": step,
            "fields": [key, value, confidence, None], "meta": meta or {}}


def test_record_errors_come_before_the_strategy_check():
    with pytest.raises(ValueError, match="^each record must be a dict$"):
        compress([1], strategy="nope")
    with pytest.raises(ValueError, match="^missing 'type'$"):
        compress([{}], strategy="nope")


@pytest.mark.parametrize("fields, key, value, confidence", [
    ([7, "plan", "text", 0.8], "cot_plan_7", "text", 0.8),
    ([7], "cot_step_7", "", 1.0),
    ([], "cot_step_1", "", 1.0),
    (["7", "plan", "x", 1], "cot_plan_1", "x", 1.0),     # a str index and an int confidence do not count
    ([True, "plan", "x", 0.5], "cot_plan_1", "x", 0.5),  # nor does a bool index
    ([2.0, 5, 6, None], "cot_step_1", "", 1.0),
    ([-12, "", "x", float("inf")], "cot__-12", "x", float("inf")),
    ([-2**63, "a|b", None, -0.0], f"cot_a|b_{-2**63}", "", -0.0),
])
def test_cot_fields(fields, key, value, confidence):
    out = compress([cot("k", fields, priority=9)], preserve_cot=True)
    assert out == [mem("mem_cot_001", "t", 1, key, value, confidence, {"priority": 9})]


def test_summary_names_the_types_up_to_the_last_step():
    records = [rec("msg", "a", 1, thread="t1"), rec("tool", "b", 2, thread="t1"), rec("msg", "c", 3, thread="t1")]
    assert kn.summarize_as_mem_py(records) == [
        mem("mem_summary_t1", "t1", 3, "context_summary_t1", "Compressed 3 records (types: msg,tool) up to step 3", 0.9)]


def test_summaries_follow_the_first_appearance_of_each_thread():
    records = [rec("msg", "1", 5, thread="zeta"), rec("cot", "2", 1, thread="alpha"),
               rec("mem", "3", 2, thread="zeta"), rec("msg", "4", 9, thread=""), rec("err", "5", 7, thread="alpha")]
    assert kn.summarize_as_mem_py(records) == [
        mem("mem_summary_zeta", "zeta", 5, "context_summary_zeta", "Compressed 2 records (types: mem,msg) up to step 5", 0.9),
        mem("mem_summary_alpha", "alpha", 7, "context_summary_alpha", "Compressed 2 records (types: cot,err) up to step 7", 0.9),
        mem("mem_summary_", "", 9, "context_summary_", "Compressed 1 records (types: msg) up to step 9", 0.9),
    ]


@pytest.mark.parametrize("steps, top", [([0, 0], 0), ([-5, -1], 0), ([-2**63], 0), ([2**63 - 1, 3], 2**63 - 1)])
def test_summary_step_is_at_least_zero(steps, top):
    records = [rec("obs", f"{i}", s) for i, s in enumerate(steps)]
    out = kn.summarize_as_mem_py(records)
    assert out[0]["step"] == top and out[0]["fields"][1].endswith(f"up to step {top}")


def test_summary_types_are_sorted_by_bytes():
    records = [rec(t, t, 1) for t in ["tool", "cot", "res", "hyp", "mem", "err", "msg", "obs", "plan", "rag", "cot"]]
    out = kn.summarize_as_mem_py(records)
    assert out[0]["fields"][1] == "Compressed 11 records (types: cot,err,hyp,mem,msg,obs,plan,rag,res,tool) up to step 1"


def test_summary_thread_is_inserted_as_is():
    out = kn.summarize_as_mem_py([rec("msg", "m", 1, thread='a|"b\n')])
    assert out[0]["id"] == 'mem_summary_a|"b\n' and out[0]["fields"][0] == 'context_summary_a|"b\n'


def test_summarize_errors_and_empty():
    assert kn.summarize_as_mem_py([]) == []
    with pytest.raises(ValueError, match="^each record must be a dict$"):
        kn.summarize_as_mem_py([rec("msg", "m"), "x"])
    with pytest.raises(TypeError, match="^argument 'records': "):
        kn.summarize_as_mem_py({})


def test_records_list_shrunk_while_read():
    records = []

    class Priority:
        def __index__(self):
            records.clear()
            return 9

    records.extend([tool("c1", priority=Priority()), res("c1", priority=9)])
    # Only the tool was read: its id has no result, so it stays a tool.
    out = compress(records)
    assert [r["type"] for r in out] == ["tool"] and out[0]["meta"] == {"priority": 9}
