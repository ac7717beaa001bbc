"""Record rows of the typed agent protocol where they are its own: writing from field lists, meta columns, the
typed reader's own refusals, argument conversions, hostile rows and the split against a reference. The rules
both row codecs share are in test_rows_shared.py."""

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


# The refusals both row readers share are in test_rows_shared.py; these are the typed reader's own: a bool
# token where a text or an integer belongs.
@pytest.mark.parametrize("line, text", [
    ("msg|T|th|1|user|2|hi|10|T", "field decode error: id must be string"),
    ("msg|m|F|1|user|2|hi|10|T", "field decode error: thread_id must be string"),
    # a bad step token is found before the kind of the id is checked
    ("msg|T|th|x|user|2|hi|10|T", 'field decode error: invalid int: "x"'),
    ("msg|m|th|T|user|2|hi|10|T", "field decode error: step must be int"),
    ('msg|m|th|"5"|user|2|hi|10|T', "field decode error: step must be int"),
    ("msg|m|th|$0=|user|2|hi|10|T", "field decode error: step must be int"),
])
def test_row_errors(line, text):
    assert fails(line) == text


# Null common columns read as the empty text and step 0; what both readers read alike is in
# test_rows_shared.py.
def test_null_common_columns():
    rec = kn.decode_record_py("msg|N|N|N|user|2|hi|10|T")
    assert (rec["id"], rec["thread_id"], rec["step"]) == ("", "", 0)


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


# The sequence-of-str kind, through meta_fields.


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
