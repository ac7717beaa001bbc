"""Constants, payload and record builders, and the strict deep equality that several test files use."""

import math

import _keldo_native as kn
from decoder_seeds import HEADER  # the binary form's magic and version bytes

MAGIC = "KELDO-AGENT v1"
META = ["parent_id", "from_agent", "to_agent", "priority"]
NO_MAGIC = "No 'KELDO-AGENT v1' magic line found in LLM output"
NO_REPAIR = "Could not repair LLM output"

# A dict-level msg record and its row.
MSG = {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "role": "user", "turn": 1,
       "content": "hello", "tokens": 3, "flagged": False}
MSG_LINE = "msg|m1|t1|1|user|1|hello|3|F"

NAN = object()  # stands for any NaN in expected values


def lines(*items):
    """The items as lines, each ending in a newline."""
    return "".join(item + "\n" for item in items)


def joined(*parts):
    """The parts joined by newlines, with none after the last."""
    return "\n".join(parts)


def payload(*rows):
    """An agent payload text: the magic line, then the given header and record lines."""
    return lines(MAGIC, *rows)


def hx(body):
    """A binary payload: the header, then the bytes written in hex."""
    return HEADER + bytes.fromhex(body)


def rec(type_, id_, step=1, fields=None, thread="t", meta=None):
    """A typed agent record; it has a "meta" entry only when meta is given."""
    r = {"type": type_, "id": id_, "thread_id": thread, "step": step, "fields": [] if fields is None else fields}
    if meta is not None:
        r["meta"] = meta
    return r


def rec_with_meta(type_, id_, step=1, fields=None, thread="t"):
    """A typed agent record with an empty "meta" entry."""
    return rec(type_, id_, step, fields, thread, {})


def tool(**over):
    """A typed tool record without meta, with the given entries replaced."""
    r = {"type": "tool", "id": "t1", "thread_id": "th", "step": 1, "fields": ["search", "q", "done"]}
    r.update(over)
    return r


def same(a, b):
    """Equality that also tells types apart (1 from 1.0 and True), keeps dict key order, and matches a NaN
    (or NAN) in b with a NaN in a."""
    if b is NAN or (isinstance(b, float) and math.isnan(b)):
        return isinstance(a, float) and math.isnan(a)
    if isinstance(b, dict):
        return isinstance(a, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in b)
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


def msg_of_cost(id_, cost, step=1, thread="t"):
    """A typed msg record whose row is exactly 4 * cost bytes long (an obs row where a msg row is too long)."""
    base = len(f"msg|{id_}|{thread}|{step}|user|1||1|F")
    if 4 * cost > base:
        return rec("msg", id_, step, ["user", 1, "x" * (4 * cost - base), 1, False], thread)
    base = len(f"obs|{id_}|{thread}|{step}|")
    assert 4 * cost > base
    return rec("obs", id_, step, ["x" * (4 * cost - base)], thread)


def obs_of_cost(id_, cost, thread="t", step=1):
    """A dict-level obs record whose row is exactly 4 * cost bytes, so that it costs `cost` tokens."""
    content = "c" * (4 * cost - 15 - len(id_) - len(thread) - len(str(step)) + 2)
    r = {"type": "obs", "id": id_, "thread_id": thread, "step": step, "source": "s", "content": content,
         "confidence": 0.5}
    assert len(kn.encode_agent_record_native(r)) == 4 * cost
    return r
