"""The text records form: layout, tokens, pool, "@" lines and the escapes the form lacks."""

import math
import random

import pytest

import _keldo_native as kn
from builders import joined


def enc(data, limit=64):
    return kn.encode_text_records_native(data, limit)


def test_pool_at_lines_and_rows_layout():
    data = [{"id": i, "city": "Paris" if i % 2 else "Berlin", "ok": i % 2 == 0, "note": None}
            for i in range(1, 7)]
    assert enc(data) == joined(
        "POOL:Berlin,Paris",
        "records[6]:id:d,city:s,ok:b,note:n",
        "@city=#1;#0;#1;#0;#1;#0",
        "@note=N;N;N;N;N;N",
        "1\tF", "2\tT", "3\tF", "4\tT", "5\tF", "6\tT")


@pytest.mark.parametrize("data, limit, text", [
    ([], 64, ""),
    ([{}], 64, ""),
    ([{}, {"a": 1}], 64, ""),
    ([{"a": 1}], 64, "SCHEMA:a:d\n1"),
    ([{"a": 1, "b": "x"}, {"a": 2, "b": "x"}], 64, "records[2]:a:d,b:s\n@b=x;x\n1\n2"),
    ([{"a": 1, "b": "x"}, {"b": "y"}], 64, "records[2]:a:d,b:s\n1\tx\nN\ty"),
    ([{"s": "hello"}] * 5, 64, "POOL:hello\nrecords[5]:s:s\n@s=#0;#0;#0;#0;#0"),
    ([{"s": "hello"}] * 5, 0, "records[5]:s:s\n@s=hello;hello;hello;hello;hello"),
    ([{"x": None}] * 3, 64, "records[3]:x:n\n@x=N;N;N"),
    ([{"a": True}, {"a": False}], 64, "records[2]:a:b\nT\nF"),
    # equal ints are delta or raw, never rle: they stay in the rows
    ([{"a": 7}] * 3, 64, "records[3]:a:d\n7\n7\n7"),
    # pool strategy without a pool line
    ([{"a": v} for v in [1, 2, 3, 4, "zz"]], 64, "records[5]:a:s\n@a=1;2;3;4;zz"),
    ([{"e": ""}, {"e": ""}], 64, "records[2]:e:s\n@e=$0=;$0="),
    ([{"k,x:y": 1}], 64, "SCHEMA:k,x:y:d\n1"),
])
def test_layouts(data, limit, text):
    assert enc(data, limit) == text


@pytest.mark.parametrize("column, letter", [
    ([1, None, 2], "d"), ([1, 2.5], "s"), ([True, None], "b"), ([True, 1], "s"),
    ([None, None], "n"), (["s", None], "s"), ([1.5], "f"), ([2 ** 70, 1], "s"),
])
def test_type_letters(column, letter):
    out = enc([{"c": v} for v in column])
    header = out.split("\n")[0]
    assert header.endswith(f"c:{letter}")


def test_float_tokens():
    values = [0.1, 1e16, math.nan, -math.inf, 2.0, 0.00001, math.inf, -0.0, 5e-324, 1.2345678901234568e17]
    out = enc([{"f": v} for v in values])
    assert out.split("\n")[1:] == ["0.1", "1e16", "nan", "-inf", "2.0", "1e-5", "inf", "-0.0", "5e-324",
                                   "1.2345678901234568e17"]


def test_big_and_odd_values_become_cells():
    class OnlyFloat:
        def __float__(self):
            return 2.5

    class OnlyIndex:
        def __index__(self):
            return 42

    # Builtin containers are null at once; their subclasses, and an int subclass past 64 bits, still
    # convert through their own __index__ or __float__.
    class IndexList(list):
        def __index__(self):
            return 7

    class FloatDict(dict):
        def __float__(self):
            return 1.5

    class BigInt(int):
        def __float__(self):
            return 0.25

    out = enc([{"v": 2 ** 63}, {"v": 10 ** 400}, {"v": OnlyFloat()}, {"v": OnlyIndex()},
               {"v": b"x"}, {"v": (1,)}, {"v": [1]}, {"v": {"a": 1}}, {"v": {1}}, {"v": -2 ** 63},
               {"v": IndexList()}, {"v": FloatDict()}, {"v": BigInt(2 ** 64)}, {"v": BigInt(3)}])
    assert out.split("\n")[1:] == ["9.223372036854776e18", "N", "2.5", "42", "N", "N", "N", "N", "N",
                                   "-9223372036854775808", "7", "1.5", "0.25", "3"]


def test_escapes_and_raw_bytes():
    out = enc([{"s": "a\tb"}, {"s": "x\\y\r\nz"}, {"s": "caf\u00e9\tok"}, {"s": "nul\x00\x0b\u2028"}])
    assert out.split("\n")[1:] == ["a\\tb", "x\\\\y\\r\\nz", "caf\u00e9\\tok", "nul\x00\x0b\u2028"]


def escaped(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


# Long texts are copied a block at a time: escapes at the edges of a block, and
# runs of them, must come out as in short texts. The block scan also stops at
# the other control bytes below 14, which must come out unchanged.
@pytest.mark.parametrize("length", [63, 64, 65, 80, 1000, 4200])
@pytest.mark.parametrize("at", [0, 1, 15, 16, 17, 31, 32, 33, 63, 4095, -33, -17, -16, -2, -1])
@pytest.mark.parametrize("mark", ["\t", "\n", "\r", "\\", "\t\\\n", "\\" * 20, "\x00", "\x08\x0b\x0c\x0e", "\x01\t\x0c\r" * 9])
def test_long_text_escapes_at_every_position(length, at, mark):
    chars = list("abcdefghij" * (length // 10 + 1))[:length]
    chars[at % length] = mark
    text = "".join(chars)
    out = enc([{"s": text}, {"s": "y"}])
    assert out == "records[2]:s:s\n" + escaped(text) + "\ny"



@pytest.mark.parametrize("density", [0.05, 0.3, 0.7, 1.0])
def test_escapes_in_any_mix_and_density(density):
    # Escapes of every kind, alone or in runs, anywhere in steps of sixteen and 32 bytes, beside control
    # bytes that stay as they are and multi-byte characters.
    rng = random.Random(int(density * 100))
    for n in range(1, 140):
        text = "".join(rng.choice("\t\n\r\\\x01\x0c") if rng.random() < density else rng.choice("ab\u00e9\u4e2d")
                       for _ in range(n))
        assert enc([{"s": text}, {"s": "y"}]) == "records[2]:s:s\n" + escaped(text) + "\ny"


def test_pool_references_beyond_nine():
    data = [{"s": f"value{i:02d}"} for i in range(12)] * 2
    out = enc(data)
    pool = out.split("\n")[0]
    assert pool == "POOL:" + ",".join(f"value{i:02d}" for i in range(12))
    rows = out.split("\n")[2:]
    assert rows[:12] == [f"#{i}" for i in range(10)] + ["#{10}", "#{11}"]


def test_pool_tie_break_and_saving_order():
    data = [{"a": "bbb", "b": "aaa"}, {"a": "bbb", "b": "aaa"}, {"a": "cccc", "b": "x"},
            {"a": "cccc", "b": "y"}]
    # cccc saves 4, bbb and aaa save 2 each with bbb interned first
    assert enc(data).split("\n")[0] == "POOL:cccc,bbb,aaa"


def test_name_equal_to_value_shares_the_pool_entry():
    out = enc([{"name": "name"}] * 5)
    assert out == "POOL:name\nrecords[5]:name:s\n@name=#0;#0;#0;#0;#0"


# The form has no escape for its own separators; the writer keeps every value
# in its own place instead.
def test_name_with_line_breaks_is_escaped():
    out = enc([{"a\nb\rc": "v"}] * 2)
    assert out == "records[2]:a\\nb\\rc:s\n@a\\nb\\rc=v;v"


def test_names_with_a_line_feed_and_with_a_backslash_n_stay_apart(kn):
    data = [{"\n": "p", "\\n": "a"}, {"\n": "q", "\\n": "a"}]
    out = enc(data)
    assert out.split("\n")[:2] == ["records[2]:\\n:s,\\\\n:s", "@\\\\n=a;a"]
    assert [len(r) for r in kn.decode_text_records_native(out)] == [2, 2]


def test_column_with_semicolons_stays_in_rows():
    out = enc([{"s": "x;y"}] * 2 + [{"s": "z"}] * 3)
    assert out == "POOL:x;y\nrecords[5]:s:s\n@s=#0;#0;z;z;z"
    out = enc([{"s": "x;y"}] * 2, 0)
    assert out == "records[2]:s:s\nx;y\nx;y"


def test_name_with_equals_stays_in_rows():
    assert enc([{"a=b": "v"}] * 2) == "records[2]:a=b:s\nv\nv"


def test_comma_strings_are_left_out_of_the_pool_line():
    data = [{"s": "a,b"}, {"s": "a,b"}, {"s": "long"}, {"s": "long"}, {"s": "q"}]
    out = enc(data)
    assert out == "POOL:long\nrecords[5]:s:s\n@s=a,b;a,b;#0;#0;q"
    # the binary form keeps its pool
    assert kn.encode_binary_records_native(data).startswith(b"KELB\x03\x03\x09\x02")


def test_row_starting_with_at_sign_is_escaped():
    assert enc([{"a": "@x", "b": 1}, {"a": "y", "b": 2}]) == "records[2]:a:s,b:d\n\\@x\t1\ny\t2"
    assert enc([{"a": "@x"}]) == "SCHEMA:a:s\n\\@x"


def _name_text(name):
    return name.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


@pytest.mark.parametrize(
    "names",
    [["a\nb", "c\\d", "e\rf"], ["x" * 70 + "\n", "\\" * 40, "y" * 100], ["é\n中", "", "t\tab", "z" * 63 + "\\"]],
)
def test_column_lists_escape_each_name(names):
    # Short and long names, with and without bytes to escape, in one list: each is written escaped in its
    # place, in the schema line of one record and the records line of several.
    record = {n: i for i, n in enumerate(names)}
    listed = ",".join(f"{_name_text(n)}:d" for n in names)
    row = "\t".join(str(i) for i in range(len(names)))
    assert kn.encode_text_records_native([record]) == f"SCHEMA:{listed}\n{row}"
    assert kn.encode_text_records_native([record] * 2) == f"records[2]:{listed}\n{row}\n{row}"
