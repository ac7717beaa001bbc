"""Writes python/_keldo_native.pyi from the built module and the binding declarations.

Parameter names and defaults come from the module's text signatures; parameter types from the
parameter kinds declared with each function in src/ (py::arg<py::Kind>("name")); return types
from the table below. Usage: python tools/gen_stubs.py
"""

from __future__ import annotations

import inspect
import pathlib
import re

import _keldo_native as kn

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "python" / "_keldo_native.pyi"

KIND_TYPES = {
    "Str": "str", "List": "list[Any]", "Dict": "dict[str, Any]", "Bytes": "bytes", "U64": "int",
    "I64": "int", "U32": "int", "F64": "float", "Bool": "bool", "StrSeq": "Sequence[str]",
    "Any": "Any", "StrObject": "str",
}

RETURNS = {
    "encode_binary_records_native": "bytes", "encode_text_records_native": "str",
    "decode_text_records_native": "list[dict[str, Any]]",
    "decode_binary_records_native": "list[dict[str, Any]]", "encode_keldo_llm_native": "str",
    "decode_keldo_llm_native": "list[Any]", "encode_binary_stream_chunked": "list[bytes]",
    "count_tokens": "int", "estimate_tokens": "int", "from_json": "str", "to_json": "str",
    "compare_sizes": "tuple[int, int, float]", "encode_agent_field": "str", "decode_agent_field": "Any",
    "encode_agent_record_native": "str", "decode_agent_record_native": "dict[str, Any]",
    "encode_agent_payload_native": "str", "decode_agent_payload_native": "list[dict[str, Any]]",
    "validate_agent_payload_native": "tuple[bool, Any]",
    "decode_agent_stream_native": "list[dict[str, Any]]",
    "compress_context_native": "list[dict[str, Any]]", "chunk_payload_native": "list[str]",
    "merge_chunks_native": "list[dict[str, Any]]", "parse_llm_output_native": "str",
    "count_tokens_exact_native": "int", "count_tokens_exact_records_native": "int",
    "count_tokens_py": "int", "count_tokens_with_overhead_py": "int", "estimate_tokens_py": "int",
    "encode_field_py": "str", "encode_record_py": "str", "decode_record_py": "dict[str, Any]",
    "encode_payload_py": "str", "decode_payload_py": "dict[str, Any]",
    "validate_payload_from_parts": "dict[str, Any]", "validate_payload_str_py": "dict[str, Any]",
    "chunk_payload_py": "list[dict[str, Any]]", "merge_chunks_py": "list[dict[str, Any]]",
    "make_error_payload_py": "str", "compress_context_py": "list[dict[str, Any]]",
    "summarize_as_mem_py": "list[dict[str, Any]]", "dedup_mem_py": "list[dict[str, Any]]",
    "get_latest_mem_py": "dict[str, Any] | None", "extract_subgraph_py": "list[dict[str, Any]]",
    "schema_version_current_py": "str", "schema_version_parse_py": "tuple[int, int, int]",
    "schema_version_compatible_py": "bool", "check_compatibility_py": "dict[str, Any]",
    "fill_defaults_py": "list[dict[str, Any]]", "parse_llm_output_py": "dict[str, Any]",
    "agent_magic": "str", "agent_version": "str", "meta_field_names_py": "list[str]",
    "record_types_py": "list[str]", "field_count_py": "int",
    # methods
    "pool_size": "int", "encode_text": "str", "encode_binary": "bytes",
    "encode_binary_pooled": "bytes", "encode_binary_pooled_raw": "bytes", "encode_binary_zlib": "bytes",
    "encode_keldo_llm": "str", "bench_encode_text_only": "int", "bench_encode_binary_only": "int",
    "bench_encode_text_clone": "int", "bench_encode_binary_clone": "int", "feed_record": "None",
    "feed_records": "None", "record_count": "int", "finish": "list[bytes]", "reset": "None",
}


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


def params_text(obj, kinds: dict[str, str], method: bool) -> str:
    sig = inspect.signature(obj)
    out = ["self"] if method else []
    for p in sig.parameters.values():
        if p.name == "self":
            continue
        t = KIND_TYPES[kinds[p.name]]
        if p.default is inspect.Parameter.empty:
            out.append(f"{p.name}: {t}")
        elif p.default is None:
            out.append(f"{p.name}: {t} | None = None")
        else:
            out.append(f"{p.name}: {t} = {p.default!r}")
    return ", ".join(out)


def main() -> None:
    kinds = declared_kinds()
    lines = [
        '"""Type stubs of the native module: written by tools/gen_stubs.py."""',
        "",
        "from collections.abc import Sequence",
        "from typing import Any, Final",
        "",
        "__all__: list[str]",
        "",
    ]
    for name in kn.__all__:
        obj = getattr(kn, name)
        if isinstance(obj, str):
            lines.append(f"{name}: Final[str]")
        elif isinstance(obj, type):
            lines += ["", f"class {name}:"]
            lines.append(f"    def __new__(cls, {params_text(obj, kinds['__new__'], False)}) -> {name}: ...")
            if "__len__" in vars(obj):
                lines.append("    def __len__(self) -> int: ...")
            for meth_name, meth in vars(obj).items():
                if meth_name.startswith("_") or not callable(meth):
                    continue
                lines.append(f"    def {meth_name}({params_text(meth, kinds[meth_name], True)}) -> "
                             f"{RETURNS[meth_name]}: ...")
            lines.append("")
        else:
            lines.append(f"def {name}({params_text(obj, kinds[name], False)}) -> {RETURNS[name]}: ...")
    OUT.write_text("\n".join(lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
