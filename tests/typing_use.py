"""Typical use of the native module, type-checked with mypy --strict against the installed stubs and run
as a script by tests/test_stubs.py. Each assert_type pins what a caller sees."""

from __future__ import annotations

import sys
from typing import Any

import _keldo_native as kn
from keldo.core._agent import ValidationError

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type

ROWS: list[dict[str, Any]] = [{"id": i, "city": "Paris" if i % 2 else "Rome", "ok": i % 3 == 0} for i in range(6)]
FLAT: list[dict[str, Any]] = [
    {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "role": "user", "turn": 1, "content": "hi",
     "tokens": 1, "flagged": False},
    {"type": "tool", "id": "c1", "thread_id": "t1", "step": 2, "name": "search", "args": "q", "status": "done"},
    {"type": "res", "id": "c1", "thread_id": "t1", "step": 3, "name": "search", "data": "r", "status": "done",
     "latency_ms": 4},
]
TYPED: list[dict[str, Any]] = [
    {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "fields": ["user", 1, "hi", 1, False]},
    {"type": "mem", "id": "k1", "thread_id": "t1", "step": 2, "fields": ["city", "Paris", 0.9, None]},
]


def columnar_forms() -> int:
    text = kn.encode_text_records_native(ROWS)
    assert_type(text, str)
    back = kn.decode_text_records_native(text)
    assert_type(back, list[dict[str, Any]])
    blob = kn.encode_binary_records_native(ROWS, pool_size_limit=16)
    assert_type(blob, bytes)
    items = kn.decode_binary_records_native(blob)
    llm = kn.encode_keldo_llm_native(ROWS)
    rows = kn.decode_keldo_llm_native(llm)
    windows = kn.encode_binary_stream_chunked(ROWS, window_size=4)
    assert_type(windows, list[bytes])
    assert back == items == rows == ROWS
    return sum(len(w) for w in windows)


def dict_classes() -> bytes:
    quick = kn.KeldoDictNative(ROWS, optimizations=True)
    full = kn.KeldoDictFullNative(ROWS, pool_size_limit=8)
    count: int = len(quick) + len(full) + quick.pool_size()
    assert count == 2 * len(ROWS) + full.pool_size()
    assert kn.decode_text_records_native(full.encode_text()) == ROWS
    assert quick.encode_binary() == full.encode_binary_pooled()
    assert_type(quick.encode_keldo_llm(), str)
    return quick.encode_binary_zlib(level=9)


def stream() -> list[bytes]:
    encoder = kn.KeldoStreamEncoder(chunk_size=4)
    encoder.feed_record(ROWS[0])
    encoder.feed_records(ROWS[1:])
    assert encoder.record_count() == len(ROWS)
    chunks = encoder.finish()
    assert [r for c in chunks for r in kn.decode_binary_records_native(c)] == ROWS
    return chunks


def dict_level_agent() -> str:
    payload = kn.encode_agent_payload_native(FLAT, thread_id="t1", context_window=1000)
    assert_type(payload, str)
    valid, detail = kn.validate_agent_payload_native(payload, structured=True)
    if isinstance(detail, ValidationError):
        raise AssertionError(detail.message)
    assert valid and detail is None
    # The first item tells the second's type: no narrowing of the finding itself.
    found = kn.validate_agent_payload_native("not a payload", structured=True)
    if not found[0]:
        assert_type(found[1], ValidationError)
        assert found[1].field is None and found[1].message.startswith("ValueError")
    ok, message = kn.validate_agent_payload_native(payload)
    assert_type(message, str)
    assert ok and message == ""
    records = kn.decode_agent_payload_native(payload)
    assert [r["id"] for r in records] == ["m1", "c1", "c1"]
    chunks: list[str] = kn.chunk_payload_native(FLAT, 10 ** 6)
    assert kn.merge_chunks_native(chunks) == records
    return kn.to_json(payload)


def typed_agent() -> dict[str, Any]:
    text = kn.encode_payload_py({"thread_id": "t1"}, TYPED)
    payload = kn.decode_payload_py(text)
    report = kn.validate_payload_str_py(text)
    assert report["valid"] is True and report["error"] is None
    latest = kn.get_latest_mem_py(payload["records"], "city")
    if latest is not None:
        assert latest["fields"][1] == "Paris"
    version = kn.schema_version_parse_py(kn.schema_version_current_py())
    if version is not None:
        major, _minor, _patch = version
        assert major == 1
    error = kn.make_error_payload_py("boom", "t1")
    assert_type(error, dict[str, Any])
    assert error["records"][0]["fields"][1] == "boom"
    return kn.parse_llm_output_py("noise\n```\n" + text + "```")


if __name__ == "__main__":
    columnar_forms()
    dict_classes()
    stream()
    dict_level_agent()
    typed_agent()
