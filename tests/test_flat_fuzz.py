"""Generated inputs for the dict-level codec: well-typed records read back as written, and the readers end in
a result or their ValueError for any text."""

from hypothesis import given, settings, strategies as st

import _keldo_native as kn
from builders import META, same

SCHEMA = {
    "msg": [("role", "s", True), ("turn", "d", True), ("content", "s", True), ("tokens", "d", True),
            ("flagged", "b", True)],
    "tool": [("name", "s", True), ("args", "s", True), ("status", "s", True)],
    "res": [("name", "s", True), ("data", "s", False), ("status", "s", True), ("latency_ms", "d", True)],
    "plan": [("index", "d", True), ("description", "s", True), ("status", "s", True)],
    "obs": [("source", "s", True), ("content", "s", True), ("confidence", "f", True)],
    "err": [("code", "s", True), ("message", "s", True), ("source", "s", True), ("recoverable", "b", True)],
    "mem": [("key", "s", True), ("value", "s", True), ("confidence", "f", True), ("ttl", "d", False)],
    "rag": [("rank", "d", True), ("score", "f", True), ("source", "s", True), ("chunk", "s", True),
            ("used", "b", True)],
    "hyp": [("statement", "s", True), ("evidence", "s", True), ("score", "f", True), ("accepted", "b", True)],
    "cot": [("index", "d", True), ("cot_type", "s", True), ("text", "s", True), ("confidence", "f", True)],
}

texts = st.one_of(
    st.sampled_from(["", "N", "T", "F", "$0=", '"', '""', "|", "\\", "\\n", "a|b", "\r\n", "\t", "\u00a0",
                     "\u65e5\u672c", '"quoted"', "x\\", "e\u0301"]),
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=30),
)
ints = st.integers(-(2**63), 2**63 - 1)
floats = st.floats(allow_nan=True, allow_infinity=True)
VALUES = {"s": texts, "d": ints, "f": floats, "b": st.booleans()}


@st.composite
def records(draw, meta):
    rtype = draw(st.sampled_from(sorted(SCHEMA)))
    rec = {"type": rtype, "id": draw(texts), "thread_id": draw(texts), "step": draw(ints)}
    for name, letter, required in SCHEMA[rtype]:
        rec[name] = draw(VALUES[letter]) if required or draw(st.booleans()) else None
    for name in meta:
        rec[name] = draw(st.none() | (ints if name == "priority" else texts))
    return rec


@st.composite
def payloads(draw):
    meta = draw(st.lists(st.sampled_from(META), max_size=4))
    return meta, draw(st.lists(records(meta), max_size=8))


@settings(max_examples=300, deadline=None)
@given(payloads())
def test_well_typed_records_read_back(data):
    meta, recs = data
    text = kn.encode_agent_payload_native(recs, thread_id="t", context_window=10**6, meta_fields=meta)
    assert same(kn.decode_agent_payload_native(text), recs)
    # Only line feeds end lines: str.splitlines would also cut at form feeds and the like.
    assert same(kn.decode_agent_stream_native(text.split("\n")), recs)
    for rec in recs:
        assert same(kn.decode_agent_record_native(kn.encode_agent_record_native(rec, meta), meta), rec)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.none(), st.booleans(), ints, floats, texts, st.integers()))
def test_field_tokens_read_back_under_the_string_path(value):
    token = kn.encode_agent_field(value)
    assert "\n" not in token and "\r" not in token
    if isinstance(value, str):
        assert kn.decode_agent_field(token, "s") == value


pieces = st.sampled_from(["KELDO-AGENT v1", "records: ", "meta: ", "priority", "context_window: ", "thread: ",
                          "msg", "tool", "res", "|", '"', "\\", "\n", "\r", "N", "T", "$0=", "1", "-", "e", ".",
                          ",", " ", "\u00e9", "\U0001F600", "x"])
noise = st.lists(pieces, max_size=40).map("".join)


@settings(max_examples=500, deadline=None)
@given(noise)
def test_readers_are_total(text):
    for call in (kn.decode_agent_payload_native, kn.decode_agent_record_native):
        try:
            out = call(text)
        except ValueError:
            continue
        assert isinstance(out, (list, dict))
    try:
        kn.decode_agent_stream_native(text.split("\n"))
    except ValueError:
        pass
    for letter in ["s", "d", "f", "b", "", "xy"]:
        kn.decode_agent_field(text, letter)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(sorted(SCHEMA)), st.lists(noise, max_size=10)), max_size=5))
def test_rows_of_any_tokens(rows):
    lines = ["|".join([t] + cols) for t, cols in rows]
    text = "KELDO-AGENT v1\nmeta: priority\nrecords: %d\n" % len(lines) + "\n".join(lines)
    try:
        out = kn.decode_agent_payload_native(text)
    except ValueError as e:
        assert str(e)
    else:
        assert len(out) == len(lines)
