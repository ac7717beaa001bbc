"""Reading the text records form: lines, headers, "@" lines, rows, tokens and the limit on declared counts."""

import math

import pytest

import _keldo_native as kn
from builders import NAN, joined, same


def dec(text):
    return kn.decode_text_records_native(text)


@pytest.mark.parametrize("text, expected", [
    ("", []),
    ("\n", []),
    ("POOL:a,b", []),
    ("POOL:a,b\n", []),
    ("records", []),
    ("SCHEMA", []),
    ("Records[2]:a:d\n1\n2", []),
    (" records[2]:a:d\n1\n2", []),
    ("schema:a:d\n1", []),
    ("SCHEMA:a:d\n1", [{"a": 1}]),
    ("SCHEMA:", [{}]),
    ("records[3]:", [{}, {}, {}]),
    ("records[2]", [{}, {}]),
    ("records[2", []),
    ("records[]:a:d\n1", []),
    ("records[x]:a:d\n1\n2", []),
    ("records[-1]:a:d\n1", []),
    ("records[ 2]:a:d\n1", []),
    ("records[+]:a:d\n1", []),
    ("records[18446744073709551616]:a:d\n1", []),
    ("records[0]:a:d\n1", []),
    ("records[+2]:a:d\n1\n2", [{"a": 1}, {"a": 2}]),
    ("records[002]:a:d\n1\n2", [{"a": 1}, {"a": 2}]),
    ("records[2]x:a:d\n1\n2", [{"a": 1}, {"a": 2}]),
    ("records[2]:a:d,b:s\n@b=x;x\n1\n2", [{"b": "x", "a": 1}, {"b": "x", "a": 2}]),
    ("records[3]:a:d,b:b\n1\tT\n2", [{"a": 1, "b": True}, {"a": 2, "b": None}, {}]),
    ("records[1]:a:d\n1\t2\t3", [{"a": 1}]),
    ("POOL:\nSCHEMA:a:s\n#0", [{"a": ""}]),
    ("POOL:x\nSCHEMA:a:s\n#1", [{"a": "#1"}]),
    ("records[2]:a:d\r\n5\r\n6\r\n", [{"a": 5}, {"a": 6}]),
    ("SCHEMA:a:d\n1\r", [{"a": "1\r"}]),
    ("SCHEMA:a:s\nx\ry", [{"a": "x\ry"}]),
    ("SCHEMA:x:y:d\n5", [{"x:y": 5}]),
    ("SCHEMA:a,b:d\n5", [{"b": 5}]),
    ("SCHEMA:a:\nx", [{"a": "x"}]),
    ("SCHEMA::d\n5", [{"": 5}]),
    ("records[2]:a:d\n@home\n7", [{"a": 7}, {}]),
    ("records[2]:a:d\n@zz=1;2\n7\n8", [{"a": 7}, {"a": 8}]),
    ("records[2]:\n@a=1\nx", [{}, {}]),
    ("records[2]:a:d\n@a=1;2\n@a=3;4", [{"a": 3}, {"a": 4}]),
    ("records[3]:a:d\n@a=1;2", [{"a": 1}, {"a": 2}, {"a": None}]),
    ("records[2]:a:d\n@a=1;2;3;4", [{"a": 1}, {"a": 2}]),
    ("records[1]:a:d\n@a=", [{"a": ""}]),
    ("records[1]:a:s\n@a=", [{"a": ""}]),
    ("records[2]:a:d,b:d\n\n5\t6", [{"a": "", "b": None}, {"a": 5, "b": 6}]),
    ("records[2]:a:d,b:s\n@b=x;y\n1", [{"b": "x", "a": 1}, {"b": "y"}]),
    ("records[2]:a:d,a:s\n@a=x;y\n1\n2", [{"a": 1}, {"a": 2}]),
    ("records[1]:a=b:d\n@a=b=1\n7", [{"a=b": 7}]),
    # a row starting with "@" is taken for an "@" line (without "=": skipped)
    ("SCHEMA:a:s,b:d\n@x\t2", [{}]),
    ("records[2]:a:s,b:d\n@a=x\t2\n3", [{"a": "x\t2", "b": 3}, {"a": None}]),
    ("records[2]:a:d\n@a=1\n", [{"a": 1}, {"a": None}]),
])
def test_lines_headers_and_rows(text, expected):
    assert same(dec(text), expected)


POOL = "POOL:ab,cd,ef,gh,ij,kl,mn,op,qr,st,uv"


@pytest.mark.parametrize("letter, token, expected", [
    ("d", "N", None), ("b", "N", None), ("f", "N", None), ("s", "N", None), ("x", "N", None),
    ("s", "#0", "ab"), ("d", "#1", "cd"), ("b", "#2", "ef"), ("f", "#3", "gh"),
    ("s", "#{10}", "uv"), ("s", "#+1", "cd"), ("s", "#01", "cd"), ("s", "#{+2}", "ef"),
    ("s", "#11", "#11"), ("s", "#{}", "#{}"), ("s", "#", "#"), ("s", "#-1", "#-1"),
    ("s", "# 1", "# 1"), ("s", "#{1", "#{1"), ("d", "#x", "#x"), ("b", "#99", False),
    ("f", "#99", NAN),
    ("b", "T", True), ("b", "1", True), ("b", "true", True), ("b", "True", False),
    ("b", "F", False), ("b", "0", False), ("b", "", False),
    ("d", "5", 5), ("d", "+5", 5), ("d", "-0", 0), ("d", "007", 7),
    ("d", "-9223372036854775808", -2 ** 63), ("d", "9223372036854775807", 2 ** 63 - 1),
    ("d", "9223372036854775808", "9223372036854775808"), ("d", "1.5", "1.5"),
    ("d", "1_0", "1_0"), ("d", " 5", " 5"), ("d", "\u0663", "\u0663"), ("d", "", ""),
    ("d", "-", "-"), ("d", "$0=", "$0="), ("i", "12", 12), ("i", "x", "x"),
    ("f", "nan", NAN), ("f", "inf", math.inf), ("f", "-inf", -math.inf),
    ("f", "INF", math.inf), ("f", "-Infinity", -math.inf), ("f", "NaN", NAN),
    ("f", "1e5", 100000.0), ("f", "+1.5", 1.5), ("f", "-2", -2.0), ("f", ".5", 0.5),
    ("f", "5.", 5.0), ("f", "1E-3", 0.001), ("f", "1e400", math.inf), ("f", "0.1", 0.1),
    ("f", "abc", NAN), ("f", "1_0", NAN), ("f", " 5", NAN), ("f", "\u0663", NAN), ("f", "", NAN),
    ("f", "1e", NAN), ("f", ".", NAN), ("f", "0x10", NAN),
    ("s", "$0=", ""), ("n", "$0=", ""), ("x", "$0=", ""), ("s", "", ""), ("s", "T", "T"),
    ("s", "12", "12"), ("n", "x", "x"), ("s", "a\\tb", "a\\tb"),
])
def test_token_decoding(letter, token, expected):
    [row] = dec(joined(POOL, f"SCHEMA:a:{letter},z:d", token + "\t0"))
    assert same(row, {"a": expected, "z": 0})


def test_negative_zero_and_exact_floats():
    rows = dec(joined("records[3]:v:f", "-0.0", "0.1", "1.7976931348623157e308"))
    assert math.copysign(1, rows[0]["v"]) == -1
    assert [r["v"] for r in rows[1:]] == [0.1, 1.7976931348623157e308]


def test_keys_are_one_str_per_column():
    rows = dec(joined("records[3]:alpha:d,beta:s", "@beta=x;y;z", "1", "2", "3"))
    assert len({id(k) for r in rows for k in r}) == 2


def test_pool_entries_are_shared_objects():
    rows = dec(joined("POOL:hello", "records[3]:s:s", "@s=#0;#0;#0"))
    assert rows[0]["s"] == "hello" and rows[0]["s"] is rows[2]["s"]


def test_writer_output_reads_back_with_at_columns_first():
    data = [{"id": i, "city": "Paris" if i % 2 else "Berlin", "ok": i % 2 == 0, "note": None}
            for i in range(1, 7)]
    rows = dec(kn.encode_text_records_native(data))
    assert rows == data
    assert list(rows[0]) == ["city", "note", "id", "ok"]  # "@" columns come first


def test_str_subclass_and_wrong_type():
    class S(str):
        pass

    assert dec(S("SCHEMA:a:d\n1")) == [{"a": 1}]
    with pytest.raises(TypeError) as e:
        dec(b"SCHEMA:a:d\n1")
    assert str(e.value) == "argument 'text': 'bytes' object cannot be converted to 'str'"


@pytest.mark.parametrize("text", [
    "records[1000000000]:",
    "records[18446744073709551615]:a:d",
    "records[5000000]:a:d\n@a=1",
    # every short row line is padded across every column
    "records[200000]:" + ",".join(f"c{i}:d" for i in range(20000)) + "\n" * 200000,
])
def test_declared_counts_beyond_the_limit_are_refused(text):
    with pytest.raises(ValueError, match=r"^records\[[0-9]+\] expands beyond [0-9]+ items"):
        dec(text)


def test_counts_below_the_limit_are_believed():
    rows = dec("records[100000]:")
    assert len(rows) == 100000 and rows[-1] == {}


@pytest.mark.parametrize("records", [1, 2])
@pytest.mark.parametrize("others", [0, 20])
def test_at_line_names_the_last_column_of_its_name(records, others):
    # The "@" value goes to the last "x", a text column: the first one would read 5 as an int. With 20
    # more columns the names are looked up in a table instead of one by one.
    pad = "".join(f",p{i}:d" for i in range(others))
    rows = dec(f"records[{records}]:x:d,x:s{pad}\n@x=5;6\n")
    assert [r["x"] for r in rows] == ["5", "6"][:records]
