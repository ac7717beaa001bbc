"""Strings made to share one hash against random strings of the same length, through the writers that intern.

The fast byte hash of the tables (src/text/hash.hpp) is not seeded and can be inverted a word at a time,
so distinct printable 24-byte strings with one and the same 64-bit hash are cheap to make: `colliding`
below makes them. A table that probed by that hash alone would cost the square of their count; the
interner counts its probes and moves to the keyed hash once they pass what random strings cost, so the
ratio crafted/random stays near 1 however many there are. Run it against an older build (PYTHONPATH) to
see what it defends against.

    PYTHONPATH=build/dev:python python bench/bench_flooding.py [--counts 2000,8000]
"""

from __future__ import annotations

import argparse
import random

import _keldo_native as kn
from _common import best_time

MASK64 = (1 << 64) - 1
MULTIPLIER = 0x517CC1B727220A95
INVERSE = pow(MULTIPLIER, -1, 1 << 64)
TOP_BITS = 0xC0C0C0C0C0C0C0C0  # the two top bits of each byte
LETTERS = 0x4040404040404040  # each byte in 0x40..0x7f once those bits are 01


def rotl(x: int, r: int) -> int:
    return ((x << r) | (x >> (64 - r))) & MASK64


def rotr(x: int, r: int) -> int:
    return ((x >> r) | (x << (64 - r))) & MASK64


def step(h: int, w: int) -> int:
    return ((rotl(h, 5) * MULTIPLIER) & MASK64) ^ w


def unseeded_hash(b: bytes) -> int:
    """The tables' fast hash of a text whose length is a multiple of 8 (hash_bytes)."""
    h = 0
    for i in range(0, len(b), 8):
        h = step(h, int.from_bytes(b[i:i + 8], "little"))
    return step(h, 0xFF)


def colliding(count: int, seed: int = 1) -> list[str]:
    """`count` distinct printable 24-byte strings, all of one unseeded hash.

    With words w1, w2, w3 the state after the second word must be h2 = rotr((T ^ w3) * M^-1, 5) for a
    chosen final state T, and w2 = h2 ^ (rotl(w1, 5) * M). w1 and w3 are drawn at random; a pair gives a
    w2 of letters (every byte in 0x40..0x7e) when the two top bits of every byte of the two sides agree,
    which a table keyed by those 16 bits finds in one pass instead of one try in 3,000.
    """
    rng = random.Random(seed)
    target = rng.getrandbits(64)

    def word() -> int:
        return int.from_bytes(bytes(rng.randrange(0x21, 0x7F) for _ in range(8)), "little")

    side = int((count * 65536 / 0.85) ** 0.5) + 64
    by_top: dict[int, list[int]] = {}
    for _ in range(side):
        w1 = word()
        by_top.setdefault(((rotl(w1, 5) * MULTIPLIER) & MASK64 & TOP_BITS) ^ LETTERS, []).append(w1)
    out: list[str] = []
    seen: set[bytes] = set()
    while len(out) < count:
        w3 = word()
        h2 = rotr(((target ^ w3) * INVERSE) & MASK64, 5)
        for w1 in by_top.get(h2 & TOP_BITS, ()):
            w2 = h2 ^ ((rotl(w1, 5) * MULTIPLIER) & MASK64)
            b = w1.to_bytes(8, "little") + w2.to_bytes(8, "little") + w3.to_bytes(8, "little")
            if 0x7F in b or b in seen:
                continue
            seen.add(b)
            out.append(b.decode("ascii"))
            if len(out) == count:
                break
    assert len({unseeded_hash(s.encode()) for s in out}) == 1
    return out


def random_strings(count: int, seed: int = 2) -> list[str]:
    rng = random.Random(seed)
    return ["".join(chr(rng.randrange(0x40, 0x7F)) for _ in range(24)) for _ in range(count)]


def records(strings: list[str]) -> list[dict]:
    return [{"id": i, "name": s} for i, s in enumerate(strings)]


def stream(data: list[dict]) -> object:
    encoder = kn.KeldoStreamEncoder()
    encoder.feed_records(data)
    return encoder.finish()


WRITERS = [
    ("encode_text_records_native", kn.encode_text_records_native),
    ("encode_binary_records_native", kn.encode_binary_records_native),
    ("KeldoDictNative(data)", kn.KeldoDictNative),
    ("KeldoStreamEncoder feed+finish", stream),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="2000,8000", help="numbers of strings, comma-separated")
    args = parser.parse_args()
    for count in (int(c) for c in args.counts.split(",")):
        crafted, plain = records(colliding(count)), records(random_strings(count))
        print(f"\n{count:,} strings of one unseeded hash against {count:,} random ones (ms/call)")
        print(f"  {'writer':<34}{'random':>10}{'crafted':>10}{'ratio':>8}")
        for name, fn in WRITERS:
            # Interleaved rounds, the best of each: a busy machine slows both alike.
            random_time = crafted_time = float("inf")
            for _ in range(7):
                random_time = min(random_time, best_time(lambda: fn(plain), repeat=1, min_time=0.05))
                crafted_time = min(crafted_time, best_time(lambda: fn(crafted), repeat=1, min_time=0.05))
            print(f"  {name:<34}{random_time * 1e3:>10.3f}{crafted_time * 1e3:>10.3f}"
                  f"{crafted_time / random_time:>8.2f}")


if __name__ == "__main__":
    main()
