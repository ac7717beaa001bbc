"""Payload rules that the typed and the dict-level payload codecs share, through the one header reader: every
refusal of a payload text (each side with its own words and exception type), empty payloads, and header values
that would split their line. A payload's records are compared as each side reads them."""

import pytest

import _keldo_native as kn
from builders import MAGIC, MSG, MSG_LINE, payload
from test_rows_shared import COMMON, field_names

ROW = "tool|t1|th|1|search|q|done"
HEADER_TEXTS = ["thread_id", "payload_id", "parent_payload_id", "agent_id", "session_id", "schema_version"]


class Typed:
    """encode_payload_py and decode_payload_py: a header dict beside the records."""

    ERROR = RuntimeError

    def __repr__(self):
        return "typed"

    def encode(self, header, records):
        typed = [{**{k: r[k] for k in COMMON}, "fields": [r[n] for n in field_names(r["type"])], "meta": {}}
                 for r in records]
        return kn.encode_payload_py(header, typed)

    def records(self, text):
        return kn.decode_payload_py(text)["records"]

    def refusal(self, typed_text, dict_text):
        return "parse error: " + typed_text


class Flat:
    """encode_agent_payload_native and decode_agent_payload_native: the header as the writer's parameters."""

    ERROR = ValueError

    def __repr__(self):
        return "dict"

    def encode(self, header, records):
        return kn.encode_agent_payload_native(records, **header)

    def records(self, text):
        return kn.decode_agent_payload_native(text)

    def refusal(self, typed_text, dict_text):
        return dict_text


TYPED, FLAT = Typed(), Flat()
SIDES = [TYPED, FLAT]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("text", [payload("records: 0"), MAGIC + "\nrecords: 0", payload("records: 0") + "\n\n\n"])
def test_empty_payloads(side, text):
    assert side.records(text) == []
    assert side.encode({}, []) == payload("records: 0")


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("text, typed_text, dict_text", [
    ("", "payload too short",
     "Payload too short: missing header lines"),
    (MAGIC, "payload too short",
     "Payload too short: missing header lines"),
    (MAGIC + "\n", "payload too short",
     "Payload too short: missing header lines"),
    (MAGIC + "\n\n\n\n", "payload too short",
     "Payload too short: missing header lines"),
    (MAGIC + "\n\n\n", "payload too short",
     "Payload too short: missing header lines"),
    ("garbage", "payload too short",
     "Payload too short: missing header lines"),
    ("\n", "payload too short",
     "Payload too short: missing header lines"),
    ("garbage\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got "garbage"',
     'Bad magic: expected "KELDO-AGENT v1", got "garbage"'),
    ("garbage\nrecords: 0", 'bad magic: expected "KELDO-AGENT v1", got "garbage"',
     'Bad magic: expected "KELDO-AGENT v1", got "garbage"'),
    (MAGIC + "\r\nrecords: 0\r\n", 'bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"',
     'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v1\\r"'),
    ("keldo-agent v1\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got "keldo-agent v1"',
     'Bad magic: expected "KELDO-AGENT v1", got "keldo-agent v1"'),
    ("keldo-agent v1\nrecords: 0", 'bad magic: expected "KELDO-AGENT v1", got "keldo-agent v1"',
     'Bad magic: expected "KELDO-AGENT v1", got "keldo-agent v1"'),
    (" " + MAGIC + "\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got " KELDO-AGENT v1"',
     'Bad magic: expected "KELDO-AGENT v1", got " KELDO-AGENT v1"'),
    ("\n" + MAGIC + "\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got ""',
     'Bad magic: expected "KELDO-AGENT v1", got ""'),
    ("KELDO-AGENT v2\nrecords: 0\n", 'bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v2"',
     'Bad magic: expected "KELDO-AGENT v1", got "KELDO-AGENT v2"'),
    ("\x00\t\nrecords: 0", 'bad magic: expected "KELDO-AGENT v1", got "\\0\\t"',
     'Bad magic: expected "KELDO-AGENT v1", got "\\0\\t"'),
    (payload("context_window: abc", "records: 0"), 'bad context_window: "context_window: abc"',
     'Bad context_window line: "context_window: abc"'),
    (payload("context_window: ", "records: 0"), 'bad context_window: "context_window: "',
     'Bad context_window line: "context_window: "'),
    (payload("context_window: 1 2", "records: 0"), 'bad context_window: "context_window: 1 2"',
     'Bad context_window line: "context_window: 1 2"'),
    (payload("context_window: 9223372036854775808", "records: 0"),
     'bad context_window: "context_window: 9223372036854775808"',
     'Bad context_window line: "context_window: 9223372036854775808"'),
    (payload("context_window: 4096.0", "records: 0"), 'bad context_window: "context_window: 4096.0"',
     'Bad context_window line: "context_window: 4096.0"'),
    (payload("context_window: 1.5", "records: 0"), 'bad context_window: "context_window: 1.5"',
     'Bad context_window line: "context_window: 1.5"'),
    (payload("context_window: \u200b1", "records: 0"), 'bad context_window: "context_window: \\u{200b}1"',
     'Bad context_window line: "context_window: \\u{200b}1"'),
    (payload("context_used: -", "records: 0"), 'bad context_used: "context_used: -"',
     'Bad context_used line: "context_used: -"'),
    (payload("context_used: 0x10\t", "records: 0"), 'bad context_used: "context_used: 0x10\\t"',
     'Bad context_used line: "context_used: 0x10\\t"'),
    (payload("context_used: x\t", "records: 0"), 'bad context_used: "context_used: x\\t"',
     'Bad context_used line: "context_used: x\\t"'),
    (payload("meta: bogus", "records: 0"), 'unknown meta field: "bogus"',
     'Unknown meta fields: ["bogus"]'),
    (payload("meta: priority, Priority", "records: 0"), 'unknown meta field: "Priority"',
     'Unknown meta fields: ["Priority"]'),
    (payload("meta: Priority", "records: 0"), 'unknown meta field: "Priority"',
     'Unknown meta fields: ["Priority"]'),
    (payload("meta: priority,to_agent x", "records: 0"), 'unknown meta field: "to_agent x"',
     'Unknown meta fields: ["to_agent x"]'),
    (payload("meta: foo, to_agent ,bar", "records: 0"), 'unknown meta field: "foo"',
     'Unknown meta fields: ["foo", "bar"]'),
    (payload("records: -1"), 'bad record count: "records: -1"',
     'Bad record count: "records: -1"'),
    (payload("records: "), 'bad record count: "records: "',
     'Bad record count: "records: "'),
    (payload("records: 1e3"), 'bad record count: "records: 1e3"',
     'Bad record count: "records: 1e3"'),
    (payload("records: 1.0"), 'bad record count: "records: 1.0"',
     'Bad record count: "records: 1.0"'),
    (payload("records: 18446744073709551616"), 'bad record count: "records: 18446744073709551616"',
     'Bad record count: "records: 18446744073709551616"'),
    (payload("records: not found"), 'bad record count: "records: not found"',
     'Bad record count: "records: not found"'),
    (payload("thread: x"), "records: not found",
     "records: not found"),
    (payload("thread: t"), "records: not found",
     "records: not found"),
    (payload("RECORDS: 0"), "records: not found",
     "records: not found"),
    (payload(" records: 0"), "records: not found",
     "records: not found"),
    (payload("records:0"), "records: not found",
     "records: not found"),
    (payload("records: 2", ROW), "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    (payload("records: 0", ROW), "record count mismatch: declared 0, found 1",
     "Record count mismatch: declared 0, found 1"),
    (payload("records: 0") + "\r\n", "record count mismatch: declared 0, found 1",
     "Record count mismatch: declared 0, found 1"),
    (payload("records: 18446744073709551615"), "record count mismatch: declared 18446744073709551615, found 0",
     "Record count mismatch: declared 18446744073709551615, found 0"),
    (payload("records: 18446744073709551615", ROW), "record count mismatch: declared 18446744073709551615, found 1",
     "Record count mismatch: declared 18446744073709551615, found 1"),
    (payload("records: 2", ROW, ""), "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    (payload("records: 2", ROW) + "\n" + "\n" + ROW, "record count mismatch: declared 2, found 4",
     "Record count mismatch: declared 2, found 4"),
    (payload("records: 3", ROW, "", ROW), "blank line at row 2",
     "Blank line at data row 2"),
    (payload("records: 2", "", ROW), "blank line at row 1",
     "Blank line at data row 1"),
    (payload("records: 2") + "\n" + ROW, "blank line at row 1",
     "Blank line at data row 1"),
    (MAGIC + "\nrecords: 3\n" + ROW + "\n\n\r", "blank line at row 2",
     "Blank line at data row 2"),
    (MAGIC + "\nrecords: 2\n" + ROW + "\n\n", "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    # the count is checked before any row is read
    (payload("records: 3", "", "bad"), "record count mismatch: declared 3, found 2",
     "Record count mismatch: declared 3, found 2"),
    (MAGIC + "\nrecords: 2\n" + ROW + "\n\r", 'row 2: parse error: unknown type: "\\r"',
     'Row 2: ValueError: Unknown record type: "\\r"'),
    (payload("records: 1", "xyz|1"), 'row 1: parse error: unknown type: "xyz"',
     'Row 1: ValueError: Unknown record type: "xyz"'),
    (payload("records: 2", ROW, "msg|m|th|1|user|x|hi|10|T"), 'row 2: field decode error: invalid int: "x"',
     'Row 2: ValueError: Field "turn" (type=d) error in row "msg|m|th|1|user|x|hi|10|T": ValueError: '
     'Invalid int token: "x"'),
    (payload("records: 1", "thread: x"), 'row 1: parse error: unknown type: "thread: x"',
     'Row 1: ValueError: Unknown record type: "thread: x"'),
    (payload("records: 1", "records: 0"), 'row 1: parse error: unknown type: "records: 0"',
     'Row 1: ValueError: Unknown record type: "records: 0"'),
    (payload("meta: priority", "records: 1", ROW), 'row 1: parse error: type "tool" expects 8 fields, got 7',
     'Row 1: ValueError: Row type "tool" expects 8 fields, got 7: "tool|t1|th|1|search|q|done"'),
    (payload("meta: priority", "records: 1", ROW + "|high"), 'row 1: field decode error: invalid int: "high"',
     'Row 1: ValueError: Invalid int token: "high"'),
    (payload("meta: priority", "records: 1", ROW + "|5\r"), 'row 1: field decode error: invalid int: "5\\r"',
     'Row 1: ValueError: Invalid int token: "5\\r"'),
    (payload("meta: priority,priority", "records: 1", ROW + "|1"),
     'row 1: parse error: type "tool" expects 9 fields, got 8',
     'Row 1: ValueError: Row type "tool" expects 9 fields, got 8: "tool|t1|th|1|search|q|done|1"'),
    # header errors follow the order of the lines
    (payload("context_window: x", "meta: bogus", "records: 0"), 'bad context_window: "context_window: x"',
     'Bad context_window line: "context_window: x"'),
    (payload("meta: bogus", "context_window: x", "records: 0"), 'unknown meta field: "bogus"',
     'Unknown meta fields: ["bogus"]'),
    (payload("context_used: x", "records: x", "records: 0"), 'bad context_used: "context_used: x"',
     'Bad context_used line: "context_used: x"'),
    (payload("records: x", "context_used: x", "records: 0"), 'bad record count: "records: x"',
     'Bad record count: "records: x"'),
    (payload("context_window: x", "meta: foo", "records: y"), 'bad context_window: "context_window: x"',
     'Bad context_window line: "context_window: x"'),
    (payload("meta: foo", "context_window: x", "records: y"), 'unknown meta field: "foo"',
     'Unknown meta fields: ["foo"]'),
    (payload("records: 2", MSG_LINE), "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    (payload("records: 0", MSG_LINE), "record count mismatch: declared 0, found 1",
     "Record count mismatch: declared 0, found 1"),
    (payload("records: 18446744073709551615", MSG_LINE),
     "record count mismatch: declared 18446744073709551615, found 1",
     "Record count mismatch: declared 18446744073709551615, found 1"),
    (payload("records: 2", MSG_LINE, ""), "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    (payload("records: 2", MSG_LINE) + "\n" + "\n" + MSG_LINE, "record count mismatch: declared 2, found 4",
     "Record count mismatch: declared 2, found 4"),
    (payload("records: 2") + "\n" + MSG_LINE, "blank line at row 1",
     "Blank line at data row 1"),
    (MAGIC + "\nrecords: 2\n" + MSG_LINE + "\n\r", 'row 2: parse error: unknown type: "\\r"',
     'Row 2: ValueError: Unknown record type: "\\r"'),
    # Trailing line feeds go first, so this is one row short, not a blank row.
    (MAGIC + "\nrecords: 2\n" + MSG_LINE + "\n\n", "record count mismatch: declared 2, found 1",
     "Record count mismatch: declared 2, found 1"),
    # A carriage return stops the removal, so the empty line before it is a row.
    (MAGIC + "\nrecords: 3\n" + MSG_LINE + "\n\n\r", "blank line at row 2",
     "Blank line at data row 2"),
    (MAGIC + "\nrecords: 3\n" + MSG_LINE + "\n\n" + MSG_LINE, "blank line at row 2",
     "Blank line at data row 2"),
    (payload("records: 2", MSG_LINE, "msg|a|b|1|r|x|c|1|T"), 'row 2: field decode error: invalid int: "x"',
     'Row 2: ValueError: Field "turn" (type=d) error in row "msg|a|b|1|r|x|c|1|T": ValueError: Invalid int token: "x"'),
    (payload("meta: priority", "records: 1", MSG_LINE + "|high"), 'row 1: field decode error: invalid int: "high"',
     'Row 1: ValueError: Invalid int token: "high"'),
    (payload("meta: priority,priority", "records: 1", MSG_LINE + "|1"),
     'row 1: parse error: type "msg" expects 11 fields, got 10',
     'Row 1: ValueError: Row type "msg" expects 11 fields, got 10: "msg|m1|t1|1|user|1|hello|3|F|1"'),
])
def test_reader_errors(side, text, typed_text, dict_text):
    with pytest.raises(side.ERROR) as e:
        side.records(text)
    assert type(e.value) is side.ERROR and len(e.value.args) == 1
    assert str(e.value) == side.refusal(typed_text, dict_text)


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("key", HEADER_TEXTS)
@pytest.mark.parametrize("value", ["a\nrecords: 0", "\n", "end\n", "a\n\nb"])
def test_header_values_with_line_feeds_are_refused(side, key, value):
    with pytest.raises(ValueError) as e:
        side.encode({key: value}, [MSG])
    assert type(e.value) is ValueError and str(e.value) == f"header value for '{key}' holds a line break"


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("key", HEADER_TEXTS)
def test_a_carriage_return_does_not_end_a_header_line(side, key):
    prefix = "thread" if key == "thread_id" else key
    assert f"\n{prefix}: a\r\n" in side.encode({key: "a\r"}, [])


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("names", [["priority\nrecords: 0"], ["priority", "\n"], ["priority", "x\ny"]])
def test_meta_names_with_line_feeds_are_refused(side, names):
    with pytest.raises(ValueError) as e:
        side.encode({"meta_fields": names}, [])
    assert str(e.value) == "header value for 'meta_fields' holds a line break"
