"""Seeds and a mutator for the columnar decoders, shared by tools/fuzz.py and tests/test_decoder_fuzz.py:
valid payloads of each of the three forms and the byte and text pieces that mutations insert."""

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
