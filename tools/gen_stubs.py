"""Writes python/_keldo_native-stubs/__init__.pyi from the built module and the binding declarations.

Parameter names and defaults come from the module's text signatures; parameter types from the
parameter kinds declared with each function in src/ (py::arg<py::Kind>("name")); return types and
docstrings from the tables below (the module's own docstrings hold only the text signatures).
Usage: python tools/gen_stubs.py
"""

from __future__ import annotations

import inspect
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "python" / "_keldo_native-stubs" / "__init__.pyi"

KIND_TYPES = {
    "Str": "str", "List": "list[Any]", "Dict": "dict[str, Any]", "Bytes": "bytes", "U64": "int",
    "I64": "int", "U32": "int", "F64": "float", "Bool": "bool", "StrSeq": "Sequence[str]",
    "Any": "Any", "StrObject": "str",
}

# Record dicts of the typed side hold type, id, thread_id, step, a `fields` list and a `meta` dict;
# flat record dicts of the dict-level side hold the schema fields at the top level.
CLASS_DOCS = {
    "KeldoDictNative": "A list of record dicts encoded once at construction; the methods hand out the stored forms.",
    "KeldoDictFullNative": "Like KeldoDictNative, with a larger default string pool and always the pooled binary.",
    "KeldoStreamEncoder": "Buffers records fed one at a time or in batches and encodes them as binary payloads.",
}

# name -> (return annotation, docstring). Methods are keyed by their name, shared by the classes that
# have them, or by "Class.method" where one class's method differs; constructors by "Class.__new__".
API: dict[str, tuple[str, str]] = {
    # Columnar forms of a list of dicts.
    "encode_binary_records_native": ("bytes", (
        "Encode a list of dicts in the binary records form (columnar, with a string pool).\n"
        "pool_size_limit caps the pooled strings (0: no pool). Raises TypeError for a non-dict item and\n"
        "ValueError for records whose payload its reader would refuse (long runs: 2^22 items plus 64 a\n"
        "byte at most).")),
    "encode_text_records_native": ("str", (
        "Encode a list of dicts in the text records form (typed header, TAB-separated rows).\n"
        "pool_size_limit caps the pooled strings (0: no pool). Raises TypeError for a non-dict item.")),
    "decode_text_records_native": ("list[dict[str, Any]]", (
        "Read the text records form back into a list of dicts.\n"
        "Lenient: an unrecognised header gives []; short rows are padded with None. Raises ValueError\n"
        "only for a record count far beyond what the text can hold.")),
    "decode_binary_records_native": ("list[Any]", (
        "Read a binary records payload: one dict per record, other top-level values as they are.\n"
        "Raises ValueError for a bad header, a truncated payload, an unexpected tag, nesting deeper than\n"
        "512 or counts beyond 2^22 items plus 64 per byte.")),
    "encode_keldo_llm_native": ("str", (
        "Render a list in the compact LLM form: an \"L|\" header naming the columns, one line per record;\n"
        "when the first item is not a dict, every item is written as one value a line. Raises TypeError\n"
        "for a later item that is not a dict when the first is, RecursionError beyond 512 levels.")),
    "decode_keldo_llm_native": ("list[Any]", (
        "Read the LLM form back: a list of dicts, of empty dicts, or of bare values. Lenient: short\n"
        "rows read None, extra values are dropped, a value that does not read as its column's letter\n"
        "comes back as a str. Raises ValueError when the text does not begin with \"L|\", for nesting\n"
        "deeper than 512 or counts beyond the reader's bound, TypeError for a list or dict as a key.")),
    "encode_binary_stream_chunked": ("list[bytes]", (
        "Encode consecutive windows of window_size dicts as separate binary records payloads.\n"
        "Each payload stands alone (own columns and string pool). Raises TypeError for a non-dict item\n"
        "and ValueError for a window whose payload its reader would refuse.")),
    # Token counts and the JSON bridge.
    "count_tokens": ("int", (
        "Count the pieces of count_tokens_py's pre-tokenizer rule (no vocabulary), with non-ASCII\n"
        "characters joining letter runs.")),
    "estimate_tokens": ("int", "Rough token estimate: the UTF-8 byte length / 4, rounded up."),
    "from_json": ("str", (
        "Convert a JSON array of flat record objects to an agent payload text.\n"
        "thread_id and context_window go into the header. Raises json.JSONDecodeError (a ValueError)\n"
        "for invalid JSON, TypeError when the JSON is not an array of objects and ValueError for an\n"
        "object without \"type\" or of an unknown type.")),
    "to_json": ("str", (
        "Convert an agent payload text to a JSON array of flat record objects (indented when pretty).\n"
        "Raises ValueError when the text is not a payload.")),
    "compare_sizes": ("tuple[int, int, float]", (
        "Compare the sizes of a JSON record array and its payload text.\n"
        "Returns (json_bytes, keldo_bytes, saving_pct). Raises json.JSONDecodeError (a ValueError) for\n"
        "invalid JSON and TypeError when the JSON is not an array of objects.")),
    # The dict-level agent protocol (flat record dicts: schema fields at the top level).
    "encode_agent_field": ("str", "Encode one Python value as an agent field token (\"N\", \"T\", \"F\", numbers, quoted text)."),
    "decode_agent_field": ("bool | int | float | str | None", (
        "Decode one agent field token under the schema letter type_char (\"s\", \"d\", \"f\", \"b\", ...).\n"
        "A token that does not read as the letter's type comes back as the str itself.")),
    "encode_agent_record_native": ("str", (
        "Write one flat record dict as a payload row, with the values of meta_fields appended.\n"
        "Nothing is checked but the type: a missing field is written as N. Raises ValueError for a\n"
        "record without \"type\" or of an unknown type, TypeError for a non-str type, id or thread_id.")),
    "decode_agent_record_native": ("dict[str, Any]", (
        "Read one payload row into a flat record dict; meta_fields names the trailing meta columns.\n"
        "Raises ValueError for an empty or malformed row or an unknown record type.")),
    "encode_agent_payload_native": ("str", (
        "Write flat record dicts as an agent payload text with the given header values.\n"
        "auto_context computes context_used; auto_payload_id gives a random payload id. With\n"
        "enforce_budget, raises keldo.core._agent.ContextBudgetExceededError when context_used\n"
        "exceeds context_window. The records are written as given, not validated (a missing field as N,\n"
        "a word in an int field as the word): validate_agent_payload_native checks the text. Raises\n"
        "ValueError for a record without \"type\" or of an unknown type, TypeError for an item that is\n"
        "not a dict or a non-str type, id or thread_id.")),
    "decode_agent_payload_native": ("list[dict[str, Any]]", (
        "Read an agent payload text into flat record dicts.\n"
        "Raises ValueError when the text is not a payload or a row does not read.")),
    "validate_agent_payload_native": ("tuple[bool, str | ValidationError | None]", (
        "Check a payload text's form and meaning, stopping at the first problem; never raises for it.\n"
        "Returns (True, '') or (False, message); with structured, (True, None) or (False,\n"
        "ValidationError), a pair a type checker narrows by its first item (result[1].field after\n"
        "`if not result[0]`).")),
    "decode_agent_stream_native": ("list[dict[str, Any]]", (
        "Read a payload given as a list of lines (line ends allowed) into flat record dicts.\n"
        "Raises ValueError when the lines do not make a payload.")),
    "compress_context_native": ("list[Any]", (
        "Shorten a list of flat record dicts by strategy \"completed_sequences\", \"keep_types\" or\n"
        "\"sliding_window\"; records with priority <= keep_priority are protected. Kept items are\n"
        "returned as they are, new summary records as dicts; target_reduction is not used.\n"
        "Raises ValueError for an unknown strategy (an empty list comes back without the check).")),
    "chunk_payload_native": ("list[str]", (
        "Split flat record dicts into payload texts of about token_budget tokens each (rows charged\n"
        "bytes / 4, the header a fixed estimate: a chunk's text can pass the budget). A tool call stays\n"
        "with its result; overlap trailing groups are repeated in the next chunk. Raises ValueError for\n"
        "a record without \"type\" or of an unknown type, TypeError for an item that is not a dict.")),
    "merge_chunks_native": ("list[dict[str, Any]]", (
        "Join the records of chunk payload texts, dropping the repeated ones.\n"
        "Raises ValueError when a text is not a payload.")),
    "parse_llm_output_native": ("str", (
        "Dig an agent payload out of a language model's output and return it as payload text,\n"
        "repaired when needed. When nothing usable remains: with strict raises ValueError, else\n"
        "returns the error payload text.")),
    "count_tokens_exact_native": ("int", "Count tokens of a text; the same count as count_tokens."),
    "count_tokens_exact_records_native": ("int", (
        "Count tokens of a text plus per_record_overhead for each line feed beyond the third.")),
    # The typed agent protocol (record dicts with a `fields` list and a `meta` dict).
    "count_tokens_py": ("int", (
        "Count a text's pieces by a pre-tokenizer rule (no vocabulary): letter runs, digit groups of up\n"
        "to three, white space, symbol runs and contractions, 1 token up to 4 bytes, 2 up to 8, then\n"
        "one per 4 bytes; each non-ASCII character is a piece of its own.")),
    "count_tokens_with_overhead_py": ("int", (
        "count_tokens_py plus per_record_overhead for each line feed beyond the third.")),
    "estimate_tokens_py": ("int", "Rough token estimate: the UTF-8 byte length / 4, rounded up."),
    "encode_field_py": ("str", "Encode one Python value as an agent field token."),
    "encode_record_py": ("str", (
        "Write one record dict (type, id, thread_id, step, fields, meta) as a payload row; meta_fields\n"
        "names the meta columns appended. Raises ValueError for a record that does not convert.")),
    "decode_record_py": ("dict[str, Any]", (
        "Read one payload row into a record dict; meta_fields names the trailing meta columns.\n"
        "Raises RuntimeError for a row that does not read.")),
    "encode_payload_py": ("str", (
        "Write a header dict and record dicts as an agent payload text.\n"
        "Raises ValueError for a record that does not convert.")),
    "decode_payload_py": ("dict[str, Any]", (
        "Read an agent payload text into a payload dict {\"header\": ..., \"records\": [...]}.\n"
        "Raises RuntimeError when the text is not a valid payload.")),
    "validate_payload_from_parts": ("dict[str, Any]", (
        "Check the meaning of a header dict and record dicts, stopping at the first problem.\n"
        "Returns {\"valid\": bool, \"error\": None or a dict with message, row, field, expected, got,\n"
        "suggestion}. Raises ValueError for a record that does not convert.")),
    "validate_payload_str_py": ("dict[str, Any]", (
        "Decode and check a payload text; a text that does not decode is reported, not raised.\n"
        "Returns {\"valid\": bool, \"error\": None or a dict with message, row, field, expected, got,\n"
        "suggestion}.")),
    "chunk_payload_py": ("list[dict[str, Any]]", (
        "Split record dicts into payload dicts of about budget tokens each (rows charged bytes / 4, the\n"
        "header a fixed estimate: a chunk can pass the budget).\n"
        "A tool call stays with its result; overlap trailing groups are repeated in the next chunk,\n"
        "and each chunk names the previous one as its parent.")),
    "merge_chunks_py": ("list[dict[str, Any]]", (
        "Join the records of chunk payload dicts, dropping the repeated ones.\n"
        "Raises ValueError for an item that is not a payload dict.")),
    "make_error_payload_py": ("dict[str, Any]", (
        "Build the error payload dict: one err record (VALIDATION_FAILED) carrying msg in thread_id.")),
    "compress_context_py": ("list[dict[str, Any]]", (
        "Shorten record dicts by strategy \"completed_sequences\", \"keep_types\" or \"sliding_window\";\n"
        "records with priority <= keep_priority are protected. Returns new record dicts.\n"
        "Raises ValueError for an unknown strategy or a record that does not convert.")),
    "summarize_as_mem_py": ("list[dict[str, Any]]", "Summarise record dicts as one mem record dict per thread."),
    "dedup_mem_py": ("list[dict[str, Any]]", (
        "Keep only the latest mem record for each key within a thread; other records are kept.")),
    "get_latest_mem_py": ("dict[str, Any] | None", (
        "Return the latest mem record dict for key across all threads, or None if there is none.")),
    "extract_subgraph_py": ("list[dict[str, Any]]", (
        "Select the record dicts of thread_id, with step in [step_min, step_max] and a type in types;\n"
        "a filter left as None selects everything.")),
    "schema_version_current_py": ("str", "Return the schema version this module implements (\"1.0.0\")."),
    "schema_version_parse_py": ("tuple[int, int, int] | None", (
        "Parse \"major.minor.patch\" into a tuple of ints, or return None when the text does not parse.")),
    "schema_version_compatible_py": ("bool", "True when both versions parse and have the same major number."),
    "check_compatibility_py": ("dict[str, Any]", (
        "Report a payload's schema compatibility: {\"compatible\": bool, \"payload_version\": str,\n"
        "\"current_version\": str, \"issues\": list of str for records with too few fields}.")),
    "fill_defaults_py": ("list[dict[str, Any]]", (
        "Return the record dicts with fields padded to their type's schema with typed defaults.")),
    "parse_llm_output_py": ("dict[str, Any]", (
        "Dig an agent payload out of a language model's output and return it as a payload dict,\n"
        "repaired when needed. When nothing usable remains: with strict raises RuntimeError, else\n"
        "returns the error payload dict.")),
    "agent_magic": ("str", "Return the payload magic line, \"KELDO-AGENT v1\"."),
    "agent_version": ("str", "Return the agent protocol version, \"1.0.0\"."),
    "meta_field_names_py": ("list[str]", "Return the names of the meta fields, in order."),
    "record_types_py": ("list[str]", "Return the names of the record types, in order."),
    "field_count_py": ("int", (
        "Return the number of columns of a row of a record type: type, id, thread_id and step, then its\n"
        "schema fields. Raises ValueError for an unknown type.")),
    # Methods of the dict classes.
    "KeldoDictNative.__new__": ("KeldoDictNative", (
        "Encode data (a list of dicts; None for none) once. optimizations makes encode_binary\n"
        "return the pooled binary; pool_size_limit caps the pooled strings. Raises TypeError for a\n"
        "non-dict item and ValueError for records whose binary payload its reader would refuse.")),
    "KeldoDictFullNative.__new__": ("KeldoDictFullNative", (
        "Encode data (a list of dicts; None for none) once; pool_size_limit caps the pooled strings.\n"
        "Raises TypeError for a non-dict item and ValueError for records whose binary payload its\n"
        "reader would refuse.")),
    "__len__": ("int", "Number of records held."),
    "pool_size": ("int", "Number of strings in the string pool."),
    "encode_text": ("str", "Return the stored text records form."),
    "KeldoDictNative.encode_binary": ("bytes", (
        "Return the pooled binary when made with optimizations, else the raw binary.")),
    "KeldoDictFullNative.encode_binary": ("bytes", "Return the pooled binary (the same as encode_binary_pooled)."),
    "encode_binary_pooled": ("bytes", "Return the stored binary records form with column strategies."),
    "encode_binary_pooled_raw": ("bytes", "Return the stored binary records form with every column as a plain list."),
    "encode_binary_zlib": ("bytes", (
        "Return the pooled binary compressed by zlib at level (the level-6 result is cached).\n"
        "Raises zlib.error for a level zlib refuses, OverflowError for one beyond 32 bits.")),
    "encode_keldo_llm": ("str", (
        "Return the stored records (the first record's columns) in the LLM form; keys only later\n"
        "records have are not there, unlike encode_keldo_llm_native.")),
    "bench_encode_text_only": ("int", "Return iters times the text's UTF-8 byte length, exactly."),
    "bench_encode_binary_only": ("int", "Return iters times the pooled binary's length, exactly."),
    "bench_encode_text_clone": ("int", "The same figure as bench_encode_text_only."),
    "bench_encode_binary_clone": ("int", "The same figure as bench_encode_binary_only."),
    # Methods of the stream encoder.
    "KeldoStreamEncoder.__new__": ("KeldoStreamEncoder", (
        "An empty encoder; finish() cuts payloads of at most chunk_size records each (at least 256),\n"
        "and pool_size_limit caps each payload's pooled strings.")),
    "feed_record": ("None", (
        "Feed one record dict; the first record fixes the columns. Raises TypeError for a non-dict.")),
    "feed_records": ("None", (
        "Feed a list of record dicts in order. Raises TypeError for an item that is not a dict; the\n"
        "records before it stay fed.")),
    "record_count": ("int", "Number of records fed so far."),
    "finish": ("list[bytes]", (
        "Encode the records fed as binary payloads, one per chunk_size records, and reset the\n"
        "encoder so that it can be reused. Raises ValueError for a chunk whose payload its reader\n"
        "would refuse (the encoder is reset all the same).")),
    "reset": ("None", "Drop the records fed and return to the initial state (finish() does this too)."),
}


# Functions whose result type follows an argument: name -> [(parameter annotations that differ from
# the declared kinds, return annotation)], the general form last.
OVERLOADS: dict[str, list[tuple[dict[str, str], str]]] = {
    "validate_agent_payload_native": [
        ({"structured": "Literal[False] = False"}, "tuple[bool, str]"),
        ({"structured": "Literal[True]"},
         "tuple[Literal[True], None] | tuple[Literal[False], ValidationError]"),
        ({}, "tuple[bool, str | ValidationError | None]"),
    ],
}


def api(owner: str | None, name: str) -> tuple[str, str]:
    """(return annotation, docstring) of a function, or of a method of the class `owner`."""
    if owner is not None and f"{owner}.{name}" in API:
        return API[f"{owner}.{name}"]
    return API[name]


def declared_kinds() -> dict[str, dict[str, str]]:
    """name -> {param: kind} from every py::fn declaration in the sources."""
    kinds: dict[str, dict[str, str]] = {}
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        src = path.read_text()
        for m in re.finditer(r'py::fn<&[\w:]+(?:<\w+>)?>\(\s*"(\w+)"', src):
            depth, i = 1, m.end()
            while i < len(src) and depth:
                depth += {"(": 1, ")": -1}.get(src[i], 0)
                i += 1
            args = re.findall(r'py::arg<\w+::(\w+)>\(\s*"(\w+)"', src[m.end():i])
            kinds.setdefault(m.group(1), {}).update({name: kind for kind, name in args})
    return kinds


def params_text(obj, kinds: dict[str, str], first: str | None, given: dict[str, str] | None = None) -> str:
    sig = inspect.signature(obj)
    out = [first] if first else []
    for p in sig.parameters.values():
        if p.name == "self":
            continue
        if given and p.name in given:
            out.append(f"{p.name}: {given[p.name]}")
            continue
        t = KIND_TYPES[kinds[p.name]]
        if p.default is inspect.Parameter.empty:
            out.append(f"{p.name}: {t}")
        elif p.default is None:
            out.append(f"{p.name}: {t} | None = None")
        else:
            out.append(f"{p.name}: {t} = {p.default!r}")
    return ", ".join(out)


def docstring(text: str, indent: str) -> list[str]:
    first, *rest = text.split("\n")
    if not rest:
        return [f'{indent}"""{first}"""']
    return [f'{indent}"""{first}', *(f"{indent}{line}" for line in rest), f'{indent}"""']


def function(name: str, params: str, owner: str | None, indent: str) -> list[str]:
    returns, doc = api(owner, name)
    return [f"{indent}def {name}({params}) -> {returns}:", *docstring(doc, indent + "    ")]


def render() -> str:
    import _keldo_native as kn

    kinds = declared_kinds()
    lines = [
        '"""Type stubs of the native module: written by tools/gen_stubs.py."""',
        "",
        "from collections.abc import Sequence",
        "from typing import Any, Final, Literal, final, overload",
        "",
        "from keldo.core._agent import ValidationError",
        "",
        "__all__ = [",
        *(f'    "{name}",' for name in kn.__all__),
        "]",
        "",
    ]
    for name in kn.__all__:
        obj = getattr(kn, name)
        if isinstance(obj, str):
            lines.append(f"{name}: Final[str]")
        elif isinstance(obj, type):
            # The classes cannot be subclassed.
            lines += ["", "@final", f"class {name}:", *docstring(CLASS_DOCS[name], "    ")]
            lines += function("__new__", params_text(obj, kinds["__new__"], "cls"), name, "    ")
            if "__len__" in vars(obj):
                lines += function("__len__", "self", name, "    ")
            for meth_name, meth in vars(obj).items():
                if meth_name.startswith("_") or not callable(meth):
                    continue
                lines += function(meth_name, params_text(meth, kinds[meth_name], "self"), name, "    ")
            lines.append("")
        elif name in OVERLOADS:
            doc = api(None, name)[1]
            for given, returns in OVERLOADS[name]:
                lines += ["@overload", f"def {name}({params_text(obj, kinds[name], None, given)}) -> {returns}:",
                          *docstring(doc, "    ")]
        else:
            lines += function(name, params_text(obj, kinds[name], None), None, "")
    return "\n".join(lines).rstrip() + "\n"


def main() -> None:
    OUT.write_text(render())


if __name__ == "__main__":
    main()
