"""Context compression of typed agent records by its three strategies, and thread summaries."""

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


@pytest.mark.parametrize("strategy", ["completed_sequences", "keep_types", "sliding_window"])
def test_empty_input(strategy):
    assert compress([], strategy=strategy) == []


@pytest.mark.parametrize("strategy", ["Completed_sequences", "KEEP_TYPES", "sliding-window", "", "x y", "é\n"])
def test_unknown_strategy(strategy):
    for records in ([], [rec("msg", "m")]):
        with pytest.raises(ValueError) as e:
            compress(records, strategy=strategy)
        assert str(e.value) == f"unknown strategy: {strategy}"


def test_record_errors_come_before_the_strategy_check():
    with pytest.raises(ValueError, match="^each record must be a dict$"):
        compress([1], strategy="nope")
    with pytest.raises(ValueError, match="^missing 'type'$"):
        compress([{}], strategy="nope")


@pytest.mark.parametrize("kw, exc, text", [
    ({"strategy": None}, TypeError, "argument 'strategy': "),
    ({"keep_priority": None}, TypeError, "argument 'keep_priority': "),
    ({"keep_priority": 2**63}, OverflowError, None),
    ({"keep_types": "msg"}, TypeError, "argument 'keep_types': "),
    ({"keep_types": ["msg", 1]}, TypeError, "argument 'keep_types': "),
    ({"window_size": -1}, OverflowError, None),
    ({"window_size": "3"}, TypeError, "argument 'window_size': "),
    ({"preserve_cot": None}, TypeError, "argument 'preserve_cot': "),
    ({"preserve_cot": 1}, TypeError, "argument 'preserve_cot': 'int' object cannot be converted to 'bool'"),
])
def test_unused_parameters_are_still_converted(kw, exc, text):
    with pytest.raises(exc) as e:
        compress([], **kw)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value).startswith(text)


def test_records_argument():
    with pytest.raises(TypeError, match=r"^argument 'records': 'NoneType' object cannot be converted to 'list'$"):
        compress(None)


def test_default_priority_protects_everything():
    records = [tool("c1"), res("c1"), cot("k", [1, "plan", "x", 0.5]), rec("msg", "m")]
    assert compress(records) == records
    assert compress(records, preserve_cot=True) == records


def test_a_completed_tool_call_folds_into_one_mem_with_its_meta():
    records = [tool("c1", 4, priority=5, from_agent="a1"), res("c1", 6, priority=5)]
    assert compress(records) == [
        mem("mem_cmp_001", "t", 4, "tool_result_search", "", 1.0, {"from_agent": "a1", "priority": 5})]


@pytest.mark.parametrize("name", ["", 7, None, True, 1.5])
def test_tool_name_falls_back_to_the_id(name):
    records = [rec("tool", "c9", 1, [name, "q", "done"], priority=5), res("c9", priority=5)]
    assert compress(records)[0]["fields"][0] == "tool_result_c9"
    assert compress([rec("tool", "c9", 1, [], priority=5), res("c9", priority=5)])[0]["fields"][0] == "tool_result_c9"


def test_completed_ids_fold_once():
    records = [tool("c1", 1, name="first", priority=9), tool("c1", 2, name="second", priority=9),
               res("c1", 3, priority=9), res("c1", 4, priority=9),
               tool("open", 5, priority=9), res("lonely", 6, priority=9)]
    out = compress(records)
    assert [(r["type"], r["id"]) for r in out] == [("mem", "mem_cmp_001"), ("tool", "open"), ("res", "lonely")]
    assert out[0]["fields"][0] == "tool_result_first"


def test_completion_ignores_thread_step_and_priority():
    # The res is protected and kept, yet it still completes the id.
    records = [tool("c1", 9, thread="x", priority=5), res("c1", 1, thread="y", priority=0)]
    out = compress(records)
    assert [(r["type"], r["id"]) for r in out] == [("mem", "mem_cmp_001"), ("res", "c1")]


def test_protected_tools_are_kept_and_do_not_count_as_folded():
    records = [tool("c1", 1, priority=1), tool("c1", 2, name="later", priority=7), res("c1", 3, priority=7)]
    out = compress(records)
    assert [(r["type"], r["id"]) for r in out] == [("tool", "c1"), ("mem", "mem_cmp_001")]
    assert out[1]["fields"][0] == "tool_result_later" and out[1]["step"] == 2
    # A result whose tool was protected and kept is still dropped.
    assert compress([tool("c2", priority=3), res("c2", priority=4)]) == [tool("c2", priority=3)]


@pytest.mark.parametrize("type_", ["msg", "plan", "obs", "err", "mem", "rag", "hyp"])
def test_other_types_are_kept_whatever_their_priority(type_):
    r = rec(type_, "x", 1, ["a"], priority=100)
    assert compress([r]) == [r]


def test_keep_priority_is_signed():
    records = [tool("c1", priority=-5), res("c1", priority=-5)]
    assert compress(records, keep_priority=-5) == records
    assert [r["type"] for r in compress(records, keep_priority=-6)] == ["mem"]
    lowered = [tool("c1"), res("c1")]
    assert [r["type"] for r in compress(lowered, keep_priority=2)] == ["mem"]


def test_cot_dropped_or_converted():
    records = [cot("k1", [7, "plan", "think", 0.8], 3, priority=9, parent_id="p"), rec("msg", "m", 4, priority=9)]
    assert compress(records) == [records[1]]
    out = compress(records, preserve_cot=True)
    assert out == [mem("mem_cot_001", "t", 3, "cot_plan_7", "think", 0.8, {"parent_id": "p", "priority": 9}),
                   records[1]]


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


@pytest.mark.parametrize("text, kept", [
    ("a" * 500, "a" * 500),
    ("a" * 501, "a" * 500),
    ("a" * 500 + "é", "a" * 500),        # the character starts at 500
    ("a" * 499 + "é", "a" * 499),        # bytes 499 and 500 form one character
    ("a" * 498 + "€x", "a" * 498),       # three bytes from 498
    ("a" * 497 + "😀x", "a" * 497),      # four bytes from 497
    ("é" * 300, "é" * 250),
])
def test_cot_text_cut(text, kept):
    out = compress([cot("k", [1, "plan", text], priority=9)], preserve_cot=True)
    assert out[0]["fields"][1] == kept
    assert len(kept.encode()) <= 500


def test_counters_are_separate_and_grow_past_three_digits():
    records = []
    for i in range(1001):
        records += [tool(f"c{i}", priority=9), res(f"c{i}", priority=9), cot(f"k{i}", ["x"], priority=9)]
    out = compress(records, preserve_cot=True)
    assert len(out) == 2002
    assert [r["id"] for r in out[:4]] == ["mem_cmp_001", "mem_cot_001", "mem_cmp_002", "mem_cot_002"]
    assert out[1997]["id"] == "mem_cot_999"
    assert [r["id"] for r in out[1998:]] == ["mem_cmp_1000", "mem_cot_1000", "mem_cmp_1001", "mem_cot_1001"]
    assert out[-1]["fields"][0] == "cot_step_1001"
    # The counters restart in every call.
    assert compress(records[:3], preserve_cot=True)[0]["id"] == "mem_cmp_001"


def test_kept_records_are_copies():
    records = [rec("msg", "m", 1, ["user", 1, "hi", 1, False], from_agent="a")]
    out = compress(records)
    assert out == records and out[0] is not records[0] and out[0]["fields"] is not records[0]["fields"]


def mixed():
    return [rec("msg", "m", 1, priority=9), rec("tool", "t", 2, priority=9), rec("err", "e", 3, priority=9),
            rec("mem", "k", 4, priority=9), rec("cot", "c", 5), rec("obs", "o", 6, priority=1),
            rec("res", "r", 7, priority=4)]


@pytest.mark.parametrize("kw, kept", [
    ({}, ["m", "e", "k", "c", "o"]),
    ({"keep_types": None}, ["m", "e", "k", "c", "o"]),
    ({"keep_types": []}, ["c", "o"]),
    ({"keep_types": ["tool", "res"]}, ["t", "c", "o", "r"]),
    ({"keep_types": ["TOOL", "bogus", ""]}, ["c", "o"]),
    ({"keep_types": [], "keep_priority": 0}, []),
    ({"keep_types": [], "keep_priority": 1}, ["o"]),
    ({"keep_types": ("msg", "msg"), "keep_priority": -1}, ["m"]),
])
def test_keep_types(kw, kept):
    assert [r["id"] for r in compress(mixed(), strategy="keep_types", **kw)] == kept


def numbered(n, threads=("t",)):
    return [rec("msg" if i % 3 else "tool", f"r{i}", i + 1, thread=threads[i % len(threads)], priority=0)
            for i in range(n)]


@pytest.mark.parametrize("n, window", [(30, 10), (48, 12), (44, 11), (11, 10), (100, 25)])
def test_default_window(n, window):
    records = numbered(n)
    out = compress(records, strategy="sliding_window")
    assert out[1:] == records[n - window:]
    assert out[0]["id"] == "mem_summary_t"
    types = ",".join(sorted({r["type"] for r in records[:n - window]}))
    assert out[0]["fields"][1] == f"Compressed {n - window} records (types: {types}) up to step {n - window}"


def test_window_of_at_least_n_returns_everything():
    records = numbered(10)
    for kw in ({}, {"window_size": 10}, {"window_size": 2**64 - 1}):
        out = compress(records, strategy="sliding_window", **kw)
        assert out == records and out[0] is not records[0]


def test_window_zero_gives_summaries_only():
    records = numbered(6, threads=("a", "b", "c"))
    out = compress(records, strategy="sliding_window", window_size=0)
    assert [r["id"] for r in out] == ["mem_summary_a", "mem_summary_b", "mem_summary_c"]


def test_window_ignores_priorities():
    records = [rec("cot", f"c{i}", i, priority=99) for i in range(1, 5)]
    out = compress(records, strategy="sliding_window", window_size=2)
    assert out == [mem("mem_summary_t", "t", 2, "context_summary_t", "Compressed 2 records (types: cot) up to step 2", 0.9)] + records[2:]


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
