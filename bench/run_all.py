"""Every main operation against its peers on the same data, in one run, as one table.

Usage: python3 bench/run_all.py   (install the bench extras first: pip install '.[bench]')

Each row times one operation of `_keldo_native` and the peers that do the same job on the same
records (`json`, `orjson`, `msgpack`, `msgspec`); a ratio above 1 means `_keldo_native` is faster.
A second table gives the output size of each form against JSON for the same records.
"""

from __future__ import annotations

import json
import platform
import sys
from typing import Callable

import _keldo_native as kn
from _common import best_time, make_records
from bench_agent import make_agent_records, mixed_prose
from bench_flat import make_flat_records

try:
    import orjson
except ImportError:
    orjson = None
try:
    import msgpack
except ImportError:
    msgpack = None
try:
    import msgspec
except ImportError:
    msgspec = None

PEERS = ["json", "orjson", "msgpack", "msgspec"]


def peers_encode(data) -> dict[str, Callable[[], object]]:
    out = {"json": lambda: json.dumps(data)}
    if orjson:
        out["orjson"] = lambda: orjson.dumps(data)
    if msgpack:
        out["msgpack"] = lambda: msgpack.packb(data)
    if msgspec:
        enc = msgspec.json.Encoder()
        out["msgspec"] = lambda: enc.encode(data)
    return out


def peers_decode(data) -> dict[str, Callable[[], object]]:
    as_json = json.dumps(data)
    out = {"json": lambda: json.loads(as_json)}
    if orjson:
        as_orjson = orjson.dumps(data)
        out["orjson"] = lambda: orjson.loads(as_orjson)
    if msgpack:
        packed = msgpack.packb(data)
        out["msgpack"] = lambda: msgpack.unpackb(packed)
    if msgspec:
        dec = msgspec.json.Decoder()
        out["msgspec"] = lambda: dec.decode(as_json)
    return out


def available(name: str) -> bool:
    return hasattr(kn, name)


def main() -> None:
    records = make_records()
    agent = make_agent_records()
    flat = make_flat_records()
    prose = mixed_prose(10 * 1024 * 1024)

    binary = kn.encode_binary_records_native(records)
    text = kn.encode_text_records_native(records)
    llm = kn.encode_keldo_llm_native(records)
    payload = kn.encode_payload_py({"thread_id": "t"}, agent)
    flat_payload = kn.encode_agent_payload_native(flat, thread_id="t")

    enc_records, dec_records = peers_encode(records), peers_decode(records)
    enc_agent, dec_agent = peers_encode(agent), peers_decode(agent)
    enc_flat, dec_flat = peers_encode(flat), peers_decode(flat)

    cases: list[tuple[str, int, str, Callable[[], object], dict[str, Callable[[], object]]]] = [
        ("encode_binary_records_native", len(records), "records",
         lambda: kn.encode_binary_records_native(records), enc_records),
        ("encode_text_records_native", len(records), "records",
         lambda: kn.encode_text_records_native(records), enc_records),
        ("encode_keldo_llm_native", len(records), "records",
         lambda: kn.encode_keldo_llm_native(records), enc_records),
        ("decode_binary_records_native", len(records), "records",
         lambda: kn.decode_binary_records_native(binary), dec_records),
        ("decode_text_records_native", len(records), "records",
         lambda: kn.decode_text_records_native(text), dec_records),
        ("decode_keldo_llm_native", len(records), "records",
         lambda: kn.decode_keldo_llm_native(llm), dec_records),
        ("encode_binary_stream_chunked", len(records), "records",
         lambda: kn.encode_binary_stream_chunked(records), enc_records),
        ("KeldoDictNative(data)", len(records), "records",
         lambda: kn.KeldoDictNative(records), enc_records),
        ("KeldoStreamEncoder feed+finish", len(records), "records",
         lambda: _stream(records), enc_records),
        ("encode_payload_py", len(agent), "records",
         lambda: kn.encode_payload_py({"thread_id": "t"}, agent), enc_agent),
        ("decode_payload_py", len(agent), "records", lambda: kn.decode_payload_py(payload), dec_agent),
        ("encode_agent_payload_native", len(flat), "records",
         lambda: kn.encode_agent_payload_native(flat, thread_id="t"), enc_flat),
        ("decode_agent_payload_native", len(flat), "records",
         lambda: kn.decode_agent_payload_native(flat_payload), dec_flat),
        ("chunk_payload_py (4000 tokens)", len(agent), "records",
         lambda: kn.chunk_payload_py(agent, 4000), {}),
        ("compress_context_py", len(agent), "records", lambda: kn.compress_context_py(agent), {}),
        ("count_tokens_py (10 MB)", len(prose.encode()) // 1_000_000, "MB",
         lambda: kn.count_tokens_py(prose), {}),
    ]
    if available("chunk_payload_native"):
        cases.append(("chunk_payload_native (4000 tokens)", len(flat), "records",
                      lambda: kn.chunk_payload_native(flat, 4000), {}))
    if available("compress_context_native"):
        cases.append(("compress_context_native", len(flat), "records",
                      lambda: kn.compress_context_native(flat), {}))
    if available("count_tokens_exact_native"):
        cases.append(("count_tokens_exact_native (10 MB)", len(prose.encode()) // 1_000_000, "MB",
                      lambda: kn.count_tokens_exact_native(prose), {}))

    print(f"_keldo_native {kn.VERSION} on {platform.machine()}, Python {platform.python_version()}, "
          f"{platform.platform()}")
    head = f"| {'operation':<36} | {'per second':>20} | {'ms':>8} | " + " | ".join(
        f"{p:>8}" for p in PEERS) + " |"
    print()
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for name, count, unit, ours, peers in cases:
        t = best_time(ours, repeat=5, min_time=0.1)
        ratios = []
        for p in PEERS:
            if p in peers:
                ratios.append(f"{best_time(peers[p], repeat=5, min_time=0.1) / t:>7.2f}x")
            else:
                ratios.append(f"{'-':>8}")
        rate = f"{count / t:,.0f} {unit}"
        print(f"| {name:<36} | {rate:>20} | {t * 1e3:>8.2f} | " + " | ".join(ratios) + " |")

    print()
    print("Output bytes for the same records (10,000 records)")
    json_size = len(json.dumps(records).encode())
    sizes = [("json", json_size), ("text records", len(text.encode())), ("binary records", len(binary)),
             ("LLM form", len(llm.encode()))]
    if msgpack:
        sizes.append(("msgpack", len(msgpack.packb(records))))
    for name, size in sizes:
        print(f"  {name:<16}{size:>12,}  {size / json_size:>6.0%} of JSON")
    agent_json = len(json.dumps(agent).encode())
    print(f"  {'agent payload':<16}{len(payload.encode()):>12,}  {len(payload.encode()) / agent_json:>6.0%}"
          f" of JSON of the same {len(agent):,} agent records")


def _stream(records):
    enc = kn.KeldoStreamEncoder()
    enc.feed_records(records)
    return enc.finish()


if __name__ == "__main__":
    sys.exit(main())
