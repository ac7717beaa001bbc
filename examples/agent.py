"""The agent protocol in both implementations: a short conversation written, validated, chunked to a token
budget and merged back, compressed, and a model's untidy answer repaired."""

import _keldo_native as kn

THREAD = "t1"


def flat(type_, id_, step, **fields):
    """A record for the dict-level (`*_native`) functions: every field at the top level."""
    return {"type": type_, "id": id_, "thread_id": THREAD, "step": step, **fields}


conversation = [
    flat("msg", "m1", 1, role="user", turn=1, content="What is the weather in Lisbon?", tokens=8,
         flagged=False),
    flat("plan", "p1", 2, index=1, description="look the weather up", status="active"),
    flat("tool", "c1", 3, name="weather", args='{"city": "Lisbon"}', status="done"),
    flat("res", "c1", 4, name="weather", data='{"temp": 21, "sky": "clear"}', status="done", latency_ms=180),
    flat("cot", "r1", 5, index=1, cot_type="conclude", text="21 degrees and clear", confidence=0.9),
    flat("msg", "m2", 6, role="assistant", turn=1, content="It is 21 degrees and clear in Lisbon.", tokens=11,
         flagged=False),
]


def typed(rec):
    """The same record for the typed (`*_py`) functions: fields by position, in the schema's order."""
    common = ("type", "id", "thread_id", "step")
    return {**{k: rec[k] for k in common}, "fields": [v for k, v in rec.items() if k not in common],
            "meta": {}}


records = [typed(r) for r in conversation]

print("== Writing the payload")
text_py = kn.encode_payload_py({"thread_id": THREAD, "context_window": 4000}, records)
text_native = kn.encode_agent_payload_native(conversation, thread_id=THREAD, context_window=4000)
print(text_native, end="")
print("typed rows == dict-level rows:", text_py.split("records: ")[1] == text_native.split("records: ")[1])

print("\n== Validating")
print("typed:     ", kn.validate_payload_str_py(text_native))
print("dict-level:", kn.validate_agent_payload_native(text_native))
broken = text_native.replace("|done|180", "|finished|180")
error = kn.validate_payload_str_py(broken)["error"]
print("typed, bad status:     ", error["message"], "->", error["suggestion"])
valid, finding = kn.validate_agent_payload_native(broken, structured=True)
print("dict-level, bad status:", valid, finding.field, finding.expected, finding.got)

print("\n== Chunking to a budget of 40 tokens and merging back")
chunks_py = kn.chunk_payload_py(records, 40, thread_id=THREAD)
print("typed:     ", [(c["header"]["payload_id"], c["header"]["record_count"]) for c in chunks_py])
print("           merged back equal:", kn.merge_chunks_py(chunks_py) == records)
chunks_native = kn.chunk_payload_native(conversation, 40, thread_id=THREAD, overlap=1)
print("dict-level:", [len(kn.decode_agent_payload_native(c)) for c in chunks_native], "records per chunk")
print("           merged back equal:", kn.merge_chunks_native(chunks_native) == conversation)

print("\n== Compressing the context")
# Records without a `priority` meta value count as priority 3; those at or below keep_priority are kept as
# they are (the typed default is 3, the dict-level default 2), so a finished tool call is folded into a mem.
kept_py = kn.compress_context_py(records, keep_priority=2)
print("typed, completed sequences:", [(r["type"], r["id"]) for r in kept_py])
kept_native = kn.compress_context_native(conversation, strategy="sliding_window", window_size=2)
print("dict-level, last two kept: ", [(r["type"], r["id"]) for r in kept_native])
print("summary:", kept_native[0]["value"])

print("\n== Repairing a model's answer")
row = text_native.splitlines()[-1]
answer = f"""Sure! Here is the payload you asked for:
```keldo
KELDO-AGENT v1
thread: {THREAD}
records: 7
{row}
msg|m3|{THREAD}|7|user|oops
```
Let me know if you need anything else."""
repaired = kn.parse_llm_output_py(answer, thread_id=THREAD)
print("typed:     ", repaired["header"], [r["id"] for r in repaired["records"]])
print("dict-level:", kn.parse_llm_output_native(answer, thread_id=THREAD).splitlines())
