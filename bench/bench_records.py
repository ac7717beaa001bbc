"""Text and binary records writers against json, orjson and msgpack on the same 10,000 records."""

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
    rows = [
        ("encode_text_records_native", lambda: kn.encode_text_records_native(records)),
        ("encode_binary_records_native", lambda: kn.encode_binary_records_native(records)),
        ("json.dumps", lambda: json.dumps(records)),
    ]
    if orjson:
        rows.append(("orjson.dumps", lambda: orjson.dumps(records)))
    if msgpack:
        rows.append(("msgpack.packb", lambda: msgpack.packb(records)))
    report("Encoding records", len(records), "records", rows,
           ours=["encode_text_records_native", "encode_binary_records_native"])
    sizes = {
        "json": len(json.dumps(records).encode()),
        "text records": len(kn.encode_text_records_native(records).encode()),
        "binary records": len(kn.encode_binary_records_native(records)),
    }
    print("  output bytes: " + ", ".join(f"{k} {v:,}" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
