"""Row rules that the typed and the dict-level row codecs share, through the one row reader: the split of a row
into columns, the token grammar of every column kind, the refusals (each side with its own words and exception
type), the meta_fields parameter and round trips of every record type. Records are compared in one form: the
common columns, the fields by name and the meta names apart."""

import functools
import math
import typing

import pytest

import _keldo_native as kn
import record_type_table
from builders import META

COMMON = ("type", "id", "thread_id", "step")


@functools.cache
def field_names(type_):
    return record_type_table.defaults_and_names(type_)[1]


def q(text):
    """Quoted form of a text without control characters but tabs, as the messages show it."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r").replace("\t", "\\t") + '"'


class Typed:
    """encode_record_py and decode_record_py: the fields as a list, the meta as a dict."""

    ERROR = RuntimeError

    def __repr__(self):
        return "typed"

    def encode(self, record, meta_fields=None):
        fields = [record[n] for n in field_names(record["type"])]
        typed = {**{k: record[k] for k in COMMON}, "fields": fields, "meta": record.get("meta", {})}
        return kn.encode_record_py(typed, meta_fields)

    def decode(self, line, meta_fields=None):
        r = kn.decode_record_py(line, meta_fields)
        return {**{k: r[k] for k in COMMON}, **dict(zip(field_names(r["type"]), r["fields"])), "meta": r["meta"]}

    def refusal(self, typed_text, dict_text):
        return typed_text

    def meta_read_back(self, meta, names):
        """A null meta column is left out."""
        return {k: v for k, v in meta.items() if k in names}

    def bad_token(self, row, shown):
        return f"field decode error: invalid {row.kind}: {shown}"


class Flat:
    """encode_agent_record_native and decode_agent_record_native: one flat dict, the meta names among its keys."""

    ERROR = ValueError

    def __repr__(self):
        return "dict"

    def encode(self, record, meta_fields=None):
        flat = {k: v for k, v in record.items() if k != "meta"}
        return kn.encode_agent_record_native({**flat, **record.get("meta", {})}, meta_fields)

    def decode(self, line, meta_fields=None):
        r = kn.decode_agent_record_native(line, meta_fields)
        out = {k: v for k, v in r.items() if k not in META}
        out["meta"] = {k: v for k, v in r.items() if k in META}
        return out

    def refusal(self, typed_text, dict_text):
        return dict_text

    def meta_read_back(self, meta, names):
        """A null meta column is a None value."""
        return {k: meta.get(k) for k in names}

    def bad_token(self, row, shown):
        # The row is shown quoted as its token is: one character at a time.
        quoted_row = f'"{row.prefix}{shown[1:-1]}{row.suffix}"'
        return (f'Field "{row.field}" (type={row.letter}) error in row {quoted_row}: ValueError: '
                f"Invalid {row.kind} token: {shown}")


TYPED, FLAT = Typed(), Flat()
SIDES = [TYPED, FLAT]


class TokenRow(typing.NamedTuple):
    """A row with one token to place between its prefix and its suffix, in a field of the given letter."""

    prefix: str
    suffix: str
    field: str
    letter: str
    kind: str

    def line(self, token):
        return self.prefix + token + self.suffix


INDEX = TokenRow("plan|a|b|1|", "|d|s", "index", "d", "int")
TURN = TokenRow("msg|m|t|1|r|", "|c|2|T", "turn", "d", "int")
CONFIDENCE = TokenRow("obs|a|b|1|s|c|", "", "confidence", "f", "float")
FLAGGED = TokenRow("msg|m|t|1|r|1|c|2|", "", "flagged", "b", "bool")
ROLE = TokenRow("msg|m|t|1|", "|1|c|2|T", "role", "s", "text")
BY_LETTER = {"d": TURN, "f": CONFIDENCE, "b": FLAGGED, "s": ROLE}


def read_token(side, row, token):
    return side.decode(row.line(token))[row.field]


def refused(side, line, meta=None):
    with pytest.raises(side.ERROR) as e:
        side.decode(line, meta)
    assert type(e.value) is side.ERROR and len(e.value.args) == 1
    return str(e.value)


MSG = "msg|m|th|1|user|2|hi|10|T"


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("line, meta, typed_text, dict_text", [
    ("MSG|m|th|1|user|2|hi|10|T", None, 'parse error: unknown type: "MSG"', 'Unknown record type: "MSG"'),
    ('"msg"|m|th|1|user|2|hi|10|T', None, 'parse error: unknown type: "\\"msg\\""',
     'Unknown record type: "\\"msg\\""'),
    ("", None, 'parse error: unknown type: ""', "Empty row"),
    ("|", None, 'parse error: unknown type: ""', 'Unknown record type: ""'),
    ("xyz|a", None, 'parse error: unknown type: "xyz"', 'Unknown record type: "xyz"'),
    (" msg|m|th|1|user|2|hi|10|T", None, 'parse error: unknown type: " msg"', 'Unknown record type: " msg"'),
    ("msg", None, 'parse error: type "msg" expects 9 fields, got 1', 'Row type "msg" expects 9 fields, got 1: "msg"'),
    ("msg|m|th|1|user|2|hi|10", None, 'parse error: type "msg" expects 9 fields, got 8',
     'Row type "msg" expects 9 fields, got 8: "msg|m|th|1|user|2|hi|10"'),
    (MSG, ["priority"], 'parse error: type "msg" expects 10 fields, got 9',
     f'Row type "msg" expects 10 fields, got 9: "{MSG}"'),
    (MSG + "|N", None, 'parse error: type "msg" expects 9 fields, got 10',
     f'Row type "msg" expects 9 fields, got 10: "{MSG}|N"'),
    ("tool|a|b|1|n|x|s|", None, 'parse error: type "tool" expects 7 fields, got 8',
     'Row type "tool" expects 7 fields, got 8: "tool|a|b|1|n|x|s|"'),
    ("tool|t|th|1|a|b|c\r", ["priority"], 'parse error: type "tool" expects 8 fields, got 7',
     'Row type "tool" expects 8 fields, got 7: "tool|t|th|1|a|b|c\\r"'),
    # An unclosed quote runs to the end of the row; a quoted column ends at its quote.
    ('tool|t|th|1|"a|b|c', None, 'parse error: type "tool" expects 7 fields, got 5',
     'Row type "tool" expects 7 fields, got 5: "tool|t|th|1|\\"a|b|c"'),
    ('tool|"a"b|th|1|x|y|z', None, 'parse error: type "tool" expects 7 fields, got 8',
     'Row type "tool" expects 7 fields, got 8: "tool|\\"a\\"b|th|1|x|y|z"'),
    ("msg|m|th|x|user|2|hi|10|T", None, 'field decode error: invalid int: "x"',
     'Common field error in row "msg|m|th|x|user|2|hi|10|T": ValueError: Invalid int token: "x"'),
    ("msg|m|th|1.5|user|2|hi|10|T", None, 'field decode error: invalid int: "1.5"',
     'Common field error in row "msg|m|th|1.5|user|2|hi|10|T": ValueError: Invalid int token: "1.5"'),
    # The common columns are read before the fields.
    ("msg|a|b|x|N|x|c|y|z", None, 'field decode error: invalid int: "x"',
     'Common field error in row "msg|a|b|x|N|x|c|y|z": ValueError: Invalid int token: "x"'),
    ("msg|m|th|1|N|2|hi|10|T", None, 'parse error: required field "role" is null',
     'Required field "role" is null in row "msg|m|th|1|N|2|hi|10|T"'),
    # A null required field is found before a bad token after it.
    ("msg|m|th|1|N|x|hi|10|T", None, 'parse error: required field "role" is null',
     'Required field "role" is null in row "msg|m|th|1|N|x|hi|10|T"'),
    ("msg|m|th|1|user|2|hi|10|N", None, 'parse error: required field "flagged" is null',
     'Required field "flagged" is null in row "msg|m|th|1|user|2|hi|10|N"'),
    ("res|r|th|1|n|N|N|5", None, 'parse error: required field "status" is null',
     'Required field "status" is null in row "res|r|th|1|n|N|N|5"'),
    ("res|a|b|1|N|d|ok|5", None, 'parse error: required field "name" is null',
     'Required field "name" is null in row "res|a|b|1|N|d|ok|5"'),
    # The first failing field is reported.
    ("msg|m|th|1|user|x|hi|10|N", None, 'field decode error: invalid int: "x"',
     'Field "turn" (type=d) error in row "msg|m|th|1|user|x|hi|10|N": ValueError: Invalid int token: "x"'),
    ("msg|a|b|1|r|x|c|y|z", None, 'field decode error: invalid int: "x"',
     'Field "turn" (type=d) error in row "msg|a|b|1|r|x|c|y|z": ValueError: Invalid int token: "x"'),
    ("msg|m|th|1|user|2|hi|10|yes", None, 'field decode error: invalid bool: "yes"',
     'Field "flagged" (type=b) error in row "msg|m|th|1|user|2|hi|10|yes": ValueError: Invalid bool token: "yes"'),
    ("err|a|b|1|c|m|s|yes", None, 'field decode error: invalid bool: "yes"',
     'Field "recoverable" (type=b) error in row "err|a|b|1|c|m|s|yes": ValueError: Invalid bool token: "yes"'),
    ("obs|o|th|1|s|c|1,5", None, 'field decode error: invalid float: "1,5"',
     'Field "confidence" (type=f) error in row "obs|o|th|1|s|c|1,5": ValueError: Invalid float token: "1,5"'),
    ("rag|r|th|1|x|0.5|s|c|T", None, 'field decode error: invalid int: "x"',
     'Field "rank" (type=d) error in row "rag|r|th|1|x|0.5|s|c|T": ValueError: Invalid int token: "x"'),
    (MSG + "\r", None, 'field decode error: invalid bool: "T\\r"',
     f'Field "flagged" (type=b) error in row "{MSG}\\r": ValueError: Invalid bool token: "T\\r"'),
    ('"msg"|a|b|1|r|1|c|1|T', None, 'parse error: unknown type: "\\"msg\\""', 'Unknown record type: "\\"msg\\""'),
    ("msg|a|b|1|r|1|c|1", None, 'parse error: type "msg" expects 9 fields, got 8',
     'Row type "msg" expects 9 fields, got 8: "msg|a|b|1|r|1|c|1"'),
    ('tool|a|b|1|"n|x|s', None, 'parse error: type "tool" expects 7 fields, got 5',
     'Row type "tool" expects 7 fields, got 5: "tool|a|b|1|\\"n|x|s"'),
    ("msg|a|b|x|r|1|c|1|T", None, 'field decode error: invalid int: "x"',
     'Common field error in row "msg|a|b|x|r|1|c|1|T": ValueError: Invalid int token: "x"'),
    ("msg|a|b|1.0|r|1|c|1|T", None, 'field decode error: invalid int: "1.0"',
     'Common field error in row "msg|a|b|1.0|r|1|c|1|T": ValueError: Invalid int token: "1.0"'),
    ("msg|a|b|1|N|1|c|1|T", None, 'parse error: required field "role" is null',
     'Required field "role" is null in row "msg|a|b|1|N|1|c|1|T"'),
    ("msg|a|b|1|r|x|c|1|T", None, 'field decode error: invalid int: "x"',
     'Field "turn" (type=d) error in row "msg|a|b|1|r|x|c|1|T": ValueError: Invalid int token: "x"'),
    ("obs|a|b|1|s|c|1,5", None, 'field decode error: invalid float: "1,5"',
     'Field "confidence" (type=f) error in row "obs|a|b|1|s|c|1,5": ValueError: Invalid float token: "1,5"'),
    ("msg|a|b|1|r|1|c|1|T\r", None, 'field decode error: invalid bool: "T\\r"',
     'Field "flagged" (type=b) error in row "msg|a|b|1|r|1|c|1|T\\r": ValueError: Invalid bool token: "T\\r"'),
    (MSG + "|abc", ["priority"], 'field decode error: invalid int: "abc"', 'Invalid int token: "abc"'),
    ("tool|t|th|1|a|b|c|5\r", ["priority"], 'field decode error: invalid int: "5\\r"', 'Invalid int token: "5\\r"'),
])
def test_row_errors(side, line, meta, typed_text, dict_text):
    assert refused(side, line, meta) == side.refusal(typed_text, dict_text)


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("line, expected", [
    ("msg|$0=|$0=|-7|user|2|hi|10|T", {"id": "", "thread_id": "", "step": -7}),
    ('msg|"a|b"|"x""y"|+3|user|2|hi|10|T', {"id": "a|b", "thread_id": 'x"y', "step": 3}),
    ('msg|"N"|"T"|0|user|2|hi|10|T', {"id": "N", "thread_id": "T", "step": 0}),
    ("msg|x|y|-9223372036854775808|r|1|c|1|T", {"step": -(2**63)}),
    # A quoted column followed by text ends at its quote; the text starts the next column.
    ('tool|"i"x|1|a|b|c', {"id": "i", "thread_id": "x", "step": 1, "name": "a", "args": "b", "status": "c"}),
    ('tool|a|b|1|"ab"cd|e', {"name": "ab", "args": "cd", "status": "e"}),
    # A final bar adds one empty column.
    ('tool|"i"|th|1|a|b|', {"id": "i", "name": "a", "args": "b", "status": ""}),
    ("tool|i|th|1|a|b|", {"id": "i", "name": "a", "args": "b", "status": ""}),
    ('tool|"a|b"|"c||d"|1|n|x|s', {"id": "a|b", "thread_id": "c||d"}),
    ('tool|i|th|1|a|b|"c', {"status": '"c'}),
    ('tool|i|th|1|a|"b""|c"|d', {"args": 'b"|c', "status": "d"}),
    ('tool|i|th|1|a|b|c"', {"status": 'c"'}),
    ("tool|a|b|1|n|x|s\r", {"status": "s\r"}),
    ("msg|m|th|1|user|T|hi|F|T", {"role": "user", "turn": True, "content": "hi", "tokens": False, "flagged": True}),
    ('msg|m|th|1|user|"2"|hi|$0=|"T"', {"turn": "2", "tokens": "", "flagged": "T"}),
    ('msg|a|b|1|r|"5"|"N"|"T"|"F"', {"turn": "5", "content": "N", "tokens": "T", "flagged": "F"}),
    ("msg|a|b|1|T|F|$0=|F|$0=", {"role": True, "turn": False, "content": "", "tokens": False, "flagged": ""}),
    ("res|r|th|1|n|N|ok|5", {"name": "n", "data": None, "status": "ok", "latency_ms": 5}),
    ("mem|m|th|1|k|v|0.25|N", {"key": "k", "value": "v", "confidence": 0.25, "ttl": None}),
    ("err|e|th|1|E1|boom|tool|F", {"code": "E1", "message": "boom", "source": "tool", "recoverable": False}),
    ("tool|i|th|1|a\tb|\x00|caf\u00e9", {"name": "a\tb", "args": "\x00", "status": "caf\u00e9"}),
])
def test_row_reading(side, line, expected):
    out = side.decode(line)
    for key, value in expected.items():
        assert out[key] == value and type(out[key]) is type(value), key


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("row", [INDEX, TURN], ids=lambda r: r.field)
@pytest.mark.parametrize("token, value", [
    ("5", 5), ("+5", 5), ("-0", 0), ("0", 0), ("007", 7), ("9223372036854775807", 2**63 - 1),
    ("-9223372036854775808", -(2**63)), ("+0009223372036854775807", 2**63 - 1),
])
def test_int_tokens(side, row, token, value):
    out = read_token(side, row, token)
    assert out == value and type(out) is int


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("row", [INDEX, TURN], ids=lambda r: r.field)
@pytest.mark.parametrize("token, shown", [
    ("9223372036854775808", None), ("-9223372036854775809", None), ("-", None), ("+", None), ("", None),
    (" 1", None), ("1 ", None), (" 5", None), ("5 ", None), ("1.0", None), ("1e3", None), ("0x10", None),
    ("+-5", None), ("--5", None), ("nan", None), ("١", '"١"'), ("5\t", '"5\\t"'), ("\x00", '"\\0"'),
    ("1\u00a0", '"1\\u{a0}"'), ("e\u0301", '"e\\u{301}"'),
])
def test_bad_int_tokens(side, row, token, shown):
    assert refused(side, row.line(token)) == side.bad_token(row, shown or q(token))


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token, value", [
    ("1", 1.0), ("1.", 1.0), ("5.", 5.0), (".5", 0.5), ("-2.5", -2.5), ("2.5e-3", 0.0025), ("-1E+2", -100.0),
    ("1E5", 1e5), ("1e+2", 100.0), ("inf", math.inf), ("-inf", -math.inf), ("+inf", math.inf), ("iNf", math.inf),
    ("Infinity", math.inf), ("-INFINITY", -math.inf), ("1e400", math.inf), ("-1e400", -math.inf), ("1e-400", 0.0),
    ("5e-324", 5e-324), ("4.9e-324", 5e-324), ("2.4703282292062328e-324", 5e-324), ("0.1", 0.1),
    ("00012.50", 12.5), ("1" * 30, float("1" * 30)), ("123456789012345678901234567890", 1.2345678901234568e29),
])
def test_float_tokens(side, token, value):
    out = read_token(side, CONFIDENCE, token)
    assert out == value and type(out) is float


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_float_token_keeps_the_sign_of_zero(side):
    assert math.copysign(1.0, read_token(side, CONFIDENCE, "-0")) == -1.0
    assert math.copysign(1.0, read_token(side, CONFIDENCE, "-1e-400")) == -1.0


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token", ["nan", "NaN", "-nan", "+NAN"])
def test_nan_tokens(side, token):
    assert math.isnan(read_token(side, CONFIDENCE, token))


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token", ["", ".", "e5", "1e", "1e+", "0x1p3", " 1", "1 ", "1,5", "1_000", "nan(1)",
                                   "in", "inff", "infinit", "+-1", "--1", "1.2.3", "1e5.0", "１", "∞"])
def test_bad_float_tokens(side, token):
    assert refused(side, CONFIDENCE.line(token)) == side.bad_token(CONFIDENCE, q(token))


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token", ["t", "true", "1", "0", "TRUE", "", "yes", "TT", "T "])
def test_bad_bool_tokens(side, token):
    assert refused(side, FLAGGED.line(token)) == side.bad_token(FLAGGED, q(token))


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token, letter, value", [
    ("T", "b", True), ("F", "b", False),
    # the one-byte tokens and "$0=" come before the letter
    ("T", "d", True), ("F", "f", False), ("T", "s", True), ("$0=", "b", ""), ("$0=", "d", ""),
    # a quoted token is a string whatever the letter
    ('"5"', "d", "5"), ('"T"', "b", "T"), ('"inf"', "f", "inf"), ('""', "d", ""),
    ('"N"', "s", "N"), ('"$0="', "s", "$0="),
    ("x", "s", "x"), ("5", "s", "5"), ("$0", "s", "$0"), ("x\"", "s", "x\""),
])
def test_tokens_before_the_letter(side, token, letter, value):
    out = read_token(side, BY_LETTER[letter], token)
    assert out == value and type(out) is type(value)


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("token, text", [
    ('"a|b"', "a|b"), ('""""', '"'), ('"a\\\\nb"', "a\\nb"), ('"a\\nb"', "a\nb"), ('"a\\rb"', "a\rb"),
    ('"a\\tb"', "a\\tb"), ('"ab\\"', "ab\\"), ('"say ""hi"""', 'say "hi"'), ('""', ""), ('"N"', "N"),
    ('"$0="', "$0="), ('"caf\u00e9"', "caf\u00e9"),
])
def test_unquoting(side, token, text):
    assert side.decode(f"tool|a|b|1|{token}|x|s")["name"] == text


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("inner, text", [
    ("a\\tb", "a\\tb"), ('""', '"'), ("x\\", "x\\"), ("\\n", "\n"), ("\\r", "\r"), ("\\\\", "\\"),
    ("\\\\n", "\\n"), ("\\q", "\\q"), ('""""', '""'), ("\\", "\\"), ('a""', 'a"'),
])
def test_unquoting_escapes(side, inner, text):
    assert read_token(side, ROLE, '"' + inner + '"') == text


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("text", ["N", "T", "F", "$0=", "", "a|b", "\"", "\n", "\\", "x\\n", '"quoted"', "\r\n",
                                  "|", "\"\"", "\\\"", "a\\"])
def test_string_tokens_read_back(side, text):
    rec = record("msg", text, 1, {"parent_id": text, "to_agent": text}, role=text, turn=1, content=text, tokens=2,
                 flagged=True)
    rec["thread_id"] = text
    assert side.decode(side.encode(rec, META), META) == dict(rec, meta=side.meta_read_back(rec["meta"], META))


def record(type_, id_, step, meta=None, **fields):
    return {"type": type_, "id": id_, "thread_id": "t", "step": step, **fields, "meta": meta or {}}


ROUND_TRIP = [
    record("msg", "m1", 0, role="assistant", turn=3, content="Hello | world\n", tokens=42, flagged=False),
    record("tool", "c1", 1, name="search", args='{"q": "x"}', status="pending"),
    record("tool", "i", 3, name="n", args='{"q": "a|b"}', status="ok"),
    record("res", "c1", 2, name="search", data=None, status="ok", latency_ms=12),
    record("res", "i", -3, name="n", data=None, status="ok", latency_ms=12),
    record("plan", "p", 3, index=1, description="do it", status="open"),
    record("plan", "i", 0, index=1, description="multi\nline\r\n", status="todo"),
    record("obs", "o", 4, source="web", content="seen", confidence=0.75),
    record("err", "e", 5, code="E42", message="C:\\path\\file", source="io", recoverable=True),
    record("err", "", 1, code="E1", message="back\\slash", source="s", recoverable=True),
    record("mem", "k", 6, key="key", value="", confidence=1.0, ttl=None),
    record("mem", "i", 1, {"priority": 5, "parent_id": "p"}, key="k", value="v", confidence=0.25, ttl=None),
    record("rag", "r", 7, rank=1, score=1e-300, source="doc", chunk="chunk\r\ntext", used=True),
    record("rag", "i", 1, rank=2, score=1e-9, source="s", chunk="\u65e5\u672c", used=False),
    record("hyp", "h", 8, statement="N", evidence="T", score=-0.5, accepted=False),
    record("hyp", "i", 1, {"to_agent": "b"}, statement="s", evidence='"quoted"', score=1e300, accepted=True),
    record("cot", "c", 2 ** 63 - 1, index=9, cot_type="step", text="$0=", confidence=1e300),
]


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("rec", ROUND_TRIP, ids=lambda r: r["type"])
def test_rows_round_trip(side, rec):
    meta = rec["meta"] or {"parent_id": "p", "priority": 5}
    rec = dict(rec, meta=meta)
    for names in ([], META, ["priority"], ["to_agent", "parent_id"], list(meta)):
        back = side.decode(side.encode(rec, names), names)
        assert back == dict(rec, meta=side.meta_read_back(meta, names))


class Failing(list):
    def __iter__(self):
        yield "priority"
        raise KeyError("mid-iteration")


@pytest.mark.parametrize("side", SIDES, ids=repr)
@pytest.mark.parametrize("direction", ["encode", "decode"])
def test_meta_fields_kind(side, direction):
    tool = record("tool", "t1", 1, name="search", args="q", status="done")

    def refused(m, exc=TypeError):
        with pytest.raises(exc) as info:
            if direction == "encode":
                side.encode(tool, m)
            else:
                side.decode("tool|t1|th|1|search|q|done|N", m)
        assert type(info.value) is exc
        return str(info.value)

    assert refused("priority") == "argument 'meta_fields': a str cannot be taken as a list of texts"
    assert refused(type("S", (str,), {})("priority")).startswith("argument 'meta_fields': ")
    assert refused(["priority", 1]) == "argument 'meta_fields': 'int' object cannot be converted to 'str'"
    assert refused(iter(["priority"])) == (
        "argument 'meta_fields': 'list_iterator' object cannot be converted to 'Sequence'")
    assert refused(x for x in ["priority"]) == (
        "argument 'meta_fields': 'generator' object cannot be converted to 'Sequence'")
    assert refused({"priority": 1}) == "argument 'meta_fields': 'dict' object cannot be converted to 'Sequence'"
    assert refused(5) == "argument 'meta_fields': 'int' object cannot be converted to 'Sequence'"
    assert refused(b"ab") == "argument 'meta_fields': 'int' object cannot be converted to 'str'"
    assert refused(Failing(), KeyError) == "'mid-iteration'"
    assert refused(["\ud800"], UnicodeEncodeError).startswith("'utf-8' codec")


@pytest.mark.parametrize("side", SIDES, ids=repr)
def test_meta_fields_accepts_sequences_in_order(side):
    rec = record("tool", "t1", 1, {"priority": 1, "to_agent": "b"}, name="search", args="q", status="done")
    base = "tool|t1|t|1|search|q|done"
    assert side.encode(rec, ("to_agent", "priority")) == base + "|b|1"
    assert side.encode(rec, ["priority", "to_agent"]) == base + "|1|b"
    assert side.encode(rec, ()) == side.encode(rec, None) == side.encode(rec, []) == base

    class Names:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return ["priority", "to_agent"][i]

    assert side.encode(rec, Names()) == base + "|1|b"
    assert side.decode(base + "|b|1", ("to_agent", "priority"))["meta"] == {"to_agent": "b", "priority": 1}
