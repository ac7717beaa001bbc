"""Token counting of the dict-level side: bytes of 0x80 and above are letters and join letter runs;
everything else (contractions, digit groups, whitespace and symbol runs, costs, the estimate and the
per-record surcharge) is the typed protocol's."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
import token_model

COUNTERS = ["count_tokens", "count_tokens_exact_native"]


def piece_lengths(text: str) -> list[int]:
    return token_model.piece_lengths(text, non_ascii_is_letter=True)


def reference_count(text: str) -> int:
    return token_model.reference_count(text, non_ascii_is_letter=True)


@pytest.mark.parametrize("text, count, core", [
    ("", 0, 0),
    ("héllo", 2, 3),
    ("naïve", 2, 3),
    ("Straße", 2, 3),
    ("こんにちは世界", 6, 7),
    ("été 2024", 5, 6),
    ("a\u00a0b", 1, 3),
    ("a€b", 2, 3),
    ("€5", 2, 2),
    ("café", 2, 2),
    ("日本語", 3, 3),
    ("don't", 2, 2),
    ("Hello, world!", 7, 7),
    ("a" * 1000, 250, 250),
    ("1" * 1000, 334, 334),
    ("a\nb\nc\nd\ne", 9, 9),
    # Non-ASCII punctuation and spaces are letters too: they join the runs around them.
    ("x\u3000y—z", 3, 5),
    ("!'s", 2, 2),
    ("x'é", 3, 3),
])
def test_exact_and_core_counts(text, count, core):
    for name in COUNTERS:
        assert getattr(kn, name)(text) == count, name
    assert kn.count_tokens_py(text) == core


@pytest.mark.parametrize("text, pieces", [
    ("héllo", [6]),
    ("été 2024", [5, 1, 3, 1]),
    ("!'s", [2, 1]),
    ("x'é", [1, 1, 2]),
    ("€5", [3, 1]),
    ("a\x0bb", [1, 1, 1]),
    ("a\x0cb", [1, 1, 1]),
])
def test_reference_model_cuts(text, pieces):
    assert piece_lengths(text) == pieces


@pytest.mark.parametrize("n, count", [(1, 1), (4, 1), (5, 2), (8, 2), (9, 3), (12, 3), (13, 4), (400, 100)])
def test_a_run_of_non_ascii_characters_is_one_piece(n, count):
    # Byte lengths: n bytes of two-byte letters or one three-byte character plus filler.
    text = ("é" * (n // 2)) + ("x" if n % 2 else "")
    assert len(text.encode()) == n
    assert kn.count_tokens(text) == count


TEXTS = st.text(alphabet=st.sampled_from(list("ab 'lvrestdm1234\n\t\r\x0b\x0c!?.,;-") +
                                         ["é", "€", "日", "\u00a0", "\u3000", "🙂", "ß"]), max_size=80)


@settings(max_examples=300, deadline=None)
@given(TEXTS)
def test_counts_follow_the_rules(text):
    assert kn.count_tokens(text) == reference_count(text)
    assert kn.count_tokens_exact_native(text) == kn.count_tokens(text)


@settings(max_examples=40, deadline=None)
@given(st.lists(TEXTS, min_size=1, max_size=8), st.integers(1, 400))
def test_long_texts_follow_the_rules(parts, repeat):
    # Long texts are counted in parts side by side; the joins must not show.
    text = "".join(parts) * repeat
    assert kn.count_tokens(text) == reference_count(text)


@pytest.mark.parametrize("text", ["plain ascii words, don't stop: 123456!", "x" * 5000 + "'ll" + "1" * 3001])
def test_ascii_text_counts_like_the_core(text):
    assert kn.count_tokens(text) == kn.count_tokens_py(text)


def test_records_overhead_of_a_non_ascii_text_and_a_bool():
    # "é" joins the letter run here; True is an overhead of 1.
    assert kn.count_tokens_exact_records_native("é\nb\nc\nd\ne\nf", True) == 11 + 2
