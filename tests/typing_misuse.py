"""Wrong uses of the native module: mypy --strict must report each line marked "expect-error" with the code
given there, and nothing else (checked by tests/test_stubs.py; never run)."""

from __future__ import annotations

import _keldo_native as kn

kn.encode_text_records_native(5)  # expect-error: arg-type
kn.decode_binary_records_native("KELB")  # expect-error: arg-type
kn.make_error_payload_py("boom", "t1").upper()  # expect-error: attr-defined
first: int = kn.schema_version_parse_py("1.2.3")[0]  # expect-error: index
kn.KeldoStreamEncoder().feed_records(kn.KeldoDictNative())  # expect-error: arg-type
size: str = kn.KeldoDictFullNative().encode_binary()  # expect-error: assignment
kn.chunk_payload_native([], "40")  # expect-error: arg-type
kn.validate_agent_payload_native("x", structured=1)  # expect-error: call-overload
kn.validate_agent_payload_native("x", structured=True)[1].hint  # expect-error: union-attr


class Encoder(kn.KeldoStreamEncoder):  # expect-error: misc
    pass
