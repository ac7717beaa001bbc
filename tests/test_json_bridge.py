"""The JSON bridge: from_json, to_json and compare_sizes, and what they pass to and require of the json module."""

import json
import sys
import types

import pytest

import _keldo_native as kn
from builders import MAGIC, lines

MSG = {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "role": "user", "turn": 1,
       "content": "h\u00e9llo \u65e5\u672c", "tokens": 3, "flagged": False}


def test_from_json_of_an_empty_array():
    assert kn.from_json("[]") == lines(MAGIC, "records: 0")
    assert kn.from_json("[]", context_window=10) == lines(MAGIC, "context_window: 10", "context_used: 1",
                                                            "records: 0")
    assert kn.from_json("[]", "t") == lines(MAGIC, "thread: t", "records: 0")


def test_from_json_writes_rows_without_meta_columns():
    records = [MSG, {"type": "tool", "id": "x", "thread_id": "t", "step": 2, "name": "search",
                     "args": {"q": [1, 2]}, "status": None, "priority": 5}]
    text = kn.from_json(json.dumps(records), thread_id="t", context_window=1000)
    rows = ["msg|m1|t1|1|user|1|h\u00e9llo \u65e5\u672c|3|F", "tool|x|t|2|search|{'q': [1, 2]}|N"]
    used = (len("\n".join(rows).encode()) + 3) // 4
    assert text == lines(MAGIC, "thread: t", "context_window: 1000", f"context_used: {used}", "records: 2", *rows)
    assert "meta" not in text and "priority" not in text


def test_from_json_budget_is_never_enforced():
    big = json.dumps([dict(MSG, content="x" * 1000)])
    assert "context_used: " in kn.from_json(big, context_window=1)


def test_from_json_large_context_window():
    assert "context_window: 9223372036854775808\n" in kn.from_json("[]", context_window=2**63)
    assert "context_window: 18446744073709551615\n" in kn.from_json("[]", context_window=2**64 - 1)
    with pytest.raises(OverflowError):
        kn.from_json("[]", context_window=-1)
    with pytest.raises(OverflowError):
        kn.from_json("[]", context_window=2**64)


@pytest.mark.parametrize("text, exc, message", [
    ('{"type": "msg"}', TypeError, "'dict' object cannot be converted to 'list'"),
    ("5", TypeError, "'int' object cannot be converted to 'list'"),
    ("[1]", TypeError, "'int' object cannot be converted to 'dict'"),
    ('[{"type": "msg"}, null]', TypeError, "'NoneType' object cannot be converted to 'dict'"),
    ("[{}]", ValueError, "Record missing 'type' field"),
    ('[{"type": 1}]', TypeError, "'int' object cannot be converted to 'str'"),
    ('[{"type": "nope"}]', ValueError, 'Unknown record type: "nope"'),
])
def test_from_json_errors(text, exc, message):
    for call in (kn.from_json, kn.compare_sizes):
        with pytest.raises(exc) as e:
            call(text)
        assert type(e.value) is exc
        assert str(e.value) == message


def test_from_json_invalid_json_raises_the_hosts_error():
    with pytest.raises(json.JSONDecodeError):
        kn.from_json("[")
    with pytest.raises(json.JSONDecodeError):
        kn.compare_sizes("")


def test_argument_errors():
    with pytest.raises(TypeError) as e:
        kn.from_json(b"[]")
    assert str(e.value) == "argument 'json_str': 'bytes' object cannot be converted to 'str'"
    with pytest.raises(UnicodeEncodeError):
        kn.from_json('["\ud800"]')
    with pytest.raises(TypeError) as e:
        kn.to_json(lines(MAGIC, "records: 0"), None)
    assert str(e.value) == "argument 'pretty': 'NoneType' object cannot be converted to 'bool'"
    with pytest.raises(TypeError) as e:
        kn.compare_sizes(None)
    assert str(e.value) == "argument 'json_str': 'NoneType' object cannot be converted to 'str'"


def test_to_json():
    text = kn.encode_agent_payload_native([MSG, dict(MSG, id="m2")], meta_fields=["priority"])
    records = [dict(MSG, priority=None), dict(MSG, id="m2", priority=None)]
    assert kn.to_json(text) == json.dumps(records, ensure_ascii=False)
    assert kn.to_json(text, True) == json.dumps(records, ensure_ascii=False, indent=2)
    assert "\u65e5\u672c" in kn.to_json(text, pretty=True)
    assert "\n" not in kn.to_json(text)
    assert kn.to_json(lines(MAGIC, "records: 0")) == "[]"
    # The meta key is dropped on the way back.
    back = kn.from_json(kn.to_json(text))
    assert back == lines(MAGIC, "records: 2", "msg|m1|t1|1|user|1|h\u00e9llo \u65e5\u672c|3|F",
                           "msg|m2|t1|1|user|1|h\u00e9llo \u65e5\u672c|3|F")


@pytest.mark.parametrize("text, message", [
    ("", "Payload too short: missing header lines"),
    ("x\nrecords: 0", 'Bad magic: expected "KELDO-AGENT v1", got "x"'),
    (lines(MAGIC, "records: 1"), "Record count mismatch: declared 1, found 0"),
])
def test_to_json_of_a_payload_that_does_not_read(text, message):
    with pytest.raises(ValueError) as e:
        kn.to_json(text)
    assert str(e.value) == message


def test_to_json_special_floats_follow_json_dumps():
    text = lines(MAGIC, "records: 1", "obs|o|t|1|s|c|nan")
    assert kn.to_json(text) == '[{"type": "obs", "id": "o", "thread_id": "t", "step": 1, "source": "s", ' \
                               '"content": "c", "confidence": NaN}]'


def test_compare_sizes():
    assert kn.compare_sizes("[]") == (2, 26, -1200.0)
    records = json.dumps([MSG] * 20, ensure_ascii=False)
    json_bytes, keldo_bytes, saving = kn.compare_sizes(records)
    assert json_bytes == len(records.encode())
    assert keldo_bytes == len(kn.from_json(records).encode())
    assert saving == (1 - keldo_bytes / json_bytes) * 100
    assert saving > 0
    assert [type(v) for v in kn.compare_sizes("[]")] == [int, int, float]


def test_json_module_is_looked_up_at_each_use(monkeypatch):
    seen = []

    class Records(list):
        pass

    fake = types.ModuleType("json")

    def loads(*args, **kwargs):
        seen.append((args, kwargs))
        return Records([{"type": "tool", "name": "n"}])

    def dumps(*args, **kwargs):
        seen.append((args, kwargs))
        return "dumped"

    fake.loads = loads
    fake.dumps = dumps
    monkeypatch.setitem(sys.modules, "json", fake)
    source = "not json at all"
    assert kn.from_json(source) == lines(MAGIC, "records: 1", "tool|N|N|N|n|N|N")
    assert seen[0][0][0] is source and len(seen[0][0]) == 1 and seen[0][1] == {}

    assert kn.to_json(lines(MAGIC, "records: 0"), pretty=True) == "dumped"
    args, kwargs = seen[1]
    assert args == ([],) and kwargs == {"indent": 2, "ensure_ascii": False}
    kn.to_json(lines(MAGIC, "records: 0"))
    assert seen[2][1] == {"ensure_ascii": False}

    fake.dumps = lambda *a, **k: b"bytes"
    with pytest.raises(TypeError) as e:
        kn.to_json(lines(MAGIC, "records: 0"))
    assert str(e.value) == "'bytes' object cannot be converted to 'str'"

    def failing(*a, **k):
        raise RuntimeError("host")

    fake.dumps = failing
    fake.loads = failing
    with pytest.raises(RuntimeError, match="host"):
        kn.to_json(lines(MAGIC, "records: 0"))
    with pytest.raises(RuntimeError, match="host"):
        kn.compare_sizes("[]")
    del fake.loads
    with pytest.raises(AttributeError):
        kn.from_json("[]")


def test_json_that_runs_code_which_shrinks_the_list(monkeypatch):
    records = []

    class Shrinks:
        def __str__(self):
            records.clear()
            return "s"

    records.extend([{"type": "tool", "args": Shrinks()}, {"type": "tool"}])
    fake = types.ModuleType("json")
    fake.loads = lambda text: records
    monkeypatch.setitem(sys.modules, "json", fake)
    assert kn.from_json("[]") == lines(MAGIC, "records: 1", "tool|N|N|N|N|s|N")
