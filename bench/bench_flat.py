"""Dict-level agent payloads and the JSON bridge against json and orjson on the same 10,000 flat records."""

import json
import random

import _keldo_native as kn
from _common import report

try:
    import orjson
except ImportError:  # the bench extras are optional
    orjson = None


def make_flat_records(n: int = 10_000, seed: int = 11) -> list[dict]:
    rng = random.Random(seed)
    words = ["search", "result", "plan", "the", "agent", "context", "window", "token", "query", "answer",
             "memory", "tool", "call", "error", "retry", "summary", "source", "chunk", "score", "step"]

    def sentence(k: int) -> str:
        return " ".join(rng.choice(words) for _ in range(k))

    out = []
    for i in range(n):
        common = {"id": f"r{i}", "thread_id": f"t{i // 100}", "step": i}
        kind = i % 6
        if kind == 0:
            rec = {"type": "msg", **common, "role": rng.choice(["user", "assistant"]), "turn": i // 2,
                   "content": sentence(rng.randrange(5, 25)), "tokens": rng.randrange(5, 400),
                   "flagged": rng.random() < 0.05}
        elif kind == 1:
            rec = {"type": "tool", **common, "name": rng.choice(["search", "fetch", "sql"]),
                   "args": '{"q": "' + sentence(3) + '"}', "status": "ok"}
        elif kind == 2:
            rec = {"type": "res", **common, "name": "search", "data": sentence(rng.randrange(3, 15)),
                   "status": "ok", "latency_ms": rng.randrange(1, 2000)}
        elif kind == 3:
            rec = {"type": "obs", **common, "source": "web", "content": sentence(8),
                   "confidence": round(rng.random(), 3)}
        elif kind == 4:
            rec = {"type": "rag", **common, "rank": rng.randrange(1, 10), "score": rng.random(),
                   "source": f"doc{rng.randrange(500)}", "chunk": sentence(12), "used": rng.random() < 0.5}
        else:
            rec = {"type": "mem", **common, "key": f"k{rng.randrange(300)}", "value": sentence(4),
                   "confidence": round(rng.random(), 2), "ttl": None if rng.random() < 0.5 else 3600}
        out.append(rec)
    return out


def main() -> None:
    records = make_flat_records()
    text = kn.encode_agent_payload_native(records, thread_id="bench", context_window=1_000_000)
    as_json = json.dumps(records)
    assert kn.decode_agent_payload_native(text) == records
    assert kn.from_json(as_json, thread_id="bench", context_window=1_000_000) == text

    rows = [
        ("encode_agent_payload_native", lambda: kn.encode_agent_payload_native(records, thread_id="bench",
                                                                               context_window=1_000_000)),
        ("json.dumps", lambda: json.dumps(records)),
    ]
    if orjson:
        rows.append(("orjson.dumps", lambda: orjson.dumps(records)))
    report("Writing flat records", len(records), "records", rows, ours=["encode_agent_payload_native"])

    rows = [
        ("decode_agent_payload_native", lambda: kn.decode_agent_payload_native(text)),
        ("decode_agent_stream_native", lambda: kn.decode_agent_stream_native(lines)),
        ("json.loads", lambda: json.loads(as_json)),
    ]
    lines = text.splitlines()
    if orjson:
        as_orjson = orjson.dumps(records)
        rows.append(("orjson.loads", lambda: orjson.loads(as_orjson)))
    report("Reading flat records", len(records), "records", rows,
           ours=["decode_agent_payload_native", "decode_agent_stream_native"])

    rows = [
        ("from_json", lambda: kn.from_json(as_json)),
        ("to_json", lambda: kn.to_json(text)),
        ("json.loads + json.dumps", lambda: json.dumps(json.loads(as_json))),
    ]
    if orjson:
        rows.append(("orjson.loads + orjson.dumps", lambda: orjson.dumps(orjson.loads(as_orjson))))
    report("JSON bridge", len(records), "records", rows, ours=["from_json", "to_json"])

    sizes = {"json": len(as_json.encode()), "agent payload": len(text.encode())}
    if orjson:
        sizes["orjson"] = len(as_orjson)
    print("\nSizes (bytes): " + ", ".join(f"{k} {v:,}" for k, v in sizes.items()))
    print("compare_sizes: ", kn.compare_sizes(as_json))


if __name__ == "__main__":
    main()
