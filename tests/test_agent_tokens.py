"""Token counting of the typed agent protocol: pieces by byte class, their costs, the estimate and
the per-record surcharge."""

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
import token_model


def piece_lengths(text: str) -> list[int]:
    return token_model.piece_lengths(text, non_ascii_is_letter=False)


def reference_count(text: str) -> int:
    return token_model.reference_count(text, non_ascii_is_letter=False)


KNOWN_COUNTS = [
    ("", 0),
    ("a", 1),
    ("hello", 2),
    ("Hello, world!", 7),
    ("don't", 2),
    ("DON'T", 3),
    ("it'll", 2),
    ("x=1234567;", 6),
    ("abcdefgh", 2),
    ("abcdefghi", 3),
    ("internationalization", 5),
    ("日本語", 3),
    (" " * 9, 3),
    ("a\nb\nc\nd\ne", 9),
    ("café", 2),
    ("a" * 1000, 250),
    ("7" * 1000, 334),
    ("héllo", 3),
    ("été 2024", 6),
    ("a€b", 3),
    ("€5", 2),
    ("\U0001F600", 1),
    ("\U0001F600\U0001F600", 2),
    ("a\x0bb", 3),
    ("a\x0cb", 3),
    ("'", 1),
    ("'l", 2),
    ("'LL", 2),
    ("'S", 2),
    ("'Re", 2),
    ("'dog", 2),
    ("!'s", 2),
    ("''", 1),
    ("'ll", 1),
    ("'llama", 2),
    ("'re'", 2),
    ("'ve", 1),
    ("'v", 2),
    ("'r!", 3),
    ("\r\n\r\n", 1),
    ("12345678", 3),
    ("a1b2", 4),
    ("!!!!!", 2),
    ("\x00\x01\x7f", 1),
    ("don't stop", 4),
]


@pytest.mark.parametrize("text, count", KNOWN_COUNTS)
def test_counts_agree_with_the_written_out_model(text, count):
    assert kn.count_tokens_py(text) == count
    assert reference_count(text) == count


# Bytes that sit on the edges of the rules, so that random texts meet every transition.
TRICKY = ["'", "'l", "'ll", "'r", "'re", "'v", "'ve", "'s", "'d", "'m", "'t", "'L", "l", "e",
          "ll", "abc", "Z", "0", "12", "1234", " ", "\t", "\n", "\r\n", "\x0b", "\x0c", "!", "?!",
          "é", "€", "日本", "\U0001F600", "\x00", "\x7f", "-", "_", "x" * 9, "9" * 7]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(TRICKY), max_size=60))
def test_counts_follow_the_rules(parts):
    text = "".join(parts)
    assert kn.count_tokens_py(text) == reference_count(text)


@pytest.mark.parametrize("seed", range(12))
def test_long_texts_count_as_the_sum_of_their_pieces(seed):
    # Long texts are counted in several parts side by side; every cut must be invisible.
    rng = random.Random(seed)
    size = rng.choice([1023, 1024, 1025, 4096, 50_000])
    parts = []
    while sum(len(p) for p in parts) < size:
        parts.append(rng.choice(TRICKY) if rng.random() < 0.8 else rng.choice(["a" * 300, " " * 200,
                                                                                "'" * 150, "7" * 99]))
    text = "".join(parts)
    assert kn.count_tokens_py(text) == reference_count(text)
    for cut in (1, 7, len(text) // 3):
        assert kn.count_tokens_py(text[cut:]) == reference_count(text[cut:])


@pytest.mark.parametrize("block", ["a", " ", "'", "é", "7", "!", "'l", "ab'"])
def test_long_uniform_texts(block):
    text = block * 5000
    assert kn.count_tokens_py(text) == reference_count(text)
