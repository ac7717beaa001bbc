"""Payloads dug out of language-model output on the dict-level side: cleaning and sorting as the
core does it, acceptance by the dict-level validator, repair through the row reader and the payload
writer, and the error payload text (or ValueError in strict mode) when nothing usable remains."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _keldo_native as kn
from builders import MAGIC, NO_MAGIC, NO_REPAIR, lines

INVALID = "Repair produced invalid payload"

M1 = "msg|m1|t|1|user|1|hello|3|F"
M2 = "msg|m2|t|2|assistant|2|hi there|4|F"
T1 = "tool|c1|t|3|search|q|done"
R1 = "res|c1|t|4|search|data|done|12"


def parse(raw, thread_id=None, strict=False):
    return kn.parse_llm_output_native(raw, thread_id, strict)


def error_payload(message, thread="REPAIR"):
    return lines(MAGIC, "records: 1", f"err|er_val_001|{thread}|1|VALIDATION_FAILED|{message}|validator|F")


@pytest.mark.parametrize("raw, text", [
    # prose and fences around a payload
    ("Here you go:\n```keldo\nKELDO-AGENT v1\nthread: t\nrecords: 2\n" + M1 + "\n" + M2 + "\n```\nDone.",
     lines(MAGIC, "thread: t", "records: 2", M1, M2)),
    # rows before the header lines; the header lines come first
    (lines(MAGIC, M1, "thread: t", "records: 1", M2), lines(MAGIC, "thread: t", "records: 2", M1, M2)),
    # a wrong count, and "records: " followed by anything, is the number of rows
    (lines(MAGIC, "records: 7", M1), lines(MAGIC, "records: 1", M1)),
    (lines(MAGIC, "records: many", M1, M2), lines(MAGIC, "records: 2", M1, M2)),
    # no records line: one is added after the header lines
    (lines(MAGIC, M1, M2), lines(MAGIC, "records: 2", M1, M2)),
    # "records:5" has no blank: it is prose, carried along, and a count line is added
    (lines(MAGIC, "records:5", M1), lines(MAGIC, "records:5", "records: 1", M1)),
    # prose before the records line is carried, prose after it dropped
    (lines(MAGIC, "Sure, the payload:", "records: 1", "that was it", M1, "thread: late"),
     lines(MAGIC, "Sure, the payload:", "records: 1", M1)),
    # CRLF line ends, indentation and blank lines
    ("\r\n  KELDO-AGENT v1  \r\n\r\n   thread: t\r\n" + M1 + "   \r\n", lines(MAGIC, "thread: t", "records: 1", M1)),
    # the first magic line counts; text before it is ignored
    (lines("KELDO-AGENT v1 is the format", "noise", MAGIC, M1), lines(MAGIC, "records: 1", M1)),
    # the magic line alone is an empty payload; fence lines around it go
    (MAGIC, lines(MAGIC, "records: 0")),
    ("```\n" + MAGIC + "\n```", lines(MAGIC, "records: 0")),
    # a tool and its result
    (lines(MAGIC, T1, R1), lines(MAGIC, "records: 2", T1, R1)),
])
def test_accepted_output_is_the_rebuilt_text(raw, text):
    assert parse(raw) == text
    assert parse(raw, "other", True) == text


def test_repair_keeps_the_rows_that_read():
    raw = lines(MAGIC, "thread: declared", "context_window: 100", "context_used: 9", M1, "msg|bad|row", M2)
    assert parse(raw) == lines(MAGIC, "records: 2", M1, M2)
    assert parse(raw, "t9") == lines(MAGIC, "thread: t9", "records: 2", M1, M2)


def test_repair_after_a_header_line_that_does_not_read():
    raw = lines(MAGIC, "context_window: lots", M1)
    assert parse(raw, "t") == lines(MAGIC, "thread: t", "records: 1", M1)


def test_repair_uses_the_last_meta_line():
    row = M1 + "|agent-7"
    raw = lines(MAGIC, "meta: priority", "meta: to_agent", row, "msg|bad")
    assert parse(raw) == lines(MAGIC, "meta: to_agent", "records: 1", row)
    # a later meta line without names clears them ("meta: " alone is trimmed into prose)
    assert parse(lines(MAGIC, "meta: to_agent", "meta: ,", M1, "msg|bad")) == lines(MAGIC, "records: 1", M1)
    assert parse(lines(MAGIC, "meta: to_agent", "meta: ", M1, "msg|bad")) == error_payload(NO_REPAIR)
    # names are trimmed and empty pieces dropped
    two = M1 + "|7|a"
    assert parse(lines(MAGIC, "meta:  priority , ,from_agent ", two, "msg")) == lines(
        MAGIC, "meta: priority,from_agent", "records: 1", two)


@pytest.mark.parametrize("raw", [
    # a step going back: the rewrite breaks the same rule
    lines(MAGIC, M2, M1),
    # an empty thread_id or id
    lines(MAGIC, "msg|m1|$0=|1|user|1|x|1|F"),
    lines(MAGIC, "msg|N|t|1|user|1|x|1|F"),
    # a word outside an enumerated field's list
    lines(MAGIC, "msg|m1|t|1|robot|1|x|1|F"),
    # a result without its tool
    lines(MAGIC, R1),
    # meta names outside the four: the reader refuses the written meta line
    lines(MAGIC, "meta: colour", M1 + "|red"),
])
def test_repair_that_stays_invalid(raw):
    assert parse(raw) == error_payload(INVALID)
    with pytest.raises(ValueError) as e:
        parse(raw, strict=True)
    assert str(e.value) == INVALID and type(e.value) is ValueError


@pytest.mark.parametrize("raw, message", [
    ("", NO_MAGIC),
    ("   \n\t\n", NO_MAGIC),
    ("KELDO-AGENT v1 and more\nmsg|m1|t|1|user|1|x|1|F", NO_MAGIC),
    (lines(MAGIC, "msg"), NO_REPAIR),
    (lines(MAGIC, "msg|a|b", "tool|1|2|3"), NO_REPAIR),
])
def test_failures(raw, message):
    assert parse(raw) == error_payload(message)
    assert parse(raw, "t7") == error_payload(message, "t7")
    with pytest.raises(ValueError) as e:
        parse(raw, "t7", True)
    assert str(e.value) == message


@pytest.mark.parametrize("thread, token", [("", "$0="), ("a|b", '"a|b"'), ("N", '"N"'), ("x y", "x y")])
def test_error_payload_thread_is_a_string_token(thread, token):
    assert parse("no payload here", thread) == error_payload(NO_MAGIC, token)


def test_writer_failure_during_repair():
    raw = lines(MAGIC, M1, "msg|bad")
    message = "Repair failed: ValueError: header value for 'thread_id' holds a line break"
    assert parse(raw, "a\nb") == error_payload(message, '"a\\nb"')
    with pytest.raises(ValueError) as e:
        parse(raw, "a\nb", True)
    assert str(e.value) == message


def test_writer_failure_of_a_meta_name_that_replaces_the_type():
    raw = lines(MAGIC, "meta: type", M1 + "|nothing", "msg|bad")
    assert parse(raw) == error_payload('"Repair failed: ValueError: Unknown record type: ""nothing"""')


def test_accepted_text_reads_back():
    raw = "model says\n```\n" + lines(MAGIC, "thread: t", "meta: priority", M1 + "|1", T1 + "|N", R1 + "|5") + "```"
    text = parse(raw)
    assert kn.validate_agent_payload_native(text) == (True, "")
    records = kn.decode_agent_payload_native(text)
    assert [r["id"] for r in records] == ["m1", "c1", "c1"]
    assert records[2]["priority"] == 5


LINE_PIECES = st.sampled_from([MAGIC, "  " + MAGIC, M1, M2, T1, R1, "msg", "msg|x", "res|c9|t|1|n|d|done|1",
                               "thread: t", "records: 3", "records: x", "meta: priority", "meta: foo",
                               "context_window: 5", "context_window: no", "```", "```json", "prose line",
                               "", "\r", "msg|m3|t|0|user|1|x|1|F", "cot|c|t|1|1|plan|\"a|b\"|0.5",
                               "msg|m4|t|1|user|1|\"unclosed|1|F", "mem|k|t|1|key|v|0.5|N|3"])


@settings(max_examples=300, deadline=None)
@given(st.lists(LINE_PIECES, max_size=14), st.sampled_from(["\n", "\r\n"]))
def test_any_output_ends_in_a_valid_payload(pieces, end):
    raw = end.join(pieces)
    text = parse(raw)
    assert text.startswith(MAGIC + "\n") and text.endswith("\n")
    assert kn.validate_agent_payload_native(text) == (True, "")
    try:
        assert parse(raw, None, True) == (text if "er_val_001|REPAIR" not in text else None)
    except ValueError as e:
        assert "er_val_001|REPAIR" in text
        assert str(e) in (NO_MAGIC, NO_REPAIR, INVALID) or str(e).startswith("Repair failed: ")


@settings(max_examples=150, deadline=None)
@given(st.text(max_size=200))
def test_arbitrary_text(raw):
    text = parse(raw)
    assert kn.validate_agent_payload_native(text) == (True, "")
    text = parse(MAGIC + "\n" + raw)
    assert kn.validate_agent_payload_native(text) == (True, "")


def test_large_output():
    rows = [f"msg|m{i}|t|{i + 1}|user|{i}|text {i}|1|F" for i in range(20_000)]
    raw = "```\n" + lines(MAGIC, *rows[:10_000], "msg|broken", *rows[10_000:]) + "```\n"
    text = parse(raw, "big")
    assert text == lines(MAGIC, "thread: big", "records: 20000", *rows)


@pytest.mark.parametrize("call, text", [
    (lambda: kn.parse_llm_output_native(None), "argument 'raw_text': 'NoneType' object cannot be converted to 'str'"),
    (lambda: kn.parse_llm_output_native("x", 5), "argument 'thread_id': 'int' object cannot be converted to 'str'"),
    (lambda: kn.parse_llm_output_native("x", None, None),
     "argument 'strict': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: kn.parse_llm_output_native("x", strict=0), "argument 'strict': 'int' object cannot be converted to 'bool'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_surrogates_in_the_text_are_refused():
    with pytest.raises(UnicodeEncodeError):
        parse("\ud800")
