"""Leak check: every function and class method of `_keldo_native`, called many times on valid and on failing
input, must leave the process's memory where it was.

The calls come from tools/call_table.py. For each entry and each of its two sets of calls (the calls must
succeed, or raise the exception the table gives), the check runs a warm-up, then `--calls` calls cycling
through the set, and compares the host's allocated blocks (`sys.getallocatedblocks`, which counts every
Python object left behind) and the resident set size (which also sees native allocations) before and after.
    python tools/leak_check.py                   # 100,000 calls per set
    python tools/leak_check.py --short           # 5,000 calls per set (CI)
    python tools/leak_check.py --jobs 4 encode_text_records_native KeldoDictNative.encode_text
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import os
import sys
import time

import call_table as ct

PAGE = os.sysconf("SC_PAGESIZE")
# A fresh instance for changing calls after this many, so that a stream encoder's buffered rows stay bounded.
FRESH_EVERY = 64


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Mismatch(Exception):
    pass


def runner(kn, entry, calls):
    """A function running the calls n times; it checks each outcome against the table."""
    holder = [None]

    def fresh():
        holder[0], _ = ct.bind(kn, entry)

    fresh()

    def run(n):
        fn = holder[0]
        for i in range(n):
            if entry.changing and i % FRESH_EVERY == 0:
                fresh()
                fn = holder[0]
            call = calls[i % len(calls)]
            if call.raises is None:
                fn(*call.args, **call.kwargs)
                continue
            try:
                fn(*call.args, **call.kwargs)
            except call.raises:
                continue
            raise Mismatch(f"{entry.name}{call.args!r} {call.kwargs!r} did not raise {call.raises.__name__}")

    return run


def measure(kn, entry, calls, n):
    run = runner(kn, entry, calls)
    run(max(len(calls), min(n // 10, 5000)))
    gc.collect()
    blocks0, rss0 = sys.getallocatedblocks(), rss()
    start = time.perf_counter()
    run(n)
    seconds = time.perf_counter() - start
    gc.collect()
    return sys.getallocatedblocks() - blocks0, rss() - rss0, seconds


def check(args):
    name, n, block_bound, rss_bound = args
    import _keldo_native as kn

    entry = next(e for e in ct.build(kn) if e.name == name)
    rows, faults = [], []
    for label, calls in (("valid", entry.valid), ("failing", entry.failing)):
        if not calls:
            continue
        try:
            blocks, grown, seconds = measure(kn, entry, calls, n)
        except Mismatch as e:
            faults.append(str(e))
            continue
        except Exception as e:
            faults.append(f"{name} ({label}): {type(e).__name__}: {e}")
            continue
        rows.append((label, blocks, grown, seconds))
        if blocks > block_bound or grown > rss_bound:
            faults.append(f"{name} ({label}): {blocks:+,} blocks, {grown / 1024:+,.0f} KiB after {n:,} calls")
    return name, rows, faults


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("names", nargs="*", help="entries to check (default: all)")
    p.add_argument("--calls", type=int, default=100_000, help="calls per set")
    p.add_argument("--short", action="store_true", help="5,000 calls per set")
    p.add_argument("--jobs", type=int, default=1, help="entries checked at once, each in its own process")
    p.add_argument("--max-blocks", type=int, default=None,
                   help="allocated blocks a set may leave behind (default: 1,000 + one per 1,000 calls)")
    p.add_argument("--max-rss-kib", type=int, default=2048, help="resident growth allowed per set")
    args = p.parse_args()
    if args.short and "--calls" not in sys.argv:
        args.calls = 5_000
    # The slack covers the host's free lists (tuples, dicts, floats kept for reuse count as allocated), which
    # fill and drain with the pattern of calls; a leak grows with the number of calls.
    block_bound = args.max_blocks if args.max_blocks is not None else 1000 + args.calls // 1000
    rss_bound = args.max_rss_kib * 1024
    import _keldo_native as kn

    entries = ct.build(kn)
    if args.names:
        unknown = set(args.names) - {e.name for e in entries}
        if unknown:
            raise SystemExit(f"unknown entries: {', '.join(sorted(unknown))}")
        entries = [e for e in entries if e.name in args.names]
    ready = []
    for e in entries:
        fn, reason = ct.resolve(kn, e)
        if fn is None:
            print(f"skipped: {reason}", flush=True)
        else:
            ready.append(e.name)
    jobs = [(name, args.calls, block_bound, rss_bound) for name in ready]
    faults, failed = [], set()
    start = time.perf_counter()
    print(f"{'entry':44} {'set':8} {'calls':>9} {'blocks':>8} {'RSS KiB':>9} {'us/call':>8}")
    if args.jobs > 1:
        ctx = __import__("multiprocessing").get_context("spawn")
        pool = concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=ctx)
        results = pool.map(check, jobs)
    else:
        results = map(check, jobs)
    for name, rows, found in results:
        for label, blocks, grown, seconds in rows:
            print(f"{name:44} {label:8} {args.calls:>9,} {blocks:>+8,} {grown / 1024:>+9,.0f} "
                  f"{seconds / args.calls * 1e6:>8.2f}", flush=True)
        for f in found:
            print(f"FAULT {f}", flush=True)
        if found:
            failed.add(name)
        faults += found
    print(f"{len(ready)} entries, {args.calls:,} calls per set, bounds {block_bound:,} blocks and "
          f"{rss_bound // 1024:,} KiB, {time.perf_counter() - start:.0f} s"
          + (f"; {len(entries) - len(ready)} skipped" if len(entries) > len(ready) else ""))
    print(f"leak: {len(ready) - len(failed)} passed, {len(failed)} failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
