"""Parsing of language-model output into typed agent payloads: cleaning, sorting, repair and failure."""

import random

import pytest
from hypothesis import given, settings, strategies as st

import _keldo_native as kn
from builders import MAGIC, NO_MAGIC, NO_REPAIR

ROW1 = "msg|m1|t|1|user|1|hello|2|F"
ROW2 = "msg|m2|t|2|assistant|2|hi there|3|F"
REC1 = {"type": "msg", "id": "m1", "thread_id": "t", "step": 1, "fields": ["user", 1, "hello", 2, False], "meta": {}}
REC2 = {"type": "msg", "id": "m2", "thread_id": "t", "step": 2, "fields": ["assistant", 2, "hi there", 3, False],
        "meta": {}}


def parse(text, thread_id=None, strict=False):
    return kn.parse_llm_output_py(text, thread_id, strict)


def error_payload(message, thread="REPAIR"):
    return {"header": {"record_count": 1},
            "records": [{"type": "err", "id": "er_val_001", "thread_id": thread, "step": 1,
                         "fields": ["VALIDATION_FAILED", message, "validator", False], "meta": {}}]}


def test_clean_payload_in_prose_and_fences():
    text = f"Here is the payload you asked for:\n\n```keldo\n{MAGIC}\nthread: t\nrecords: 2\n{ROW1}\n{ROW2}\n```\nHope it helps!"
    expected = {"header": {"thread_id": "t", "record_count": 2}, "records": [REC1, REC2]}
    assert parse(text) == expected
    assert parse(text, "ignored", True) == expected


def test_payload_equals_what_the_reader_makes_of_it():
    text = (f"{MAGIC}\nthread: t\ncontext_window: 4096\ncontext_used: -3\npayload_id: p\nparent_payload_id: q\n"
            f"agent_id: a\nsession_id: s\nschema_version: 1.0.0\nmeta: priority, from_agent\nrecords: 1\n"
            f"msg|m1|t|1|user|1|hello|2|F|7|a1\n")
    assert parse(text, "other") == kn.decode_payload_py(text)


def test_rows_before_the_header_lines():
    text = f"{MAGIC}\n{ROW1}\n{ROW2}\nthread: t\nrecords: 2\n"
    assert parse(text) == {"header": {"thread_id": "t", "record_count": 2}, "records": [REC1, REC2]}


@pytest.mark.parametrize("records_line", ["records: 7", "records: 0", "records: lots", "records: ", "records: -1"])
def test_record_count_is_rewritten(records_line):
    assert parse(f"{MAGIC}\n{records_line}\n{ROW1}\n{ROW2}\n")["header"] == {"record_count": 2}


def test_every_records_line_is_rewritten():
    # Only the first starts the records section; the second is prose after it
    # and is dropped.
    text = f"{MAGIC}\nrecords: 9\n{ROW1}\nrecords: 4\n"
    assert parse(text) == {"header": {"record_count": 1}, "records": [REC1]}


def test_missing_records_line_is_added():
    assert parse(f"{MAGIC}\n{ROW1}\n{ROW2}") == {"header": {"record_count": 2}, "records": [REC1, REC2]}


def test_magic_line_alone_is_an_empty_payload():
    for text in (MAGIC, f"{MAGIC}\n", f"prose\n{MAGIC}\n\n\n", f"```\n{MAGIC}\n```"):
        assert parse(text, strict=True) == {"header": {"record_count": 0}, "records": []}


@pytest.mark.parametrize("magic", [f"   {MAGIC}   ", f"\t{MAGIC}", f"\u00a0{MAGIC}\u3000", f"{MAGIC}\r"])
def test_magic_line_may_be_padded(magic):
    assert parse(f"noise\n{magic}\n{ROW1}\n")["records"] == [REC1]


@pytest.mark.parametrize("magic", [f"{MAGIC} extra", f"> {MAGIC}", "KELDO-AGENT v2", "keldo-agent v1", f"{MAGIC}\u200b"])
def test_magic_line_must_stand_alone(magic):
    assert parse(f"{magic}\n{ROW1}\n") == error_payload(NO_MAGIC)


def test_lines_before_the_magic_line_are_ignored():
    text = f"thread: early\n{ROW2}\n{MAGIC}\n{ROW1}\n"
    assert parse(text) == {"header": {"record_count": 1}, "records": [REC1]}


def test_prose_between_magic_and_records_is_carried_and_ignored():
    text = f"{MAGIC}\nSure, here you go.\nthread: t\nTHREAD: x\nrecords: 1\n{ROW1}\n"
    assert parse(text) == {"header": {"thread_id": "t", "record_count": 1}, "records": [REC1]}


def test_after_the_records_line_only_rows_count():
    text = f"{MAGIC}\nrecords: 1\n{ROW1}\nthread: late\nThat is all.\nMSG|m3|t|3|user|1|x|1|F\n{ROW2}\n"
    assert parse(text) == {"header": {"record_count": 2}, "records": [REC1, REC2]}


def test_fence_lines_are_dropped_wherever_they_stand():
    text = f"```\n{MAGIC}\n   ```python\nthread: t\n``` trailing words\n{ROW1}\n```"
    assert parse(text) == {"header": {"thread_id": "t", "record_count": 1}, "records": [REC1]}


def test_crlf_line_ends():
    text = f"intro\r\n```\r\n{MAGIC}\r\nthread: t\r\nrecords: 1\r\n{ROW1}\r\n```\r\n"
    assert parse(text) == {"header": {"thread_id": "t", "record_count": 1}, "records": [REC1]}


def test_a_carriage_return_inside_a_line_stays():
    out = parse(f"{MAGIC}\nmsg|m1|t|1|user|1|a\rb|2|F\n")
    assert out["records"][0]["fields"][2] == "a\rb"


def test_rows_are_trimmed():
    assert parse(f"{MAGIC}\n   {ROW1}\u00a0 \n\t{ROW2}\n")["records"] == [REC1, REC2]


def test_bad_header_value_leads_to_repair():
    text = f"{MAGIC}\nthread: t\ncontext_window: many\nsession_id: s\nrecords: 2\n{ROW1}\n{ROW2}\n"
    assert parse(text, "T9") == {"header": {"thread_id": "T9", "record_count": 2}, "records": [REC1, REC2]}
    assert parse(text) == {"header": {"record_count": 2}, "records": [REC1, REC2]}


def test_repair_keeps_the_rows_that_decode():
    text = f"{MAGIC}\nthread: t\ncontext_window: 100\nrecords: 3\n{ROW1}\nmsg|bad|t|1|user\n{ROW2}\n"
    assert parse(text, "T") == {"header": {"thread_id": "T", "record_count": 2}, "records": [REC1, REC2]}
    assert parse(text, "T", True) == {"header": {"thread_id": "T", "record_count": 2}, "records": [REC1, REC2]}


def test_repair_uses_the_first_meta_line():
    # The reader keeps the last "meta: " line; repair decodes with the first.
    text = f"{MAGIC}\nmeta: priority\nmeta: priority, from_agent\ncontext_used: x\nrecords: 1\n{ROW1}|4\n"
    out = parse(text)
    assert out["header"] == {"meta_fields": ["priority"], "record_count": 1}
    assert out["records"] == [dict(REC1, meta={"priority": 4})]


def test_repair_takes_meta_names_unchecked():
    text = f"{MAGIC}\nmeta: bogus, ,priority,\n{ROW1}|zzz|5\n"
    out = parse(text)
    assert out["header"] == {"meta_fields": ["bogus", "priority"], "record_count": 1}
    assert out["records"] == [dict(REC1, meta={"priority": 5})]


def test_bare_type_name_counts_as_a_row_and_fails():
    assert parse(f"{MAGIC}\nmsg\n") == error_payload(NO_REPAIR)
    assert parse(f"{MAGIC}\nmsg\n", "t7") == error_payload(NO_REPAIR, "t7")
    with pytest.raises(RuntimeError) as e:
        parse(f"{MAGIC}\nmsg\n", strict=True)
    assert type(e.value) is RuntimeError and str(e.value) == NO_REPAIR


def test_row_test_trims_the_type_column():
    # " msg " passes the row test and then fails to decode as type "msg ".
    assert parse(f"{MAGIC}\nrecords: 1\nmsg |m1|t|1|user|1|c|2|F\n") == error_payload(NO_REPAIR)


@pytest.mark.parametrize("text", [
    f"{MAGIC}\nmsg|x\ntool|y|z\n",
    f"{MAGIC}\nmsg|m|t|one|user|1|c|2|F\n",
    f"{MAGIC}\nmeta: nope\n",
])
def test_nothing_to_repair(text):
    assert parse(text) == error_payload(NO_REPAIR)
    with pytest.raises(RuntimeError, match=f"^{NO_REPAIR}$"):
        parse(text, strict=True)


@pytest.mark.parametrize("text", ["", "   \n\t\n", "no payload here", "```\n```", "\x00\x01\x02"])
def test_no_magic_line(text):
    assert parse(text) == error_payload(NO_MAGIC)
    assert parse(text, "") == error_payload(NO_MAGIC, "")
    assert parse(text, "th") == error_payload(NO_MAGIC, "th")
    with pytest.raises(RuntimeError) as e:
        parse(text, "th", True)
    assert type(e.value) is RuntimeError and str(e.value) == NO_MAGIC


@pytest.mark.parametrize("kw, text", [
    ({"raw_text": None}, "argument 'raw_text': 'NoneType' object cannot be converted to 'str'"),
    ({"raw_text": "", "thread_id": 3}, "argument 'thread_id': 'int' object cannot be converted to 'str'"),
    ({"raw_text": "", "strict": None}, "argument 'strict': 'NoneType' object cannot be converted to 'bool'"),
    ({"raw_text": "", "strict": 1}, "argument 'strict': 'int' object cannot be converted to 'bool'"),
])
def test_argument_errors(kw, text):
    with pytest.raises(TypeError) as e:
        kn.parse_llm_output_py(**kw)
    assert str(e.value) == text


PIECES = [MAGIC, f"  {MAGIC} ", "```", "```json", "thread: t", "records: 2", "records: x", "meta: priority",
          "meta: bogus", "context_window: 12", "context_window: many", ROW1, ROW2, f"{ROW1}|3", "msg", "tool|a",
          "res|r|t|1|n|d|done|1", "Sure!", "", " ", "\r", "|", "\"", "\\", "\u00a0", "\x00", "\ufeff", "é\u0301"]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.one_of(st.sampled_from(PIECES), st.text(max_size=30)), max_size=25),
       st.sampled_from(["\n", "\r\n", "\n\n", " "]), st.one_of(st.none(), st.text(max_size=5)))
def test_any_output_gives_a_payload(parts, sep, thread):
    text = sep.join(parts)
    try:
        out = parse(text, thread)
    except UnicodeEncodeError:
        return  # lone surrogates in the text or thread are refused by the conversion
    assert list(out) == ["header", "records"]
    assert out["header"]["record_count"] == len(out["records"])
    try:
        strict = parse(text, thread, True)
    except RuntimeError as e:
        assert str(e) in (NO_MAGIC, NO_REPAIR)
        assert out == error_payload(str(e), "REPAIR" if thread is None else thread)
    else:
        assert strict == out


def test_binary_noise():
    rng = random.Random(5)
    for _ in range(200):
        noise = "".join(chr(rng.choice([rng.randrange(0, 0x80), rng.randrange(0x80, 0xD800),
                                        rng.randrange(0xE000, 0x110000)])) for _ in range(rng.randrange(200)))
        lines = [noise, MAGIC, noise, ROW1, noise] if rng.random() < 0.5 else [noise]
        out = parse("\n".join(lines))
        assert out["header"]["record_count"] == len(out["records"])


def test_megabytes_of_rows():
    rows = [f"obs|o{i}|t|{i}|sensor|reading {i}|{i / 7}" for i in range(150_000)]
    text = "Output:\n```\n" + MAGIC + "\nthread: t\nrecords: 3\n" + "\n".join(rows) + "\n```\n"
    assert len(text) > 5_000_000
    out = parse(text)
    assert out["header"] == {"thread_id": "t", "record_count": 150_000}
    assert out["records"][-1]["fields"] == ["sensor", "reading 149999", 149999 / 7]
    # One bad row among them: repair keeps the rest.
    rows[70_000] = "obs|broken"
    out = parse(MAGIC + "\n" + "\n".join(rows))
    assert out["header"] == {"record_count": 149_999}
