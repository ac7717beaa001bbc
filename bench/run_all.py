"""Every main operation against its peers on the same data, in one run, as one table.

Usage: python3 bench/run_all.py [--only PATTERN] [--no-memory]
(install the bench extras first: pip install '.[bench]')

Each row times one operation of `_keldo_native` and the peers that do the same job on the same
records (`json`, `orjson`, `msgpack`, `msgspec`); a ratio above 1 means `_keldo_native` is faster.
The operation column names the data the row works on:

- S1: the 10,000 short records of `_common.make_records` (bench/shapes.py, S1);
- S2, S3, S4: the long text, distinct non-ASCII and nested numbers records of bench/shapes.py
  (S4 has no text or binary records rows: those forms drop nested values, they become null);
- S5-S9: the nested values (small dicts and lists, which the text and binary forms write as null),
  sparse, wide, one-record and distinct ASCII records of bench/shapes.py, each through every writer
  of a record list (the three forms, `encode_binary_stream_chunked`, `KeldoDictNative(data)` and the
  stream encoder); S8 and S9 also through the three readers. S8 is a list of one record, so its rows
  give the fixed cost of a call (the ms column then shows four decimals);
- AP: the 200 msg records with 5 KB contents of `shapes.agent_payload_records()`, as flat dicts for
  the dict-level functions and as typed records for the typed functions, each against the peers on
  the same records it takes;
- no prefix: the 10,000 typed or flat agent records of bench_agent.py / bench_flat.py and 10 MB of
  mixed prose (agent rows, algorithms, token counting), as in earlier versions of this table.

Decoding peers read the output of the matching peer encoder for the same records (`json.loads` of
`json.dumps(records)`, and so on).

Column "peak MB": the peak resident memory one call adds, in MB (10^6 bytes). For each row a fresh
Python process (a subprocess running this script with `--memory-row NAME`) builds only that row's
inputs (and keeps them alive), runs `gc.collect()` and `malloc_trim(0)` so that memory freed while
building is handed back to the system instead of being reused silently by the call, records the
resident set, resets the kernel's high-water mark (`/proc/self/clear_refs`), runs the call once,
keeping its result alive, and reports how far the high-water mark (`VmHWM`) rose above the resident
set before the call. So the figure counts the output object and every transient buffer of the call,
plus any state the module creates lazily on its first use (the call is the first of its kind in
that process; decoding rows have called the matching encoder once while building their input).
Where `/proc` cannot be used it falls back to the growth of `resource.getrusage().ru_maxrss`,
which cannot be reset and so misses peaks below the ones reached while building the inputs.
`--no-memory` leaves the column out.

Peak bytes per record: the rows named `S1M ...` run each writer of a record list, and `orjson.dumps`
for reference, once on 1,000,000 S1 records (`make_records(1_000_000)`), measured as the peak MB
column is, and print the peak and the output's size per record in a table of their own. Building a
million records takes each child about ten seconds, so these rows run only when `--only` names them
(e.g. `--only '^S1M '`), not in the full run.

`--only PATTERN` runs the rows whose operation matches the regular expression PATTERN (searched,
case-insensitive), e.g. `--only '^S2 '` or `--only decode`; the size table is printed for the
shapes those rows use.

A second table gives the output size of each form against JSON for the same records.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from importlib import metadata
from typing import Callable

import _keldo_native as kn
import shapes
from _common import make_records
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
HERE = os.path.dirname(os.path.abspath(__file__))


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


def _stream(records):
    enc = kn.KeldoStreamEncoder()
    enc.feed_records(records)
    return enc.finish()


class Data:
    """Every input of the table, built on first use and kept: a memory child builds only its row's."""

    builders: dict[str, Callable[["Data"], object]] = {
        "S1": lambda d: make_records(),
        "S2": lambda d: shapes.s2_long_text(),
        "S3": lambda d: shapes.s3_distinct_non_ascii(),
        "S4": lambda d: shapes.s4_nested_numbers(),
        "S5": lambda d: shapes.s5_nested_values(),
        "S6": lambda d: shapes.s6_sparse(),
        "S7": lambda d: shapes.s7_wide(),
        "S8": lambda d: shapes.s8_one_record(),
        "S9": lambda d: shapes.s9_distinct_ascii(),
        "S1M": lambda d: make_records(1_000_000),
        "AP": lambda d: shapes.agent_payload_records(),
        "AP flat": lambda d: d["AP"][0],
        "AP typed": lambda d: d["AP"][1],
        "AP flat payload": lambda d: kn.encode_agent_payload_native(d["AP flat"], thread_id="t1"),
        "AP typed payload": lambda d: kn.encode_payload_py({"thread_id": "t1"}, d["AP typed"]),
        "agent": lambda d: make_agent_records(),
        "agent payload": lambda d: kn.encode_payload_py({"thread_id": "t"}, d["agent"]),
        "flat": lambda d: make_flat_records(),
        "flat payload": lambda d: kn.encode_agent_payload_native(d["flat"], thread_id="t"),
        "prose": lambda d: mixed_prose(10 * 1024 * 1024),
    }

    def __init__(self) -> None:
        self._cache: dict[str, object] = {}

    def __getitem__(self, key: str):
        if key not in self._cache:
            if key in self.builders:
                self._cache[key] = self.builders[key](self)
            else:  # "S2 text" -> the text records form of S2, and so on
                shape, form = key.rsplit(" ", 1)
                self._cache[key] = FORMS[form][0](self[shape])
        return self._cache[key]


# form -> (writer, reader)
FORMS = {
    "text": (kn.encode_text_records_native, kn.decode_text_records_native),
    "binary": (kn.encode_binary_records_native, kn.decode_binary_records_native),
    "llm": (kn.encode_keldo_llm_native, kn.decode_keldo_llm_native),
}
FORM_NAMES = {"text": "text_records", "binary": "binary_records", "llm": "keldo_llm"}


@dataclass
class Case:
    name: str
    count: Callable[[Data], int]
    unit: str
    fn: Callable[..., object]
    args: tuple[str, ...]  # Data keys, resolved before the call
    kwargs: dict = field(default_factory=dict)
    peers: tuple[str, str] | None = None  # ("encode" | "decode", Data key of the records)

    def call(self, data: Data) -> Callable[[], object]:
        args = [data[a] for a in self.args]
        fn, kwargs = self.fn, self.kwargs
        return lambda: fn(*args, **kwargs)

    def peer_calls(self, data: Data) -> dict[str, Callable[[], object]]:
        if self.peers is None:
            return {}
        kind, key = self.peers
        return (peers_encode if kind == "encode" else peers_decode)(data[key])


def n_of(key: str) -> Callable[[Data], int]:
    return lambda d: len(d[key])


def record_cases(shape: str, forms: tuple[str, ...]) -> list[Case]:
    out = []
    for form in forms:
        writer = FORMS[form][0]
        out.append(Case(f"{shape} encode_{FORM_NAMES[form]}_native", n_of(shape), "records",
                        writer, (shape,), peers=("encode", shape)))
    for form in forms:
        reader = FORMS[form][1]
        out.append(Case(f"{shape} decode_{FORM_NAMES[form]}_native", n_of(shape), "records",
                        reader, (f"{shape} {form}",), peers=("decode", shape)))
    return out


def writer_cases(shape: str) -> list[Case]:
    """Every writer of a record list on one shape: the three forms, the windowed encoding, the dict class
    and the stream encoder."""
    return [
        *(Case(f"{shape} encode_{FORM_NAMES[form]}_native", n_of(shape), "records", FORMS[form][0], (shape,),
               peers=("encode", shape)) for form in ("text", "binary", "llm")),
        Case(f"{shape} encode_binary_stream_chunked", n_of(shape), "records",
             kn.encode_binary_stream_chunked, (shape,), peers=("encode", shape)),
        Case(f"{shape} KeldoDictNative(data)", n_of(shape), "records", kn.KeldoDictNative, (shape,),
             peers=("encode", shape)),
        Case(f"{shape} KeldoStreamEncoder feed+finish", n_of(shape), "records", _stream, (shape,),
             peers=("encode", shape)),
    ]


def reader_cases(shape: str) -> list[Case]:
    return [Case(f"{shape} decode_{FORM_NAMES[form]}_native", n_of(shape), "records", FORMS[form][1],
                 (f"{shape} {form}",), peers=("decode", shape)) for form in ("text", "binary", "llm")]


def per_record_cases() -> list[Case]:
    """One call of each writer on 1,000,000 S1 records, for its peak memory per record (not timed)."""
    million = lambda d: 1_000_000  # noqa: E731  (the parent never builds these records)
    cases = writer_cases("S1M")
    if orjson:
        cases.append(Case("S1M orjson.dumps", million, "records", orjson.dumps, ("S1M",)))
    for case in cases:
        case.count = million
    return cases


def all_cases() -> list[Case]:
    mb = lambda d: len(d["prose"].encode()) // 1_000_000  # noqa: E731
    cases = [
        *record_cases("S1", ("binary", "text", "llm")),
        Case("S1 encode_binary_stream_chunked", n_of("S1"), "records",
             kn.encode_binary_stream_chunked, ("S1",), peers=("encode", "S1")),
        Case("S1 KeldoDictNative(data)", n_of("S1"), "records", kn.KeldoDictNative, ("S1",),
             peers=("encode", "S1")),
        Case("S1 KeldoStreamEncoder feed+finish", n_of("S1"), "records", _stream, ("S1",),
             peers=("encode", "S1")),
        *record_cases("S2", ("text", "binary", "llm")),
        *record_cases("S3", ("text", "binary", "llm")),
        *record_cases("S4", ("llm",)),
        *writer_cases("S5"),
        *writer_cases("S6"),
        *writer_cases("S7"),
        *writer_cases("S8"),
        *reader_cases("S8"),
        *writer_cases("S9"),
        *reader_cases("S9"),
        Case("AP encode_agent_payload_native", n_of("AP flat"), "records",
             kn.encode_agent_payload_native, ("AP flat",), {"thread_id": "t1"},
             peers=("encode", "AP flat")),
        Case("AP decode_agent_payload_native", n_of("AP flat"), "records",
             kn.decode_agent_payload_native, ("AP flat payload",), peers=("decode", "AP flat")),
        Case("AP encode_payload_py", n_of("AP typed"), "records",
             lambda typed: kn.encode_payload_py({"thread_id": "t1"}, typed), ("AP typed",),
             peers=("encode", "AP typed")),
        Case("AP decode_payload_py", n_of("AP typed"), "records",
             kn.decode_payload_py, ("AP typed payload",), peers=("decode", "AP typed")),
        Case("encode_payload_py", n_of("agent"), "records",
             lambda agent: kn.encode_payload_py({"thread_id": "t"}, agent), ("agent",),
             peers=("encode", "agent")),
        Case("decode_payload_py", n_of("agent"), "records", kn.decode_payload_py, ("agent payload",),
             peers=("decode", "agent")),
        Case("encode_agent_payload_native", n_of("flat"), "records", kn.encode_agent_payload_native,
             ("flat",), {"thread_id": "t"}, peers=("encode", "flat")),
        Case("decode_agent_payload_native", n_of("flat"), "records", kn.decode_agent_payload_native,
             ("flat payload",), peers=("decode", "flat")),
        Case("chunk_payload_py (4000 tokens)", n_of("agent"), "records",
             lambda agent: kn.chunk_payload_py(agent, 4000), ("agent",)),
        Case("compress_context_py", n_of("agent"), "records", kn.compress_context_py, ("agent",)),
        Case("count_tokens_py (10 MB)", mb, "MB", kn.count_tokens_py, ("prose",)),
    ]
    if available("chunk_payload_native"):
        cases.append(Case("chunk_payload_native (4000 tokens)", n_of("flat"), "records",
                          lambda flat: kn.chunk_payload_native(flat, 4000), ("flat",)))
    if available("compress_context_native"):
        cases.append(Case("compress_context_native", n_of("flat"), "records",
                          kn.compress_context_native, ("flat",)))
    if available("count_tokens_exact_native"):
        cases.append(Case("count_tokens_exact_native (10 MB)", mb, "MB",
                          kn.count_tokens_exact_native, ("prose",)))
    return cases


# ---- peak memory of one call, in a fresh process ----

def _status_kb(field_name: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field_name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _trim() -> None:
    gc.collect()
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def memory_row(name: str) -> None:
    """Child side: build the row's inputs, run its call once, print the peak MB it added."""
    import resource

    case = next(c for c in all_cases() + per_record_cases() if c.name == name)
    call = case.call(Data())
    _trim()
    maxrss_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KB on Linux
    if sys.platform == "darwin":
        maxrss_kb //= 1024
    rss_kb = _status_kb("VmRSS")
    use_hwm = rss_kb is not None and _reset_peak() and _status_kb("VmHWM") is not None
    result = call()
    if use_hwm:
        added_kb = _status_kb("VmHWM") - rss_kb
    else:
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        added_kb = (after // 1024 if sys.platform == "darwin" else after) - maxrss_kb
    size = _output_size(result)
    del result
    print(f"{max(added_kb, 0) * 1024} {size}")


def _output_size(result) -> int:
    """Bytes of an output (a str counts its UTF-8 bytes, a list of chunks their sum); -1 for an object."""
    if isinstance(result, (str, bytes)):
        return _size(result)
    if isinstance(result, list):
        return sum(_size(chunk) for chunk in result)
    return -1


def measure_memory_bytes(name: str) -> tuple[int, int] | None:
    """(peak bytes added, output bytes) of one call of the row in a fresh process; None if it failed."""
    # The child runs in this folder: a relative PYTHONPATH must name what it names here.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-row", name],
                          capture_output=True, text=True, cwd=HERE, timeout=300, env=env)
    if proc.returncode != 0:
        return None
    peak, size = proc.stdout.strip().splitlines()[-1].split()
    return int(peak), int(size)


def measure_memory(name: str) -> str:
    got = measure_memory_bytes(name)
    return "error" if got is None else f"{got[0] / 1e6:.1f}"


def print_per_record_table(cases: list[Case], data: Data) -> None:
    head = "| " + " | ".join([f"{'operation (1,000,000 S1 records, one call)':<44}", f"{'peak MB':>8}",
                              f"{'peak bytes/record':>17}", f"{'output bytes/record':>19}"]) + " |"
    print(head)
    print("|" + "|".join("-" * len(c) for c in head.split("|")[1:-1]) + "|")
    for case in cases:
        n = case.count(data)
        got = measure_memory_bytes(case.name)
        if got is None:
            cells = [f"{'error':>8}", f"{'-':>17}", f"{'-':>19}"]
        else:
            peak, size = got
            out = f"{size / n:.0f}" if size >= 0 else "-"
            cells = [f"{peak / 1e6:>8.1f}", f"{peak / n:>17.0f}", f"{out:>19}"]
        print("| " + " | ".join([f"{case.name:<44}"] + cells) + " |", flush=True)


# ---- the tables ----

def versions() -> str:
    out = [f"json {json.__version__}"]
    for mod, dist in ((orjson, "orjson"), (msgpack, "msgpack"), (msgspec, "msgspec")):
        if mod is None:
            out.append(f"{dist} (not installed)")
            continue
        try:
            out.append(f"{dist} {metadata.version(dist)}")
        except metadata.PackageNotFoundError:
            out.append(f"{dist} {getattr(mod, '__version__', '?')}")
    return ", ".join(out)


def timed_together(fns: list[Callable[[], object]]) -> list[float]:
    """Seconds per call of each function: the best of several rounds, each round timing every function in
    turn, so that a slow spell of a shared machine falls on ours and the peers alike instead of on one of
    them. Each function runs enough calls a round to take about 25 ms (12 ms for calls slower than 50 ms,
    which also get fewer rounds)."""
    loops = []
    slow = False
    for fn in fns:
        t0 = time.perf_counter()
        fn()
        once = max(time.perf_counter() - t0, 1e-9)
        slow = slow or once > 0.05
        target = 0.0125 if once > 0.05 else 0.025
        loops.append(max(1, min(1 << 20, round(target / once))))
    best = [float("inf")] * len(fns)
    for _ in range(3 if slow else 7):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(loops[i]):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / loops[i])
    return best


def print_table(cases: list[Case], data: Data, memory: bool) -> None:
    cols = [f"{'operation':<40}", f"{'per second':>20}", f"{'ms':>8}"]
    if memory:
        cols.append(f"{'peak MB':>8}")
    cols += [f"{p:>8}" for p in PEERS]
    head = "| " + " | ".join(cols) + " |"
    print(head)
    print("|" + "|".join("-" * len(c) for c in head.split("|")[1:-1]) + "|")
    for case in cases:
        ours = case.call(data)
        peers = case.peer_calls(data)
        names = [p for p in PEERS if p in peers]
        times = dict(zip(["ours"] + names, timed_together([ours] + [peers[p] for p in names])))
        t = times["ours"]
        ratios = [f"{times[p] / t:>7.2f}x" if p in peers else f"{'-':>8}" for p in PEERS]
        del peers
        ms = f"{t * 1e3:>8.2f}" if t >= 1e-4 else f"{t * 1e3:>8.4f}"  # S8: microseconds a call
        row = [f"{case.name:<40}", f"{f'{case.count(data) / t:,.0f} {case.unit}':>20}", ms]
        if memory:
            row.append(f"{measure_memory(case.name):>8}")
        print("| " + " | ".join(row + ratios) + " |", flush=True)


SIZE_SHAPES = [("S1", "10,000 short records"), ("S2", "20 long text records"),
               ("S3", "10,000 distinct non-ASCII records"), ("S4", "60 nested numbers records"),
               ("S5", "20,000 nested values records"), ("S6", "10,000 sparse records"),
               ("S7", "1,000 wide records"), ("S8", "1 record of 5 keys"),
               ("S9", "10,000 distinct ASCII records")]


NESTED_SHAPES = {"S4", "S5"}


def _size(obj) -> int:
    return len(obj.encode()) if isinstance(obj, str) else len(obj)


def print_sizes(data: Data, shapes_used: set[str]) -> None:
    forms = [("text", "text records"), ("binary", "binary records"), ("llm", "LLM form")]
    cols = [f"{'records':<36}", f"{'json':>11}"] + [f"{label:>20}" for _, label in forms]
    cols += [f"{p:>20}" for p, mod in (("orjson", orjson), ("msgpack", msgpack)) if mod]
    head = "| " + " | ".join(cols) + " |"
    print("Output bytes for the same records (each form: bytes, and its share of the bytes of "
          "json.dumps, which writes non-ASCII characters as \\u escapes; orjson writes compact UTF-8)")
    print()
    print(head)
    print("|" + "|".join("-" * len(c) for c in head.split("|")[1:-1]) + "|")

    def cell(size: int | None, json_size: int) -> str:
        if size is None:
            return f"{'-':>20}"
        return f"{f'{size:,} {size / json_size:>4.0%}':>20}"

    def peer_cells(records, json_size: int) -> list[str]:
        out = []
        if orjson:
            out.append(cell(len(orjson.dumps(records)), json_size))
        if msgpack:
            out.append(cell(len(msgpack.packb(records)), json_size))
        return out

    for shape, label in SIZE_SHAPES:
        if shape not in shapes_used:
            continue
        records = data[shape]
        json_size = len(json.dumps(records).encode())
        row = [f"{shape + ' ' + label:<36}", f"{json_size:>11,}"]
        for form, _ in forms:
            # S4, S5: the text and binary forms drop nested values, so their sizes would mislead
            dropped = shape in NESTED_SHAPES and form != "llm"
            row.append(cell(None if dropped else _size(data[f"{shape} {form}"]), json_size))
        row += peer_cells(records, json_size)
        print("| " + " | ".join(row) + " |")

    payloads = [("AP", "AP flat", "AP flat payload", "AP 200 msg records (flat, 5 KB)"),
                ("AP", "AP typed", "AP typed payload", "AP 200 msg records (typed, 5 KB)"),
                ("agent", "agent", "agent payload", "10,000 typed agent records"),
                ("flat", "flat", "flat payload", "10,000 flat agent records")]
    rows = [p for p in payloads if p[0] in shapes_used]
    if rows:
        print()
        head = "| " + " | ".join([f"{'agent payload':<36}", f"{'json':>11}", f"{'payload':>20}"]
                                 + [f"{p:>20}" for p, mod in (("orjson", orjson), ("msgpack", msgpack))
                                    if mod]) + " |"
        print(head)
        print("|" + "|".join("-" * len(c) for c in head.split("|")[1:-1]) + "|")
        for _, rec_key, payload_key, label in rows:
            records = data[rec_key]
            json_size = len(json.dumps(records).encode())
            row = [f"{label:<36}", f"{json_size:>11,}", cell(_size(data[payload_key]), json_size)]
            row += peer_cells(records, json_size)
            print("| " + " | ".join(row) + " |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", metavar="PATTERN",
                        help="run only the rows whose operation matches this regular expression")
    parser.add_argument("--no-memory", action="store_true", help="leave out the peak MB column")
    parser.add_argument("--memory-row", metavar="NAME", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_row:
        memory_row(args.memory_row)
        return 0

    cases, per_record = all_cases(), []
    if args.only:
        pattern = re.compile(args.only, re.IGNORECASE)
        cases = [c for c in cases if pattern.search(c.name)]
        if not args.no_memory:  # a minute of building records: only when asked for by name
            per_record = [c for c in per_record_cases() if pattern.search(c.name)]
        if not cases and not per_record:
            print(f"no row matches {args.only!r}", file=sys.stderr)
            return 1

    started = time.perf_counter()
    data = Data()
    print(f"_keldo_native {kn.VERSION} on {platform.machine()}, Python {platform.python_version()}, "
          f"{platform.platform()}; peers: {versions()}")
    print()
    if cases:
        print_table(cases, data, memory=not args.no_memory)
        print()
    if per_record:
        print_per_record_table(per_record, data)
        print()
    used = {key.split(" ")[0] for c in cases for key in c.args}
    if used & {shape for shape, _ in SIZE_SHAPES}:
        print_sizes(data, used)
        print()
    print(f"({len(cases) + len(per_record)} rows in {time.perf_counter() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
