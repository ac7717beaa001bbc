"""Dict-level agent algorithms: exact token counting on 10 MB of mixed prose, and chunking and
compressing flat record dicts at 10k, 100k and 1M records.

Chunking and compression must stay linear in the number of records: the last column shows the time
per record at each size against the time per record at 10k (1.00 means perfectly linear). The
typed side's counterparts run on the same histories for scale (their records are converted to and
from the typed model, so they do more work per record).

Usage: python3 bench/bench_flat_algorithms.py [--quick]   (--quick skips the 1M size)
"""

import gc
import random
import sys

import _keldo_native as kn
from _common import best_time
from bench_agent import mixed_prose

SIZES = [10_000, 100_000, 1_000_000]


def make_history(n: int, seed: int = 5) -> list[dict]:
    """Flat record dicts of a conversation: messages, tool calls answered a few records later,
    reasoning steps, observations and memory items over a few threads; half carry a priority."""
    rng = random.Random(seed)
    out: list[dict] = []
    waiting: list[str] = []
    step = 0
    while len(out) < n:
        step += 1
        common = {"id": f"r{len(out)}", "thread_id": f"thread-{rng.randrange(8)}", "step": step}
        if rng.random() < 0.5:
            common["priority"] = rng.choice([1, 3, 5, 5, 7])
        kind = rng.random()
        if waiting and (kind < 0.2 or len(waiting) > 4):
            common["id"] = waiting.pop(0)
            rec = {"type": "res", **common, "name": "search", "data": "result text " * rng.randrange(1, 6),
                   "status": "done", "latency_ms": rng.randrange(5, 900)}
        elif kind < 0.4:
            waiting.append(common["id"])
            rec = {"type": "tool", **common, "name": rng.choice(["search", "fetch", "calc", "sql"]),
                   "args": '{"q": "term %d"}' % step, "status": "running"}
        elif kind < 0.7:
            rec = {"type": "msg", **common, "role": rng.choice(["user", "assistant", "system"]), "turn": step,
                   "content": "some message content " * rng.randrange(1, 8), "tokens": rng.randrange(10, 200),
                   "flagged": False}
        elif kind < 0.85:
            rec = {"type": "cot", **common, "index": step, "cot_type": "plan",
                   "text": "thinking about the next step " * rng.randrange(1, 5), "confidence": rng.random()}
        elif kind < 0.95:
            rec = {"type": "obs", **common, "source": "sensor", "content": "reading %f" % rng.random(),
                   "confidence": rng.random()}
        else:
            rec = {"type": "mem", **common, "key": f"key{rng.randrange(50)}", "value": "value",
                   "confidence": 0.9, "ttl": None}
        out.append(rec)
    return out


def as_typed(records: list[dict]) -> list[dict]:
    """The same history in the typed side's record dict shape."""
    common = ("type", "id", "thread_id", "step", "priority")
    out = []
    for r in records:
        meta = {"priority": r["priority"]} if "priority" in r else {}
        out.append({"type": r["type"], "id": r["id"], "thread_id": r["thread_id"], "step": r["step"],
                    "fields": [v for k, v in r.items() if k not in common], "meta": meta})
    return out


OPERATIONS = [
    ("chunk_payload_native (4000 tokens)",
     lambda r, t: kn.chunk_payload_native(r, 4000, thread_id="thread-0", meta_fields=["priority"])),
    ("  chunk_payload_py, for scale", lambda r, t: kn.chunk_payload_py(t, 4000, thread_id="thread-0")),
    ("compress completed_sequences", lambda r, t: kn.compress_context_native(r, preserve_cot=True)),
    ("  compress_context_py, for scale",
     lambda r, t: kn.compress_context_py(t, keep_priority=2, preserve_cot=True)),
    ("compress keep_types", lambda r, t: kn.compress_context_native(r, strategy="keep_types")),
    ("compress sliding_window", lambda r, t: kn.compress_context_native(r, strategy="sliding_window")),
]


def tokens() -> None:
    prose = mixed_prose(10 * 1024 * 1024)
    mb = len(prose.encode()) / 1e6
    print(f"Token counting ({mb:.1f} MB of mixed prose, {kn.count_tokens_exact_native(prose):,} tokens)")
    for name, fn in (("count_tokens_exact_native", kn.count_tokens_exact_native),
                     ("count_tokens_exact_records_native", kn.count_tokens_exact_records_native),
                     ("  count_tokens_py, for scale", kn.count_tokens_py)):
        t = best_time(lambda: fn(prose), repeat=5)
        print(f"  {name:<40}{mb / t:>8,.0f} MB/s")


def algorithms(sizes: list[int]) -> None:
    data = {n: make_history(n) for n in sizes}
    typed = {n: as_typed(data[n]) for n in sizes}
    n = sizes[1]
    chunks = kn.chunk_payload_native(data[n], 4000, thread_id="thread-0", meta_fields=["priority"])
    print(f"\n{n:,} records give {len(chunks):,} chunks of 4000 tokens; completed_sequences keeps "
          f"{len(kn.compress_context_native(data[n], preserve_cot=True)):,} items")
    header = "".join(f"{n:>14,}" for n in sizes)
    print(f"records per second (collector off){header}   per-record time vs 10k")
    # The host's cyclic collector runs more often the more objects are alive; it is off while timing,
    # as timeit does, to show the module's own work.
    gc.disable()
    try:
        for name, op in OPERATIONS:
            rates = []
            for n in sizes:
                t = best_time(lambda: op(data[n], typed[n]), repeat=5 if n <= 100_000 else 2, min_time=0.2)
                rates.append(n / t)
            scale = ", ".join(f"{rates[0] / r:.2f}" for r in rates[1:])
            print(f"  {name:<34}" + "".join(f"{r:>14,.0f}" for r in rates) + f"   {scale}")
    finally:
        gc.enable()


def main() -> None:
    tokens()
    algorithms(SIZES if "--quick" not in sys.argv else SIZES[:2])


if __name__ == "__main__":
    main()
