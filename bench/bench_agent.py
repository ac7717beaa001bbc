"""Agent payloads of 10,000 mixed records against json and orjson on the same record dicts, and
token counting on 10 MB of mixed prose."""

import json
import random
import time

import _keldo_native as kn
from _common import best_time, report

try:
    import orjson
except ImportError:  # the bench extras are optional
    orjson = None

WORDS = ("the agent calls a tool to search for recent results and then writes a short plan "
         "before it reads the observations returned by the retrieval step; confidence is high "
         "but the evidence is thin, so it records a hypothesis and keeps memory of the user's "
         "preferences for later turns").split()
TOOLS = ["search", "fetch_url", "run_sql", "read_file", "calculator"]
STATUSES = ["ok", "done", "pending", "failed"]


def sentence(rng: random.Random, lo: int, hi: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def make_agent_records(n: int = 10_000, seed: int = 11) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        kind = ["msg", "tool", "res", "plan", "obs", "err", "mem", "rag", "hyp", "cot"][i % 10]
        if kind == "msg":
            fields = [rng.choice(["user", "assistant", "system"]), i // 10, sentence(rng, 8, 40),
                      rng.randint(5, 400), rng.random() < 0.05]
        elif kind == "tool":
            fields = [rng.choice(TOOLS), json.dumps({"q": sentence(rng, 2, 6), "k": rng.randint(1, 9)}),
                      rng.choice(STATUSES)]
        elif kind == "res":
            fields = [rng.choice(TOOLS), None if rng.random() < 0.1 else sentence(rng, 5, 30),
                      rng.choice(STATUSES), rng.randint(1, 5000)]
        elif kind == "plan":
            fields = [rng.randint(0, 20), sentence(rng, 4, 12), rng.choice(STATUSES)]
        elif kind == "obs":
            fields = ["web", sentence(rng, 6, 25), round(rng.random(), 3)]
        elif kind == "err":
            fields = [f"E{rng.randint(100, 999)}", sentence(rng, 3, 10) + "\nat line 3",
                      rng.choice(TOOLS), rng.random() < 0.5]
        elif kind == "mem":
            fields = [f"pref_{rng.randint(0, 99)}", sentence(rng, 2, 8), rng.random(),
                      None if rng.random() < 0.5 else rng.randint(60, 86400)]
        elif kind == "rag":
            fields = [rng.randint(1, 10), rng.random(), f"doc/{rng.randint(0, 999)}.md",
                      sentence(rng, 10, 50) + ' | "quoted"', rng.random() < 0.7]
        elif kind == "hyp":
            fields = [sentence(rng, 4, 12), sentence(rng, 4, 12), rng.random(), rng.random() < 0.5]
        else:
            fields = [rng.randint(0, 30), rng.choice(["deduce", "check", "plan"]),
                      sentence(rng, 6, 20), rng.random()]
        meta = {}
        if rng.random() < 0.3:
            meta["parent_id"] = f"r{rng.randrange(max(i, 1))}"
        if rng.random() < 0.2:
            meta["priority"] = rng.randint(0, 5)
        out.append({"type": kind, "id": f"r{i}", "thread_id": f"th{i // 500}", "step": i,
                    "fields": fields, "meta": meta})
    return out


def mixed_prose(size: int, seed: int = 3) -> str:
    rng = random.Random(seed)
    pieces = WORDS + ["don't", "it'll", "we're", "café", "naïve", "日本語の", "テキスト", "Größe",
                      "1234567", "3.14159", "x=42;", "(see §2)", "e-mail", "URL:", "\n\n", "\t",
                      "—", "“quoted”", "🙂", "'s", "!!!", "C++", "a_b_c"]
    parts = []
    total = 0
    while total < size:
        p = rng.choice(pieces)
        parts.append(p)
        parts.append(" ")
        total += len(p.encode()) + 1
    return "".join(parts)


def main() -> None:
    records = make_agent_records()
    header = {"thread_id": "bench", "context_window": 128_000, "context_used": 40_000,
              "agent_id": "planner", "meta_fields": ["parent_id", "priority"]}
    text = kn.encode_payload_py(header, records)
    decoded = kn.decode_payload_py(text)
    assert decoded["records"] == records
    as_json = json.dumps(records)

    rows = [
        ("encode_payload_py", lambda: kn.encode_payload_py(header, records)),
        ("json.dumps", lambda: json.dumps(records)),
    ]
    if orjson:
        rows.append(("orjson.dumps", lambda: orjson.dumps(records)))
    report("Encoding agent payloads", len(records), "records", rows, ours=["encode_payload_py"])

    rows = [
        ("decode_payload_py", lambda: kn.decode_payload_py(text)),
        ("json.loads", lambda: json.loads(as_json)),
    ]
    if orjson:
        as_orjson = orjson.dumps(records)
        rows.append(("orjson.loads", lambda: orjson.loads(as_orjson)))
    report("Decoding agent payloads", len(records), "records", rows, ours=["decode_payload_py"])

    sizes = {"json": len(as_json.encode()), "agent payload": len(text.encode())}
    print("\nSizes: " + ", ".join(f"{k} {v:,} bytes" for k, v in sizes.items()))

    prose = mixed_prose(10 * 1024 * 1024)
    mb = len(prose.encode()) / 1e6
    print(f"\nToken counting ({mb:.1f} MB of mixed prose, {kn.count_tokens_py(prose):,} tokens)")
    # The counter reads the str's UTF-8 form, which the host makes on first use and keeps with
    # the str; a new non-ASCII str pays for that conversion once.
    t = best_time(lambda: kn.count_tokens_py(prose), repeat=5)
    print(f"  {'count_tokens_py':<44}{mb / t:>8,.0f} MB/s")
    fresh = {"count": [], "encode": []}
    for _ in range(3):
        for what, fn in (("count", kn.count_tokens_py), ("encode", str.encode)):
            copy = "".join([prose[:1], prose[1:]])
            t0 = time.perf_counter()
            fn(copy)
            fresh[what].append(time.perf_counter() - t0)
    print(f"  {'count_tokens_py, new str (UTF-8 made first)':<44}"
          f"{mb / min(fresh['count']):>8,.0f} MB/s")
    print(f"  {'str.encode() of a new str, for scale':<44}{mb / min(fresh['encode']):>8,.0f} MB/s")
    ascii_prose = prose.encode("ascii", "ignore").decode()
    t = best_time(lambda: kn.count_tokens_py(ascii_prose), repeat=5)
    print(f"  {'count_tokens_py, ASCII prose':<44}{len(ascii_prose) / 1e6 / t:>8,.0f} MB/s")

if __name__ == "__main__":
    main()
