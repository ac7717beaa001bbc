"""A short tour: the same records in each compact form, with sizes against JSON."""

import json

import _keldo_native as kn

records = [
    {"id": i, "city": ["Paris", "Berlin", "Lisbon"][i % 3], "temp": round(12.5 + i * 0.75, 2),
     "sunny": i % 4 == 0, "note": None if i % 5 else "windy"}
    for i in range(1, 9)
]

as_json = json.dumps(records)
as_text = kn.encode_text_records_native(records)
as_binary = kn.encode_binary_records_native(records)

print(f"_keldo_native {kn.VERSION} ({kn.EDITION})")
print()
print("Text records form:")
print(as_text)
print()
print(f"Binary records form: {as_binary[:24].hex(' ')} ...")
print()
print("Read back from the binary form:", kn.decode_binary_records_native(as_binary)[:2], "...")
print()
as_llm = kn.encode_keldo_llm_native(records)
print("LLM form:")
print(as_llm)
print()
print(f"{'form':<14}{'bytes':>7}{'vs JSON':>9}")
for name, size in [("JSON", len(as_json.encode())), ("text records", len(as_text.encode())),
                   ("binary", len(as_binary)), ("LLM form", len(as_llm.encode()))]:
    print(f"{name:<14}{size:>7}{size / len(as_json.encode()):>9.0%}")
