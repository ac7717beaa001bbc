"""The binary records form, byte for byte."""

import math
import struct
import zlib

import pytest

import _keldo_native as kn
from builders import HEADER, hx
from host_values import read_varint, varint


def enc(data, limit=64):
    return kn.encode_binary_records_native(data, limit)


@pytest.mark.parametrize("data, body", [
    ([], ""),
    ([{}], ""),
    ([{}, {"a": 1}, {}], ""),
    ([{"a": 1}], "07 01 08 01 01 01 61 03 02"),
    ([{"g": 1.5}], "07 01 08 01 01 01 67 04 3f f8 00 00 00 00 00 00"),
    ([{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"}],
     "0b 02 02 01 02 69 64 00 02 04 6e 61 6d 65 00 07 02 03 02 03 04 07 02 02 05 61 6c 69 63 65 01 03 62 6f 62"),
    ([{"s": "hello"}] * 5,
     "09 01 02 05 68 65 6c 6c 6f 0b 05 01 01 01 73 04 07 05 0a 00 0a 00 0a 00 0a 00 0a 00"),
    ([{"x": None}] * 3, "0b 03 01 01 01 78 02 0f 01 06 03"),
    ([{"b": True}, {"b": False}, {"b": True}], "0b 03 01 01 01 62 03 0e 03 05"),
    ([{"t": 1000}, {"t": 1001}, {"t": 1002}], "0b 03 01 01 01 74 01 0c 03 d0 0f 02 02"),
    ([{"k": "ab"}] * 2, "0b 02 01 01 01 6b 02 0f 01 01 02 61 62 02"),
])
def test_column_strategies_byte_for_byte(data, body):
    assert enc(data) == hx(body)


def test_pool_limit_zero_keeps_the_pool_strategy():
    assert enc([{"s": "hello"}] * 5, 0) == hx(
        "0b 05 01 01 01 73 04 07 05" + " 02 05 68 65 6c 6c 6f" * 5)


def test_delta_wraps_at_the_extremes():
    lo, hi = -2 ** 63, 2 ** 63 - 1
    out = enc([{"v": lo}, {"v": hi}] * 3)
    # strategy byte 01 (delta), then 0c count and zigzag varints
    head = hx("0b 06 01 01 01 76 01 0c 06")
    assert out.startswith(head)
    rest = out[len(head):]
    values, pos = [], 0
    while pos < len(rest):
        acc, pos = read_varint(rest, pos)
        values.append((acc >> 1) ^ -(acc & 1))
    total, restored = 0, []
    for d in values:
        total = (total + d + 2 ** 63) % 2 ** 64 - 2 ** 63
        restored.append(total)
    assert restored == [lo, hi] * 3


@pytest.mark.parametrize("text, item", [
    ("abc", "01 03 61 62 63"),
    ("abcd", "02 04 61 62 63 64"),
    ("", "01 00"),
])
def test_string_item_boundary(text, item):
    assert enc([{"k": text}]) == hx("07 01 08 01 01 01 6b " + item)


def test_float_bits_survive():
    nan = struct.unpack(">d", bytes.fromhex("7ff8000000000123"))[0]
    out = enc([{"f": -0.0}, {"f": nan}])
    assert out.endswith(bytes.fromhex("07 02 04 80 00 00 00 00 00 00 00 04 7f f8 00 00 00 00 01 23"))
    assert enc([{"f": math.inf}]).endswith(bytes.fromhex("04 7f f0 00 00 00 00 00 00"))


def test_pool_index_beyond_127_takes_two_bytes():
    # 130 distinct 5-byte strings, each used twice, then strings to pool
    data = [{"s": f"v{i:04d}"} for i in range(130)] * 2
    out = enc(data, 200)
    assert bytes.fromhex("0a 80 01") in out
    assert out.startswith(HEADER + b"\x09" + bytes.fromhex("82 01"))


def test_single_record_uses_pool_refs():
    out = enc([{"a": "shared", "b": "shared"}])
    assert out == hx("09 01 02 06" + b"shared".hex() + " 07 01 08 02 01 01 61 0a 00 01 01 62 0a 00")


def test_name_that_is_pooled_value_stays_a_string_item():
    data = [{"name": "name"}] * 5
    out = enc(data)
    assert out == hx("09 01 02 04 6e 61 6d 65 0b 05 01 02 04 6e 61 6d 65 04 07 05" + " 0a 00" * 5)


def test_rle_of_mixed_runs():
    data = [{"x": 1.5}] * 3 + [{"x": None}] * 2
    assert enc(data) == hx("0b 05 01 01 01 78 02 0f 02 04 3f f8 00 00 00 00 00 00 03 06 02")


@pytest.mark.parametrize("size", [4095, 4096, 4097, 70000])
def test_long_string_items(size):
    # Long texts are appended to the output rather than copied into room made for them: what comes after
    # one (the next item, a run count) must follow it directly, in a list, a mixed column and runs.
    a, b = "a" * (size - 1) + "\n", "\u00e9" * (size // 2)
    item = lambda t: b"\x02" + varint(len(t.encode())) + t.encode()
    for data in ([{"k": a}, {"k": b}, {"k": "c"}], [{"k": a}, {"k": 7}, {"k": b}, {"k": None}]):
        out = enc(data, 0)
        assert item(a) + item(b) in out or item(a) + b"\x03\x0e" + item(b) in out
        assert kn.decode_binary_records_native(out) == data
    runs = [{"k": a}] * 3 + [{"k": None}] * 2
    out = enc(runs, 0)
    assert out.endswith(b"\x0f\x02" + item(a) + b"\x03\x06\x02")
    assert kn.decode_binary_records_native(out) == runs



def none_column_payload(n):
    """The payload every writer makes of n records {"k": None}: one column, one run."""
    return hx("0b") + varint(n) + bytes.fromhex("01 01 01 6b 02 0f 01 06") + varint(n)


def keyless_payload(n):
    """The payload the dict classes and the stream encoder make of n empty records."""
    return hx("0b") + varint(n) + b"\x00"


def via_stream(records):
    enc = kn.KeldoStreamEncoder(chunk_size=len(records))
    enc.feed_records(records)
    [payload] = enc.finish()
    return payload


def via_windows(records):
    [payload] = kn.encode_binary_stream_chunked(records, window_size=len(records))
    return payload


BINARY_WRITERS = {
    "function": kn.encode_binary_records_native,
    "dict class": lambda r: kn.KeldoDictNative(r).encode_binary_pooled(),
    "dict class, list form": lambda r: kn.KeldoDictNative(r).encode_binary_pooled_raw(),
    "dict class, zlib": lambda r: zlib.decompress(kn.KeldoDictNative(r).encode_binary_zlib()),
    "full dict class": lambda r: kn.KeldoDictFullNative(r).encode_binary(),
    "stream encoder": via_stream,
    "windowed": via_windows,
}
KEEPS_KEYLESS_COUNT = {"dict class", "dict class, list form", "dict class, zlib", "full dict class",
                       "stream encoder"}

# The most records of each shape whose payload the reader's bound (2^22 items plus 64 a byte) admits.
EDGES = [
    ({"k": None}, 699_274, none_column_payload),
    ({}, 1_048_752, keyless_payload),
]


@pytest.mark.parametrize("name", BINARY_WRITERS)
@pytest.mark.parametrize("record, edge, payload_of", EDGES)
def test_writers_hand_out_only_payloads_their_reader_reads(name, record, edge, payload_of):
    write = BINARY_WRITERS[name]
    if not record and name not in KEEPS_KEYLESS_COUNT:
        assert write([record] * (edge + 1)) == HEADER
        return
    payload = write([record] * edge)
    # The list form writes each cell: its bytes back every item.
    assert payload == payload_of(edge) or name == "dict class, list form"
    assert kn.decode_binary_records_native(payload) == [record] * edge
    # One record more is what the reader refuses, and so the writer refuses it first.
    with pytest.raises(ValueError, match=r"^Payload expands beyond"):
        kn.decode_binary_records_native(payload_of(edge + 1))
    with pytest.raises(ValueError, match=rf"^{edge + 1} records make a binary payload of "
                                         r"\d+ bytes that expands beyond \d+ items, .*\(2\^22 \+ 64 items a byte\)"):
        write([record] * (edge + 1))


@pytest.mark.parametrize("records", [
    # Long runs beside a column whose bytes back its cells: within the bound.
    [{"k": None, "i": i} for i in range(700_000)],
    [{"k": "a" if i < 400_000 else "b", "f": i % 2 == 0} for i in range(700_000)],
])
def test_runs_beside_columns_of_real_bytes_stay_readable(records):
    for write in BINARY_WRITERS.values():
        assert kn.decode_binary_records_native(write(records)) == records
