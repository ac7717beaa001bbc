"""Type stubs of the native module: written by tools/gen_stubs.py."""

from collections.abc import Sequence
from typing import Any, Final, Literal, final, overload

from keldo.core._agent import ValidationError

__all__ = [
    "VERSION",
    "EDITION",
    "KeldoDictNative",
    "KeldoDictFullNative",
    "KeldoStreamEncoder",
    "encode_binary_records_native",
    "encode_text_records_native",
    "decode_text_records_native",
    "decode_binary_records_native",
    "encode_keldo_llm_native",
    "decode_keldo_llm_native",
    "encode_binary_stream_chunked",
    "count_tokens",
    "estimate_tokens",
    "from_json",
    "to_json",
    "compare_sizes",
    "encode_agent_field",
    "decode_agent_field",
    "encode_agent_record_native",
    "decode_agent_record_native",
    "encode_agent_payload_native",
    "decode_agent_payload_native",
    "validate_agent_payload_native",
    "decode_agent_stream_native",
    "compress_context_native",
    "chunk_payload_native",
    "merge_chunks_native",
    "parse_llm_output_native",
    "count_tokens_exact_native",
    "count_tokens_exact_records_native",
    "AGENT_MAGIC",
    "AGENT_VERSION",
    "count_tokens_py",
    "count_tokens_with_overhead_py",
    "estimate_tokens_py",
    "encode_field_py",
    "encode_record_py",
    "decode_record_py",
    "encode_payload_py",
    "decode_payload_py",
    "validate_payload_from_parts",
    "validate_payload_str_py",
    "chunk_payload_py",
    "merge_chunks_py",
    "make_error_payload_py",
    "compress_context_py",
    "summarize_as_mem_py",
    "dedup_mem_py",
    "get_latest_mem_py",
    "extract_subgraph_py",
    "schema_version_current_py",
    "schema_version_parse_py",
    "schema_version_compatible_py",
    "check_compatibility_py",
    "fill_defaults_py",
    "parse_llm_output_py",
    "agent_magic",
    "agent_version",
    "meta_field_names_py",
    "record_types_py",
    "field_count_py",
]

VERSION: Final[str]
EDITION: Final[str]

@final
class KeldoDictNative:
    """A list of record dicts encoded once at construction; the methods hand out the stored forms."""
    def __new__(cls, data: list[Any] | None = None, optimizations: bool = False, pool_size_limit: int = 64) -> KeldoDictNative:
        """Encode data (a list of dicts; None for none) once. optimizations makes encode_binary
        return the pooled binary; pool_size_limit caps the pooled strings. Raises TypeError for a
        non-dict item and ValueError for records whose binary payload its reader would refuse.
        """
    def __len__(self) -> int:
        """Number of records held."""
    def pool_size(self) -> int:
        """Number of strings in the string pool."""
    def encode_text(self) -> str:
        """Return the stored text records form."""
    def encode_binary(self) -> bytes:
        """Return the pooled binary when made with optimizations, else the raw binary."""
    def encode_binary_pooled(self) -> bytes:
        """Return the stored binary records form with column strategies."""
    def encode_binary_pooled_raw(self) -> bytes:
        """Return the stored binary records form with every column as a plain list."""
    def encode_binary_zlib(self, level: int = 6) -> bytes:
        """Return the pooled binary compressed by zlib at level (the level-6 result is cached).
        Raises zlib.error for a level zlib refuses, OverflowError for one beyond 32 bits.
        """
    def encode_keldo_llm(self) -> str:
        """Return the stored records (the first record's columns) in the LLM form; keys only later
        records have are not there, unlike encode_keldo_llm_native.
        """
    def bench_encode_text_only(self, iters: int) -> int:
        """Return iters times the text's UTF-8 byte length, exactly."""
    def bench_encode_binary_only(self, iters: int) -> int:
        """Return iters times the pooled binary's length, exactly."""
    def bench_encode_text_clone(self, iters: int) -> int:
        """The same figure as bench_encode_text_only."""
    def bench_encode_binary_clone(self, iters: int) -> int:
        """The same figure as bench_encode_binary_only."""


@final
class KeldoDictFullNative:
    """Like KeldoDictNative, with a larger default string pool and always the pooled binary."""
    def __new__(cls, data: list[Any] | None = None, pool_size_limit: int = 256) -> KeldoDictFullNative:
        """Encode data (a list of dicts; None for none) once; pool_size_limit caps the pooled strings.
        Raises TypeError for a non-dict item and ValueError for records whose binary payload its
        reader would refuse.
        """
    def __len__(self) -> int:
        """Number of records held."""
    def pool_size(self) -> int:
        """Number of strings in the string pool."""
    def encode_text(self) -> str:
        """Return the stored text records form."""
    def encode_binary(self) -> bytes:
        """Return the pooled binary (the same as encode_binary_pooled)."""
    def encode_binary_pooled(self) -> bytes:
        """Return the stored binary records form with column strategies."""
    def encode_binary_pooled_raw(self) -> bytes:
        """Return the stored binary records form with every column as a plain list."""
    def encode_binary_zlib(self, level: int = 6) -> bytes:
        """Return the pooled binary compressed by zlib at level (the level-6 result is cached).
        Raises zlib.error for a level zlib refuses, OverflowError for one beyond 32 bits.
        """
    def encode_keldo_llm(self) -> str:
        """Return the stored records (the first record's columns) in the LLM form; keys only later
        records have are not there, unlike encode_keldo_llm_native.
        """
    def bench_encode_text_only(self, iters: int) -> int:
        """Return iters times the text's UTF-8 byte length, exactly."""
    def bench_encode_binary_only(self, iters: int) -> int:
        """Return iters times the pooled binary's length, exactly."""
    def bench_encode_text_clone(self, iters: int) -> int:
        """The same figure as bench_encode_text_only."""
    def bench_encode_binary_clone(self, iters: int) -> int:
        """The same figure as bench_encode_binary_only."""


@final
class KeldoStreamEncoder:
    """Buffers records fed one at a time or in batches and encodes them as binary payloads."""
    def __new__(cls, pool_size_limit: int = 64, chunk_size: int = 65536) -> KeldoStreamEncoder:
        """An empty encoder; finish() cuts payloads of at most chunk_size records each (at least 256),
        and pool_size_limit caps each payload's pooled strings.
        """
    def feed_record(self, record: dict[str, Any]) -> None:
        """Feed one record dict; the first record fixes the columns. Raises TypeError for a non-dict."""
    def feed_records(self, records: list[Any]) -> None:
        """Feed a list of record dicts in order. Raises TypeError for an item that is not a dict; the
        records before it stay fed.
        """
    def record_count(self) -> int:
        """Number of records fed so far."""
    def finish(self) -> list[bytes]:
        """Encode the records fed as binary payloads, one per chunk_size records, and reset the
        encoder so that it can be reused. Raises ValueError for a chunk whose payload its reader
        would refuse (the encoder is reset all the same).
        """
    def reset(self) -> None:
        """Drop the records fed and return to the initial state (finish() does this too)."""

def encode_binary_records_native(data: list[Any], pool_size_limit: int = 64) -> bytes:
    """Encode a list of dicts in the binary records form (columnar, with a string pool).
    pool_size_limit caps the pooled strings (0: no pool). Raises TypeError for a non-dict item and
    ValueError for records whose payload its reader would refuse (long runs: 2^22 items plus 64 a
    byte at most).
    """
def encode_text_records_native(data: list[Any], pool_size_limit: int = 64) -> str:
    """Encode a list of dicts in the text records form (typed header, TAB-separated rows).
    pool_size_limit caps the pooled strings (0: no pool). Raises TypeError for a non-dict item.
    """
def decode_text_records_native(text: str) -> list[dict[str, Any]]:
    """Read the text records form back into a list of dicts.
    Lenient: an unrecognised header gives []; short rows are padded with None. Raises ValueError
    only for a record count far beyond what the text can hold.
    """
def decode_binary_records_native(data: bytes) -> list[Any]:
    """Read a binary records payload: one dict per record, other top-level values as they are.
    Raises ValueError for a bad header, a truncated payload, an unexpected tag, nesting deeper than
    512 or counts beyond 2^22 items plus 64 per byte.
    """
def encode_keldo_llm_native(data: list[Any]) -> str:
    """Render a list in the compact LLM form: an "L|" header naming the columns, one line per record;
    when the first item is not a dict, every item is written as one value a line. Raises TypeError
    for a later item that is not a dict when the first is, RecursionError beyond 512 levels.
    """
def decode_keldo_llm_native(text: str) -> list[Any]:
    """Read the LLM form back: a list of dicts, of empty dicts, or of bare values. Lenient: short
    rows read None, extra values are dropped, a value that does not read as its column's letter
    comes back as a str. Raises ValueError when the text does not begin with "L|", for nesting
    deeper than 512 or counts beyond the reader's bound, TypeError for a list or dict as a key.
    """
def encode_binary_stream_chunked(data: list[Any], window_size: int = 1000, pool_size_limit: int = 64) -> list[bytes]:
    """Encode consecutive windows of window_size dicts as separate binary records payloads.
    Each payload stands alone (own columns and string pool). Raises TypeError for a non-dict item
    and ValueError for a window whose payload its reader would refuse.
    """
def count_tokens(text: str) -> int:
    """Count the pieces of count_tokens_py's pre-tokenizer rule (no vocabulary), with non-ASCII
    characters joining letter runs.
    """
def estimate_tokens(text: str) -> int:
    """Rough token estimate: the UTF-8 byte length / 4, rounded up."""
def from_json(json_str: str, thread_id: str | None = None, context_window: int | None = None) -> str:
    """Convert a JSON array of flat record objects to an agent payload text.
    thread_id and context_window go into the header. Raises json.JSONDecodeError (a ValueError)
    for invalid JSON, TypeError when the JSON is not an array of objects and ValueError for an
    object without "type" or of an unknown type.
    """
def to_json(payload: str, pretty: bool = False) -> str:
    """Convert an agent payload text to a JSON array of flat record objects (indented when pretty).
    Raises ValueError when the text is not a payload.
    """
def compare_sizes(json_str: str) -> tuple[int, int, float]:
    """Compare the sizes of a JSON record array and its payload text.
    Returns (json_bytes, keldo_bytes, saving_pct). Raises json.JSONDecodeError (a ValueError) for
    invalid JSON and TypeError when the JSON is not an array of objects.
    """
def encode_agent_field(value: Any) -> str:
    """Encode one Python value as an agent field token ("N", "T", "F", numbers, quoted text)."""
def decode_agent_field(token: str, type_char: str) -> bool | int | float | str | None:
    """Decode one agent field token under the schema letter type_char ("s", "d", "f", "b", ...).
    A token that does not read as the letter's type comes back as the str itself.
    """
def encode_agent_record_native(rec: dict[str, Any], meta_fields: Sequence[str] | None = None) -> str:
    """Write one flat record dict as a payload row, with the values of meta_fields appended.
    Nothing is checked but the type: a missing field is written as N. Raises ValueError for a
    record without "type" or of an unknown type, TypeError for a non-str type, id or thread_id.
    """
def decode_agent_record_native(line: str, meta_fields: Sequence[str] | None = None) -> dict[str, Any]:
    """Read one payload row into a flat record dict; meta_fields names the trailing meta columns.
    Raises ValueError for an empty or malformed row or an unknown record type.
    """
def encode_agent_payload_native(records: list[Any], thread_id: str | None = None, context_window: int | None = None, meta_fields: Sequence[str] | None = None, auto_context: bool = True, enforce_budget: bool = False, payload_id: str | None = None, parent_payload_id: str | None = None, agent_id: str | None = None, session_id: str | None = None, schema_version: str | None = None, auto_payload_id: bool = False) -> str:
    """Write flat record dicts as an agent payload text with the given header values.
    auto_context computes context_used; auto_payload_id gives a random payload id. With
    enforce_budget, raises keldo.core._agent.ContextBudgetExceededError when context_used
    exceeds context_window. The records are written as given, not validated (a missing field as N,
    a word in an int field as the word): validate_agent_payload_native checks the text. Raises
    ValueError for a record without "type" or of an unknown type, TypeError for an item that is
    not a dict or a non-str type, id or thread_id.
    """
def decode_agent_payload_native(text: str) -> list[dict[str, Any]]:
    """Read an agent payload text into flat record dicts.
    Raises ValueError when the text is not a payload or a row does not read.
    """
@overload
def validate_agent_payload_native(text: str, structured: Literal[False] = False) -> tuple[bool, str]:
    """Check a payload text's form and meaning, stopping at the first problem; never raises for it.
    Returns (True, '') or (False, message); with structured, (True, None) or (False,
    ValidationError), a pair a type checker narrows by its first item (result[1].field after
    `if not result[0]`).
    """
@overload
def validate_agent_payload_native(text: str, structured: Literal[True]) -> tuple[Literal[True], None] | tuple[Literal[False], ValidationError]:
    """Check a payload text's form and meaning, stopping at the first problem; never raises for it.
    Returns (True, '') or (False, message); with structured, (True, None) or (False,
    ValidationError), a pair a type checker narrows by its first item (result[1].field after
    `if not result[0]`).
    """
@overload
def validate_agent_payload_native(text: str, structured: bool = False) -> tuple[bool, str | ValidationError | None]:
    """Check a payload text's form and meaning, stopping at the first problem; never raises for it.
    Returns (True, '') or (False, message); with structured, (True, None) or (False,
    ValidationError), a pair a type checker narrows by its first item (result[1].field after
    `if not result[0]`).
    """
def decode_agent_stream_native(lines: list[Any]) -> list[dict[str, Any]]:
    """Read a payload given as a list of lines (line ends allowed) into flat record dicts.
    Raises ValueError when the lines do not make a payload.
    """
def compress_context_native(records: list[Any], strategy: str = 'completed_sequences', keep_priority: int = 2, target_reduction: float = 0.5, keep_types: Sequence[str] | None = None, window_size: int | None = None, preserve_cot: bool = False) -> list[Any]:
    """Shorten a list of flat record dicts by strategy "completed_sequences", "keep_types" or
    "sliding_window"; records with priority <= keep_priority are protected. Kept items are
    returned as they are, new summary records as dicts; target_reduction is not used.
    Raises ValueError for an unknown strategy (an empty list comes back without the check).
    """
def chunk_payload_native(records: list[Any], token_budget: int, thread_id: str | None = None, meta_fields: Sequence[str] | None = None, overlap: int = 0, parent_payload_id: str | None = None, session_id: str | None = None) -> list[str]:
    """Split flat record dicts into payload texts of about token_budget tokens each (rows charged
    bytes / 4, the header a fixed estimate: a chunk's text can pass the budget). A tool call stays
    with its result; overlap trailing groups are repeated in the next chunk. Raises ValueError for
    a record without "type" or of an unknown type, TypeError for an item that is not a dict.
    """
def merge_chunks_native(payloads: list[Any]) -> list[dict[str, Any]]:
    """Join the records of chunk payload texts, dropping the repeated ones.
    Raises ValueError when a text is not a payload.
    """
def parse_llm_output_native(raw_text: str, thread_id: str | None = None, strict: bool = False) -> str:
    """Dig an agent payload out of a language model's output and return it as payload text,
    repaired when needed. When nothing usable remains: with strict raises ValueError, else
    returns the error payload text.
    """
def count_tokens_exact_native(text: str) -> int:
    """Count tokens of a text; the same count as count_tokens."""
def count_tokens_exact_records_native(text: str, per_record_overhead: int = 3) -> int:
    """Count tokens of a text plus per_record_overhead for each line feed beyond the third."""
AGENT_MAGIC: Final[str]
AGENT_VERSION: Final[str]
def count_tokens_py(text: str) -> int:
    """Count a text's pieces by a pre-tokenizer rule (no vocabulary): letter runs, digit groups of up
    to three, white space, symbol runs and contractions, 1 token up to 4 bytes, 2 up to 8, then
    one per 4 bytes; each non-ASCII character is a piece of its own.
    """
def count_tokens_with_overhead_py(text: str, per_record_overhead: int = 3) -> int:
    """count_tokens_py plus per_record_overhead for each line feed beyond the third."""
def estimate_tokens_py(text: str) -> int:
    """Rough token estimate: the UTF-8 byte length / 4, rounded up."""
def encode_field_py(value: Any) -> str:
    """Encode one Python value as an agent field token."""
def encode_record_py(record: dict[str, Any], meta_fields: Sequence[str] | None = None) -> str:
    """Write one record dict (type, id, thread_id, step, fields, meta) as a payload row; meta_fields
    names the meta columns appended. Raises ValueError for a record that does not convert.
    """
def decode_record_py(line: str, meta_fields: Sequence[str] | None = None) -> dict[str, Any]:
    """Read one payload row into a record dict; meta_fields names the trailing meta columns.
    Raises RuntimeError for a row that does not read.
    """
def encode_payload_py(header: dict[str, Any], records: list[Any]) -> str:
    """Write a header dict and record dicts as an agent payload text.
    Raises ValueError for a record that does not convert.
    """
def decode_payload_py(text: str) -> dict[str, Any]:
    """Read an agent payload text into a payload dict {"header": ..., "records": [...]}.
    Raises RuntimeError when the text is not a valid payload.
    """
def validate_payload_from_parts(header: dict[str, Any], records: list[Any]) -> dict[str, Any]:
    """Check the meaning of a header dict and record dicts, stopping at the first problem.
    Returns {"valid": bool, "error": None or a dict with message, row, field, expected, got,
    suggestion}. Raises ValueError for a record that does not convert.
    """
def validate_payload_str_py(text: str) -> dict[str, Any]:
    """Decode and check a payload text; a text that does not decode is reported, not raised.
    Returns {"valid": bool, "error": None or a dict with message, row, field, expected, got,
    suggestion}.
    """
def chunk_payload_py(records: list[Any], budget: int, thread_id: str | None = None, meta_fields: Sequence[str] | None = None, overlap: int = 1, parent_payload_id: str | None = None, session_id: str | None = None) -> list[dict[str, Any]]:
    """Split record dicts into payload dicts of about budget tokens each (rows charged bytes / 4, the
    header a fixed estimate: a chunk can pass the budget).
    A tool call stays with its result; overlap trailing groups are repeated in the next chunk,
    and each chunk names the previous one as its parent.
    """
def merge_chunks_py(chunks: list[Any]) -> list[dict[str, Any]]:
    """Join the records of chunk payload dicts, dropping the repeated ones.
    Raises ValueError for an item that is not a payload dict.
    """
def make_error_payload_py(msg: str, thread_id: str) -> dict[str, Any]:
    """Build the error payload dict: one err record (VALIDATION_FAILED) carrying msg in thread_id."""
def compress_context_py(records: list[Any], strategy: str = 'completed_sequences', keep_priority: int = 3, keep_types: Sequence[str] | None = None, window_size: int | None = None, preserve_cot: bool = False) -> list[dict[str, Any]]:
    """Shorten record dicts by strategy "completed_sequences", "keep_types" or "sliding_window";
    records with priority <= keep_priority are protected. Returns new record dicts.
    Raises ValueError for an unknown strategy or a record that does not convert.
    """
def summarize_as_mem_py(records: list[Any]) -> list[dict[str, Any]]:
    """Summarise record dicts as one mem record dict per thread."""
def dedup_mem_py(records: list[Any]) -> list[dict[str, Any]]:
    """Keep only the latest mem record for each key within a thread; other records are kept."""
def get_latest_mem_py(records: list[Any], key: str) -> dict[str, Any] | None:
    """Return the latest mem record dict for key across all threads, or None if there is none."""
def extract_subgraph_py(records: list[Any], thread_id: str | None = None, step_min: int | None = None, step_max: int | None = None, types: Sequence[str] | None = None) -> list[dict[str, Any]]:
    """Select the record dicts of thread_id, with step in [step_min, step_max] and a type in types;
    a filter left as None selects everything.
    """
def schema_version_current_py() -> str:
    """Return the schema version this module implements ("1.0.0")."""
def schema_version_parse_py(s: str) -> tuple[int, int, int] | None:
    """Parse "major.minor.patch" into a tuple of ints, or return None when the text does not parse."""
def schema_version_compatible_py(a: str, b: str) -> bool:
    """True when both versions parse and have the same major number."""
def check_compatibility_py(header: dict[str, Any], records: list[Any]) -> dict[str, Any]:
    """Report a payload's schema compatibility: {"compatible": bool, "payload_version": str,
    "current_version": str, "issues": list of str for records with too few fields}.
    """
def fill_defaults_py(header: dict[str, Any], records: list[Any]) -> list[dict[str, Any]]:
    """Return the record dicts with fields padded to their type's schema with typed defaults."""
def parse_llm_output_py(raw_text: str, thread_id: str | None = None, strict: bool = False) -> dict[str, Any]:
    """Dig an agent payload out of a language model's output and return it as a payload dict,
    repaired when needed. When nothing usable remains: with strict raises RuntimeError, else
    returns the error payload dict.
    """
def agent_magic() -> str:
    """Return the payload magic line, "KELDO-AGENT v1"."""
def agent_version() -> str:
    """Return the agent protocol version, "1.0.0"."""
def meta_field_names_py() -> list[str]:
    """Return the names of the meta fields, in order."""
def record_types_py() -> list[str]:
    """Return the names of the record types, in order."""
def field_count_py(record_type: str) -> int:
    """Return the number of columns of a row of a record type: type, id, thread_id and step, then its
    schema fields. Raises ValueError for an unknown type.
    """
