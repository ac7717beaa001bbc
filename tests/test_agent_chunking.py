"""Chunking of typed agent records into budgeted payloads, and merging of chunks back."""

import pytest

import _keldo_native as kn
from builders import msg_of_cost, rec


def ids(chunk):
    return [r["id"] for r in chunk["records"]]


def chunk(records, budget, **kw):
    return kn.chunk_payload_py(records, budget, **kw)


def test_second_result_stays_alone():
    records = [rec("tool", "a", 1), rec("res", "a", 2), rec("msg", "m", 3), rec("res", "a", 4)]
    got = chunk(records, 10**9)[0]["records"]
    assert [(r["type"], r["step"]) for r in got] == [("tool", 1), ("res", 2), ("msg", 3), ("res", 4)]


def test_a_group_is_never_split():
    # tool + res cost 2 x 30 and do not fit beside the 30 before them; they
    # move together to the next chunk.
    t = msg_of_cost("x", 30)
    tool = rec("tool", "a", 1, ["n" * 100, "a" * 4, "done"])
    res = rec("res", "a", 2, ["n" * 100, "d", "done", 1])
    out = chunk([t, tool, res], 100, thread_id="t1", overlap=0)
    assert [ids(c) for c in out] == [["x"], ["a", "a"]]


def test_overlap_repeats_the_last_group_in_the_next_chunk():
    records = [msg_of_cost("g1", 30), msg_of_cost("g2", 30), msg_of_cost("g3", 60)]
    out = chunk(records, 100, thread_id="t1")
    assert [ids(c) for c in out] == [["g1", "g2"], ["g2", "g3"]]
    assert out[0]["header"] == {"thread_id": "t1", "context_window": 100, "payload_id": "chunk_0001",
                                "record_count": 2}
    assert out[1]["header"] == {"thread_id": "t1", "context_window": 100, "payload_id": "chunk_0002",
                                "parent_payload_id": "chunk_0001", "record_count": 2}


def test_record_cost_rounds_the_row_up():
    # "obs|0|t|1" is 9 bytes: 3 tokens, so three share an available budget of 10.
    records = [rec("obs", f"{i}", 1) for i in range(10)]
    out = chunk(records, 0, overlap=0)
    assert [len(c["records"]) for c in out] == [3, 3, 3, 1]


def test_meta_fields_are_not_shown_in_the_header():
    # What the meta columns cost is in test_chunking_shared.py.
    pair = [msg_of_cost("a", 42), msg_of_cost("b", 43)]
    for names in (["priority"], ["bogus"]):
        out = chunk(pair, 100, thread_id="t1", overlap=0, meta_fields=names)
        assert [ids(c) for c in out] == [["a"], ["b"]]
        for c in out:
            assert "meta_fields" not in c["header"]


def test_record_meta_values_count_and_travel_with_the_record():
    r = msg_of_cost("a", 42)
    r["meta"] = {"from_agent": "agent-1", "priority": 7}
    s = msg_of_cost("b", 43)
    # Without meta columns the two fill 85 exactly.
    out = chunk([r, s], 100, thread_id="t1", overlap=0)
    assert len(out) == 1 and out[0]["records"][0]["meta"] == {"from_agent": "agent-1", "priority": 7}
    out = chunk([r, s], 100, thread_id="t1", overlap=0, meta_fields=["priority"])
    assert [ids(c) for c in out] == [["a"], ["b"]]


def test_quoting_and_float_text_feed_the_cost():
    # 82 tokens exactly, then a record of cost 3; quoting the content adds
    # two bytes and pushes the first over a token boundary.
    plain = msg_of_cost("a", 82)
    quoted = dict(plain, fields=list(plain["fields"]))
    quoted["fields"][2] = "|" + quoted["fields"][2][1:]
    tiny = rec("obs", "o", 1, [])
    assert len(chunk([plain, tiny], 100, thread_id="t1")) == 1
    assert len(chunk([quoted, tiny], 100, thread_id="t1")) == 2
    # 1e16 is written "1e16" (4 bytes), 1e15 "1000000000000000.0" (18 bytes).
    small = rec("obs", "o", 1, ["s", "c", 1e16])
    large = rec("obs", "o", 1, ["s", "c", 1e15])
    assert len(chunk([small] * 2, 0, overlap=0)) == 1  # 4 + 4 <= 10
    assert len(chunk([large] * 2, 0, overlap=0)) == 2  # 8 + 8 > 10


def test_carried_groups_can_push_a_chunk_over_the_budget():
    records = [msg_of_cost("a", 40), msg_of_cost("b", 40), msg_of_cost("c", 80)]
    out = chunk(records, 100, thread_id="t1", overlap=1)
    assert [ids(c) for c in out] == [["a", "b"], ["b", "c"]]  # 40 + 80 > 85


def test_overlap_carries_whole_groups_and_counts_their_records():
    records = [msg_of_cost("m", 30),
               rec("tool", "a", 2, ["n" * 60, "x", "done"]), rec("res", "a", 3, ["n" * 60, "d", "done", 1]),
               msg_of_cost("z", 60)]
    out = chunk(records, 100, thread_id="t1", overlap=1)
    assert [ids(c) for c in out] == [["m", "a", "a"], ["a", "a", "z"]]
    assert [c["header"]["record_count"] for c in out] == [3, 3]


def test_chunk_ids_and_parent_links():
    records = [msg_of_cost(f"r{i}", 50) for i in range(4)]
    out = chunk(records, 100, parent_payload_id="root", session_id="s1")
    assert [c["header"]["payload_id"] for c in out] == ["chunk_0001", "chunk_0002", "chunk_0003", "chunk_0004"]
    assert [c["header"]["parent_payload_id"] for c in out] == ["root", "chunk_0001", "chunk_0002", "chunk_0003"]
    assert list(out[0]["header"]) == ["context_window", "payload_id", "parent_payload_id", "session_id",
                                      "record_count"]
    # The counter restarts in every call.
    again = chunk(records[:1], 100)
    assert again[0]["header"] == {"context_window": 100, "payload_id": "chunk_0001", "record_count": 1}


def test_chunk_ids_grow_past_four_digits():
    records = [rec("obs", f"o{i}", 1, ["s" * 40, "c", 1.0]) for i in range(10_001)]
    out = chunk(records, 0)
    assert len(out) == 10_001
    assert out[9_998]["header"]["payload_id"] == "chunk_9999"
    assert out[9_999]["header"]["payload_id"] == "chunk_10000"
    assert out[10_000]["header"]["parent_payload_id"] == "chunk_10000"


@pytest.mark.parametrize("kw, header", [
    ({}, {"context_window": 100, "record_count": 0}),
    ({"thread_id": "t1", "session_id": "s", "parent_payload_id": "p"},
     {"thread_id": "t1", "context_window": 100, "session_id": "s", "record_count": 0}),
    ({"thread_id": ""}, {"thread_id": "", "context_window": 100, "record_count": 0}),
])
def test_empty_records_give_one_bare_payload(kw, header):
    out = chunk([], 100, **kw)
    assert out == [{"header": header, "records": []}]
    assert list(out[0]["header"]) == list(header)


@pytest.mark.parametrize("budget", [2**63 - 1, 2**63, 2**64 - 1])
def test_budget_is_shown_exactly(budget):
    for records in ([], [msg_of_cost("a", 5)]):
        out = chunk(records, budget, thread_id="t")
        assert out[0]["header"]["context_window"] == budget
        assert list(out[0]["header"])[:2] == ["thread_id", "context_window"]


def test_chunks_hold_their_own_copies():
    records = [msg_of_cost(x, 40) for x in "abc"]
    out = chunk(records, 100, thread_id="t1")
    shared_a, shared_b = out[0]["records"][1], out[1]["records"][0]
    assert shared_a == shared_b and shared_a is not shared_b
    shared_a["fields"].append(1)
    assert shared_b["fields"] != shared_a["fields"] and records[1]["fields"] != shared_a["fields"]


def test_no_record_is_dropped():
    records = [msg_of_cost(f"r{i}", 5 + (i * 37) % 90) for i in range(200)]
    out = chunk(records, 300, overlap=0)
    assert [r["id"] for c in out for r in c["records"]] == [r["id"] for r in records]
    for c in out:
        assert c["header"]["record_count"] == len(c["records"])


@pytest.mark.parametrize("args, kw, exc, text", [
    (((), 10), {}, TypeError, "argument 'records': 'tuple' object cannot be converted to 'list'"),
    (([], None), {}, TypeError, "argument 'budget': "),
    (([], -1), {}, OverflowError, None),
    (([], 2**64), {}, OverflowError, None),
    (([], 1), {"overlap": None}, TypeError, "argument 'overlap': "),
    (([], 1), {"overlap": -1}, OverflowError, None),
    (([], 1), {"thread_id": 5}, TypeError, "argument 'thread_id': 'int' object cannot be converted to 'str'"),
    (([], 1), {"meta_fields": "priority"}, TypeError, "argument 'meta_fields': "),
    (([], 1), {"meta_fields": ["priority", 1]}, TypeError, "argument 'meta_fields': "),
    (([1], 1), {}, ValueError, "each record must be a dict"),
    (([{"id": "x"}], 1), {}, ValueError, "missing 'type'"),
    (([{"type": "MSG", "id": "x", "thread_id": "t", "step": 1, "fields": []}], 1), {}, ValueError,
     "unknown record type: MSG"),
])
def test_chunk_errors(args, kw, exc, text):
    with pytest.raises(exc) as e:
        kn.chunk_payload_py(*args, **kw)
    if text is not None:
        assert type(e.value) is exc and str(e.value).startswith(text)


def test_conversion_order_budget_before_records():
    with pytest.raises(TypeError, match="argument 'budget'"):
        kn.chunk_payload_py([1], "x")


def test_records_list_shrunk_while_read():
    records = []

    class Step:
        def __index__(self):
            records.clear()
            return 1

    records.extend([rec("msg", "a", Step(), ["user", 1, "x", 1, False]), msg_of_cost("b", 5), msg_of_cost("c", 5)])
    out = chunk(records, 100)
    assert [ids(c) for c in out] == [["a"]]


def test_records_list_grown_while_read():
    records = []

    class Conf(float):
        pass

    class Step:
        def __index__(self):
            records.append(msg_of_cost("late", 5))
            return 2

    records.extend([rec("obs", "a", Step(), ["s", "c", Conf(0.5)])])
    out = chunk(records, 100)
    assert ids(out[0]) == ["a", "late"]


def test_merge_of_chunks_gives_each_record_once_in_chunk_order():
    records = [msg_of_cost("m", 30), rec("tool", "a", 2, ["search", "q", "done"]), msg_of_cost("n", 40, step=3),
               rec("res", "a", 4, ["search", "d", "done", 5])] + [msg_of_cost(f"x{i}", 30, step=5 + i) for i in range(5)]
    out = chunk(records, 100, thread_id="t1", overlap=1)
    assert sum(len(c["records"]) for c in out) > len(records)
    merged = kn.merge_chunks_py(out)
    expected = [records[0], records[1], records[3], records[2]] + records[4:]
    assert merged == [dict(r, meta={}) for r in expected]


def test_merge_keeps_the_first_of_each_key():
    a1 = rec("msg", "a", 1, ["user", 1, "first", 1, False])
    a1_again = rec("msg", "a", 1, ["user", 1, "second", 1, False])
    a2 = rec("msg", "a", 2, ["user", 1, "other step", 1, False])
    other_thread = rec("msg", "a", 1, ["user", 1, "other thread", 1, False], thread="u")
    chunks = [{"header": {}, "records": [a1, a2]},
              {"header": {"payload_id": 5, "thread_id": None}, "records": [a1_again, other_thread, a2]}]
    merged = kn.merge_chunks_py(chunks)
    assert [r["fields"][2] for r in merged] == ["first", "other step", "other thread"]


def test_merge_ignores_parent_links():
    c1 = {"header": {"payload_id": "chunk_0002", "parent_payload_id": "chunk_0001"}, "records": [rec("msg", "b", 2)]}
    c2 = {"header": {"payload_id": "chunk_0001"}, "records": [rec("msg", "a", 1)]}
    assert [r["id"] for r in kn.merge_chunks_py([c1, c2])] == ["b", "a"]


def test_merge_of_nothing():
    assert kn.merge_chunks_py([]) == []
    assert kn.merge_chunks_py([{"header": {}, "records": []}]) == []


@pytest.mark.parametrize("chunks, text", [
    ([1], "each chunk must be a dict"),
    ([{}], "missing 'header'"),
    ([{"records": []}], "missing 'header'"),
    ([{"header": []}], "'header' must be a dict"),
    ([{"header": None, "records": []}], "'header' must be a dict"),
    ([{"header": {}}], "missing 'records'"),
    ([{"header": {}, "records": ()}], "'records' must be a list"),
    ([{"header": {}, "records": None}], "'records' must be a list"),
    ([{"header": {}, "records": [1]}], "each record must be a dict"),
    ([{"header": {}, "records": [{}]}], "missing 'type'"),
    # The first bad chunk ends the call, whatever follows.
    ([{"header": {}, "records": [rec("msg", "a")]}, 5, {}], "each chunk must be a dict"),
    ([{"header": {}, "records": [{"type": "x"}]}, 5], "unknown record type: x"),
])
def test_merge_errors(chunks, text):
    with pytest.raises(ValueError) as e:
        kn.merge_chunks_py(chunks)
    assert str(e.value) == text


def test_merge_argument_must_be_a_list():
    with pytest.raises(TypeError, match=r"^argument 'chunks': 'tuple' object cannot be converted to 'list'$"):
        kn.merge_chunks_py(())


def test_merge_reads_own_entries_of_dict_subclasses():
    class Chunk(dict):
        def __getitem__(self, key):
            raise AssertionError("not called")

    assert kn.merge_chunks_py([Chunk(header={}, records=[rec("msg", "a")])])[0]["id"] == "a"


def test_merge_chunks_list_shrunk_while_read():
    chunks = []

    class Step:
        def __index__(self):
            chunks.clear()
            return 1

    chunks.extend([{"header": {}, "records": [rec("msg", "a", Step())]}, {"header": {}, "records": [rec("msg", "b")]}])
    assert [r["id"] for r in kn.merge_chunks_py(chunks)] == ["a"]


def test_merge_records_list_shrunk_while_read():
    inner = []

    class Step:
        def __index__(self):
            inner.clear()
            return 1

    inner.extend([rec("msg", "a", Step()), rec("msg", "b")])
    assert [r["id"] for r in kn.merge_chunks_py([{"header": {}, "records": inner}])] == ["a"]


def test_merge_chunk_dict_changed_by_a_key_comparison():
    chunk_dict = {}
    armed = []

    class Key:
        def __hash__(self):
            return hash("header")

        def __eq__(self, other):
            if armed:
                chunk_dict.clear()
            return False

    chunk_dict[Key()] = 1
    chunk_dict["header"] = {}
    chunk_dict["records"] = [rec("msg", "a")]
    armed.append(True)
    # The lookup of "header" meets the key first; its comparison empties the dict.
    with pytest.raises(ValueError) as e:
        kn.merge_chunks_py([chunk_dict])
    assert str(e.value) in ("missing 'header'", "missing 'records'")
