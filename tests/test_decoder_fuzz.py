"""Random and mutated inputs for every decoder: each ends in a result or one of its own errors.

The test suite runs a short version through hypothesis. For a long run:
    PYTHONPATH=tools python tests/test_decoder_fuzz.py [inputs per decoder] [seed]
"""

import random
import sys
import time

from hypothesis import given, settings, strategies as st

import _keldo_native as kn
from decoder_seeds import HEADER, TEXT_CHARS, binary_seeds, llm_seeds, mutate, text_seeds

BINARY_SEEDS = binary_seeds()
TEXT_SEEDS = text_seeds()
LLM_SEEDS = llm_seeds()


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
