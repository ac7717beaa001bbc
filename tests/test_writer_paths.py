"""The writers' per-kind loops and their slices: columns of one cell type, run ends at slice borders,
buffers that grow mid-column, the "@" line tokens and the short int and float texts."""

import random

import pytest

import _keldo_native as kn


def round_trips(records, limit=64):
    binary = kn.encode_binary_records_native(records, limit)
    assert kn.decode_binary_records_native(binary) == records
    text = kn.encode_text_records_native(records, limit)
    d = kn.KeldoDictNative(records, pool_size_limit=limit)
    assert d.encode_binary_pooled() == binary
    assert d.encode_text() == text
    assert kn.decode_binary_records_native(d.encode_binary_pooled_raw()) == records
    return binary, text


def escaped(value):
    if value == "":
        return "$0="
    return value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def _runs(n, border):
    # Two runs meeting at `border`, then runs of one and two cells.
    column = [None] * border + [7] * max(0, 100 - border)
    column += [i // 2 if i % 3 else None for i in range(n - len(column))]
    return column[:n]


@pytest.mark.parametrize("n, border", [(255, 1), (256, 255), (257, 256), (258, 257), (513, 256), (600, 512)])
def test_run_blocks_across_slice_borders(n, border):
    column = _runs(n, border)
    _, text = round_trips([{"r": v} for v in column])
    assert kn.decode_text_records_native(text) == [{"r": v} for v in column]


@pytest.mark.parametrize("n", [2, 7, 8, 9, 255, 1000])
def test_bit_blocks_of_any_length(n):
    rng = random.Random(n)
    round_trips([{"b": rng.random() < 0.5} for _ in range(n)])


@pytest.mark.parametrize("make", [
    lambda i, rng: rng.uniform(-1e9, 1e9),
    lambda i, rng: rng.randrange(-2**63, 2**63),
    lambda i, rng: "s" * (i % 70),
    lambda i, rng: rng.choice(["", "a", "abc", "abcd", "x" * 15, "x" * 16, "x" * 17, "y" * 300]),
    lambda i, rng: rng.choice([None, True, 3, 2.5, "mixed", "m" * 40]),
], ids=["floats", "ints", "strings", "string-lengths", "mixed"])
def test_columns_of_one_kind_past_many_buffer_slices(make):
    # 3000 cells of up to 300 bytes: the output buffer grows many times inside one column.
    rng = random.Random(5)
    records = [{"k": make(i, rng), "n": i} for i in range(3000)]
    round_trips(records)
    round_trips(records, 0)


# Lengths at the output buffers' growth steps: the first slice, the largest slices of the text and binary
# writers, the text the binary writer appends instead of copying, and the smallest block the agent writers keep.
GROWTH_STEPS = [255, 256, 257, 511, 2048, 4095, 4096, 4097, 8191, 8192, 8193, 65535, 65536, 65537]


@pytest.mark.parametrize("unit", ["a", "\u00e9", "\u20ac\U0001f600"], ids=["ascii", "two-byte", "wide"])
def test_texts_at_the_buffer_growth_steps_through_every_writer(unit):
    # One text of each length, alone and after other rows, so that each step is met at and after the start.
    values = [(unit * n)[:n] for n in GROWTH_STEPS]
    records = [{"t": v, "i": i} for i, v in enumerate(values)]
    round_trips(records)
    for one in ([{"t": v} for v in values[:1]], records, records[::-1]):
        assert kn.decode_keldo_llm_native(kn.encode_keldo_llm_native(one)) == one
    flat = [{"type": "msg", "id": f"m{i}", "thread_id": "t", "step": i + 1, "role": "user", "turn": 1,
             "content": v, "tokens": 1, "flagged": False} for i, v in enumerate(values)]
    decoded = kn.decode_agent_payload_native(kn.encode_agent_payload_native(flat, thread_id="t",
                                                                            context_window=10**9))
    assert [r["content"] for r in decoded] == values


def test_pooled_and_written_strings_in_one_column():
    rng = random.Random(3)
    words = ["Paris", "Oslo", "ab", "q", "", "long" * 20]
    records = [{"c": rng.choice(words)} for _ in range(400)]
    binary, text = round_trips(records)
    assert text.startswith("POOL:")


# The other column's strings decide whether any string of the store needs an escape or holds ";".
@pytest.mark.parametrize("column, other, at_line", [
    (["a\tb", "c", "a\tb", "", "c"] * 4, "plain", True),
    (["a\tb", "c", "a\tb", "", "c"] * 4, "p;s", True),
    (["plain", "x"] * 10, "t\tab", True),
    (["plain", "x"] * 10, "t\tab;s", True),
    (["x;y", "x"] * 10, "plain", False),
    (["plain", "x", ""] * 7, "plain", True),
    (["L" * 70, "M" * 63, "N" * 64] * 7, "plain", True),
    (["e\\" * 40, "n\n" * 20, "r\r"] * 7, "t\tab;s", True),
])
def test_at_line_tokens(column, other, at_line):
    records = [{"c": v, "o": other + str(i)} for i, v in enumerate(column)]
    _, text = round_trips(records, 64)
    assert any(line.startswith("@c=") for line in text.split("\n")) == at_line
    _, text = round_trips(records, 0)
    lines = text.split("\n")
    if at_line:
        assert lines[1] == "@c=" + ";".join(escaped(v) for v in column)
    else:
        assert not any(line.startswith("@") for line in lines)


@pytest.mark.parametrize("value", [0, 1, -1, 9, -10, 99999999, -99999999, 100000000, -100000000,
                                   12345678, 2**63 - 1, -2**63])
def test_int_texts(value):
    text = kn.encode_text_records_native([{"v": value}, {"v": 5}])
    assert text.split("\n")[1:] == [str(value), "5"]


@pytest.mark.parametrize("value", [100.5, 123.25, 999.999999, 100.0, 1000.125, 0.000123, 12345.678,
                                   -250.75, 7.000001, 0.5, 99.1, 1099511627775.5])
def test_short_float_texts(value):
    text = kn.encode_text_records_native([{"v": value}, {"v": 0.0625}])
    assert text.split("\n")[1:] == [repr(value), "0.0625"]
