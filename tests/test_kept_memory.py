"""What the writers keep resident between calls: after a large call, at most 16 MB for every columnar pool of
the process together and 4 MB for each thread's agent blocks, whatever the call needed."""

import os
import subprocess
import sys

import pytest

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm"),
    # The sanitizer's allocator holds freed blocks back on purpose.
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="under the sanitizer's allocator"),
]

MB = 1 << 20
SLACK = 6 * MB  # the allocator's and the interpreter's own rounding

PRELUDE = """
import ctypes, gc, os, sys, threading
import _keldo_native as kn
libc = ctypes.CDLL(None)
trim = getattr(libc, "malloc_trim", None)

def resident():
    gc.collect()
    if trim:
        trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""

COLUMNAR = PRELUDE + """
def records(n):
    return [{"id": 100000 + i, "user": f"user{i % 5000:04d}", "city": ("Paris", "Oslo", "Rome")[i % 3],
             "note": f"n{i}", "score": i * 0.5, "active": i % 2 == 0, "parent": None if i % 3 else i}
            for i in range(n)]

def stream(data):
    encoder = kn.KeldoStreamEncoder()
    encoder.feed_records(data)
    return encoder.finish()

writers = {
    "text": kn.encode_text_records_native,
    "binary": kn.encode_binary_records_native,
    "llm": kn.encode_keldo_llm_native,
    "dict": lambda data: kn.KeldoDictNative(data).encode_text(),
    "stream": stream,
    "windowed": lambda data: kn.encode_binary_stream_chunked(data, 100_000),
}
large, small = records(400_000), records(50)
for write in writers.values():
    write(small)
start = resident()
for name, write in writers.items():
    before = resident()
    out = write(large)
    del out
    print(name, resident() - before)
print("all", resident() - start)
"""

AGENT = PRELUDE + """
THREADS = 4
content = "x" * 4000
flat = [{"type": "msg", "id": f"m{i}", "thread_id": "t", "step": i + 1, "role": "user", "turn": 1,
         "content": content, "tokens": 1, "flagged": False} for i in range(5000)]
typed = [{"type": "msg", "id": r["id"], "thread_id": "t", "step": r["step"],
          "fields": ["user", 1, content, 1, False], "meta": {}} for r in flat]
header = {"thread_id": "t", "context_window": 10**9, "context_used": 0}
writers = {
    "flat": lambda d: kn.encode_agent_payload_native(d, thread_id="t", context_window=10**9),
    "typed": lambda d: kn.encode_payload_py(header, d),
}
records = {"flat": flat, "typed": typed}
for name, write in writers.items():
    ready, go, done, end = (threading.Barrier(THREADS + 1) for _ in range(4))

    def work():
        write(records[name][:2])
        ready.wait()
        go.wait()
        out = write(records[name])
        del out
        done.wait()
        end.wait()  # alive, with whatever its pool kept, until measured

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for t in threads:
        t.start()
    ready.wait()
    before = resident()
    go.wait()
    done.wait()
    print(name, (resident() - before) // THREADS)
    end.wait()
    for t in threads:
        t.join()
"""

LLM_READER = PRELUDE + """
text = kn.encode_keldo_llm_native([{"v": list(range(1000, 2_001_000))}])
kn.decode_keldo_llm_native(kn.encode_keldo_llm_native([{"v": [1, 2]}]))
before = resident()
kn.decode_keldo_llm_native(text)
print("reader", resident() - before)
"""


def kept(script):
    # Large blocks mapped and unmapped one by one: otherwise the allocator
    # raises its threshold as they are freed and keeps what a thread's heap
    # freed last, which is its own keeping, not the writers'.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True).stdout
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


def test_columnar_writers_keep_at_most_the_process_budget_after_a_large_call():
    growth = kept(COLUMNAR)
    assert set(growth) == {"text", "binary", "llm", "dict", "stream", "windowed", "all"}
    assert max(growth.values()) <= 16 * MB + SLACK, growth


def test_agent_writers_keep_at_most_the_thread_budget_on_each_thread():
    per_thread = kept(AGENT)
    assert set(per_thread) == {"flat", "typed"}
    assert max(per_thread.values()) <= 4 * MB + SLACK // 4, per_thread


def test_the_llm_reader_gives_back_the_room_of_a_large_list():
    assert kept(LLM_READER)["reader"] <= 4 * MB + SLACK
