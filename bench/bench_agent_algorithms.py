"""Chunking and context compression of typed agent records at 10k, 100k and 1M records.

Both must stay linear in the number of records: the last column shows the time per record at each
size against the time per record at 10k (1.00 means perfectly linear). The host's cyclic garbage
collector runs more often the more objects are alive, which slows every call that makes millions of
dicts; the second table switches it off while timing, as timeit does, to show the module's own work.
"""

import gc
import random
import sys

import _keldo_native as kn
from _common import best_time

SIZES = [10_000, 100_000, 1_000_000]


def make_agent_records(n: int, seed: int = 11) -> list[dict]:
    """A conversation history: messages, tool calls answered a few records later, reasoning steps,
    observations and memory items, spread over a few threads; some records carry priorities."""
    rng = random.Random(seed)
    roles = ["user", "assistant", "system"]
    out: list[dict] = []
    waiting: list[tuple[str, str, int]] = []
    step = 0
    while len(out) < n:
        step += 1
        thread = f"thread-{rng.randrange(8)}"
        meta = {"priority": rng.choice([1, 3, 5, 5, 7])} if rng.random() < 0.5 else {}
        kind = rng.random()
        if waiting and (kind < 0.2 or len(waiting) > 4):
            call_id, name, _ = waiting.pop(0)
            out.append({"type": "res", "id": call_id, "thread_id": thread, "step": step,
                        "fields": [name, "result text " * rng.randrange(1, 6), "done", rng.randrange(5, 900)],
                        "meta": meta})
        elif kind < 0.4:
            call_id = f"call_{len(out)}"
            name = rng.choice(["search", "fetch", "calc", "sql"])
            waiting.append((call_id, name, step))
            out.append({"type": "tool", "id": call_id, "thread_id": thread, "step": step,
                        "fields": [name, '{"q": "term %d"}' % step, "running"], "meta": meta})
        elif kind < 0.7:
            out.append({"type": "msg", "id": f"m{len(out)}", "thread_id": thread, "step": step,
                        "fields": [rng.choice(roles), step, "some message content " * rng.randrange(1, 8),
                                   rng.randrange(10, 200), False], "meta": meta})
        elif kind < 0.85:
            out.append({"type": "cot", "id": f"c{len(out)}", "thread_id": thread, "step": step,
                        "fields": [step, "plan", "thinking about the next step " * rng.randrange(1, 5),
                                   rng.random()], "meta": meta})
        elif kind < 0.95:
            out.append({"type": "obs", "id": f"o{len(out)}", "thread_id": thread, "step": step,
                        "fields": ["sensor", "reading %f" % rng.random(), rng.random()], "meta": meta})
        else:
            out.append({"type": "mem", "id": f"k{len(out)}", "thread_id": thread, "step": step,
                        "fields": [f"key{rng.randrange(50)}", "value", 0.9, None], "meta": meta})
    return out


OPERATIONS = [
    ("chunk_payload_py (4000 tokens)", lambda r: kn.chunk_payload_py(r, 4000, thread_id="thread-0")),
    ("compress completed_sequences", lambda r: kn.compress_context_py(r, keep_priority=4, preserve_cot=True)),
    ("compress keep_types", lambda r: kn.compress_context_py(r, strategy="keep_types")),
    ("compress sliding_window", lambda r: kn.compress_context_py(r, strategy="sliding_window")),
    # The conversions alone (every record read and every record written back): the floor.
    ("extract_subgraph_py (all)", lambda r: kn.extract_subgraph_py(r)),
]


def main() -> None:
    sizes = SIZES if "--quick" not in sys.argv else SIZES[:2]
    data = {n: make_agent_records(n) for n in sizes}
    chunks = kn.chunk_payload_py(data[sizes[1]], 4000, thread_id="thread-0")
    print(f"100,000 records give {len(chunks):,} chunks of 4000 tokens "
          f"({sum(len(c['records']) for c in chunks):,} records with the carried copies)")
    header = "".join(f"{n:>16,}" for n in sizes)
    for collector in (True, False):
        title = "collector on" if collector else "collector off"
        print(f"\nrecords per second, {title:<15}{header}   per-record time vs 10k")
        if not collector:
            gc.disable()
        for name, op in OPERATIONS:
            rates = []
            for n in sizes:
                t = best_time(lambda: op(data[n]), repeat=5 if n <= 100_000 else 2, min_time=0.2)
                rates.append(n / t)
            scale = ", ".join(f"{rates[0] / r:.2f}" for r in rates[1:])
            print(f"  {name:<34}" + "".join(f"{r:>16,.0f}" for r in rates) + f"   {scale}")
        gc.enable()

if __name__ == "__main__":
    main()
