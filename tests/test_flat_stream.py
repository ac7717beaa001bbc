"""The line-by-line stream reader: its phases, line ends, where it stops, and the header errors it raises."""

import pytest

import _keldo_native as kn
from builders import MAGIC, MSG, MSG_LINE

TOOL_LINE = "tool|1|t|2|n|a|s"


def stream(lines):
    return kn.decode_agent_stream_native(lines)


def test_rows_until_the_declared_count():
    assert stream([MAGIC, "records: 1", MSG_LINE]) == [MSG]
    out = stream([MAGIC, "records: 1", "", MSG_LINE, TOOL_LINE])
    assert out == [MSG]
    # Later items are not looked at, not even for their type.
    assert stream([MAGIC, "records: 1", MSG_LINE, 5, None]) == [MSG]
    assert stream([MAGIC, "thread: t", "records: 2", MSG_LINE, "", TOOL_LINE, "garbage"])[1]["step"] == 2


def test_declared_count_of_zero_returns_no_row():
    assert stream([MAGIC, "records: 0", MSG_LINE]) == []
    assert stream([MAGIC, "records: 0", "garbage", 5]) == []


def test_items_running_out():
    assert stream([]) == []
    assert stream([MAGIC]) == []
    assert stream([MAGIC, "thread: x"]) == []
    assert stream([MAGIC, "records: 3", MSG_LINE]) == [MSG]
    assert stream([MAGIC, "records: 18446744073709551615", MSG_LINE, ""]) == [MSG]


@pytest.mark.parametrize("lines, message", [
    ([""], 'Bad magic: expected "KELDO-AGENT v1", got ""'),
    (["records: 0"], 'Bad magic: expected "KELDO-AGENT v1", got "records: 0"'),
    ([MAGIC + " "], 'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1 "'),
    ([MAGIC + "\n\r"], 'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\n"'),
    ([MAGIC, "context_window: x", "records: 0"], 'Bad context_window line: "context_window: x"'),
    ([MAGIC, "meta: foo,bar"], 'Unknown meta fields: ["foo", "bar"]'),
    ([MAGIC, "records: -1"], 'Bad record count: "records: -1"'),
    ([MAGIC, "records: 1", "msg|a"], 'Row 1: ValueError: Row type "msg" expects 9 fields, got 2: "msg|a"'),
    ([MAGIC, "records: 3", MSG_LINE, "", "\r\n", "bad"], 'Row 2: ValueError: Unknown record type: "bad"'),
    ([MAGIC, "meta: priority", "records: 1", MSG_LINE + "|x"], 'Row 1: ValueError: Invalid int token: "x"'),
    ([MAGIC, "records: 1", "msg|a|b|1|N|1|c|1|T"],
     'Row 1: ValueError: Required field "role" is null in row "msg|a|b|1|N|1|c|1|T"'),
])
def test_errors(lines, message):
    with pytest.raises(ValueError) as e:
        stream(lines)
    assert type(e.value) is ValueError
    assert str(e.value) == message


@pytest.mark.parametrize("line, message", [
    ("records: not found", 'Bad record count: "records: not found"'),
    ("context_window: records: not found", 'Bad context_window line: "context_window: records: not found"'),
    ("context_used: records: not found", 'Bad context_used line: "context_used: records: not found"'),
    ("meta: records: not found", 'Unknown meta fields: ["records: not found"]'),
])
def test_header_line_quoting_the_missing_records_phrase_raises_its_own_error(line, message):
    with pytest.raises(ValueError) as e:
        stream([MAGIC, line, "records: 1", MSG_LINE])
    assert str(e.value) == message
    # The same line in a whole text gives the same error.
    with pytest.raises(ValueError) as e:
        kn.decode_agent_payload_native(f"{MAGIC}\n{line}\nrecords: 1\n{MSG_LINE}\n")
    assert str(e.value) == message


def test_line_ends():
    lines = [MAGIC + "\r\n", "records: 0\r\n"]
    assert stream(lines) == []
    assert stream([MAGIC + "\n\n", "thread: t\r\r\n\n", "records: 1\r", MSG_LINE + "\r\n"]) == [MSG]
    # A line feed before a carriage return stays, so the row's last column keeps it.
    with pytest.raises(ValueError, match="Invalid bool token"):
        stream([MAGIC, "records: 1", MSG_LINE + "\n\r"])
    # The whole-text reader keeps the carriage returns.
    with pytest.raises(ValueError, match="Bad magic"):
        kn.decode_agent_payload_native("".join(lines))


def test_header_phase_keeps_every_line_and_later_values_win():
    lines = [MAGIC, "", "meta: from_agent", "# note", "meta: priority", "", "records: 2",
             MSG_LINE + "|1", MSG_LINE + "|N"]
    assert [r["priority"] for r in stream(lines)] == [1, None]
    # A line of a key without its blank is not a header line.
    assert stream([MAGIC, "records:1", "records: 1", MSG_LINE]) == [MSG]


def test_row_numbers_count_decoded_rows_only():
    lines = [MAGIC, "records: 5", "", MSG_LINE, "", "", TOOL_LINE, "", "tool|x"]
    with pytest.raises(ValueError) as e:
        stream(lines)
    assert str(e.value) == 'Row 3: ValueError: Row type "tool" expects 7 fields, got 2: "tool|x"'


def test_items_must_be_str():
    with pytest.raises(TypeError) as e:
        stream([MAGIC, b"records: 0"])
    assert str(e.value) == "'bytes' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as e:
        stream([5])
    assert str(e.value) == "'int' object cannot be converted to 'str'"
    with pytest.raises(UnicodeEncodeError):
        stream([MAGIC, "thread: \ud800"])
    with pytest.raises(TypeError) as e:
        stream((MAGIC,))
    assert str(e.value) == "argument 'lines': 'tuple' object cannot be converted to 'list'"

    class Lines(list):
        pass

    assert stream(Lines([MAGIC, "records: 1", MSG_LINE])) == [MSG]


def test_written_payload_read_line_by_line():
    records = [MSG, dict(MSG, id="m2", content="a|b\nc"), dict(MSG, id="m3", content="N")]
    text = kn.encode_agent_payload_native(records, thread_id="t", context_window=500, meta_fields=["to_agent"])
    expected = [dict(r, to_agent=None) for r in records]
    assert stream(text.splitlines()) == expected
    assert stream(text.splitlines(keepends=True)) == expected
    assert stream(text.splitlines() + ["", "extra"]) == expected


def test_rows_with_embedded_line_feeds_do_not_crash():
    with pytest.raises(ValueError):
        stream([MAGIC, "records: 1", "msg|a\nb|c|1|r|1|c|1|T\n|x"])
    out = stream([MAGIC, "records: 1", "tool|a\nb|c|1|n|x|s"])
    assert out[0]["id"] == "a\nb"
