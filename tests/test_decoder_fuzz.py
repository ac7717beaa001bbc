"""Random and mutated inputs for every decoder: each ends in a result or one of its own errors.

The test suite runs a short version through hypothesis. For a long run:
    python tests/test_decoder_fuzz.py [inputs per decoder] [seed]
"""

import random
import sys
import time

from hypothesis import given, settings, strategies as st

import _keldo_native as kn

HEADER = b"KELB\x03\x03"

SAMPLE_RECORDS = [
    [{"id": 1, "name": "alice", "ok": True, "score": 1.5, "note": None}] * 1,
    [{"id": i, "city": "Paris" if i % 2 else "Berlin", "ok": i % 3 == 0, "v": i / 7, "n": None}
     for i in range(12)],
    [{"s": "hello"}] * 6 + [{"s": "hello world", "t": "x"}],
    [{"a": 1000 + i, "b": -i, "c": "é" * (i % 3)} for i in range(9)],
    [{"k": "ab"}, {"k": "ab"}, {"k": None}, {"x": 1}],
    [{"": "", "a,b": "x;y", "c\nd": "@e", "t": "a\tb"}] * 3,
]
NESTED = [[1, [2, [3, {"k": [True, None, "s"]}]]], {"a": {"b": {"c": [1.5, "x,y", ""]}}}, "q\"r", 2 ** 70]


def binary_seeds():
    seeds = [kn.encode_binary_records_native(r) for r in SAMPLE_RECORDS]
    seeds += [kn.encode_binary_records_native(r, 0) for r in SAMPLE_RECORDS]
    seeds += [HEADER + bytes.fromhex(h) for h in (
        "07 03 07 02 03 02 08 01 01 01 61 06 0a 00 09 01 01 02 68 69 0a 00",
        "0f 02 07 01 05 01 03 0e 0a ff 03 0c 03 02 02 02",
        "08 02 01 01 6b 07 01 08 00 03 04 04 3f f8 00 00 00 00 00 00",
        "0b 02 02 01 01 61 05 01 01 62 02 07 02 06 06 0f 01 06 02",
    )]
    return seeds


def text_seeds():
    return [kn.encode_text_records_native(r) for r in SAMPLE_RECORDS] + [
        "records[3]:a:d,b:b\n1\tT\n2",
        "POOL:a,b\nrecords[2]:x:s,y:f\n@x=#0;#{1}\n1e5\nnan",
        "SCHEMA:x:y:d\r\n5\r\n",
    ]


def llm_seeds():
    seeds = [kn.encode_keldo_llm_native(r) for r in SAMPLE_RECORDS]
    seeds.append(kn.encode_keldo_llm_native(NESTED))
    seeds.append(kn.encode_keldo_llm_native([{"a": v, "b": [v, {"k": v}]} for v in NESTED]))
    seeds += ["L|{}\n{}\n\n{}", 'L|a:m,b:s\n"q"r,s\n[1|"x]"|N],', "L|\n{k:[1|2],j:{}}\n{[x]:1}"]
    return seeds


BINARY_SEEDS = binary_seeds()
TEXT_SEEDS = text_seeds()
LLM_SEEDS = llm_seeds()

BYTE_VALUES = [0x00, 0x01, 0x02, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
               0x7f, 0x80, 0xc3, 0xe2, 0xed, 0xf0, 0xff]
BIG_VARINT = bytes([0xff] * 9 + [0x01])
TEXT_CHARS = "\n\r\t,:;@=#{}[]|\"$0123456789+-.eENTFabs\ud7ff\u00e9 "
TEXT_PIECES = ["records[", "SCHEMA:", "POOL:", "L|", "99999999999", "#{", "$0=", "nan", ":d", ":m"]


def mutate(seed, ops, is_text):
    """Applies (op, where, value) triples; `where` in [0, 1) picks a position."""
    data = list(seed)
    for op, where, value in ops:
        at = int(where * (len(data) + 1))
        if is_text:
            piece = [TEXT_CHARS[value % len(TEXT_CHARS)]]
            chunk = list(TEXT_PIECES[value % len(TEXT_PIECES)])
        else:
            piece = [BYTE_VALUES[value % len(BYTE_VALUES)] if value % 3 else value % 256]
            chunk = list(BIG_VARINT)
        kind = op % 6
        if kind == 0 and at < len(data):
            data[at] = piece[0]
        elif kind == 1:
            data[at:at] = piece
        elif kind == 2:
            del data[at:at + 1 + value % 8]
        elif kind == 3:
            data = data[:at]
        elif kind == 4:
            data[at:at] = chunk
        else:
            end = min(len(data), at + 1 + value % 16)
            data[at:at] = data[at:end] * (1 + value % 3)
    return "".join(data) if is_text else bytes(data)


def check_binary(payload):
    try:
        kn.decode_binary_records_native(payload)
    except ValueError:
        pass
    except TypeError as e:
        assert "unhashable" in str(e)


def check_text(text):
    try:
        kn.decode_text_records_native(text)
    except ValueError as e:
        assert str(e).startswith("records[")


def check_llm(text):
    try:
        kn.decode_keldo_llm_native(text)
    except ValueError:
        pass
    except TypeError as e:
        assert "unhashable" in str(e)


ops = st.lists(st.tuples(st.integers(0, 5), st.floats(0, 1, exclude_max=True), st.integers(0, 255)),
               max_size=8)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=80))
def test_binary_reader_random_bytes(data):
    check_binary(HEADER + data)
    check_binary(data)


@settings(max_examples=400, deadline=None)
@given(st.sampled_from(BINARY_SEEDS), ops)
def test_binary_reader_mutated_payloads(seed, changes):
    check_binary(mutate(seed, changes, False))


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(TEXT_SEEDS), ops, st.text(TEXT_CHARS, max_size=40))
def test_text_reader_random_and_mutated(seed, changes, text):
    check_text(mutate(seed, changes, True))
    check_text(text)
    check_text("records[3]:a:d,b:s\n" + text)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(LLM_SEEDS), ops, st.text(TEXT_CHARS, max_size=40))
def test_llm_reader_random_and_mutated(seed, changes, text):
    check_llm(mutate(seed, changes, True))
    check_llm("L|" + text)
    check_llm("L|a:m,b:s\n" + text)


def main(count=1_000_000, seed=1):
    rng = random.Random(seed)
    decoders = [("decode_binary_records_native", BINARY_SEEDS, False, check_binary),
                ("decode_text_records_native", TEXT_SEEDS, True, check_text),
                ("decode_keldo_llm_native", LLM_SEEDS, True, check_llm)]
    for name, seeds, is_text, check in decoders:
        start = time.perf_counter()
        slowest = 0.0
        for i in range(count):
            if i % 4 == 0:
                if is_text:
                    data = "".join(rng.choice(TEXT_CHARS) for _ in range(rng.randrange(60)))
                    data = ("L|" if name == "decode_keldo_llm_native" and i % 8 else "") + data
                else:
                    data = HEADER + rng.randbytes(rng.randrange(60))
            else:
                changes = [(rng.randrange(6), rng.random(), rng.randrange(256))
                           for _ in range(rng.randrange(1, 9))]
                data = mutate(rng.choice(seeds), changes, is_text)
            t0 = time.perf_counter()
            check(data)
            slowest = max(slowest, time.perf_counter() - t0)
        print(f"{name}: {count:,} inputs in {time.perf_counter() - start:.1f} s, "
              f"slowest {slowest * 1e3:.2f} ms, no crash and no unexpected exception")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
