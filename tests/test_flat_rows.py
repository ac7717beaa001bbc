"""Flat record rows where they are their own: the writer's rules per column kind, the common columns and meta
columns as the lenient reader stores them, and records whose values run code that changes the dict being read.
The split, the token grammar, the refusals and round trips both row codecs share are in test_rows_shared.py."""

import numpy as np
import pytest

import _keldo_native as kn
from builders import MSG, MSG_LINE
from host_values import Index, Real, Text


def enc(rec, meta=None):
    return kn.encode_agent_record_native(rec, meta)


def dec(line, meta=None):
    return kn.decode_agent_record_native(line, meta)


def q(text):
    """Quoted form of an ASCII text, as the messages show it."""
    escapes = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    return '"' + "".join(escapes.get(c, c) for c in text) + '"'


class Raises:
    def __str__(self):
        raise KeyError("no text")


def msg(**changes):
    rec = dict(MSG)
    rec.update(changes)
    return rec


def obs(confidence):
    return {"type": "obs", "id": "o", "thread_id": "t", "step": 0, "source": "s", "content": "c",
            "confidence": confidence}


def test_absent_fields_are_null_and_a_full_record_reads_back():
    assert enc({"type": "msg"}) == "msg|N|N|N|N|N|N|N|N"
    assert enc(MSG) == MSG_LINE
    back = dec(MSG_LINE)
    assert back == MSG
    assert list(back) == ["type", "id", "thread_id", "step", "role", "turn", "content", "tokens", "flagged"]


def test_columns_follow_the_schema_and_other_keys_are_ignored():
    rec = {"extra": 1, "flagged": True, "type": "msg", "content": "c", "priority": 4}
    assert enc(rec) == "msg|N|N|N|N|N|c|N|T"
    rag = {"type": "rag", "rank": 1, "score": 0.5, "source": "s", "chunk": "c", "used": True}
    assert enc(rag) == "rag|N|N|N|1|0.5|s|c|T"
    assert enc({"type": "cot", "index": 2, "cot_type": "k", "text": "x", "confidence": 1}) == "cot|N|N|N|2|k|x|1.0"


@pytest.mark.parametrize("value, token", [
    (1, "1.0"), (True, "1.0"), (1e16, "1e16"), (0.1, "0.1"), (2.5, "2.5"), (-0.0, "-0.0"), (1.5e-7, "1.5e-7"),
    (float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf"), (Real(2.0), "2.0"), (Index(3), "3.0"),
    ("abc", "abc"), (10**400, "1" + "0" * 400), ([1, 2], "[1, 2]"), (None, "N"),
])
def test_float_column(value, token):
    assert enc(obs(value)) == f"obs|o|t|0|s|c|{token}"


@pytest.mark.parametrize("value, token", [
    (True, "1"), (False, "0"), (-5, "-5"), (2.5, "2.5"), ("7", "7"), (2**64, "18446744073709551616"),
    (-(2**63), "-9223372036854775808"), (Index(12), "12"), (np.int64(9), "9"), (None, "N"), ("", ""),
])
def test_integer_column(value, token):
    assert enc({"type": "msg", "step": value}) == f"msg|N|N|{token}|N|N|N|N|N"


@pytest.mark.parametrize("value, token", [
    (True, "T"), (False, "F"), (np.bool_(True), "T"), (np.bool_(False), "F"), (1, "1"), ("yes", "yes"),
    (0.0, "0.0"),
])
def test_boolean_column(value, token):
    assert enc({"type": "msg", "flagged": value}) == f"msg|N|N|N|N|N|N|N|{token}"


def test_boolean_column_int_does_not_read_back():
    line = enc(msg(flagged=1))
    assert line == "msg|m1|t1|1|user|1|hello|3|1"
    with pytest.raises(ValueError) as e:
        dec(line)
    assert str(e.value) == f'Field "flagged" (type=b) error in row {q(line)}: ValueError: Invalid bool token: "1"'


@pytest.mark.parametrize("value, token", [
    ("plain", "plain"), ("", "$0="), (Text(""), "$0="), (True, "True"), (5, "5"), (2.5, "2.5"),
    ("a|b", '"a|b"'), ('say "hi"', '"say ""hi"""'), ("a\\b", '"a\\\\b"'), ("two\nlines", '"two\\nlines"'),
    ("cr\r", '"cr\\r"'), ("tab\there", "tab\there"), ("caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"),
    (Text("x|y"), '"x|y"'), ([1, "a"], "[1, 'a']"),
])
def test_string_column(value, token):
    assert enc({"type": "tool", "name": value}) == f"tool|N|N|N|{token}|N|N"


@pytest.mark.parametrize("text", ["N", "T", "F", "$0="])
def test_reserved_texts_are_quoted_and_read_back_as_strings(text):
    rec = msg(id=text, thread_id=text, content=text, role=text)
    line = enc(rec)
    assert line == f'msg|"{text}"|"{text}"|1|"{text}"|1|"{text}"|3|F'
    assert dec(line) == rec
    assert enc({"type": "tool", "name": Text(text)}) == f'tool|N|N|N|"{text}"|N|N'


@pytest.mark.parametrize("value, token", [
    ("a|b", '"a|b"'), ('1"2', '"1""2"'), (Text("x\ny"), '"x\\ny"'), ("back\\slash", '"back\\\\slash"'),
    (Text("r\r"), '"r\\r"'), ("plain text", "plain text"), ("$0", "$0"),
    ("N", '"N"'), (Text("T"), '"T"'), ("F", '"F"'), ("$0=", '"$0="'),
])
def test_fallback_text_in_typed_columns_is_quoted_only_when_it_would_not_read_back(value, token):
    assert enc({"type": "msg", "step": value}) == f"msg|N|N|{token}|N|N|N|N|N"
    assert enc({"type": "msg", "flagged": value}) == f"msg|N|N|N|N|N|N|N|{token}"
    assert enc(obs(value)) == f"obs|o|t|0|s|c|{token}"


@pytest.mark.parametrize("text", ["N", "T", "F", "$0="])
def test_reserved_texts_in_typed_and_priority_columns_read_back_as_the_str(kn, text):
    rec = {"type": "err", "id": "e1", "thread_id": "t", "step": 1, "code": "c", "message": "m",
           "source": "s", "recoverable": text}
    assert kn.decode_agent_record_native(enc(rec))["recoverable"] == text
    line = kn.encode_agent_record_native(msg(step=text, priority=text), ["priority"])
    back = kn.decode_agent_record_native(line, ["priority"])
    assert (back["step"], back["priority"]) == (text, text)


def test_fallback_text_with_a_bar_cannot_add_columns():
    rec = msg(turn="1|2", tokens="x\ny", flagged='"')
    line = enc(rec)
    assert "\n" not in line
    assert line == 'msg|m1|t1|1|user|"1|2"|hello|"x\\ny"|""""'
    # The quoted tokens read back as the texts that were written.
    assert dec(line) == rec


def test_surrogates():
    bad = "a\ud800"
    with pytest.raises(UnicodeEncodeError) as info:
        bad.encode()
    with pytest.raises(ValueError) as e:
        enc({"type": "tool", "name": bad})
    assert str(e.value) == f"Invalid UTF-8: UnicodeEncodeError: {info.value}"
    # Text from str() has its lone surrogates replaced instead.
    assert enc({"type": "tool", "name": Text("x\udcffy\ud800")}) == "tool|N|N|N|x\ufffdy\ufffd|N|N"
    assert enc({"type": "msg", "step": bad}) == "msg|N|N|a\ufffd|N|N|N|N|N"
    assert enc({"type": "msg", "flagged": Text("\ud83d\ude00")}) == "msg|N|N|N|N|N|N|N|\ufffd\ufffd"


@pytest.mark.parametrize("rec, exc, text", [
    ({}, ValueError, "Record missing 'type' field"),
    ({"id": "x"}, ValueError, "Record missing 'type' field"),
    ({"type": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
    ({"type": 3}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"type": "MSG"}, ValueError, 'Unknown record type: "MSG"'),
    ({"type": " msg"}, ValueError, 'Unknown record type: " msg"'),
    ({"type": "a\tb"}, ValueError, 'Unknown record type: "a\\tb"'),
    ({"type": ""}, ValueError, 'Unknown record type: ""'),
])
def test_writer_type_errors(rec, exc, text):
    with pytest.raises(exc) as e:
        enc(rec)
    assert type(e.value) is exc
    assert str(e.value) == text


def test_writer_type_with_surrogate_fails_like_a_str_conversion():
    with pytest.raises(UnicodeEncodeError):
        enc({"type": "msg\ud800"})


def test_str_errors_and_the_first_error_wins():
    with pytest.raises(KeyError, match="no text"):
        enc({"type": "tool", "name": Raises()})
    with pytest.raises(KeyError):
        enc({"type": "msg", "step": Raises()})
    # id comes before the fields, so its error is the one raised.
    with pytest.raises(ValueError, match="Invalid UTF-8"):
        enc({"type": "tool", "id": "\ud800", "name": Raises()})


def test_failed_conversions_are_not_reported():
    class BadIndex:
        def __index__(self):
            raise RuntimeError("index")

        def __float__(self):
            raise RuntimeError("float")

        def __str__(self):
            return "shown"

    assert enc({"type": "msg", "step": BadIndex()}) == "msg|N|N|shown|N|N|N|N|N"
    assert enc(obs(BadIndex())) == "obs|o|t|0|s|c|shown"


def test_plain_dict_lookup_for_subclasses():
    class Odd(dict):
        def __getitem__(self, key):
            return "odd"

        def get(self, key, default=None):
            return "odd"

        def __missing__(self, key):
            return "missing"

    rec = Odd(type="tool", name="n")
    assert enc(rec) == "tool|N|N|N|n|N|N"


def test_lookup_error_propagates():
    class Collides:
        def __hash__(self):
            return hash("id")

        def __eq__(self, other):
            raise LookupError("compared")

    with pytest.raises(LookupError, match="compared"):
        enc({Collides(): 1, "type": "msg"})


def test_values_that_change_the_dict_while_it_is_read():
    rec = {"type": "msg"}

    class Clears:
        def __str__(self):
            rec.clear()
            return "gone"

    rec.update(id=Clears(), thread_id="t", step=1, role="r")
    assert enc(rec) == "msg|gone|N|N|N|N|N|N|N"

    rec2 = {"type": "obs"}

    class Replaces:
        def __float__(self):
            rec2["confidence"] = 7.0
            rec2["source"] = "late"
            return 0.5

    rec2.update(source="s", content=Replaces(), confidence=Replaces())
    # content is a string column: str() of the object, whose __float__ is never called.
    line = enc(rec2)
    assert line.startswith("obs|N|N|N|s|")
    assert line.endswith("|0.5")

    rec3 = {"type": "msg"}

    class DeletesItself:
        def __index__(self):
            del rec3["step"]
            rec3["turn"] = 9
            return 4

    rec3["step"] = DeletesItself()
    assert enc(rec3) == "msg|N|N|4|N|9|N|N|N"


def test_value_that_grows_the_dict_and_reorders_it():
    rec = {}

    class Grows:
        def __str__(self):
            for i in range(200):
                rec[f"k{i}"] = i
            del rec["thread_id"]
            rec["thread_id"] = "moved"
            rec["step"] = 8
            return "g"

    rec.update(type="msg", id=Grows(), thread_id="t", step=1, role="r")
    assert enc(rec) == "msg|g|moved|8|r|N|N|N|N"
    assert enc(rec) == "msg|g|moved|8|r|N|N|N|N"


def test_meta_columns_on_write():
    rec = msg(priority="high", from_agent="a", foo=Text("x|y"))
    assert enc(rec, ["priority", "from_agent"]) == MSG_LINE + "|high|a"
    assert enc(rec, ("foo", "priority")) == MSG_LINE + '|"x|y"|high'
    assert enc(msg(priority=True, to_agent=None), ["priority", "to_agent"]) == MSG_LINE + "|1|N"
    assert enc(msg(), []) == MSG_LINE
    assert enc(msg(), None) == MSG_LINE


def test_record_argument_must_be_a_dict():
    with pytest.raises(TypeError) as e:
        enc([("type", "msg")])
    assert str(e.value) == "argument 'rec': 'list' object cannot be converted to 'dict'"
    with pytest.raises(TypeError) as e:
        kn.decode_agent_record_native(b"msg")
    assert str(e.value) == "argument 'line': 'bytes' object cannot be converted to 'str'"


@pytest.mark.parametrize("line, expected", [
    ("msg|T|N|N|r|1|c|1|T", {"id": True, "thread_id": None, "step": None}),
    ("msg|5|F|T|r|1|c|1|T", {"id": "5", "thread_id": False, "step": True}),
    ('msg|"5"|$0=|"5"|r|1|c|1|T', {"id": "5", "thread_id": "", "step": "5"}),
    ("msg|x|y|$0=|r|1|c|1|T", {"id": "x", "thread_id": "y", "step": ""}),
    ("msg|x|y|-9223372036854775808|r|1|c|1|T", {"step": -(2**63)}),
])
def test_common_columns_are_stored_as_decoded(line, expected):
    out = dec(line)
    for key, value in expected.items():
        assert out[key] == value and type(out[key]) is type(value)


def test_meta_columns_on_read():
    out = dec(MSG_LINE + "|3|N|T|$0=", ["priority", "from_agent", "to_agent", "parent_id"])
    assert out["priority"] == 3
    assert out["from_agent"] is None and out["to_agent"] is True and out["parent_id"] == ""
    assert list(out)[-4:] == ["priority", "from_agent", "to_agent", "parent_id"]
    assert dec(MSG_LINE + "|x", ["foo"])["foo"] == "x"
    assert dec(MSG_LINE + '|"7"', ["priority"])["priority"] == "7"
    with pytest.raises(ValueError) as e:
        dec(MSG_LINE + "|high", ["priority"])
    assert str(e.value) == 'Invalid int token: "high"'


def test_meta_name_equal_to_an_earlier_key_overwrites_it_in_place():
    out = dec(MSG_LINE + "|other", ["id"])
    assert out["id"] == "other"
    assert list(out) == list(MSG)
    out = dec(MSG_LINE + "|1|2", ["priority", "priority"])
    assert out["priority"] == 2
    assert list(out).count("priority") == 1
    out = dec(MSG_LINE + "|bot", ["role"])
    assert out["role"] == "bot" and list(out) == list(MSG)
