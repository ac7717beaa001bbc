"""Compression rules that the typed and the dict-level compressors share: the strategy names and the
parameters' conversions, which tool calls fold and which records stay, reasoning steps as mem records, the
made ids and the sliding window's summaries. Each side reads records in its own form; results are compared
in one form, the fields by name and the meta names apart."""

import functools

import pytest

import _keldo_native as kn
import record_type_table

META = kn.meta_field_names_py()


@functools.cache
def field_names(type_):
    return record_type_table.defaults_and_names(type_)[1]


def mem(id_, thread, step, key, value, confidence, meta=None):
    return {"type": "mem", "id": id_, "thread_id": thread, "step": step, "key": key, "value": value,
            "confidence": confidence, "ttl": None, "meta": meta or {}}


class Typed:
    """compress_context_py over typed records."""

    DEFAULT_KEEP_PRIORITY = 3
    KEEPS_THE_OBJECTS = False

    def __repr__(self):
        return "typed"

    def record(self, type_, id_, step=1, thread="t", priority=None, meta=None, **fields):
        """The fields in schema order, up to the last one given; a skipped one is null."""
        names = field_names(type_)
        count = max((names.index(n) + 1 for n in fields), default=0)
        meta = dict(meta or {})
        if priority is not None:
            meta["priority"] = priority
        return {"type": type_, "id": id_, "thread_id": thread, "step": step,
                "fields": [fields.get(n) for n in names[:count]], "meta": meta}

    def compress(self, records, **kw):
        return kn.compress_context_py(records, **kw)

    def view(self, r):
        return {"type": r["type"], "id": r["id"], "thread_id": r["thread_id"], "step": r["step"],
                **dict(zip(field_names(r["type"]), r["fields"])), "meta": r["meta"]}


class Flat:
    """compress_context_native over dict-level records."""

    DEFAULT_KEEP_PRIORITY = 2
    KEEPS_THE_OBJECTS = True

    def __repr__(self):
        return "dict"

    def record(self, type_, id_, step=1, thread="t", priority=None, meta=None, **fields):
        meta = dict(meta or {})
        if priority is not None:
            meta["priority"] = priority
        return {"type": type_, "id": id_, "thread_id": thread, "step": step, **fields, **meta}

    def compress(self, records, **kw):
        return kn.compress_context_native(records, **kw)

    def view(self, r):
        common = ("type", "id", "thread_id", "step")
        out = {k: r[k] for k in common}
        out.update({k: v for k, v in r.items() if k not in common and k not in META})
        out["meta"] = {k: r[k] for k in r if k in META}
        return out


TYPED, FLAT = Typed(), Flat()
SIDES = [TYPED, FLAT]


def tool(side, id_, step=1, name="search", **kw):
    return side.record("tool", id_, step, name=name, args="q", status="done", **kw)


def res(side, id_, step=2, **kw):
    return side.record("res", id_, step, name="search", data="data", status="done", latency_ms=5, **kw)


def cot(side, id_, step=1, **kw):
    return side.record("cot", id_, step, **kw)


def compressed(side, records, **kw):
    return [side.view(r) for r in side.compress(records, **kw)]


def views(side, records):
    return [side.view(r) for r in records]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("strategy", ["completed_sequences", "keep_types", "sliding_window"])
def test_empty_input(side, strategy):
    records = []
    out = side.compress(records, strategy=strategy)
    assert out == [] and out is not records


# The dict-level reader does not look at the strategy when there is nothing to compress.
@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("strategy, typed_text, dict_text", [
    ("Completed_sequences", "unknown strategy: Completed_sequences",
     'Unknown compression strategy: "Completed_sequences"'),
    ("KEEP_TYPES", "unknown strategy: KEEP_TYPES", 'Unknown compression strategy: "KEEP_TYPES"'),
    ("Keep_Types", "unknown strategy: Keep_Types", 'Unknown compression strategy: "Keep_Types"'),
    ("sliding-window", "unknown strategy: sliding-window", 'Unknown compression strategy: "sliding-window"'),
    ("nope", "unknown strategy: nope", 'Unknown compression strategy: "nope"'),
    ("", "unknown strategy: ", 'Unknown compression strategy: ""'),
    ("x y", "unknown strategy: x y", 'Unknown compression strategy: "x y"'),
    ("é\n", "unknown strategy: é\n", 'Unknown compression strategy: "é\\n"'),
    ("a\tb\"c", "unknown strategy: a\tb\"c", 'Unknown compression strategy: "a\\tb\\"c"'),
])
def test_unknown_strategy(side, strategy, typed_text, dict_text):
    text = typed_text if side is TYPED else dict_text
    with pytest.raises(ValueError) as e:
        side.compress([side.record("msg", "m")], strategy=strategy)
    assert str(e.value) == text
    if side is TYPED:
        with pytest.raises(ValueError) as e:
            side.compress([], strategy=strategy)
        assert str(e.value) == text
    else:
        assert side.compress([], strategy=strategy) == []


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("kw, exc, text", [
    ({"records": None}, TypeError, "argument 'records': 'NoneType' object cannot be converted to 'list'"),
    ({"records": (1,)}, TypeError, "argument 'records': 'tuple' object cannot be converted to 'list'"),
    ({"strategy": None}, TypeError, "argument 'strategy': 'NoneType' object cannot be converted to 'str'"),
    ({"keep_priority": None}, TypeError,
     "argument 'keep_priority': 'NoneType' object cannot be interpreted as an integer"),
    ({"keep_priority": 2**63}, OverflowError, "int too big to convert"),
    ({"keep_types": "msg"}, TypeError, "argument 'keep_types': a str cannot be taken as a list of texts"),
    ({"keep_types": ["msg", 1]}, TypeError, "argument 'keep_types': 'int' object cannot be converted to 'str'"),
    ({"keep_types": [1]}, TypeError, "argument 'keep_types': 'int' object cannot be converted to 'str'"),
    ({"window_size": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"window_size": "3"}, TypeError, "argument 'window_size': 'str' object cannot be interpreted as an integer"),
    ({"preserve_cot": None}, TypeError, "argument 'preserve_cot': 'NoneType' object cannot be converted to 'bool'"),
    ({"preserve_cot": 1}, TypeError, "argument 'preserve_cot': 'int' object cannot be converted to 'bool'"),
])
def test_every_parameter_is_converted_even_when_unused(side, kw, exc, text):
    kw = {"records": [], **kw}
    with pytest.raises(exc) as e:
        side.compress(kw.pop("records"), **kw)
    assert type(e.value) is exc and str(e.value) == text


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_keep_priority_and_its_default(side):
    # No priority reads as 3: kept when 3 is kept, folded and dropped below it.
    records = [tool(side, "c1"), res(side, "c1"), cot(side, "k", index=1, cot_type="plan", text="x", confidence=0.5),
               side.record("msg", "m")]
    assert compressed(side, records, keep_priority=3) == views(side, records)
    assert compressed(side, records, keep_priority=3, preserve_cot=True) == views(side, records)
    folded = [mem("mem_cmp_001", "t", 1, "tool_result_search", "", 1.0), side.view(records[3])]
    assert compressed(side, records, keep_priority=2) == folded
    assert compressed(side, records) == compressed(side, records, keep_priority=side.DEFAULT_KEEP_PRIORITY)


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_a_completed_tool_call_folds_into_one_mem_with_its_meta(side):
    records = [tool(side, "c1", 4, priority=5, meta={"from_agent": "a1"}), res(side, "c1", 6, priority=5)]
    assert compressed(side, records) == [
        mem("mem_cmp_001", "t", 4, "tool_result_search", "", 1.0, {"from_agent": "a1", "priority": 5})]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("name, key", [
    ("search", "tool_result_search"), ("", "tool_result_c9"), (7, "tool_result_c9"), (None, "tool_result_c9"),
    (True, "tool_result_c9"), (1.5, "tool_result_c9"),
])
def test_tool_name_falls_back_to_the_id(side, name, key):
    records = [tool(side, "c9", name=name, priority=5), res(side, "c9", priority=5)]
    assert compressed(side, records)[0]["key"] == key
    bare = side.record("tool", "c9", priority=5)
    assert compressed(side, [bare, res(side, "c9", priority=5)])[0]["key"] == "tool_result_c9"


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_completed_ids_fold_once(side):
    records = [tool(side, "c1", 1, name="first", priority=9), tool(side, "c1", 2, name="second", priority=9),
               res(side, "c1", 3, priority=9), res(side, "c1", 4, priority=9),
               tool(side, "open", 5, priority=9), res(side, "lonely", 6, priority=9)]
    out = compressed(side, records)
    assert [(r["type"], r["id"]) for r in out] == [("mem", "mem_cmp_001"), ("tool", "open"), ("res", "lonely")]
    assert out[0]["key"] == "tool_result_first"


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_completion_ignores_thread_step_and_priority(side):
    # The res is protected and kept, yet it still completes the id.
    records = [tool(side, "c1", 9, thread="x", priority=5), res(side, "c1", 1, thread="y", priority=0)]
    out = compressed(side, records)
    assert [(r["type"], r["id"]) for r in out] == [("mem", "mem_cmp_001"), ("res", "c1")]


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_protected_tools_are_kept_and_do_not_count_as_folded(side):
    records = [tool(side, "c1", 1, priority=1), tool(side, "c1", 2, name="later", priority=7),
               res(side, "c1", 3, priority=7)]
    out = compressed(side, records)
    assert [(r["type"], r["id"]) for r in out] == [("tool", "c1"), ("mem", "mem_cmp_001")]
    assert out[1]["key"] == "tool_result_later" and out[1]["step"] == 2
    # A result whose tool was protected and kept is still dropped.
    kept = tool(side, "c2", priority=3)
    assert compressed(side, [kept, res(side, "c2", priority=4)], keep_priority=3) == [side.view(kept)]
    # The first unprotected tool of an id folds; later ones are dropped.
    items = [tool(side, "c", priority=1), tool(side, "c", name="second"), res(side, "c"), tool(side, "c")]
    assert compressed(side, items, keep_priority=2) == [
        side.view(items[0]), mem("mem_cmp_001", "t", 1, "tool_result_second", "", 1.0)]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("type_", ["msg", "plan", "obs", "err", "mem", "rag", "hyp"])
def test_other_types_are_kept_whatever_their_priority(side, type_):
    r = side.record(type_, "x", 1, priority=100)
    assert compressed(side, [r]) == [side.view(r)]


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_keep_priority_is_signed(side):
    records = [tool(side, "c1", priority=-5), res(side, "c1", priority=-5)]
    assert compressed(side, records, keep_priority=-5) == views(side, records)
    assert [r["type"] for r in compressed(side, records, keep_priority=-6)] == ["mem"]
    lowered = [tool(side, "c1"), res(side, "c1")]
    assert [r["type"] for r in compressed(side, lowered, keep_priority=2)] == ["mem"]


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_cot_dropped_or_converted(side):
    records = [cot(side, "k1", 3, index=7, cot_type="plan", text="think", confidence=0.8, priority=9,
                   meta={"parent_id": "p"}),
               side.record("msg", "m", 4, priority=9)]
    assert compressed(side, records) == [side.view(records[1])]
    assert compressed(side, records, preserve_cot=True) == [
        mem("mem_cot_001", "t", 3, "cot_plan_7", "think", 0.8, {"parent_id": "p", "priority": 9}),
        side.view(records[1])]
    # Each reasoning step takes the next number; a protected one is kept as it is.
    items = [cot(side, "c", 4, index=9), cot(side, "c", 4), cot(side, "c", 4, priority=1), cot(side, "c", 4)]
    assert compressed(side, items, keep_priority=2) == [side.view(items[2])]
    out = compressed(side, items, keep_priority=2, preserve_cot=True)
    assert [(m["id"], m.get("key")) for m in out] == [("mem_cot_001", "cot_step_9"), ("mem_cot_002", "cot_step_2"),
                                                  ("c", None), ("mem_cot_003", "cot_step_3")]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("text, kept", [
    ("a" * 500, "a" * 500),
    ("a" * 501, "a" * 500),
    ("a" * 500 + "é", "a" * 500),        # the character starts at 500
    ("a" * 499 + "é", "a" * 499),        # bytes 499 and 500 form one character
    ("a" * 498 + "é" + "b", "a" * 498 + "é"),
    ("a" * 498 + "€x", "a" * 498),       # three bytes from 498
    ("a" * 498 + "日", "a" * 498),
    ("a" * 497 + "😀x", "a" * 497),      # four bytes from 497
    ("é" * 300, "é" * 250),
    ("日" * 200, "日" * 166),
])
def test_cot_text_cut_at_a_character_boundary(side, text, kept):
    out = compressed(side, [cot(side, "k", index=1, cot_type="plan", text=text, priority=9)], preserve_cot=True)
    assert out[0]["value"] == kept
    assert len(kept.encode()) <= 500


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_counters_are_separate_and_grow_past_three_digits(side):
    records = []
    for i in range(1001):
        records += [tool(side, f"c{i}", priority=9), res(side, f"c{i}", priority=9),
                    cot(side, f"k{i}", index="x", priority=9)]
    out = compressed(side, records, preserve_cot=True)
    assert len(out) == 2002
    assert [r["id"] for r in out[:4]] == ["mem_cmp_001", "mem_cot_001", "mem_cmp_002", "mem_cot_002"]
    assert out[1997]["id"] == "mem_cot_999"
    assert [r["id"] for r in out[1998:]] == ["mem_cmp_1000", "mem_cot_1000", "mem_cmp_1001", "mem_cot_1001"]
    assert out[-1]["key"] == "cot_step_1001"
    # The counters restart in every call.
    assert compressed(side, records[:3], preserve_cot=True)[0]["id"] == "mem_cmp_001"


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_kept_records(side):
    # Typed records come back as copies, dicts as the very objects.
    records = [side.record("msg", "m", 1, role="user", turn=1, content="hi", tokens=1, flagged=False,
                           meta={"from_agent": "a"})]
    out = side.compress(records)
    assert out == records and (out[0] is records[0]) == side.KEEPS_THE_OBJECTS
    if side is TYPED:
        assert out[0]["fields"] is not records[0]["fields"]


def mixed(side):
    return [side.record("msg", "m", 1, priority=9), side.record("tool", "t", 2, priority=9),
            side.record("err", "e", 3, priority=9), side.record("mem", "k", 4, priority=9),
            side.record("cot", "c", 5), side.record("obs", "o", 6, priority=1), side.record("res", "r", 7, priority=4)]


# The unprioritised cot is kept under the typed default keep_priority of 3, not under the dict-level 2.
@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("kw, kept", [
    ({}, {TYPED: ["m", "e", "k", "c", "o"], FLAT: ["m", "e", "k", "o"]}),
    ({"keep_types": None}, {TYPED: ["m", "e", "k", "c", "o"], FLAT: ["m", "e", "k", "o"]}),
    ({"keep_priority": 3}, ["m", "e", "k", "c", "o"]),
    ({"keep_types": []}, {TYPED: ["c", "o"], FLAT: ["o"]}),
    ({"keep_types": ["tool", "res"]}, {TYPED: ["t", "c", "o", "r"], FLAT: ["t", "o", "r"]}),
    ({"keep_types": ["TOOL", "bogus", ""], "keep_priority": 3}, ["c", "o"]),
    ({"keep_types": [], "keep_priority": 0}, []),
    ({"keep_types": [], "keep_priority": 1}, ["o"]),
    ({"keep_types": ("msg", "msg"), "keep_priority": -1}, ["m"]),
])
def test_keep_types(side, kw, kept):
    expected = kept[side] if isinstance(kept, dict) else kept
    assert [r["id"] for r in side.compress(mixed(side), strategy="keep_types", **kw)] == expected


def numbered(side, n, threads=("t",)):
    return [side.record("msg" if i % 3 else "tool", f"r{i}", i + 1, thread=threads[i % len(threads)], priority=0)
            for i in range(n)]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("n, window", [(30, 10), (48, 12), (44, 11), (11, 10), (12, 10), (100, 25)])
def test_default_window(side, n, window):
    records = numbered(side, n)
    out = compressed(side, records, strategy="sliding_window")
    assert out[1:] == views(side, records[n - window:])
    assert out[0]["id"] == "mem_summary_t"
    types = ",".join(sorted({r["type"] for r in records[:n - window]}))
    assert out[0]["value"] == f"Compressed {n - window} records (types: {types}) up to step {n - window}"


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_window_of_at_least_n_returns_everything(side):
    records = numbered(side, 10)
    for kw in ({}, {"window_size": 10}, {"window_size": 2**64 - 1}):
        out = side.compress(records, strategy="sliding_window", **kw)
        assert out == records and out is not records
        assert (out[0] is records[0]) == side.KEEPS_THE_OBJECTS


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_window_zero_gives_summaries_only(side):
    records = numbered(side, 6, threads=("a", "b", "c"))
    out = compressed(side, records, strategy="sliding_window", window_size=0)
    assert [r["id"] for r in out] == ["mem_summary_a", "mem_summary_b", "mem_summary_c"]
    out = compressed(side, [side.record("msg", "x", 4), side.record("obs", "x", 2)], strategy="sliding_window",
                     window_size=0)
    assert out == [mem("mem_summary_t", "t", 4, "context_summary_t",
                       "Compressed 2 records (types: msg,obs) up to step 4", 0.9)]


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_window_ignores_priorities(side):
    records = [side.record("cot", f"c{i}", i, priority=99) for i in range(1, 5)]
    out = compressed(side, records, strategy="sliding_window", window_size=2)
    assert out == [mem("mem_summary_t", "t", 2, "context_summary_t", "Compressed 2 records (types: cot) up to step 2",
                       0.9)] + views(side, records[2:])
    items = [side.record("msg", "m", 1, priority=0)] + [side.record("msg", f"m{i}", 2) for i in range(10)]
    out = compressed(side, items, strategy="sliding_window")
    assert len(out) == 11 and out[0]["id"] == "mem_summary_t"
