"""Record rows of the typed agent protocol: writing, splitting and reading, their errors, and the
sequence-of-str parameter kind as the row functions take it."""

import random
import re

import pytest

import _keldo_native as kn
from builders import META, tool


def fails(line, meta_fields=None):
    with pytest.raises(RuntimeError) as info:
        kn.decode_record_py(line, meta_fields)
    assert type(info.value) is RuntimeError and len(info.value.args) == 1
    return info.value.args[0]


def test_tool_row_examples():
    assert kn.encode_record_py(tool()) == "tool|t1|th|1|search|q|done"
    assert kn.encode_record_py(tool(), ["priority"]) == "tool|t1|th|1|search|q|done|N"
    assert kn.encode_record_py(tool(meta={"priority": 2}), ["priority"]) == (
        "tool|t1|th|1|search|q|done|2")
    assert kn.encode_record_py(record=tool(), meta_fields=None) == "tool|t1|th|1|search|q|done"
    assert kn.decode_record_py("tool|t1|th|1|search|q|done") == {
        "type": "tool", "id": "t1", "thread_id": "th", "step": 1,
        "fields": ["search", "q", "done"], "meta": {}}


def test_short_fields_are_written_unchanged_and_refused_on_reading():
    row = kn.encode_record_py(tool(fields=["search", "q"]))
    assert row == "tool|t1|th|1|search|q"
    assert fails(row) == 'parse error: type "tool" expects 7 fields, got 6'


@pytest.mark.parametrize("meta, names, tail", [
    ({}, META, "|N|N|N|N"),
    ({"priority": -3, "parent_id": "p"}, META, "|p|N|N|-3"),
    ({"priority": 1, "to_agent": "b"}, ["priority", "to_agent"], "|1|b"),
    ({"priority": 1}, ["priority", "priority"], "|1|1"),
    ({"parent_id": "x"}, ["bogus", "parent_id", ""], "|N|x|N"),
    ({"from_agent": "a|b", "to_agent": ""}, ["from_agent", "to_agent"], '|"a|b"|$0='),
    ({"from_agent": "T"}, ["from_agent"], '|"T"'),
    ({"parent_id": "p"}, [], ""),
])
def test_meta_columns_on_writing(meta, names, tail):
    assert kn.encode_record_py(tool(meta=meta), names) == "tool|t1|th|1|search|q|done" + tail


def test_common_columns_on_writing():
    rec = {"type": "cot", "id": "", "thread_id": "a\nb", "step": -2 ** 63,
           "fields": [0, "plan", 'say "x"', float("-inf")]}
    assert kn.encode_record_py(rec) == 'cot|$0=|"a\\nb"|-9223372036854775808|0|plan|"say ""x"""|-inf'


MSG = "msg|m|th|1|user|2|hi|10|T"


@pytest.mark.parametrize("line, meta, text", [
    ("MSG|m|th|1|user|2|hi|10|T", None, 'parse error: unknown type: "MSG"'),
    ('"msg"|m|th|1|user|2|hi|10|T', None, 'parse error: unknown type: "\\"msg\\""'),
    ("", None, 'parse error: unknown type: ""'),
    (" msg|m|th|1|user|2|hi|10|T", None, 'parse error: unknown type: " msg"'),
    ("msg", None, 'parse error: type "msg" expects 9 fields, got 1'),
    ("msg|m|th|1|user|2|hi|10", None, 'parse error: type "msg" expects 9 fields, got 8'),
    (MSG, ["priority"], 'parse error: type "msg" expects 10 fields, got 9'),
    (MSG + "|N", None, 'parse error: type "msg" expects 9 fields, got 10'),
    ("msg|T|th|1|user|2|hi|10|T", None, "field decode error: id must be string"),
    ("msg|m|F|1|user|2|hi|10|T", None, "field decode error: thread_id must be string"),
    ("msg|m|th|x|user|2|hi|10|T", None, 'field decode error: invalid int: "x"'),
    # a bad step token is found before the kind of the id is checked
    ("msg|T|th|x|user|2|hi|10|T", None, 'field decode error: invalid int: "x"'),
    ("msg|m|th|T|user|2|hi|10|T", None, "field decode error: step must be int"),
    ('msg|m|th|"5"|user|2|hi|10|T', None, "field decode error: step must be int"),
    ("msg|m|th|$0=|user|2|hi|10|T", None, "field decode error: step must be int"),
    ("msg|m|th|1.5|user|2|hi|10|T", None, 'field decode error: invalid int: "1.5"'),
    ("msg|m|th|1|N|2|hi|10|T", None, 'parse error: required field "role" is null'),
    ("msg|m|th|1|N|x|hi|10|T", None, 'parse error: required field "role" is null'),
    ("msg|m|th|1|user|x|hi|10|N", None, 'field decode error: invalid int: "x"'),
    ("msg|m|th|1|user|2|hi|10|N", None, 'parse error: required field "flagged" is null'),
    ("msg|m|th|1|user|2|hi|10|yes", None, 'field decode error: invalid bool: "yes"'),
    ("obs|o|th|1|s|c|1,5", None, 'field decode error: invalid float: "1,5"'),
    ("res|r|th|1|n|N|N|5", None, 'parse error: required field "status" is null'),
    (MSG + "|abc", ["priority"], 'field decode error: invalid int: "abc"'),
    (MSG + "\r", None, 'field decode error: invalid bool: "T\\r"'),
    ("tool|t|th|1|a|b|c\r", ["priority"], 'parse error: type "tool" expects 8 fields, got 7'),
    ("tool|t|th|1|a|b|c|5\r", ["priority"], 'field decode error: invalid int: "5\\r"'),
    ("rag|r|th|1|x|0.5|s|c|T", None, 'field decode error: invalid int: "x"'),
    ('tool|t|th|1|"a|b|c', None, 'parse error: type "tool" expects 7 fields, got 5'),
    ('tool|"a"b|th|1|x|y|z', None, 'parse error: type "tool" expects 7 fields, got 8'),
])
def test_row_errors(line, meta, text):
    assert fails(line, meta) == text


@pytest.mark.parametrize("line, expected", [
    ("msg|N|N|N|user|2|hi|10|T", {"id": "", "thread_id": "", "step": 0}),
    ("msg|$0=|$0=|-7|user|2|hi|10|T", {"id": "", "thread_id": "", "step": -7}),
    ('msg|"a|b"|"x""y"|+3|user|2|hi|10|T', {"id": "a|b", "thread_id": 'x"y', "step": 3}),
    ('msg|"N"|"T"|0|user|2|hi|10|T', {"id": "N", "thread_id": "T", "step": 0}),
    ('tool|"i"x|1|a|b|c', {"id": "i", "thread_id": "x", "step": 1, "fields": ["a", "b", "c"]}),
    ('tool|"i"|th|1|a|b|', {"id": "i", "fields": ["a", "b", ""]}),
    ("tool|i|th|1|a|b|", {"id": "i", "fields": ["a", "b", ""]}),
    ('tool|i|th|1|a|b|"c', {"fields": ["a", "b", '"c']}),
    ('tool|i|th|1|a|"b""|c"|d', {"fields": ["a", 'b"|c', "d"]}),
    ('tool|i|th|1|a|b|c"', {"fields": ["a", "b", 'c"']}),
    ("msg|m|th|1|user|T|hi|F|T", {"fields": ["user", True, "hi", False, True]}),
    ('msg|m|th|1|user|"2"|hi|$0=|"T"', {"fields": ["user", "2", "hi", "", "T"]}),
    ("res|r|th|1|n|N|ok|5", {"fields": ["n", None, "ok", 5]}),
    ("mem|m|th|1|k|v|0.25|N", {"fields": ["k", "v", 0.25, None]}),
    ("err|e|th|1|E1|boom|tool|F", {"fields": ["E1", "boom", "tool", False]}),
    ("tool|i|th|1|a\tb|\x00|caf\u00e9", {"fields": ["a\tb", "\x00", "caf\u00e9"]}),
])
def test_row_reading(line, expected):
    rec = kn.decode_record_py(line)
    for key, value in expected.items():
        assert rec[key] == value
        if key == "fields":
            assert [type(v) for v in rec[key]] == [type(v) for v in value]


@pytest.mark.parametrize("tail, names, meta", [
    ("|N|N|N|N", META, {}),
    ("|p|f|t|3", META, {"parent_id": "p", "from_agent": "f", "to_agent": "t", "priority": 3}),
    ("|T|F|$0=|T", META, {"parent_id": "T", "from_agent": "F", "to_agent": ""}),
    ('|"a|b"|5|2.5|$0=', META, {"parent_id": "a|b", "from_agent": "5", "to_agent": "2.5"}),
    ('|"4"', ["priority"], {}),
    ("|+04", ["priority"], {"priority": 4}),
    ("|1|2", ["priority", "priority"], {"priority": 2}),
    ("|1|N", ["priority", "priority"], {"priority": 1}),
    ("|a|N", ["to_agent", "to_agent"], {"to_agent": "a"}),
    # unknown names take a column that is not decoded
    ("|not an int|7", ["bogus", "priority"], {"priority": 7}),
    ("|x|y", ["", "parent_id"], {"parent_id": "y"}),
])
def test_meta_columns_on_reading(tail, names, meta):
    assert kn.decode_record_py("tool|t|th|1|a|b|c" + tail, names)["meta"] == meta


ROUND_TRIP = [
    {"type": "msg", "id": "m1", "thread_id": "t", "step": 0,
     "fields": ["assistant", 3, "Hello | world\n", 42, False]},
    {"type": "tool", "id": "c1", "thread_id": "t", "step": 1,
     "fields": ["search", '{"q": "x"}', "pending"]},
    {"type": "res", "id": "c1", "thread_id": "t", "step": 2, "fields": ["search", None, "ok", 12]},
    {"type": "plan", "id": "p", "thread_id": "t", "step": 3, "fields": [1, "do it", "open"]},
    {"type": "obs", "id": "o", "thread_id": "t", "step": 4, "fields": ["web", "seen", 0.75]},
    {"type": "err", "id": "e", "thread_id": "t", "step": 5,
     "fields": ["E42", "C:\\path\\file", "io", True]},
    {"type": "mem", "id": "k", "thread_id": "t", "step": 6, "fields": ["key", "", 1.0, None]},
    {"type": "rag", "id": "r", "thread_id": "t", "step": 7,
     "fields": [1, 1e-300, "doc", "chunk\r\ntext", True]},
    {"type": "hyp", "id": "h", "thread_id": "t", "step": 8, "fields": ["N", "T", -0.5, False]},
    {"type": "cot", "id": "c", "thread_id": "t", "step": 2 ** 63 - 1,
     "fields": [9, "step", "$0=", 1e300]},
]


@pytest.mark.parametrize("rec", ROUND_TRIP, ids=lambda r: r["type"])
def test_rows_round_trip(rec):
    rec = dict(rec, meta={"parent_id": "p", "priority": 5})
    for names in ([], META, ["priority"], ["to_agent", "parent_id"]):
        back = kn.decode_record_py(kn.encode_record_py(rec, names), names)
        expected_meta = {k: v for k, v in rec["meta"].items() if k in names}
        assert back == dict(rec, meta=expected_meta)


# The sequence-of-str kind, through meta_fields.

class Failing(list):
    def __iter__(self):
        yield "priority"
        raise KeyError("mid-iteration")


@pytest.mark.parametrize("f", [lambda m: kn.encode_record_py(tool(), m),
                               lambda m: kn.decode_record_py("tool|t1|th|1|search|q|done|N", m)])
def test_meta_fields_kind(f):
    def refused(m, exc=TypeError):
        with pytest.raises(exc) as info:
            f(m)
        assert type(info.value) is exc
        return str(info.value)

    assert refused("priority") == "argument 'meta_fields': a str cannot be taken as a list of texts"
    assert refused(type("S", (str,), {})("priority")).startswith("argument 'meta_fields': ")
    assert refused(["priority", 1]) == (
        "argument 'meta_fields': 'int' object cannot be converted to 'str'")
    assert refused(iter(["priority"])) == (
        "argument 'meta_fields': 'list_iterator' object cannot be converted to 'Sequence'")
    assert refused(x for x in ["priority"]) == (
        "argument 'meta_fields': 'generator' object cannot be converted to 'Sequence'")
    assert refused({"priority": 1}) == (
        "argument 'meta_fields': 'dict' object cannot be converted to 'Sequence'")
    assert refused(5) == "argument 'meta_fields': 'int' object cannot be converted to 'Sequence'"
    assert refused(b"ab") == "argument 'meta_fields': 'int' object cannot be converted to 'str'"
    assert refused(Failing(), KeyError) == "'mid-iteration'"
    assert refused(["\ud800"], UnicodeEncodeError).startswith("'utf-8' codec")


def test_meta_fields_accepts_sequences_in_order():
    rec = tool(meta={"priority": 1, "to_agent": "b"})
    assert kn.encode_record_py(rec, ("to_agent", "priority")) == "tool|t1|th|1|search|q|done|b|1"
    assert kn.encode_record_py(rec, ["priority", "to_agent"]) == "tool|t1|th|1|search|q|done|1|b"
    assert kn.encode_record_py(rec, ()) == "tool|t1|th|1|search|q|done"

    class Names:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return ["priority", "to_agent"][i]

    assert kn.encode_record_py(rec, Names()) == "tool|t1|th|1|search|q|done|1|b"
    assert kn.decode_record_py("tool|t1|th|1|search|q|done|b|1", ("to_agent", "priority"))[
        "meta"] == {"to_agent": "b", "priority": 1}


def test_row_functions_conversion_order():
    with pytest.raises(TypeError) as info:
        kn.encode_record_py([], "priority")
    assert str(info.value) == "argument 'record': 'list' object cannot be converted to 'dict'"
    # meta_fields is converted before the record dict is read
    with pytest.raises(TypeError) as info:
        kn.encode_record_py({}, "priority")
    assert str(info.value).startswith("argument 'meta_fields': ")
    with pytest.raises(TypeError) as info:
        kn.decode_record_py(b"tool|t|th|1|a|b|c")
    assert str(info.value) == "argument 'line': 'bytes' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as info:
        kn.decode_record_py("garbage", "priority")
    assert str(info.value).startswith("argument 'meta_fields': ")
    with pytest.raises(TypeError) as info:
        kn.decode_record_py(None)
    assert str(info.value) == "argument 'line': 'NoneType' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as info:
        kn.encode_record_py(tool(), None, None)
    assert str(info.value) == "encode_record_py() takes from 1 to 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as info:
        kn.decode_record_py(meta_fields=[])
    assert str(info.value) == "decode_record_py() missing 1 required positional argument: 'line'"


@pytest.mark.parametrize("line", [
    '"' * 100_001,
    '"' * 100_000,
    "tool|" + '"' * 99_999 + "|th|1|a|b|c",
    "tool|" + '""' * 50_000 + "x|th|1|a|b|c",
    "|" * 200_000,
    "tool|t|th|1|a|b|" + "\\" * 100_000,
    "\x00\xff\ud7ff" * 10_000,
])
def test_hostile_rows_end_in_an_error_or_a_record(line):
    try:
        rec = kn.decode_record_py(line)
    except RuntimeError as e:
        assert str(e).startswith(("parse error: ", "field decode error: "))
    else:
        assert rec["type"] == "tool"


def reference_split(row):
    if '"' not in row:
        return row.split("|")
    out, i, n = [], 0, len(row)
    while True:
        if i < n and row[i] == '"':
            j = i + 1
            while j < n:
                if row[j] == '"':
                    if j + 1 < n and row[j + 1] == '"':
                        j += 2
                        continue
                    j += 1
                    break
                j += 1
        else:
            k = row.find("|", i)
            j = n if k < 0 else k
        out.append(row[i:j])
        if j >= n:
            return out
        if row[j] == "|":
            j += 1
            if j == n:
                out.append("")
                return out
        i = j


def reference_token(token):
    if token == "$0=":
        return ""
    if token in ("T", "F"):
        return token == "T"
    if token == "N":
        return None
    if len(token) >= 2 and token[0] == token[-1] == '"':
        inner, out, i = token[1:-1], [], 0
        while i < len(inner):
            c = inner[i]
            if c == '"' and inner[i + 1:i + 2] == '"':
                out.append('"')
                i += 2
            elif c == "\\" and i + 1 < len(inner):
                nxt = inner[i + 1]
                out.append({"n": "\n", "r": "\r", "\\": "\\"}.get(nxt, "\\" + nxt))
                i += 2
            else:
                out.append(c)
                i += 1
        return "".join(out)
    return token


def reference_tool_row(row):
    cols = reference_split(row)
    if len(cols) != 7:
        return f'parse error: type "tool" expects 7 fields, got {len(cols)}'
    step = reference_token(cols[3])
    if step is cols[3]:
        if not re.fullmatch(r"[+-]?[0-9]+", cols[3]) or not -2 ** 63 <= int(cols[3]) < 2 ** 63:
            shown = cols[3].replace("\\", "\\\\").replace('"', '\\"')
            return f'field decode error: invalid int: "{shown}"'
        step = int(cols[3])
    for name, v in zip(("id", "thread_id"), (reference_token(cols[1]), reference_token(cols[2]))):
        if isinstance(v, bool):
            return f"field decode error: {name} must be string"
    if isinstance(step, (bool, str)):
        return "field decode error: step must be int"
    for name, c in zip(("name", "args", "status"), cols[4:]):
        if c == "N":
            return f'parse error: required field "{name}" is null'
    return [reference_token(c) for c in cols[4:]]


@pytest.mark.parametrize("seed", range(8))
def test_rows_split_as_the_rules_say(seed):
    # Columns of every length around the sixteen-byte steps of the scans, with quotes, pairs of
    # quotes, backslashes and bars at every place.
    rng = random.Random(seed)
    alphabet = ['a', 'b', '|', '"', '""', '\\', '\\n', 'N', 'T', ' ', '\u00e9']
    for _ in range(400):
        cols = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
                for _ in range(rng.randrange(1, 7))]
        if rng.random() < 0.5:
            cols = [f'"{c}"' if rng.random() < 0.5 else c for c in cols]
        row = "tool|" + cols[0] + "|" + ("|".join(cols[1:2]) or "th") + "|1|" + "|".join(cols[2:])
        expected = reference_tool_row(row)
        try:
            got = kn.decode_record_py(row)["fields"]
        except RuntimeError as e:
            got = str(e)
        assert got == expected, row
