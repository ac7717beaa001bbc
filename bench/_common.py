"""Shared helpers for the side-by-side benchmarks: realistic records and a best-of timer."""

from __future__ import annotations

import random
import time
from typing import Callable


def make_records(n: int = 10_000, seed: int = 7) -> list[dict]:
    rng = random.Random(seed)
    cities = ["Paris", "Berlin", "Lisbon", "Madrid", "Oslo", "Rome", "Vienna", "Prague"]
    levels = ["debug", "info", "warn", "error"]
    out = []
    for i in range(n):
        out.append({
            "id": 100_000 + i,
            "user": f"user{rng.randrange(5000):04d}",
            "city": rng.choice(cities),
            "level": rng.choice(levels),
            "score": round(rng.uniform(0, 1000), 3),
            "ratio": rng.random(),
            "active": rng.random() < 0.5,
            "parent": None if rng.random() < 0.7 else rng.randrange(n),
        })
    return out


def best_time(fn: Callable[[], object], repeat: int = 7, min_time: float = 0.2) -> float:
    """Seconds per call: the best of `repeat` rounds, each long enough to be measured."""
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 4 or loops >= 1 << 20:
            break
        loops *= 2
    best = elapsed / loops
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def report(title: str, count: int, unit: str, rows: list[tuple[str, Callable[[], object]]],
           ours: list[str]) -> dict[str, float]:
    """Times every row, then prints items per second and each of ours against each peer."""
    times = {name: best_time(fn) for name, fn in rows}
    print(f"\n{title} ({count:,} {unit})")
    print(f"  {'operation':<34}{unit + '/s':>16}{'ms/call':>10}")
    for name, t in times.items():
        print(f"  {name:<34}{count / t:>16,.0f}{t * 1e3:>10.2f}")
    peers = [n for n in times if n not in ours]
    for name in ours:
        ratios = ", ".join(f"{times[p] / times[name]:.2f}x {p}" for p in peers)
        print(f"  {name}: {ratios}")
    return times
