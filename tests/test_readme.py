"""What the README states holds for the built module: its generated tables, its examples and its claims."""

import json
import math
import pathlib
import re
import struct
import subprocess
import sys
import tracemalloc
import zlib

import pytest

import _keldo_native as kn
import attribute_table
import record_type_table

ROOT = pathlib.Path(__file__).resolve().parent.parent

README = (ROOT / "README.md").read_text()


@pytest.mark.parametrize("tool, command", [
    (attribute_table, "python3 tools/attribute_table.py --write"),
    (record_type_table, "python3 tools/record_type_table.py --write"),
])
def test_readme_generated_tables_match_the_module(tool, command):
    assert tool.readme_with_table(README) == README, f"a table in README.md is stale: run {command}"


def test_record_type_table_reads_the_schema_from_the_module():
    by_type = {t: record_type_table.schema(t) for t in kn.record_types_py()}
    assert [len(v) for v in by_type.values()] == [kn.field_count_py(t) - 4 for t in by_type]
    optional = [(t, name) for t, fields in by_type.items() for name, _, required, _ in fields if not required]
    assert optional == [("res", "data"), ("mem", "ttl")]
    enumerated = {(t, name): words for t, fields in by_type.items() for name, _, _, words in fields if words}
    assert enumerated[("tool", "status")] == ["done", "error", "pending", "running"]
    assert sorted(t for t, _ in enumerated) == ["cot", "msg", "plan", "res", "tool"]
    assert by_type["rag"][1][:2] == ("score", "float") and by_type["msg"][4][:2] == ("flagged", "bool")


def section(name):
    return README.split(f"## {name}\n", 1)[1].split("\n## ", 1)[0]


def python_blocks(name):
    return re.findall(r"^```python\n(.*?)^```$", section(name), re.S | re.M)


SHOWN_ERROR = re.compile(r"^([\w.]+(?:Error|Exception)): (.*)$")


def run_blocks(name):
    """Runs the section's Python blocks in one scope (with `kn` imported, as in the quick start): a line
    `code  # shown` asserts that repr(code) is what is shown, or that code raises the exception shown."""
    scope = {"kn": kn}
    for block in python_blocks(name):
        lines = []
        for line in block.splitlines():
            code, _, shown = line.partition("  # ")
            if not shown:
                lines.append(line)
            elif m := SHOWN_ERROR.match(shown.strip()):
                lines += [f"with pytest.raises({m.group(1)}) as caught:", f"    {code.strip()}",
                          f"assert str(caught.value) == {m.group(2)!r}, {line!r}"]
            else:
                lines.append(f"assert repr({code.strip()}) == {shown.strip()!r}, {line!r}")
        exec("\n".join(lines), {"pytest": pytest, "zlib": zlib, **scope}, scope)
    return scope


SECTIONS_WITH_CODE = ["Shipping records", "The LLM form in a prompt", "Agent protocol quick start",
                      "Reading a model's reply", "Token counts", "Exceptions"]


def test_every_python_block_is_in_a_section_that_runs():
    headings = re.findall(r"^## (.*)$", README, re.M)
    assert [h for h in headings if python_blocks(h)] == SECTIONS_WITH_CODE


@pytest.mark.parametrize("name", SECTIONS_WITH_CODE)
def test_examples_give_what_their_comments_say(name):
    run_blocks(name)


def test_llm_grammar_example_is_the_one_the_section_reads():
    grammar = re.search(r"^```text\n(.*?)^```$", section("The LLM form in a prompt"), re.S | re.M).group(1)
    example = grammar.split("Example:\n", 1)[1].rstrip("\n")
    scope = run_blocks("The LLM form in a prompt")
    assert example == scope["example"]
    records = kn.decode_keldo_llm_native(example)
    assert records[1] == {"id": 2, "name": "Turing, Alan", "score": None, "tags": [], "active": False}
    # What the grammar gives a model to write, the writer writes too.
    assert kn.decode_keldo_llm_native(kn.encode_keldo_llm_native(records)) == records


def exception_tables():
    rows = []
    for family, table in re.findall(r"<!-- exceptions: ([\w-]+) -->\n(.*?)<!-- /exceptions -->", section("Exceptions"),
                                     re.S):
        for row in table.splitlines()[2:]:
            cells = [c.strip() for c in row.strip("|").split(" | ")]
            rows.append(pytest.param(cells[0], cells[-1].strip("`"), id=f"{family}: {cells[-1].strip('`')[:60]}"))
    return rows


@pytest.mark.parametrize("exception, example", exception_tables())
def test_exception_tables_name_what_each_example_raises(exception, example):
    scope = run_blocks("Exceptions")
    expected = eval(exception.split(" (")[0], {"json": json, "zlib": zlib, **scope})
    with pytest.raises(BaseException) as caught:
        eval(example, scope)
    assert type(caught.value) is expected


def test_typed_and_dict_level_readers_raise_different_types_for_the_same_text():
    for typed, flat, text in [(kn.decode_payload_py, kn.decode_agent_payload_native, "hello"),
                              (kn.decode_record_py, kn.decode_agent_record_native, "msg|x")]:
        with pytest.raises(RuntimeError):
            typed(text)
        with pytest.raises(ValueError):
            flat(text)


def test_reply_readers_table_holds():
    # The LLM form reader: extra values dropped, a b column's other words read as None.
    assert kn.decode_keldo_llm_native("L|a:b\ntrue,x\nT") == [{"a": None}, {"a": True}]
    head = "KELDO-AGENT v1\nthread: t1\ncontext_window: 100\nmeta: priority\nrecords: 7\n"
    good, bad = "msg|m1|t1|1|user|1|hi|1|F|1", "msg|m2|t1|2|user|1|hi"
    out = kn.parse_llm_output_py("```\n" + head + good + "\n" + bad + "\n```")
    # A row that does not read is dropped, and the header keeps only the thread id and meta names.
    assert out["header"] == {"meta_fields": ["priority"], "record_count": 1}
    assert [r["id"] for r in out["records"]] == ["m1"]
    text = kn.parse_llm_output_native("```\n" + head + good + "\n" + bad + "\n```", "t1")
    assert text == "KELDO-AGENT v1\nthread: t1\nmeta: priority\nrecords: 1\n" + good + "\n"
    # Steps going back pass the typed side and fail the dict-level one.
    back = head + good + "\nmsg|m0|t1|0|user|1|hi|1|F|1\n"
    assert len(kn.parse_llm_output_py(back)["records"]) == 2
    assert "VALIDATION_FAILED" in kn.parse_llm_output_native(back)


def test_chunk_headers_add_what_the_budget_section_says_to_the_estimate():
    records = [{"type": "msg", "id": f"m{i}", "thread_id": "t1", "step": i + 1, "role": "user", "turn": i,
                "content": "word " * 20, "tokens": 20, "flagged": False} for i in range(200)]
    typed = [kn.decode_record_py(kn.encode_agent_record_native(r)) for r in records]
    budget = 1000
    estimate = math.ceil(len(f"KELDO-AGENT v1\nthread: t1\ncontext_window: {budget}\nrecords: 9999\n") / 4)

    def surplus(text):
        return math.ceil(len(text[:text.index("\nmsg|") + 1]) / 4) - estimate

    flat = kn.chunk_payload_native(records, budget, thread_id="t1", overlap=1, session_id="s1")
    chunks = kn.chunk_payload_py(typed, budget, thread_id="t1", overlap=1, session_id="s1")
    texts = [kn.encode_payload_py(c["header"], c["records"]) for c in chunks]
    assert {surplus(t) for t in texts[1:]} == {16} and {surplus(t) for t in flat[1:]} == {34}
    # The rows of a chunk cost at most the rest of the budget; their line feeds are not charged.
    assert all(kn.estimate_tokens(t) <= budget + 34 + t.count("\n") / 4 for t in flat)


def run_example(name):
    out = subprocess.run([sys.executable, str(ROOT / "examples" / name)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_agent_example_runs_every_step_in_both_implementations():
    out = run_example("agent.py")
    for line in ["typed rows == dict-level rows: True",
                 "typed:      {'valid': True, 'error': None}",
                 "dict-level: (True, '')",
                 "dict-level, bad status: False status done/error/timeout finished"]:
        assert line in out.splitlines()
    assert out.count("merged back equal: True") == 2
    assert "('mem', 'mem_cmp_001')" in out and "('mem', 'mem_summary_t1')" in out
    assert "typed:      {'thread_id': 't1', 'record_count': 1} ['m2']" in out
    assert "'records: 1', 'msg|m2|t1|6|assistant|" in out


TEXT = (kn.encode_text_records_native, kn.decode_text_records_native)
BINARY = (kn.encode_binary_records_native, kn.decode_binary_records_native)
LLM = (kn.encode_keldo_llm_native, kn.decode_keldo_llm_native)


def round_trip(form, records):
    write, read = form
    return read(write(records))


@pytest.mark.parametrize("form", [TEXT, BINARY], ids=["text", "binary"])
def test_columnar_forms_keep_the_first_records_columns_only(form):
    assert round_trip(form, [{"a": 1, "b": "x"}, {"a": 2, "c": 3}]) == [{"a": 1, "b": "x"}, {"a": 2, "b": None}]
    assert round_trip(form, [{"a": [1], "b": {"k": 1}}, {"a": [2], "b": {}}]) == [{"a": None, "b": None}] * 2
    assert round_trip(form, [{"a": 2 ** 70}]) == [{"a": float(2 ** 70)}]


@pytest.mark.parametrize("records, back", [
    ([{"a": 1}, {"a": 2.5}, {"a": True}, {"a": None}], [{"a": "1"}, {"a": "2.5"}, {"a": "T"}, {"a": None}]),
    ([{"a": "N"}, {"a": "$0="}, {"a": "T"}, {"a": "01234"}], [{"a": None}, {"a": ""}, {"a": "T"}, {"a": "01234"}]),
    ([{"a": "x\ty", "b": "back\\slash"}], [{"a": "x\\ty", "b": "back\\\\slash"}]),
])
def test_text_form_returns(records, back):
    assert round_trip(TEXT, records) == back


def test_binary_form_keeps_values_and_floats_bit_for_bit():
    floats = [0.1, -0.0, 5e-324, float("inf"), float("nan"), 2.0 ** 53 + 1]
    back = round_trip(BINARY, [{"f": x} for x in floats])
    assert [struct.pack(">d", r["f"]) for r in back] == [struct.pack(">d", x) for x in floats]
    strings = [{"a": s} for s in ("N", "$0=", "T", "01234", "x\ty", "")]
    assert round_trip(BINARY, strings) == strings


def test_zlib_form_is_read_through_zlib_then_the_binary_reader():
    records = [{"id": i, "city": ["Paris", "Berlin"][i % 2]} for i in range(50)]
    packed = kn.KeldoDictNative(records).encode_binary_zlib()
    assert kn.decode_binary_records_native(zlib.decompress(packed)) == records
    with pytest.raises(ValueError, match="magic"):
        kn.decode_binary_records_native(packed)


@pytest.mark.parametrize("records, back", [
    ([{"a": 1}, {"b": 2}], [{"a": 1, "b": None}, {"a": None, "b": 2}]),
    ([{"a": [1, {"k": "x"}]}], [{"a": [1, {"k": "x"}]}]),
    ([{"a": 1}, {"a": "01234"}, {"a": "T"}], [{"a": 1}, {"a": 1234}, {"a": True}]),
    ([{"a": ["01234", "T", "1.5"]}], [{"a": [1234, True, 1.5]}]),
    ([{"a": "N"}, {"a": "$0="}, {"a": "T"}, {"a": "01234"}], [{"a": None}, {"a": ""}, {"a": "T"}, {"a": "01234"}]),
    ([{"a": 2 ** 70}], [{"a": str(2 ** 70)}]),
    ([{"a": [2 ** 70]}], [{"a": [float(2 ** 70)]}]),
])
def test_llm_form_returns(records, back):
    assert round_trip(LLM, records) == back


def test_windows_and_stream_payloads_differ_in_where_columns_come_from():
    records = [{"a": i} for i in range(300)] + [{"b": 1}]
    windows = kn.encode_binary_stream_chunked(records, window_size=300)
    assert kn.decode_binary_records_native(windows[1]) == [{"b": 1}]
    enc = kn.KeldoStreamEncoder(chunk_size=10)
    enc.feed_records(records)
    payloads = enc.finish()
    assert [len(kn.decode_binary_records_native(p)) for p in payloads] == [256, 45]
    assert kn.decode_binary_records_native(payloads[1])[-1] == {"a": None}
    assert enc.record_count() == 0


def test_dict_class_binary_forms():
    records = [{"id": i, "s": "same"} for i in range(20)]
    plain, pooled = kn.KeldoDictNative(records), kn.KeldoDictNative(records, optimizations=True)
    assert plain.encode_binary() == plain.encode_binary_pooled_raw() != plain.encode_binary_pooled()
    assert pooled.encode_binary() == kn.encode_binary_records_native(records)
    assert kn.KeldoDictFullNative(records).encode_binary() == kn.encode_binary_records_native(records, 256)


@pytest.mark.parametrize("text", ["Hello, world!", "héllo naïve", "日本語 1234567", "a\nb\nc\nd\ne\nf"])
def test_token_counters(text):
    assert kn.count_tokens(text) == kn.count_tokens_exact_native(text)
    assert kn.estimate_tokens(text) == kn.estimate_tokens_py(text) == math.ceil(len(text.encode()) / 4)
    surcharge = 3 * max(0, text.count("\n") - 3)
    assert kn.count_tokens_with_overhead_py(text) == kn.count_tokens_py(text) + surcharge
    assert kn.count_tokens_exact_records_native(text) == kn.count_tokens(text) + surcharge
    if text.isascii():
        assert kn.count_tokens(text) == kn.count_tokens_py(text)


def test_readme_token_figures():
    assert (kn.count_tokens_py("héllo"), kn.count_tokens("héllo")) == (3, 2)
    row = "msg|m1|t|1|user|1|hello there hello there hello there |4|F"
    assert len(row) == 58 and kn.count_tokens_py(row) == 35


def test_chunk_budgets_and_context_used_charge_bytes_over_four():
    fields = ["user", 1, "hello there " * 3, 4, False]
    typed = [{"type": "msg", "id": f"m{i}", "thread_id": "t", "step": i, "fields": fields, "meta": {}}
             for i in range(1, 6)]
    flat = [kn.decode_agent_record_native(kn.encode_record_py(r)) for r in typed]
    cost = math.ceil(len(kn.encode_record_py(typed[0]).encode()) / 4)
    assert cost == 15
    # Budget 60: the header estimate costs 15, leaving 45, room for three rows of 15 (their counts are 35).
    assert [c["header"]["record_count"] for c in kn.chunk_payload_py(typed, 60, overlap=0)] == [3, 2]
    assert [len(kn.decode_agent_payload_native(c)) for c in kn.chunk_payload_native(flat, 60)] == [3, 2]
    text = kn.encode_agent_payload_native(flat, context_window=1000)
    rows = text.split("records: 5\n", 1)[1].rstrip("\n")
    assert f"context_used: {kn.estimate_tokens(rows)}\n" in text


def test_a_short_binary_payload_expands_as_far_as_the_bound_allows():
    n = 699_274
    payload = kn.encode_binary_records_native([{"k": None}] * n)
    assert len(payload) == 21
    tracemalloc.start()
    try:
        records = kn.decode_binary_records_native(payload)
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(records) == n and records[-1] == {"k": None}
    assert held > 120e6
    del records
    with pytest.raises(ValueError, match="^699275 records make a binary payload of 21 bytes that expands beyond"):
        kn.encode_binary_records_native([{"k": None}] * (n + 1))
