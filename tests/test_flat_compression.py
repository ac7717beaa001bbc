"""Dict-level context compression where it is its own: records read with lenient defaults, the made mem dicts
(key order, values, meta values carried over as the very objects), the errors, and the caller's code changing
the list or its dicts while they are read. The rules both compressors share are in test_compression_shared.py."""

import pytest

import _keldo_native as kn
from host_values import Index

MADE_KEYS = ["type", "id", "thread_id", "step", "key", "value", "confidence", "ttl"]


def compress(records, **kw):
    return kn.compress_context_native(records, **kw)


def tool(id_, **kw):
    return {"type": "tool", "id": id_, "thread_id": "t", "step": 1, "name": "search", "args": "a",
            "status": "done", **kw}


def res(id_, **kw):
    return {"type": "res", "id": id_, "thread_id": "t", "step": 2, "name": "search", "data": "d",
            "status": "done", "latency_ms": 1, **kw}


def rec(type_, id_="x", **kw):
    return {"type": type_, "id": id_, "thread_id": "t", "step": 1, **kw}


def mem(id_, thread, step, key, value, confidence, **meta):
    return {"type": "mem", "id": id_, "thread_id": thread, "step": step, "key": key, "value": value,
            "confidence": confidence, "ttl": None, **meta}


class Raising:
    def __index__(self):
        raise ZeroDivisionError

    def __float__(self):
        raise ZeroDivisionError


class RaisingKey:
    """A key whose comparison with the str of the same hash raises."""

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        raise KeyError("compared")


def with_raising_key(name, base):
    d = {RaisingKey(name): 0}
    for k, v in base.items():
        if k != name:
            d[k] = v
    return d


def test_keep_types_default_and_priority():
    items = [rec("msg"), rec("tool"), rec("err"), rec("cot", priority=2), rec("mem"), rec("obs", priority=3),
             rec("res", priority=-9)]
    out = compress(items, strategy="keep_types")
    assert out == [items[0], items[2], items[3], items[4], items[6]]
    assert all(a is b for a, b in zip(out, [items[0], items[2], items[3], items[4], items[6]]))
    assert compress(items, strategy="keep_types", keep_priority=3) == items


@pytest.mark.parametrize("keep_types, kept", [
    ([], [3]),
    (["tool"], [1, 3]),
    (("",), [2, 3]),
    (["weird", "msg"], [0, 3, 4]),
    (["MSG"], [3]),
])
def test_keep_types_given(keep_types, kept):
    items = [rec("msg"), rec("tool"), {"id": "untyped"}, rec("obs", priority=1), rec("weird")]
    assert compress(items, strategy="keep_types", keep_types=keep_types) == [items[i] for i in kept]


def test_keep_types_checks_every_item():
    with pytest.raises(TypeError) as e:
        compress([rec("msg"), 5], strategy="keep_types")
    assert str(e.value) == "'int' object cannot be converted to 'dict'"


@pytest.mark.parametrize("priority, kept", [
    (1, True), (2, True), (3, False), (True, True), (False, True), (-5, True),
    (1.0, False), ("1", False), (2 ** 70, False), (None, False), (Index(2), True), (Index(3), False),
    (Raising(), False),
])
def test_priority_readings(priority, kept):
    item = rec("tool", priority=priority)
    assert compress([item], strategy="keep_types") == ([item] if kept else [])


def test_priority_lookup_errors_count_as_missing():
    item = with_raising_key("priority", rec("tool", priority=1))
    assert compress([item], strategy="keep_types", keep_priority=3) == [item]
    assert compress([item], strategy="keep_types") == []


def test_type_lookup_errors_propagate():
    item = with_raising_key("type", rec("msg"))
    for strategy in ("keep_types", "completed_sequences", "sliding_window"):
        with pytest.raises(KeyError, match="compared"):
            compress([item] * 20, strategy=strategy, window_size=1)


def test_window_of_at_least_n_returns_everything_unchecked():
    items = [1, "two", None, 4.0, rec("msg")]
    out = compress(items, strategy="sliding_window")
    assert out == items and out is not items
    assert compress(items, strategy="sliding_window", window_size=5) == items


def test_summaries():
    items = [rec("msg", thread_id="t1", step=1), rec("tool", thread_id="t1", step=3),
             rec("msg", thread_id="t1", step=2), {"thread_id": "t2", "step": -4}, rec("msg", thread_id="t2", step=-1),
             {"type": 5, "thread_id": 7, "step": "9"}, rec("zzz", thread_id="t1", step=True),
             "kept as it is"]
    out = compress(items, strategy="sliding_window", window_size=1)
    assert out[-1] == "kept as it is"
    summaries = {s["thread_id"]: s for s in out[:-1]}
    assert summaries == {
        "t1": mem("mem_summary_t1", "t1", 3, "context_summary_t1",
                  "Compressed 4 records (types: msg,tool,zzz) up to step 3", 0.9),
        "t2": mem("mem_summary_t2", "t2", 0, "context_summary_t2",
                  "Compressed 2 records (types: ,msg) up to step 0", 0.9),
        "": mem("mem_summary_", "", 0, "context_summary_", "Compressed 1 records (types: ) up to step 0", 0.9),
    }
    assert all(list(s) == MADE_KEYS for s in out[:-1])


def test_summarised_items_must_be_dicts():
    with pytest.raises(TypeError) as e:
        compress([rec("msg"), "x", rec("msg")], strategy="sliding_window", window_size=1)
    assert str(e.value) == "'str' object cannot be converted to 'dict'"
    # the window's items are not checked
    assert compress([rec("msg"), "x"], strategy="sliding_window", window_size=1)[1] == "x"


def test_folded_mem_key_order_and_shared_objects():
    agent = "a1"
    items = [tool("c1", priority=5, from_agent=agent), res("c1", priority=5)]
    out, = compress(items)
    assert list(out) == MADE_KEYS + ["from_agent", "priority"]
    assert out == mem("mem_cmp_001", "t", 1, "tool_result_search", "", 1.0, from_agent="a1", priority=5)
    assert out["from_agent"] is agent


def test_rules_in_order():
    items = [
        rec("msg", id_="m"), rec("obs"), rec("err"), rec("mem"), rec("hyp"), rec("rag"), rec("plan"),
        tool("done1"), tool("open"), res("done1"), res("orphan"), tool("done1"),
        rec("cot"), rec("weird"), {"id": "untyped"}, tool("kept", priority=0), res("kept"),
    ]
    out = compress(items)
    assert out[:7] == items[:7]
    assert out[7] == mem("mem_cmp_001", "t", 1, "tool_result_search", "", 1.0)
    assert out[8:] == [tool("open"), res("orphan"), rec("weird"), {"id": "untyped"}, tool("kept", priority=0)]
    assert all(a is b for a, b in zip(out[:7], items[:7]))


def test_ids_compare_as_texts_and_missing_ids_are_empty():
    items = [{k: v for k, v in tool("").items() if k != "id"}, res(None), tool(5), rec("res", id_=5.0)]
    # "" (missing), None, 5 and 5.0 all count as the id ""
    out = compress(items)
    assert out == [mem("mem_cmp_001", "t", 1, "tool_result_search", "", 1.0)]


def test_a_tool_name_that_is_no_text_falls_back_to_the_id():
    out, = compress([tool("c9", name="\ud800"), res("c9")])
    assert out["key"] == "tool_result_c9"


def test_made_records_read_thread_and_step():
    items = [tool("a", thread_id=None, step="3"), res("a"), tool("b", thread_id="x", step=Index(8)), res("b"),
             tool("c", step=True), res("c"), tool("d", step=Raising()), res("d")]
    out = compress(items)
    assert [(m["id"], m["thread_id"], m["step"]) for m in out] == [
        ("mem_cmp_001", "", 0), ("mem_cmp_002", "x", 8), ("mem_cmp_003", "t", 1), ("mem_cmp_004", "t", 0)]
    assert type(out[2]["step"]) is int


def cot(**kw):
    return {"type": "cot", "id": "c", "thread_id": "t", "step": 4, **kw}


@pytest.mark.parametrize("fields, key, value, confidence", [
    ({}, "cot_step_1", "", 1.0),
    ({"index": 7, "cot_type": "plan", "text": "think", "confidence": 0.8}, "cot_plan_7", "think", 0.8),
    ({"index": -4, "cot_type": ""}, "cot__-4", "", 1.0),
    ({"index": True}, "cot_step_1", "", 1.0),
    ({"index": 1.5, "cot_type": 3}, "cot_step_1", "", 1.0),
    ({"index": Index(12)}, "cot_step_12", "", 1.0),
    ({"index": Raising(), "confidence": Raising()}, "cot_step_1", "", 1.0),
    ({"confidence": 1}, "cot_step_1", "", 1.0),
    ({"confidence": 2}, "cot_step_1", "", 2.0),
    ({"confidence": None}, "cot_step_1", "", 1.0),
    ({"confidence": "0.5"}, "cot_step_1", "", 1.0),
    ({"confidence": True}, "cot_step_1", "", 1.0),
    ({"text": 5}, "cot_step_1", "", 1.0),
    ({"text": "\ud800", "cot_type": "\udc00"}, "cot_step_1", "", 1.0),
])
def test_reasoning_readings(fields, key, value, confidence):
    out, = compress([cot(**fields)], preserve_cot=True)
    assert out == mem("mem_cot_001", "t", 4, key, value, confidence)
    assert type(out["confidence"]) is float


def test_meta_values_carried_over():
    parent, target = object(), ["x"]
    out, = compress([cot(priority=5, to_agent=target, parent_id=parent, from_agent=None, other="dropped")],
                    preserve_cot=True)
    assert list(out) == MADE_KEYS + ["parent_id", "to_agent", "priority"]
    assert out["parent_id"] is parent and out["to_agent"] is target


def test_meta_lookup_errors_skip_the_key():
    item = with_raising_key("to_agent", cot(parent_id="p", to_agent="a", priority=9))
    out, = compress([item], preserve_cot=True)
    assert list(out) == MADE_KEYS + ["parent_id", "priority"]


@pytest.mark.parametrize("key", ["thread_id", "step", "name", "id"])
def test_value_lookup_errors_propagate(key):
    item = with_raising_key(key, tool("c1"))
    with pytest.raises(KeyError, match="compared"):
        compress([item, res("c1")])


@pytest.mark.parametrize("key", ["cot_type", "index", "text", "confidence"])
def test_reasoning_lookup_errors_propagate(key):
    with pytest.raises(KeyError, match="compared"):
        compress([with_raising_key(key, cot(index=1, cot_type="plan", text="t", confidence=0.5))], preserve_cot=True)


def test_completed_sequences_checks_every_item_first():
    calls = []

    class Counting:
        def __index__(self):
            calls.append(1)
            return 1

    # the priorities are read in the second pass only, which the tuple stops before it begins
    with pytest.raises(TypeError) as e:
        compress([tool("c", priority=Counting()), res("c"), ("not", "a", "dict")])
    assert str(e.value) == "'tuple' object cannot be converted to 'dict'"
    assert calls == []


def test_list_shrunk_while_read():
    items = []

    class Clearing:
        def __index__(self):
            items.clear()
            return 9

    items.extend([rec("tool", id_="a", priority=Clearing()), tool("b"), res("b"), rec("msg")])
    out = compress(items)
    assert items == []
    assert out == [rec("tool", id_="a", priority=out[0]["priority"]),
                   mem("mem_cmp_001", "t", 1, "tool_result_search", "", 1.0), rec("msg")]


def test_dict_emptied_while_read():
    item = cot(index=3)

    class Emptying:
        def __float__(self):
            item.clear()
            return 0.25

    item["confidence"] = Emptying()
    item["to_agent"] = "gone later"
    out, = compress([item], preserve_cot=True)
    assert out == mem("mem_cot_001", "t", 4, "cot_step_3", "", 0.25)


@pytest.mark.parametrize("strategy, count", [("keep_types", 12), ("sliding_window", 11),
                                             ("completed_sequences", 12)])
def test_list_emptied_by_a_key_comparison(strategy, count):
    items = []

    class ClearingKey:
        def __hash__(self):
            return hash("type")

        def __eq__(self, other):
            items.clear()
            return False

    poisoned = {ClearingKey(): 0}
    poisoned.update(rec("msg"))
    items.extend([poisoned] + [rec("msg", id_=f"m{i}") for i in range(11)])
    out = compress(items, strategy=strategy)
    assert items == [] and len(out) == count


def test_target_reduction_is_converted_and_unused():
    items = [tool("c"), res("c"), rec("msg")]
    assert compress(items, target_reduction=0.0) == compress(items) == compress(items, target_reduction=7)


# The other parameters' conversions are in test_compression_shared.py.
@pytest.mark.parametrize("value, text", [
    (None, "argument 'target_reduction': must be real number, not NoneType"),
    ("0.5", "argument 'target_reduction': must be real number, not str"),
])
def test_target_reduction_errors(value, text):
    # converted whatever the strategy and even for []
    with pytest.raises(TypeError) as e:
        compress([], target_reduction=value)
    assert str(e.value) == text
