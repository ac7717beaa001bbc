"""Chunking rules that the typed and the dict-level chunkers share: the available budget after the header
estimate, greedy packing with overlap, tool and result groups, and oversized groups."""

import pytest

import _keldo_native as kn
from builders import msg_of_cost, obs_of_cost, rec

I64_MIN = -2 ** 63


class Typed:
    """chunk_payload_py over typed records."""

    DEFAULT_OVERLAP = 1

    FIELDS = {"tool": ["search", "q", "done"], "res": ["search", "d", "done", 1], "msg": ["user", 1, "c", 1, False]}

    def __repr__(self):
        return "typed"

    def sized(self, id_, cost):
        return msg_of_cost(id_, cost)

    def record(self, kind, id_, step=1, thread="t"):
        return rec(kind, id_, step, list(self.FIELDS[kind]), thread)

    def chunks(self, records, budget, **kw):
        """(id, step) of each record of each chunk, and each chunk's context window."""
        out = kn.chunk_payload_py(records, budget, **kw)
        return [[(r["id"], r["step"]) for r in c["records"]] for c in out], [c["header"]["context_window"] for c in out]


class Flat:
    """chunk_payload_native over dict-level records."""

    DEFAULT_OVERLAP = 0

    FIELDS = {"tool": {"name": "n", "args": "a", "status": "done"},
              "res": {"name": "n", "data": "d", "status": "done", "latency_ms": 1},
              "msg": {"role": "user", "turn": 1, "content": "c", "tokens": 1, "flagged": False}}

    def __repr__(self):
        return "dict"

    def sized(self, id_, cost):
        return obs_of_cost(id_, cost)

    def record(self, kind, id_, step=1, thread="t"):
        return {"type": kind, "id": id_, "thread_id": thread, "step": step, **self.FIELDS[kind]}

    def chunks(self, records, budget, **kw):
        texts = kn.chunk_payload_native(records, budget, **kw)
        windows = [int(t.split("context_window: ", 1)[1].split("\n", 1)[0]) for t in texts]
        return [[(r["id"], r["step"]) for r in kn.decode_agent_payload_native(t)] for t in texts], windows


TYPED, FLAT = Typed(), Flat()
SIDES = [TYPED, FLAT]


def ids(chunks):
    return [[i for i, _ in c] for c in chunks]


BUDGETS = [
    (100, "t1", 85),       # 60 header bytes -> 15
    (100, None, 85),       # 58 bytes -> still 15
    (100, "t12", 84),      # 61 bytes -> 16
    (100, "", 85),         # the empty thread is given but adds nothing
    (0, "t1", 10),
    (0, None, 10),
    (0, "a long thread name that is long", 10),
    (25, None, 10),
    (26, None, 11),
    (10**6, None, 10**6 - 16),  # 62 bytes
    (99_999, None, 99_999 - 15),
    (1000, "t" * 40, 1000 - (55 + 40 + 4 + 3) // 4),
]
# The dict-level budget is signed; below the floor it is the floor.
NEGATIVE_BUDGETS = [
    (-5, None, 10),
    (-5, "t", 10),
    (I64_MIN, None, 10),
    (I64_MIN, "t" * 100, 10),
]


@pytest.mark.parametrize("side, budget, thread, available",
                         [(s, *case) for s in SIDES for case in BUDGETS] + [(FLAT, *c) for c in NEGATIVE_BUDGETS])
def test_available_budget(side, budget, thread, available):
    # Two groups whose costs sum to `available` share a chunk; one token more splits them.
    a = available // 2
    b = available - a
    kw = {} if thread is None else {"thread_id": thread}
    fits, windows = side.chunks([side.sized("a", a), side.sized("b", b)], budget, overlap=0, **kw)
    assert ids(fits) == [["a", "b"]]
    assert windows == [budget]
    over, _ = side.chunks([side.sized("a", a), side.sized("b", b + 1)], budget, overlap=0, **kw)
    assert ids(over) == [["a"], ["b"]]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("cost, names, budget, thread, overlap, expected", [
    # 85 available, groups of 40: two fill a chunk
    (40, "abcde", 100, "t1", 0, [["a", "b"], ["c", "d"], ["e"]]),
    (40, "abcde", 100, "t1", 1, [["a", "b"], ["b", "c"], ["c", "d"], ["d", "e"]]),
    # Two or more groups held: nothing carried from a two-group chunk.
    (40, "abcde", 100, "t1", 2, [["a", "b"], ["c", "d"], ["e"]]),
    (40, "abcde", 100, "t1", 2**64 - 1, [["a", "b"], ["c", "d"], ["e"]]),
    # 30 available, groups of 10
    (10, "abcdefg", 30 + (55 + 2) // 4 + 1, None, 0, [["a", "b", "c"], ["d", "e", "f"], ["g"]]),
    (10, "abcdefg", 30 + (55 + 2) // 4 + 1, None, 1, [["a", "b", "c"], ["c", "d", "e"], ["e", "f", "g"]]),
    (10, "abcdefg", 30 + (55 + 2) // 4 + 1, None, 2,
     [["a", "b", "c"], ["b", "c", "d"], ["c", "d", "e"], ["d", "e", "f"], ["e", "f", "g"]]),
    (10, "abcdefg", 30 + (55 + 2) // 4 + 1, None, 3, [["a", "b", "c"], ["d", "e", "f"], ["g"]]),
    (10, "abcdefg", 30 + (55 + 2) // 4 + 1, None, 2**64 - 1, [["a", "b", "c"], ["d", "e", "f"], ["g"]]),
])
def test_overlap(side, cost, names, budget, thread, overlap, expected):
    kw = {} if thread is None else {"thread_id": thread}
    chunks, _ = side.chunks([side.sized(x, cost) for x in names], budget, overlap=overlap, **kw)
    assert ids(chunks) == expected


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("records, order", [
    # A result moves up behind its tool.
    ([("tool", "a"), ("msg", "m"), ("res", "a")], ["a", "a", "m"]),
    # A result before any tool of its id stays where it is, alone.
    ([("res", "a"), ("msg", "m"), ("tool", "a")], ["a", "m", "a"]),
    ([("res", "a"), ("tool", "a"), ("msg", "m")], ["a", "a", "m"]),
    # A second result of one tool stays where it is.
    ([("tool", "a"), ("res", "a"), ("res", "a")], ["a", "a", "a"]),
    # Two tools of one id are answered in order.
    ([("tool", "a", 1), ("tool", "a", 2), ("msg", "m"), ("res", "a", 3), ("res", "a", 4)],
     [("a", 1), ("a", 3), ("a", 2), ("a", 4), ("m", 1)]),
    ([("tool", "1"), ("tool", "1"), ("msg", "m"), ("res", "1"), ("res", "1")], ["1", "1", "1", "1", "m"]),
    ([("tool", "x"), ("tool", "y"), ("res", "y"), ("res", "x")], ["x", "x", "y", "y"]),
    # Thread and step play no part in matching.
    ([("tool", "a", 5, "x"), ("msg", "m"), ("res", "a", 1, "y")], ["a", "a", "m"]),
    # Ids are compared exactly.
    ([("tool", "a"), ("msg", "m"), ("res", "A")], ["a", "m", "A"]),
])
def test_groups_order_records(side, records, order):
    chunks, _ = side.chunks([side.record(*r) for r in records], 10**9)
    assert len(chunks) == 1
    if isinstance(order[0], tuple):
        assert chunks[0] == order
    else:
        assert ids(chunks) == [order]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("costs", [(10, 500, 10), (5, 500, 5)])
def test_an_oversized_group_gets_a_chunk_of_its_own(side, costs):
    records = [side.sized(x, c) for x, c in zip(["a", "big", "b"], costs)]
    chunks, _ = side.chunks(records, 100, thread_id="t1", overlap=0)
    assert ids(chunks) == [["a"], ["big"], ["b"]]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("costs, overlap, expected", [
    # 85 available: groups of 30 and 30 fill a chunk; the last one is repeated beside the 60.
    ((30, 30, 60), 1, [["g0", "g1"], ["g1", "g2"]]),
    ((30, 30, 60), 0, [["g0", "g1"], ["g2"]]),
    # Groups of half the budget fill a chunk each: nothing is repeated.
    ((50, 50, 50), 1, [["g0"], ["g1"], ["g2"]]),
    ((20,) * 6, 2, [["g0", "g1", "g2", "g3"], ["g2", "g3", "g4", "g5"]]),
])
def test_overlap_of_groups_of_different_costs(side, costs, overlap, expected):
    records = [side.sized(f"g{i}", c) for i, c in enumerate(costs)]
    chunks, _ = side.chunks(records, 100, thread_id="t1", overlap=overlap)
    assert ids(chunks) == expected


@pytest.mark.parametrize("side", SIDES)
def test_default_overlap(side):
    # One repeated group on the typed side, none on the dict-level side.
    records = [side.sized(x, 40) for x in "abc"]
    assert side.chunks(records, 100, thread_id="t1") == side.chunks(records, 100, thread_id="t1",
                                                                    overlap=side.DEFAULT_OVERLAP)
    expected = [["a", "b"], ["b", "c"]] if side.DEFAULT_OVERLAP == 1 else [["a", "b"], ["c"]]
    assert ids(side.chunks(records, 100, thread_id="t1")[0]) == expected
    # Without overlap every record is in one chunk only, in order.
    varied = [side.sized(f"o{i}", 7 + i % 5) for i in range(60)]
    assert sum(ids(side.chunks(varied, 60, overlap=0)[0]), []) == [f"o{i}" for i in range(60)]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("costs, budget, thread", [((42, 43), 100, "t1"), ((40, 45), 100, None)])
def test_meta_columns_count_toward_the_cost(side, costs, budget, thread):
    # The two fill the available budget exactly; one more column ("|N", 2 bytes) on each record rounds both
    # up, whatever the name.
    kw = {} if thread is None else {"thread_id": thread}
    pair = [side.sized("a", costs[0]), side.sized("b", costs[1])]
    assert ids(side.chunks(pair, budget, overlap=0, **kw)[0]) == [["a", "b"]]
    assert ids(side.chunks(pair, budget, overlap=0, meta_fields=[], **kw)[0]) == [["a", "b"]]
    # (The dict-level chunks are read back here, and its reader refuses a name outside the four.)
    for names in [["priority"], ["parent_id"]] + ([["bogus"]] if side is TYPED else []):
        assert ids(side.chunks(pair, budget, overlap=0, meta_fields=names, **kw)[0]) == [["a"], ["b"]]
