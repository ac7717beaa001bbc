"""The dict-level payload writer where it is its own (header lines, context used, budget, payload ids, the
caller's code changing the list) and the reader's header lines and meta columns. The refusals and header rules
both payload codecs share are in test_payload_shared.py."""

import sys
import types
import uuid

import pytest

import _keldo_native as kn
from builders import MAGIC, MSG, MSG_LINE, lines
from host_values import Text
from keldo.core import _agent

TOOL = {"type": "tool", "id": "1", "thread_id": "t", "step": 1, "name": "n", "args": "a", "status": "s"}


def enc(records, **kw):
    return kn.encode_agent_payload_native(records, **kw)


def dec(text):
    return kn.decode_agent_payload_native(text)


def test_empty_payloads():
    assert enc([]) == lines(MAGIC, "records: 0")
    assert enc([], context_window=100) == lines(MAGIC, "context_window: 100", "context_used: 1", "records: 0")


def test_every_header_line_in_order():
    text = enc([MSG], thread_id="t", context_window=50, meta_fields=["priority", "to_agent"], payload_id="p",
               parent_payload_id="pp", agent_id="a", session_id="s", schema_version="1.0.0")
    row = MSG_LINE + "|N|N"
    assert text == lines(MAGIC, "thread: t", "context_window: 50", f"context_used: {(len(row) + 3) // 4}",
                           "payload_id: p", "parent_payload_id: pp", "agent_id: a", "session_id: s",
                           "schema_version: 1.0.0", "meta: priority,to_agent", "records: 1", row)


def test_large_payloads_of_changing_sizes_in_turn():
    # Large output buffers are kept from one call to the next: a smaller payload after a larger one must not
    # carry any of its bytes, and a larger one after a smaller one must grow past the kept block.
    def big(n, fill):
        return [dict(MSG, id=str(i), content=fill * 700) for i in range(n)]

    for n, fill in [(300, "a"), (20, "b"), (0, "c"), (900, "d"), (120, "e")]:
        text = enc(big(n, fill))
        rows = text.splitlines()[2:]
        assert rows == [MSG_LINE.replace("|m1|", f"|{i}|").replace("hello", fill * 700) for i in range(n)]
        assert dec(text) == big(n, fill)


def test_values_are_written_as_passed():
    assert enc([], thread_id="") == lines(MAGIC, "thread: ", "records: 0")
    assert enc([], agent_id=" x ", schema_version="not a version") == lines(
        MAGIC, "agent_id:  x ", "schema_version: not a version", "records: 0")
    assert enc([], context_window=-5, auto_context=False) == lines(MAGIC, "context_window: -5", "records: 0")
    assert enc([], meta_fields=["foo"]) == lines(MAGIC, "meta: foo", "records: 0")
    assert enc([], meta_fields=[]) == lines(MAGIC, "records: 0")


def test_context_used_counts_the_rows_joined_by_line_feeds():
    assert len("tool|1|t|1|n|a|s") == 16
    assert "context_used: 4\n" in enc([TOOL], context_window=4)
    # Two rows of 16 bytes and one line feed between them: 33 bytes, 9 tokens.
    assert "context_used: 9\n" in enc([TOOL, TOOL], context_window=1000)
    assert "context_used" not in enc([TOOL], context_window=4, auto_context=False)
    assert "context_used" not in enc([TOOL], auto_context=True)
    big = dict(TOOL, args="x" * 10_000)
    assert "context_used: " in enc([big], context_window=10, enforce_budget=False)


def test_budget():
    assert enc([TOOL], context_window=4, enforce_budget=True).startswith(MAGIC)
    with pytest.raises(_agent.ContextBudgetExceededError) as e:
        enc([TOOL], context_window=3, enforce_budget=True)
    assert (e.value.context_window, e.value.context_used) == (3, 4)
    assert e.value.args == (3, 4)
    # Without auto_context there is no context used, so nothing to check.
    big = dict(TOOL, args="x" * 10_000)
    assert enc([big], context_window=1, enforce_budget=True, auto_context=False).startswith(MAGIC)
    with pytest.raises(_agent.ContextBudgetExceededError) as e:
        enc([], context_window=-1, enforce_budget=True)
    assert (e.value.context_window, e.value.context_used) == (-1, 1)
    with pytest.raises(_agent.ContextBudgetExceededError) as e:
        enc([], context_window=-(2**63), enforce_budget=True)
    assert e.value.context_window == -(2**63)
    assert enc([], context_window=1, enforce_budget=True) == lines(
        MAGIC, "context_window: 1", "context_used: 1", "records: 0")


def test_budget_class_is_looked_up_at_each_use(monkeypatch):
    class Custom(Exception):
        pass

    calls = []

    def factory(*args):
        calls.append(args)
        return Custom("over")

    monkeypatch.setattr(_agent, "ContextBudgetExceededError", factory)
    with pytest.raises(Custom, match="over"):
        enc([TOOL], context_window=3, enforce_budget=True)
    assert calls == [(3, 4)]
    assert all(type(a) is int for a in calls[0])

    monkeypatch.setattr(_agent, "ContextBudgetExceededError", lambda w, u: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        enc([TOOL], context_window=3, enforce_budget=True)

    def raising(w, u):
        raise LookupError("constructor")

    monkeypatch.setattr(_agent, "ContextBudgetExceededError", raising)
    with pytest.raises(LookupError, match="constructor"):
        enc([TOOL], context_window=3, enforce_budget=True)

    monkeypatch.delattr(_agent, "ContextBudgetExceededError")
    with pytest.raises(AttributeError):
        enc([TOOL], context_window=3, enforce_budget=True)
    # Not needed, not looked up.
    assert enc([TOOL], context_window=4, enforce_budget=True).startswith(MAGIC)


def test_auto_payload_id():
    first = enc([], payload_id="given", auto_payload_id=True)
    second = enc([], auto_payload_id=True)
    ids = [line[len("payload_id: "):] for text in (first, second) for line in text.splitlines()
           if line.startswith("payload_id: ")]
    assert len(ids) == 2 and ids[0] != ids[1]
    assert all(str(uuid.UUID(i)) == i for i in ids)
    assert "given" not in first
    assert enc([], payload_id="given") == lines(MAGIC, "payload_id: given", "records: 0")


def test_uuid_module_is_looked_up_at_each_use(monkeypatch):
    fake = types.ModuleType("uuid")
    fake.uuid4 = lambda: Text("fixed-id")
    monkeypatch.setitem(sys.modules, "uuid", fake)
    assert enc([], auto_payload_id=True) == lines(MAGIC, "payload_id: fixed-id", "records: 0")

    def broken():
        raise OSError("no entropy")

    fake.uuid4 = broken
    with pytest.raises(OSError, match="no entropy"):
        enc([], auto_payload_id=True)
    # Rows are written first: their error wins over the id's.
    with pytest.raises(ValueError, match="Record missing 'type' field"):
        enc([{}], auto_payload_id=True)
    fake.uuid4 = lambda: Text("a\nrecords: 0")
    with pytest.raises(ValueError) as e:
        enc([], auto_payload_id=True)
    assert str(e.value) == "header value for 'payload_id' holds a line break"


def test_rows_come_first():
    # A bad row is reported before a refused header value or an exceeded budget.
    with pytest.raises(ValueError, match="Record missing 'type' field"):
        enc([{}], thread_id="a\nb", context_window=-1, enforce_budget=True)
    # The budget is checked before the header values.
    with pytest.raises(_agent.ContextBudgetExceededError):
        enc([TOOL], thread_id="a\nb", context_window=1, enforce_budget=True)


def test_items_and_rows_errors():
    with pytest.raises(TypeError) as e:
        enc([MSG, 3])
    assert str(e.value) == "'int' object cannot be converted to 'dict'"
    with pytest.raises(ValueError) as e:
        enc([MSG, {"type": "nope"}])
    assert str(e.value) == 'Unknown record type: "nope"'
    with pytest.raises(TypeError) as e:
        enc([{"type": None}])
    assert str(e.value) == "'NoneType' object cannot be converted to 'str'"

    class OddDict(dict):
        pass

    assert enc([OddDict(TOOL)]) == lines(MAGIC, "records: 1", "tool|1|t|1|n|a|s")


@pytest.mark.parametrize("kw, exc, text", [
    ({"records": (TOOL,)}, TypeError, "argument 'records': 'tuple' object cannot be converted to 'list'"),
    ({"records": [], "thread_id": 5}, TypeError, "argument 'thread_id': 'int' object cannot be converted to 'str'"),
    ({"records": [], "auto_context": None}, TypeError,
     "argument 'auto_context': 'NoneType' object cannot be converted to 'bool'"),
    ({"records": [], "enforce_budget": 1}, TypeError,
     "argument 'enforce_budget': 'int' object cannot be converted to 'bool'"),
    ({"records": [], "meta_fields": "priority"}, TypeError,
     "argument 'meta_fields': a str cannot be taken as a list of texts"),
    ({"records": [], "context_window": 2**63}, OverflowError, None),
    ({"records": [], "context_window": 1.5}, TypeError, None),
])
def test_argument_errors(kw, exc, text):
    with pytest.raises(exc) as e:
        kn.encode_agent_payload_native(**kw)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


def test_list_grown_by_user_code():
    # The header counts what was written, here with one more digit than the
    # list's length when the call began.
    records = []

    class Grows:
        def __str__(self):
            records.extend([TOOL] * 9)
            return "g"

    for kw in ({}, {"payload_id": "p"}, {"context_window": 100}):
        records[:] = [dict(TOOL, name=Grows())]
        text = enc(records, **kw)
        assert text.splitlines()[-11:-10] == ["records: 10"]
        assert text.splitlines()[-10:] == ["tool|1|t|1|g|a|s"] + ["tool|1|t|1|n|a|s"] * 9


def test_list_shrunk_by_user_code():
    records = []

    class Shrinks:
        def __str__(self):
            del records[1:]
            return "s"

    records.extend([dict(TOOL, name=Shrinks()), TOOL, TOOL])
    assert enc(records) == lines(MAGIC, "records: 1", "tool|1|t|1|s|a|s")

    class Empties:
        def __index__(self):
            records.clear()
            return 2

    records[:] = [dict(MSG, step=Empties()), MSG]
    assert enc(records, context_window=100) == lines(
        MAGIC, "context_window: 100", f"context_used: {(len(MSG_LINE) + 3) // 4}", "records: 1",
        "msg|m1|t1|2|user|1|hello|3|F")


def test_header_lines():
    text = lines(MAGIC, "thread: a", "context_window:   4096  ", "context_used: +7", "# comment", "",
                   "meta:priority", "Records: 5", " records: 5", "thread: b", "meta: priority, to_agent", "meta: ",
                   "meta: , priority ,,", "records: +2", MSG_LINE + "|3", MSG_LINE + "|N")
    out = dec(text)
    assert [r["priority"] for r in out] == [3, None]
    assert dec(lines(MAGIC, "context_window: 1\r", "records: 0")) == []
    assert dec(lines(MAGIC, "context_window: \u00a0-12\u3000", "records: 0")) == []
    assert dec(lines(MAGIC, "records:  1 ", MSG_LINE)) == [MSG]
    # An empty meta line clears the names.
    assert dec(lines(MAGIC, "meta: priority", "meta:    ", "records: 1", MSG_LINE)) == [MSG]


def test_reader_meta_columns():
    text = lines(MAGIC, "meta: priority,from_agent,parent_id,to_agent", "records: 1", MSG_LINE + "|5|T|N|$0=")
    rec = dec(text)[0]
    assert list(rec)[-4:] == ["priority", "from_agent", "parent_id", "to_agent"]
    assert (rec["priority"], rec["from_agent"], rec["parent_id"], rec["to_agent"]) == (5, True, None, "")


ALL_TYPES = [
    MSG,
    TOOL,
    {"type": "res", "id": "r", "thread_id": "t", "step": 2, "name": "n", "data": None, "status": "ok",
     "latency_ms": 12},
    {"type": "plan", "id": "p", "thread_id": "t", "step": 3, "index": 1, "description": "a|b\nc", "status": "x"},
    {"type": "obs", "id": "o", "thread_id": "t", "step": 4, "source": "s", "content": "\u65e5\u672c",
     "confidence": 0.75},
    {"type": "err", "id": "e", "thread_id": "t", "step": 5, "code": "E", "message": 'say "x"', "source": "s",
     "recoverable": False},
    {"type": "mem", "id": "m", "thread_id": "t", "step": 6, "key": "k", "value": "N", "confidence": 1e-5,
     "ttl": 30},
    {"type": "rag", "id": "g", "thread_id": "t", "step": 7, "rank": 1, "score": 0.5, "source": "s", "chunk": "",
     "used": True},
    {"type": "hyp", "id": "h", "thread_id": "t", "step": 8, "statement": "s", "evidence": "$0=", "score": 2.0,
     "accepted": True},
    {"type": "cot", "id": "c", "thread_id": "t", "step": 9, "index": 0, "cot_type": "T", "text": "\\",
     "confidence": 1.0},
]


def test_round_trip_of_every_type():
    assert dec(enc(ALL_TYPES, thread_id="t", context_window=10_000, payload_id="p")) == ALL_TYPES
    meta = ["priority", "parent_id", "from_agent", "to_agent"]
    with_meta = [dict(r, priority=i, parent_id=f"p{i}", from_agent="a", to_agent="F") for i, r in enumerate(ALL_TYPES)]
    assert dec(enc(with_meta, meta_fields=meta)) == with_meta


def test_writer_meta_name_outside_the_four_is_refused_by_the_reader():
    text = enc([dict(MSG, foo="x")], meta_fields=["foo"])
    assert text.endswith(MSG_LINE + "|x\n")
    with pytest.raises(ValueError) as e:
        dec(text)
    assert str(e.value) == 'Unknown meta fields: ["foo"]'


def test_reader_argument_error():
    with pytest.raises(TypeError) as e:
        dec(None)
    assert str(e.value) == "argument 'text': 'NoneType' object cannot be converted to 'str'"
    with pytest.raises(UnicodeEncodeError):
        dec(MAGIC + "\nrecords: 0\n\ud800")


def test_binary_and_huge_inputs_do_not_crash():
    blob = bytes(range(256)).decode("latin-1")
    for text in [blob, MAGIC + "\n" + blob, lines(MAGIC, "records: 1", blob), lines(MAGIC, "records: 1", '"' * 10_001),
                 lines(MAGIC, "records: 1", "msg|" + "|" * 100_000)]:
        with pytest.raises(ValueError):
            dec(text)
    many = lines(MAGIC, "records: 50000", *(["tool|1|t|1|n|a|s"] * 50_000))
    assert len(dec(many)) == 50_000
