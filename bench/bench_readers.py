"""The three decoders and the LLM writer against json, orjson and msgpack on the same 10,000 records."""

import json

import _keldo_native as kn
from _common import make_records, report

try:
    import orjson
except ImportError:  # the bench extras are optional
    orjson = None
try:
    import msgpack
except ImportError:
    msgpack = None


def main() -> None:
    records = make_records()
    binary = kn.encode_binary_records_native(records)
    text = kn.encode_text_records_native(records)
    llm = kn.encode_keldo_llm_native(records)
    as_json = json.dumps(records)
    assert kn.decode_binary_records_native(binary) == records
    assert kn.decode_keldo_llm_native(llm) == records

    rows = [
        ("decode_binary_records_native", lambda: kn.decode_binary_records_native(binary)),
        ("decode_text_records_native", lambda: kn.decode_text_records_native(text)),
        ("decode_keldo_llm_native", lambda: kn.decode_keldo_llm_native(llm)),
        ("json.loads", lambda: json.loads(as_json)),
    ]
    if orjson:
        as_orjson = orjson.dumps(records)
        rows.append(("orjson.loads", lambda: orjson.loads(as_orjson)))
    if msgpack:
        packed = msgpack.packb(records)
        rows.append(("msgpack.unpackb", lambda: msgpack.unpackb(packed)))
    report("Decoding records", len(records), "records", rows,
           ours=["decode_binary_records_native", "decode_text_records_native",
                 "decode_keldo_llm_native"])

    rows = [
        ("encode_keldo_llm_native", lambda: kn.encode_keldo_llm_native(records)),
        ("json.dumps", lambda: json.dumps(records)),
    ]
    if orjson:
        rows.append(("orjson.dumps", lambda: orjson.dumps(records)))
    if msgpack:
        rows.append(("msgpack.packb", lambda: msgpack.packb(records)))
    report("Encoding the LLM form", len(records), "records", rows, ours=["encode_keldo_llm_native"])

    rows = [
        ("encode_binary_stream_chunked", lambda: kn.encode_binary_stream_chunked(records)),
        ("encode_binary_records_native", lambda: kn.encode_binary_records_native(records)),
    ]
    report("Windowed binary encoding (windows of 1,000)", len(records), "records", rows,
           ours=["encode_binary_stream_chunked"])
    sizes = {"json": len(as_json.encode()), "LLM form": len(llm.encode()),
             "text records": len(text.encode()), "binary records": len(binary)}
    print("  input bytes: " + ", ".join(f"{k} {v:,}" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
