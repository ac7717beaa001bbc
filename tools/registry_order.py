"""The order in which the module registers its attributes: the README's attribute table and the
module's `__all__` follow it."""

REGISTRY_ORDER = [
    "VERSION", "EDITION", "KeldoDictNative", "KeldoDictFullNative", "KeldoStreamEncoder",
    "encode_binary_records_native", "encode_text_records_native", "decode_text_records_native",
    "decode_binary_records_native", "encode_keldo_llm_native", "decode_keldo_llm_native",
    "encode_binary_stream_chunked", "count_tokens", "estimate_tokens", "from_json", "to_json",
    "compare_sizes", "encode_agent_field", "decode_agent_field", "encode_agent_record_native",
    "decode_agent_record_native", "encode_agent_payload_native", "decode_agent_payload_native",
    "validate_agent_payload_native", "decode_agent_stream_native", "compress_context_native",
    "chunk_payload_native", "merge_chunks_native", "parse_llm_output_native",
    "count_tokens_exact_native", "count_tokens_exact_records_native", "AGENT_MAGIC", "AGENT_VERSION",
    "count_tokens_py", "count_tokens_with_overhead_py", "estimate_tokens_py", "encode_field_py",
    "encode_record_py", "decode_record_py", "encode_payload_py", "decode_payload_py",
    "validate_payload_from_parts", "validate_payload_str_py", "chunk_payload_py", "merge_chunks_py",
    "make_error_payload_py", "compress_context_py", "summarize_as_mem_py", "dedup_mem_py",
    "get_latest_mem_py", "extract_subgraph_py", "schema_version_current_py",
    "schema_version_parse_py", "schema_version_compatible_py", "check_compatibility_py",
    "fill_defaults_py", "parse_llm_output_py", "agent_magic", "agent_version",
    "meta_field_names_py", "record_types_py", "field_count_py",
]
