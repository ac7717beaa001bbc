"""Dict-level chunking into payload texts and merging of payload texts: groups of a tool call and
its result, the header estimate and the available budget, greedy packing with overlap, uuid4 chunk
ids with parent links, the writer's errors, and the first-wins merge."""

import itertools
import re
import sys
import types
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
from builders import MAGIC, lines, obs_of_cost

I64_MAX = 2 ** 63 - 1


def tool(id_, **kw):
    return {"type": "tool", "id": id_, "thread_id": "t", "step": 1, "name": "n", "args": "a", "status": "done", **kw}


def res(id_, **kw):
    return {"type": "res", "id": id_, "thread_id": "t", "step": 2, "name": "n", "data": "d", "status": "done",
            "latency_ms": 1, **kw}


def msg(id_, **kw):
    return {"type": "msg", "id": id_, "thread_id": "t", "step": 1, "role": "user", "turn": 1, "content": "c",
            "tokens": 1, "flagged": False, **kw}


def row(rec, meta=None):
    return kn.encode_agent_record_native(rec, meta)


@pytest.fixture
def ids(monkeypatch):
    """uuid.uuid4 replaced by a counter: id-1, id-2, ..."""
    counter = itertools.count(1)
    calls = []

    def uuid4(*args):
        assert args == ()
        calls.append(1)
        return f"id-{next(counter)}"

    monkeypatch.setattr(uuid, "uuid4", uuid4)
    return calls


def chunk(records, budget, **kw):
    return kn.chunk_payload_native(records, budget, **kw)


def ids_of(texts):
    return [[r["id"] for r in kn.decode_agent_payload_native(t)] for t in texts]


def used(*rows):
    return max(1, -(-len("\n".join(rows).encode()) // 4))


def test_empty_records(ids):
    assert chunk([], 100, parent_payload_id="p") == [lines(MAGIC, "context_window: 100", "context_used: 1",
                                                          "payload_id: id-1", "records: 0")]
    assert chunk([], -7, thread_id="t", meta_fields=["priority"], session_id="s", parent_payload_id="p") == [
        lines(MAGIC, "thread: t", "context_window: -7", "context_used: 1", "payload_id: id-2", "session_id: s",
              "meta: priority", "records: 0")]


def test_empty_records_with_a_real_uuid():
    text, = chunk([], 100)
    head = text.split("\n")
    assert head[:3] == [MAGIC, "context_window: 100", "context_used: 1"]
    assert re.fullmatch(r"payload_id: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", head[3])
    assert head[4:] == ["records: 0", ""]


def test_one_chunk_text(ids):
    records = [tool("a"), msg("m"), res("a")]
    rows = [row(r, ["priority"]) for r in (records[0], records[2], records[1])]
    assert chunk(records, 100, thread_id="t1", meta_fields=["priority"], parent_payload_id="up",
                 session_id="s") == [
        lines(MAGIC, "thread: t1", "context_window: 100", f"context_used: {used(*rows)}", "payload_id: id-1",
              "parent_payload_id: up", "session_id: s", "meta: priority", "records: 3", *rows)]


def test_chunks_link_to_their_parents(ids):
    records = [obs_of_cost(f"o{i}", 30) for i in range(3)]
    texts = chunk(records, 40)
    assert len(texts) == 3 and len(ids) == 3
    for i, text in enumerate(texts):
        head = text.split("\n")
        assert f"payload_id: id-{i + 1}" in head
        assert ("parent_payload_id: id-%d" % i in head) == (i > 0)
    assert "parent_payload_id: p" in chunk(records[:1], 40, parent_payload_id="p")[0]


def test_two_calls_differ_only_in_their_ids():
    records = [obs_of_cost(f"o{i}", 30) for i in range(5)] + [tool("x"), res("x")]
    strip = lambda texts: [re.sub(r"(payload_id|parent_payload_id): .*\n", "", t) for t in texts]
    a, b = chunk(records, 70, overlap=1), chunk(records, 70, overlap=1)
    assert a != b and strip(a) == strip(b)


def test_the_very_same_dicts_are_written(ids):
    class Text:
        def __init__(self):
            self.calls = 0

        def __str__(self):
            self.calls += 1
            return "seen"

    t = Text()
    rec = msg("m", content=t)
    text, = chunk([rec], 1000)
    assert "|seen|" in text
    # once to measure the row, once to write it
    assert t.calls == 2


def test_largest_budget_keeps_everything_together(ids):
    records = [obs_of_cost(f"o{i}", 1000) for i in range(20)]
    assert len(chunk(records, I64_MAX)) == 1


def test_groups_stay_together_across_chunks(ids):
    # tool and res of cost 20 each make a group of 40 that does not fit after the first obs
    records = [obs_of_cost("o1", 20), tool("c", name="x" * 62), obs_of_cost("o2", 20), res("c", name="x" * 61)]
    assert [len(row(r)) // 4 for r in records] == [20, 20, 20, 20]
    assert ids_of(chunk(records, 45 + 15)) == [["o1"], ["c", "c"], ["o2"]]


def test_ids_and_types_that_are_not_str(ids):
    # a missing or non-str id counts as "", so these two group; a non-str type is a group of its own
    records = [tool(None), msg("m"), {k: v for k, v in res("").items() if k != "id"}]
    assert ids_of(chunk(records, 10_000)) == [[None, None, "m"]]


def reference_chunks(records, budget, thread_id, overlap, meta):
    """Grouping, costs, the header estimate and the packing written out plainly: positions per chunk."""
    groups, waiting = [], {}
    for i, r in enumerate(records):
        kind = r.get("type") if isinstance(r.get("type"), str) else ""
        rid = r.get("id") if isinstance(r.get("id"), str) else ""
        if kind == "tool":
            waiting.setdefault(rid, []).append(len(groups))
            groups.append([i])
        elif kind == "res" and waiting.get(rid):
            groups[waiting[rid].pop(0)].append(i)
        else:
            groups.append([i])
    cost = [max(1, -(-len(kn.encode_agent_record_native(r, meta).encode()) // 4)) for r in records]
    gcost = [sum(cost[i] for i in g) for g in groups]
    header = f"KELDO-AGENT v1\nthread: {thread_id or ''}\ncontext_window: {budget}\nrecords: 9999\n"
    avail = max(10, budget - -(-len(header.encode()) // 4))
    chunks, current, total = [], [], 0
    for g, c in enumerate(gcost):
        if current and total + c > avail:
            chunks.append(current)
            current = current[-overlap:] if 0 < overlap < len(current) else []
            total = sum(gcost[x] for x in current)
        current = current + [g]
        total += c
    chunks.append(current)
    return [[i for g in chunk for i in groups[g]] for chunk in chunks]


KINDS = st.sampled_from(["tool", "res", "msg", "obs"])


@st.composite
def histories(draw):
    out = []
    for i in range(draw(st.integers(1, 30))):
        kind = draw(KINDS)
        call = draw(st.sampled_from(["a", "b", "c"]))
        text = f"{i}:" + "x" * draw(st.integers(0, 120))
        if kind == "tool":
            out.append(tool(call, args=text))
        elif kind == "res":
            out.append(res(call, data=text))
        elif kind == "msg":
            out.append(msg(f"m{i}", content=text))
        else:
            out.append(obs_of_cost(f"o{i}", 5 + len(text) // 4))
    return out


@settings(max_examples=200, deadline=None)
@given(histories(), st.integers(-50, 400), st.sampled_from([None, "", "thread"]), st.integers(0, 3),
       st.sampled_from([None, ["priority"], ["from_agent", "to_agent"]]))
def test_packing_follows_the_rules(records, budget, thread_id, overlap, meta):
    texts = chunk(records, budget, thread_id=thread_id, overlap=overlap, meta_fields=meta)
    expected = reference_chunks(records, budget, thread_id, overlap, meta)
    assert len(texts) == len(expected)
    for text, positions in zip(texts, expected):
        rows = [kn.encode_agent_record_native(records[i], meta) for i in positions]
        assert text.endswith("".join(r + "\n" for r in rows))
        assert f"records: {len(rows)}\n" in text


@pytest.mark.parametrize("bad, exc, text", [
    ({"type": 5, "id": "x"}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"id": "x"}, ValueError, "Record missing 'type' field"),
    ({"type": "zzz"}, ValueError, 'Unknown record type: "zzz"'),
])
def test_a_dict_that_cannot_be_written_fails_when_its_chunk_is_written(ids, bad, exc, text):
    records = [obs_of_cost("a", 8), bad, obs_of_cost("b", 8)]
    with pytest.raises(exc) as e:
        chunk(records, 9 + 15 + 1)
    assert str(e.value) == text
    # it costs 1: it joins the chunk of "a" (8 + 1 <= 10); that chunk is the first written
    assert len(ids) == 1
    ids.clear()
    with pytest.raises(exc):
        chunk([obs_of_cost("a", 10), bad], 10 + 15)
    assert len(ids) == 2


def test_a_non_dict_item_fails_before_uuid_is_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "uuid", None)
    with pytest.raises(TypeError) as e:
        chunk([msg("m"), "not a dict"], 100)
    assert str(e.value) == "'str' object cannot be converted to 'dict'"
    with pytest.raises(ImportError):
        chunk([msg("m")], 100)
    with pytest.raises(ImportError):
        chunk([], 100)


def test_uuid_failures_end_the_call(monkeypatch):
    def boom():
        raise RuntimeError("no entropy")

    monkeypatch.setattr(uuid, "uuid4", boom)
    with pytest.raises(RuntimeError, match="no entropy"):
        chunk([msg("m")], 100)
    monkeypatch.setattr(uuid, "uuid4", lambda: "two\nlines")
    with pytest.raises(ValueError, match="header value for 'payload_id' holds a line break"):
        chunk([msg("m")], 100)


def test_uuid_module_is_looked_up_at_each_call(monkeypatch):
    fake = types.ModuleType("uuid")
    fake.uuid4 = lambda: "fake"
    monkeypatch.setitem(sys.modules, "uuid", fake)
    assert "payload_id: fake\n" in chunk([msg("m")], 100)[0]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: kn.chunk_payload_native([]), TypeError,
     "chunk_payload_native() missing 1 required positional argument: 'token_budget'"),
    (lambda: kn.chunk_payload_native([], budget=5), TypeError,
     "chunk_payload_native() got an unexpected keyword argument 'budget'"),
    (lambda: kn.chunk_payload_native([], None), TypeError, None),
    (lambda: kn.chunk_payload_native((), 5), TypeError,
     "argument 'records': 'tuple' object cannot be converted to 'list'"),
    (lambda: kn.chunk_payload_native([], 2 ** 63), OverflowError, None),
    (lambda: kn.chunk_payload_native([], 5, overlap=None), TypeError, None),
    (lambda: kn.chunk_payload_native([], 5, overlap=-1), OverflowError, None),
    (lambda: kn.chunk_payload_native([], 5, meta_fields="priority"), TypeError, None),
    (lambda: kn.chunk_payload_native([], 5, thread_id=1), TypeError,
     "argument 'thread_id': 'int' object cannot be converted to 'str'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text
    elif exc is TypeError:
        assert str(e.value).startswith("argument '")


class ClearingKey:
    """A dict key that compares equal to nothing and empties a list when compared."""

    def __init__(self, victim, name):
        self.victim = victim
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.victim.clear()
        return False


def test_list_shrunk_while_grouping(ids):
    records = []
    # The key comes first, so that looking "type" up meets it; storing "type" after it compares
    # them already, while the list is still empty.
    poisoned = {ClearingKey(records, "type"): 1}
    poisoned.update(msg("m1"))
    records.extend([msg("m0"), poisoned, msg("m2")])
    texts = chunk(records, 10_000)
    # the dicts read before the list was emptied are chunked; nothing stale is read
    assert records == []
    assert ids_of(texts) == [["m0", "m1"]]


def test_list_shrunk_while_measuring_and_writing(ids):
    records = []

    class Clearing:
        def __str__(self):
            records.clear()
            return "gone"

    records.extend([msg("m0", content=Clearing()), msg("m1"), tool("c"), res("c")])
    texts = chunk(records, 10_000)
    assert records == []
    assert ids_of(texts) == [["m0", "m1", "c", "c"]]


def test_list_shrunk_by_uuid4(monkeypatch):
    records = [obs_of_cost(f"o{i}", 30) for i in range(6)]
    monkeypatch.setattr(uuid, "uuid4", lambda: records.clear() or "id")
    texts = chunk(records, 50)
    assert ids_of(texts) == [[f"o{i}"] for i in range(6)]


def test_dicts_emptied_while_written(ids):
    rec = msg("m1")

    class Emptying:
        def __str__(self):
            rec.clear()
            return "x"

    rec["content"] = Emptying()
    with pytest.raises(ValueError):
        # the first write (measuring) empties the dict; the chunk's write finds no type
        chunk([rec], 1000)


def test_merge_of_overlapping_chunks_gives_every_record_once():
    records = [obs_of_cost(f"o{i}", 10 + i % 7, step=i) for i in range(40)] + [tool("c"), msg("m"), res("c")]
    texts = chunk(records, 60, overlap=1)
    assert sum(len(x) for x in ids_of(texts)) > len(records)
    merged = kn.merge_chunks_native(texts)
    assert [r["id"] for r in merged] == [r["id"] for r in records[:40]] + ["c", "c", "m"]
    assert merged[:40] == records[:40]


def test_merge_returns_the_readers_dicts_first_wins():
    a = lines(MAGIC, "records: 3", "msg|m|t|1|user|1|first|1|F", "msg|m|t|2|user|1|other step|1|F",
              "msg|m|u|1|user|1|other thread|1|F")
    b = lines(MAGIC, "meta: priority", "records: 2", "msg|m|t|1|user|1|second|1|F|5",
              "msg|n|t|1|user|1|new|1|F|N")
    merged = kn.merge_chunks_native([a, b])
    assert [r["content"] for r in merged] == ["first", "other step", "other thread", "new"]
    assert merged[3]["priority"] is None


@pytest.mark.parametrize("rows, kept", [
    # a step stored as None is keyed 0, True as 1
    (["msg|m|t|N|user|1|a|1|F", "msg|m|t|0|user|1|b|1|F"], ["a"]),
    (["msg|m|t|T|user|1|a|1|F", "msg|m|t|1|user|1|b|1|F", "msg|m|t|F|user|1|c|1|F"], ["a", "c"]),
    # an id or thread stored as None or a bool counts as ""
    (["msg|N|t|1|user|1|a|1|F", "msg|$0=|t|1|user|1|b|1|F", "msg|T|t|1|user|1|c|1|F"], ["a"]),
    (["msg|m|N|1|user|1|a|1|F", "msg|m|F|1|user|1|b|1|F"], ["a"]),
    # a quoted step is a str, which counts as 0
    (['msg|m|t|"7"|user|1|a|1|F', "msg|m|t|0|user|1|b|1|F", "msg|m|t|7|user|1|c|1|F"], ["a", "c"]),
])
def test_merge_keys(rows, kept):
    text = lines(MAGIC, f"records: {len(rows)}", *rows)
    assert [r["content"] for r in kn.merge_chunks_native([text])] == kept


@pytest.mark.parametrize("payloads, exc, text", [
    ([lines(MAGIC, "records: 0"), 5], TypeError, "'int' object cannot be converted to 'str'"),
    (["x"], ValueError, "Payload too short: missing header lines"),
    ([lines(MAGIC, "records: 2", "msg|m|t|1|user|1|a|1|F")], ValueError, "Record count mismatch: declared 2, found 1"),
    ([lines(MAGIC, "meta: foo", "records: 0")], ValueError, 'Unknown meta fields: ["foo"]'),
    ([lines(MAGIC, "records: 1", "msg|m|t|x|user|1|a|1|F")], ValueError,
     'Row 1: ValueError: Common field error in row "msg|m|t|x|user|1|a|1|F": ValueError: Invalid int token: "x"'),
    (["\ud800"], UnicodeEncodeError, None),
])
def test_merge_errors(payloads, exc, text):
    with pytest.raises(exc) as e:
        kn.merge_chunks_native(payloads)
    if text is not None:
        assert str(e.value) == text


def test_merge_arguments():
    assert kn.merge_chunks_native([]) == []
    with pytest.raises(TypeError) as e:
        kn.merge_chunks_native((lines(MAGIC, "records: 0"),))
    assert str(e.value) == "argument 'payloads': 'tuple' object cannot be converted to 'list'"
