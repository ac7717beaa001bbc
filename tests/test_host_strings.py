"""Strings the readers make from UTF-8 bytes: short texts that are not all ASCII are decoded by the module
itself, others by the host; either way the str and the error for bad bytes are the same."""

import pytest

import _keldo_native as kn
from builders import HEADER

BOUNDARY = [0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]


def payload(*bodies):
    out = bytearray(HEADER)
    for b in bodies:
        assert len(b) < 128
        out += b"\x02" + bytes([len(b)]) + b
    return bytes(out)


def read(body):
    return kn.decode_binary_records_native(payload(body))


def fault_text(body):
    """The reader's message for bytes the host's decoder refuses, from where it stops."""
    try:
        body.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return f"UTF-8: incomplete utf-8 byte sequence from index {e.start}"
        return f"UTF-8: invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}"
    raise AssertionError("valid")


@pytest.mark.parametrize("cp", BOUNDARY)
@pytest.mark.parametrize("pad", [0, 1, 2, 3, 7, 8, 31, 32, 33, 60, 95, 96, 97, 120])
def test_boundary_code_points_at_every_place_and_length(cp, pad):
    # The code point first, last and between ASCII, for lengths around the module's own decoding limits.
    for text in (chr(cp) + "a" * pad, "a" * pad + chr(cp), "a" * (pad // 2) + chr(cp) + "b" * (pad - pad // 2)):
        body = text.encode()
        if len(body) >= 128:
            continue
        got = read(body)
        assert got == [text]
        assert hash(got[0]) == hash(text) and repr(got[0]) == repr(text)


@pytest.mark.parametrize("text", ["é" * 16, "中" * 10, "😀" * 8, "Жé中😀 1", "ä" * 48, "\x00é\x00", "ÿ" * 47 + "a"])
def test_dense_texts_round_trip(text):
    # Dense non-ASCII texts up to the limit, in every kind of str.
    assert read(text.encode()) == [text]
    assert kn.decode_text_records_native(kn.encode_text_records_native([{"a": text}])) == [{"a": text}]


@pytest.mark.parametrize(
    "bad",
    [
        b"\xed\xa0\x80",  # surrogate U+D800
        b"\xed\xbf\xbf",  # surrogate U+DFFF
        b"\xc0\x80",  # overlong U+0000
        b"\xc1\xbf",  # overlong U+007F
        b"\xe0\x9f\xbf",  # overlong U+07FF
        b"\xf0\x8f\xbf\xbf",  # overlong U+FFFF
        b"\xf4\x90\x80\x80",  # U+110000
        b"\xf5\x80\x80\x80",
        b"\xff",
        b"\x80",
        b"\xbf",
        b"\xc3",  # cut short
        b"\xe4\xb8",
        b"\xf0\x9f\x98",
        b"\xc3\x41",  # bad continuation
        b"\xe4\x41\x80",
        b"\xe4\xb8\x41",
        b"\xf0\x9f\x41\x80",
        b"\xf0\x9f\x98\xc3",
    ],
)
@pytest.mark.parametrize("before", [b"", b"\xc3\xa9", b"a" * 5 + "中".encode(), "é".encode() * 30])
@pytest.mark.parametrize("after", [b"", b"a", "é".encode() * 3])
def test_bad_bytes_raise_the_hosts_fault(bad, before, after):
    body = before + bad + after
    with pytest.raises(ValueError) as e:
        read(body)
    assert str(e.value) == fault_text(body)


def test_a_bad_text_after_good_ones_in_one_payload():
    with pytest.raises(ValueError, match="from index 2"):
        kn.decode_binary_records_native(payload("é".encode(), "中".encode(), b"ab\xed\xa0\x80"))


TWO_BYTE = [0x80, 0xE9, 0xFF, 0x100, 0x430, 0x7FF]


@pytest.mark.parametrize("count", range(1, 11))
@pytest.mark.parametrize("odd", TWO_BYTE)
def test_two_byte_texts_of_every_length_and_place(count, odd):
    # Texts of two-byte sequences only, to past sixteen bytes, with one other code point in every place: those
    # that Latin-1 holds and those it does not.
    for at in range(count):
        text = "".join(chr(odd) if i == at else "é" for i in range(count))
        assert read(text.encode()) == [text]
        assert repr(read(text.encode())[0]) == repr(text)


@pytest.mark.parametrize("count", [1, 2, 3, 7, 8, 9])
@pytest.mark.parametrize(
    "bad", [b"\xc0\x80", b"\xc1\xbf", b"\xc3\x41", b"\xc3\xc3", b"\x80\x80", b"\xc3\xa9\xa9", b"\xc3", b"\xdf\xc0"]
)
def test_a_bad_pair_among_two_byte_sequences(count, bad):
    for at in range(count):
        body = "é".encode() * at + bad + "ж".encode() * (count - 1 - at)
        with pytest.raises(ValueError) as e:
            read(body)
        assert str(e.value) == fault_text(body)


@pytest.mark.parametrize(
    "text",
    ["éé中中😀😀aa", "a中é😀", "中é", "😀é", "é😀中a", "ab中", "中" * 7 + "é", "ДД 12", "\x00ж\x00", "é" * 8 + "a", "a" + "é" * 7],
)
@pytest.mark.parametrize("form", ["text", "llm", "binary"])
def test_texts_that_change_sequence_length(text, form):
    # Runs of one sequence length that end inside the text, in each reader.
    encode, decode = {
        "text": (kn.encode_text_records_native, kn.decode_text_records_native),
        "llm": (kn.encode_keldo_llm_native, kn.decode_keldo_llm_native),
        "binary": (kn.encode_binary_records_native, kn.decode_binary_records_native),
    }[form]
    records = [{"a": text, "b": text[::-1]}]
    assert decode(encode(records)) == records


def _mixed(cps, length, offset):
    """A text of `length` code points cycling through cps after `offset` ASCII letters: its sequences
    straddle every byte position of a long output."""
    return "q" * offset + "".join(chr(cps[i % len(cps)]) for i in range(length))


@pytest.mark.parametrize(
    "cps",
    [[0xE9], [0xFF, 0x80], [0x416, 0x4E2D], [0x1F600], [0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xE000], [0x61, 0xE9, 0x4E2D, 0x1F600]],
    ids=["latin1", "latin1-edges", "bmp", "astral", "boundaries", "mixed"],
)
@pytest.mark.parametrize("offset", [0, 1, 2, 3])
def test_long_dense_outputs(cps, offset):
    # Whole outputs of several kilobytes that are mostly not ASCII: each writer's str is the one its UTF-8
    # spells, the same as the text with ASCII letters put back in place of each code point.
    # One short value (an output under 4 KiB) and several long ones.
    long_values = [_mixed(cps, 1500 + 37 * i, offset) for i in range(4)] + ["\x00" + _mixed(cps, 900, offset) + "\x00"]
    for values in ([_mixed(cps, 300, offset)], long_values):
        records = [{"k": v} for v in values]
        ascii_records = [{"k": "".join("x" if ord(c) > 0x7F else c for c in v)} for v in values]
        text = kn.encode_text_records_native(records)
        ascii_text = kn.encode_text_records_native(ascii_records)
        assert len(text) == len(ascii_text)
        assert [c for c, a in zip(text, ascii_text) if c != a] == [c for v in values for c in v if ord(c) > 0x7F]
        assert kn.decode_text_records_native(text) == records
        assert kn.KeldoDictNative(records).encode_text() == text
