"""Reading the binary records form: layouts, values, errors and the limits on what a payload declares."""

import math
import struct

import pytest

import _keldo_native as kn
from builders import HEADER, hx
from host_values import varint


def dec(data):
    return kn.decode_binary_records_native(data)


@pytest.mark.parametrize("body, expected", [
    ("", []),
    ("03 02 06", [1, None]),
    ("05 02", [True]),
    ("05 00", [False]),
    ("07 02 03 02 03 04", [1, 2]),
    ("0c 02 02 02", [[1, 2]]),
    ("0a 00", [None]),
    ("09 01 01 02 68 69 0a 00 0a 01", ["hi", None]),
    ("0b 02 01 01 01 61 00 07 01 03 02", [{"a": 1}, {"a": None}]),
    ("0b 01 01 01 01 61 00 07 02 03 02 03 04", [{"a": 1}]),
    ("0b 00 00", []),
    ("0b 02 00", [{}, {}]),
    ("0b 02 00 ff ff 0d", [{}, {}]),
    ("0f 01 06 00", [[]]),
    ("0c 00", [[]]),
    ("0e 00", [[]]),
    ("07 00", []),
    ("08 00", [{}]),
    ("0e 03 05", [[True, False, True]]),
    ("0e 09 ff 01", [[True] * 9]),
    ("0f 02 03 02 02 06 01", [[1, 1, None]]),
    ("08 02 01 01 61 03 02 01 01 61 03 04", [{"a": 2}]),
    ("08 01 03 02 01 01 78", [{1: "x"}]),
    ("07 01 07 02 06 05 01", [[None, True]]),
    ("0c 03 0a 01 01", [[5, 4, 3]]),
    ("02 04 74 65 78 74", ["text"]),
    ("01 00", [""]),
    ("02 00", [""]),
    ("04 3f f8 00 00 00 00 00 00", [1.5]),
])
def test_values_and_layouts(body, expected):
    assert dec(hx(body)) == expected


@pytest.mark.parametrize("data, message", [
    (b"", "Payload too short: 0 bytes (need at least 6)"),
    (b"K", "Payload too short: 1 bytes (need at least 6)"),
    (b"KELB\x03", "Payload too short: 5 bytes (need at least 6)"),
    (b"XELB\x03\x03", "Bad magic: expected b'KELB', got [88, 69, 76, 66]"),
    (b"kelb\x03\x03", "Bad magic: expected b'KELB', got [107, 101, 108, 98]"),
    (hx("0d"), "Unknown tag 0x0d at pos 6"),
    (hx("00"), "Unknown tag 0x00 at pos 6"),
    (hx("10"), "Unknown tag 0x10 at pos 6"),
    (hx("07 02 03 02 ff"), "Unknown tag 0xff at pos 10"),
    (hx("07 01 09"), "Unknown tag 0x09 at pos 8"),
    (hx("07 01 0b"), "Unknown tag 0x0b at pos 8"),
    (hx("01"), "Truncated payload at pos 7 (len 7)"),
    (hx("01 05 61"), "Truncated payload at pos 8 (len 9)"),
    (hx("04 00 00"), "Truncated payload at pos 7 (len 9)"),
    (hx("03 80 80"), "Truncated payload at pos 7 (len 9)"),
    (hx("05"), "Truncated payload at pos 7 (len 7)"),
    (hx("07 02 03 02"), "Truncated payload at pos 10 (len 10)"),
    (hx("0e 09 ff"), "Truncated payload at pos 8 (len 9)"),
    (hx("0b 01 01 01 01 61"), "Truncated payload at pos 12 (len 12)"),
    (hx("0b 01 01 01 01 61 00"), "Truncated payload at pos 13 (len 13)"),
    (hx("0b 01 01 01 01 61 07 05"),
     "Unknown strategy 0x07, expected T_LIST(0x07) fallback, got 0x05"),
    (hx("0b 01 01 01 01 61 05 0e 00"),
     "Unknown strategy 0x05, expected T_LIST(0x07) fallback, got 0x0e"),
    (hx("0b 01 01 01 01 61 ff 0c 00"),
     "Unknown strategy 0xff, expected T_LIST(0x07) fallback, got 0x0c"),
    (hx("0b 01 01 01 01 61 02 0e 00"), "Expected T_RLE(0x0f), got 0x0e"),
    (hx("0b 01 01 01 01 61 03 0f 00"), "Expected T_BITS(0x0e), got 0x0f"),
    (hx("0b 01 01 01 01 61 01 07 01 03 02"), "Expected T_DELTA_RAW(0x0c), got 0x07"),
    (hx("0b 01 01 01 01 61 02 07 01 03 02"), "Expected T_RLE(0x0f), got 0x07"),
    (hx("0b 01 01 01 01 61 03 07 01 03 02"), "Expected T_BITS(0x0e), got 0x07"),
    (hx("0b 01 01 01 01 61 00 0c 01 02"), "Expected T_LIST(0x07) for raw/pool col, got 0x0c"),
    (hx("0b 01 01 01 01 61 04 0f 00"), "Expected T_LIST(0x07) for raw/pool col, got 0x0f"),
    (hx("0b 01 01 03 02 00 07 01 03 02"), "Expected string tag, got 0x03"),
    (hx("09 01 06"), "Expected string tag, got 0x06"),
    (hx("01 01 ff"), "UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
    (hx("02 04 61 62 63 80"), "UTF-8: invalid utf-8 sequence of 1 bytes from index 3"),
    (hx("01 02 e0 80"), "UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
    (hx("01 03 f0 90 41"), "UTF-8: invalid utf-8 sequence of 2 bytes from index 0"),
    (hx("02 05 61 f0 90 80 41"), "UTF-8: invalid utf-8 sequence of 3 bytes from index 1"),
    (hx("01 03 ed a0 80"), "UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
    (hx("01 02 61 e2"), "UTF-8: incomplete utf-8 byte sequence from index 1"),
    (hx("01 03 61 e2 82"), "UTF-8: incomplete utf-8 byte sequence from index 1"),
    (hx("09 01 01 01 c3"), "UTF-8 error: incomplete utf-8 byte sequence from index 0"),
    (hx("0b 01 01 01 01 ff 00 07 00"), "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"),
])
def test_errors(data, message):
    with pytest.raises(ValueError) as e:
        dec(data)
    assert str(e.value) == message


def test_header_bytes_four_and_five_are_not_read():
    assert dec(b"KELB\x00\xff\x03\x02") == [1]


def test_several_pool_blocks_append_and_references_share_the_object():
    out = dec(hx("09 01 01 02 68 69 0a 00 09 01 01 02 79 6f 07 03 0a 00 0a 01 0a 02"))
    assert out == ["hi", "hi", "yo", None]
    assert out[0] is out[1]


def test_pool_strings_are_shared_by_columns_and_rows():
    rows = dec(kn.encode_binary_records_native([{"s": "hello", "t": "hello"}] * 5))
    assert rows == [{"s": "hello", "t": "hello"}] * 5
    assert all(r["s"] is rows[0]["s"] and r["t"] is rows[0]["s"] for r in rows)


def test_run_values_are_shared_objects():
    [run] = dec(hx("0f 01 07 01 03 02 03"))
    assert run == [[1], [1], [1]]
    assert run[0] is run[1] is run[2]


def test_dict_keys_keep_first_place_and_take_the_later_value():
    out = dec(hx("08 03 01 01 61 03 02 01 01 62 03 04 01 01 61 03 06"))
    assert list(out[0].items()) == [("a", 3), ("b", 2)]


def test_unhashable_key_raises_the_hosts_type_error():
    with pytest.raises(TypeError, match="unhashable"):
        dec(hx("08 01 07 00 06"))


def test_delta_adds_with_wrapping():
    lo, hi = -2 ** 63, 2 ** 63 - 1
    records = [{"v": lo}, {"v": hi}, {"v": lo}]
    payload = kn.encode_binary_records_native(records)
    assert payload[12] == 1  # the strategy byte: delta
    assert dec(payload) == records


def test_doubles_keep_sign_and_nan_bits():
    body = b"\x04" + struct.pack(">d", -0.0) + b"\x04" + struct.pack(">d", math.inf)
    body += b"\x04" + bytes.fromhex("7ff8000000000001")
    neg_zero, inf, nan = dec(HEADER + body)
    assert math.copysign(1, neg_zero) == -1 and inf == math.inf
    assert struct.pack(">d", nan) == bytes.fromhex("7ff8000000000001")


def test_varint_shift_wraps_modulo_64():
    # Eleven bytes: the last group lands on bit 70 mod 64 = 6, so zigzag 64, the int 32.
    assert dec(hx("03" + "80" * 10 + "01")) == [32]


@pytest.mark.parametrize("strategy", [5, 0x41, 0xFF])
def test_strategy_bytes_above_four_read_a_list(strategy):
    assert dec(hx(f"0b 01 01 01 01 61 {strategy:02x} 07 01 03 02")) == [{"a": 1}]


def test_duplicate_column_names_keep_first_place_and_later_value():
    payload = hx("0b 01 03 01 01 61 00 01 01 62 00 01 01 61 00 07 01 03 02 07 01 03 04 07 01 03 06")
    [row] = dec(payload)
    assert list(row.items()) == [("a", 3), ("b", 2)]


def test_rows_share_one_key_object_per_column():
    rows = dec(kn.encode_binary_records_native([{"key": i} for i in range(4)]))
    assert len({id(k) for r in rows for k in r}) == 1


@pytest.mark.parametrize("records", [
    [{"a": 1}],
    [{"g": 1.5}],
    [{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"}],
    [{"s": "hello"}] * 5,
    [{"x": None}] * 3,
    [{"b": True}, {"b": False}, {"b": True}],
    [{"t": 1000}, {"t": 1001}, {"t": 1002}],
    [{"k": "ab"}] * 2,
    [{"u": "same", "v": "same"}],
])
def test_writer_examples_read_back(records):
    assert dec(kn.encode_binary_records_native(records)) == records
    assert dec(kn.encode_binary_records_native(records, 0)) == records


def test_bytes_subclass_is_accepted_and_bytearray_refused():
    class B(bytes):
        pass

    assert dec(B(hx("03 02"))) == [1]
    with pytest.raises(TypeError) as e:
        dec(bytearray(hx("03 02")))
    assert str(e.value) == "argument 'data': 'bytearray' object cannot be converted to 'bytes'"


# A few bytes may declare enormous counts: each must end in an error at
# once, never in a reservation or a wrapped short read.
@pytest.mark.parametrize("body", [
    "07" + varint(2 ** 63).hex() + "06",
    "07" + varint(2 ** 64 - 1).hex(),
    "0c" + varint(2 ** 64 - 1).hex() + "02",
    "0e" + varint(2 ** 64 - 1).hex() + "ff",
    "0e" + varint(2 ** 64 - 7).hex() + "ff",
    "08" + varint(2 ** 63).hex() + "06 06",
    "09" + varint(2 ** 63).hex() + "01 01 61",
    "01 ff 61",
    "02" + varint(2 ** 64 - 1).hex() + "61",
    "0f" + varint(2 ** 63).hex() + "06 01",
    "0b 01" + varint(2 ** 63).hex() + "01 01 61 00",
])
def test_huge_counts_end_in_truncation(body):
    with pytest.raises(ValueError, match="^Truncated payload at pos"):
        dec(hx(body.replace(" ", "")))


@pytest.mark.parametrize("body", [
    "0f 01 06" + varint(2 ** 63).hex(),
    "0f 02 06" + varint(2 ** 40).hex() + "06" + varint(2 ** 40).hex(),
    "0b" + varint(2 ** 63).hex() + "00",
    "0b" + varint(10 ** 9).hex() + "01 01 01 61 00 07 00",
    "0b" + varint(2 ** 32).hex() + "01 01 01 61 02 0f 01 06" + varint(2 ** 32).hex(),
])
def test_expansion_beyond_the_limit_is_refused(body):
    with pytest.raises(ValueError, match="^Payload expands beyond [0-9]+ items at pos"):
        dec(hx(body.replace(" ", "")))


def test_large_runs_below_the_limit_read_in_full():
    [run] = dec(hx("0f 01 06" + varint(1_000_000).hex()))
    assert len(run) == 1_000_000 and run[-1] is None


def test_nesting_limit():
    # The first list of a payload is unpacked into the result.
    [value] = dec(HEADER + b"\x07\x01" * 513 + b"\x06")
    depth = 0
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    assert depth == 512 and value is None
    for deep in (b"\x07\x01" * 514 + b"\x06", b"\x08\x01\x06" * 513 + b"\x06",
                 b"\x0f\x01" * 200_000 + b"\x06\x01", b"\x07\x01" * 200_000):
        with pytest.raises(ValueError, match="^Nesting deeper than 512 levels at pos"):
            dec(HEADER + deep)
