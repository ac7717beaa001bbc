"""The LLM form: the writer's shapes, tokens, kinds and quoting, the reader's cuts and conversions, and both limits."""

import math

import pytest

import _keldo_native as kn
from builders import same
from host_values import Text


def enc(data):
    return kn.encode_keldo_llm_native(data)


def dec(text):
    return kn.decode_keldo_llm_native(text)


@pytest.mark.parametrize("data, text", [
    ([], "L|"),
    (["x"], "L|\nx"),
    ([1, "a b", None, [1, 2], {"k": "v"}, True], "L|\n1\na b\nN\n[1|2]\n{k:v}\nT"),
    ([{}], "L|{}\n{}"),
    ([{}, {}, {}], "L|{}\n{}\n{}\n{}"),
    ([{1: "x"}, {2: "y"}], "L|{}\n{}\n{}"),
    ([{"a": 1, "b": "x"}, {"a": 2, "b": None}], "L|a:d,b:s\n1,x\n2,N"),
    ([{"a": 1}, {"b": 2}], "L|a:d,b:d\n1,N\nN,2"),
    ([{"a": 1}, {"a": 2, "b": 3}], "L|a:d,b:d\n1,N\n2,3"),
    ([{"a": 1, "b": 2}, {"c": 3, "a": 4}], "L|a:d,b:d,c:d\n1,2,N\n4,N,3"),
    ([{"a": 1}, {"a": 1.5}], "L|a:m\n1\n1.5"),
    ([{"a": None}], "L|a:n\nN"),
    ([{"a": True}, {"a": None}], "L|a:b\nT\nN"),
    ([{"a": None}, {"a": 1}], "L|a:d\nN\n1"),
    ([{"a": True}, {"a": 1}], "L|a:m\nT\n1"),
    ([{"a": [1]}], "L|a:m\n[1]"),
    ([{"a": "x"}, {"a": (1, 2)}], 'L|a:m\nx\n"(1, 2)"'),
    ([{"a": 1.0}], "L|a:f\n1.0"),
    ([{1: "x", "a": 2}], "L|a:d\n2"),
    ([{"\ud800": 1, "a": 2}], "L|a:d\n2"),
    ([{"x,y": 1}], 'L|"x,y":d\n1'),
    ([{"a:b": 1}], 'L|"a:b":d\n1'),
    ([{"": 1}], "L|$0=:d\n1"),
    ([{"N": "N"}], "L|N:s\nN"),
])
def test_writer_shapes_and_kinds(data, text):
    assert enc(data) == text


@pytest.mark.parametrize("value, token", [
    (None, "N"), (True, "T"), (False, "F"), (0, "0"), (-12, "-12"),
    (2 ** 63 - 1, "9223372036854775807"), (-2 ** 63, "-9223372036854775808"),
    (2 ** 70, "1180591620717411303424"), (-2 ** 64, "-18446744073709551616"),
    (1.0, "1.0"), (1e16, "1e16"), (1e-05, "1e-5"), (0.0001, "0.0001"), (1.5e-7, "1.5e-7"),
    (-0.0, "-0.0"), (float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    ("", "$0="), ("x,y", '"x,y"'), ('a"b', '"a""b"'), ("a\nb", '"a\nb"'), ("a\rb", '"a\rb"'),
    ("[x]", '"[x]"'), ("a|b", '"a|b"'), ("{", '"{"'), ("}", '"}"'), ("]", '"]"'), (":", '":"'),
    ("N", "N"), ("T", "T"), ("F", "F"), ("$0=", "$0="), ("nan", "nan"), ("12", "12"),
    ("a\tb\\ $@", "a\tb\\ $@"), ("é", "é"),
    ([], "[]"), ({}, "{}"), ([[], {}], "[[]|{}]"), ([2 ** 70], "[1180591620717411303424]"),
    ({1: None, "k": [True, ""]}, "{1:N,k:[T|$0=]}"), ({None: 1, True: 2}, "{N:1,T:2}"),
    ({(1, 2): "v"}, '{"(1, 2)":v}'), ({"a": {"b": [1, {"c": "x,y"}]}}, '{a:{b:[1|{c:"x,y"}]}}'),
    ((1, 2), '"(1, 2)"'), (Text(""), "$0="), (Text("plain"), "plain"), (Text("a,b"), '"a,b"'),
    (Text("x\ud800y"), "x\ufffd\ufffd\ufffdy"), (Text("\ud83d\ude00\ud55c"), "\ufffd" * 6 + "\ud55c"),
    (b"x", "b'x'"),
])
def test_value_tokens(value, token):
    if not isinstance(value, dict):
        assert enc([value]) == "L|\n" + token
    assert enc([{"v": value}]).split("\n", 1)[1] == token


@pytest.mark.parametrize("value, letter", [
    (True, "b"), (1, "d"), (2 ** 70, "d"), (1.5, "f"), ("s", "s"), ([1], "m"), ({}, "m"), ((1,), "m"),
])
def test_kind_letters_and_subclasses(value, letter):
    assert enc([{"a": value}]).startswith(f"L|a:{letter}\n")
    if type(value) is not bool:
        class Sub(type(value)):
            pass

        assert enc([{"a": Sub(value)}]).startswith(f"L|a:{letter}\n")


@pytest.mark.parametrize("data", [[{"a": 1}, 7], [{}, 5], [{}, [{}]], [{"a": 1}, {"a": 2}, "x"]])
def test_non_dict_record_raises(data):
    with pytest.raises(TypeError) as e:
        enc(data)
    assert str(e.value).endswith("object cannot be converted to 'dict'")
    assert not str(e.value).startswith("argument")


@pytest.mark.parametrize("data", [
    ["\ud800"], [{"a": "x\udfff"}], [{"a": ["ok", "\ud800"]}], [{"a": {"\ud800": 1}}], [[{"k": "\udc00"}]],
])
def test_lone_surrogates_raise_like_every_other_writer(data):
    with pytest.raises(UnicodeEncodeError):
        enc(data)


class _NamedInCyrillic:
    def __str__(self):
        return "имя,1"


class _TextSubclass(str):
    pass


# Values mostly beyond ASCII: the text is then made from code points, never from UTF-8. Quoting found
# past the first sixteen code points, four-byte code points, str subclasses, str() of objects, non-ASCII
# column names and lists of numbers left midway must come out as from UTF-8.
@pytest.mark.parametrize("data, text", [
    ([{"名": "日本語", "b": 'é"x"'}], 'L|名:s,b:s\n日本語,"é""x"""'),
    ([{"a": "日" * 20 + "," + "日" * 3, "b": "😀" * 17 + '"'}],
     'L|a:s,b:s\n"' + "日" * 20 + "," + "日" * 3 + '","' + "😀" * 17 + '"""'),
    ([{"a": "😀🚀", "b": "", "c": "ñandú", "d": None}, {"c": "Ωμέγα", "a": "x y"}],
     "L|a:s,b:s,c:s,d:n\n😀🚀,$0=,ñandú,N\nx y,N,Ωμέγα,N"),
    ([{"g": ["ü|", {"ключ": "значение"}, [1.5, "ñ"]], "h": "ünïcödé"}],
     'L|g:m,h:s\n["ü|"|{ключ:значение}|[1.5|ñ]],ünïcödé'),
    ([{"a": _TextSubclass("текст:"), "b": _NamedInCyrillic(), "c": "ещё"}], 'L|a:s,b:m,c:s\n"текст:","имя,1",ещё'),
    (["日本", "a,b日本", ["ü", "ö"]], 'L|\n日本\n"a,b日本"\n[ü|ö]'),
    ([{"a": [[1.5, 2, "x", 3.0], [1, [2.5]], [], [True, -0.0]]}], "L|a:m\n[[1.5|2|x|3.0]|[1|[2.5]]|[]|[T|-0.0]]"),
])
def test_texts_beyond_ascii_and_number_lists(data, text):
    assert enc(data) == text


def _quoted(text):
    return '"' + text.replace('"', '""') + '"'


# Rows of code points are written whole, their strs looked at after; a row holding a str to quote, a str
# to refuse or a value of another kind is written again the careful way. The lengths sit at the edges of
# one scan step (16) and of the copy made without asking the length (64).
@pytest.mark.parametrize("data, text", [
    *[([{"a": "日" * n, "b": "é" * n}], f"L|a:s,b:s\n{'日' * n},{'é' * n}") for n in (1, 15, 16, 17, 63, 64, 65)],
    *[([{"a": "日" * (n - 1) + c, "b": "ж"}], f"L|a:s,b:s\n{_quoted('日' * (n - 1) + c)},ж")
      for n in (1, 16, 17, 64, 65) for c in ',"'],
    *[([{"a": ["ё" * (n - 1) + "|"]}], f"L|a:m\n[{_quoted('ё' * (n - 1) + '|')}]") for n in (16, 17, 63, 64, 65)],
    # Rows shorter than 64 code points are looked at whole: a mark in their last step, and just past them.
    *[([{"a": "日" * 40, "b": "é" * n + c, "c": 7}], f"L|a:s,b:s,c:d\n{'日' * 40},{_quoted('é' * n + c)},7")
      for n in (18, 19, 20) for c in ',\n'],
    ([{"a": "日" * 40, "b": 12345678901234567890}], f"L|a:s,b:d\n{'日' * 40},12345678901234567890"),
    ([{"a": "日本", "b": 2**70, "c": -(2**63), "d": 1.5, "e": True, "f": None}],
     f"L|a:s,b:d,c:d,d:f,e:b,f:n\n日本,{2**70},{-(2**63)},1.5,T,N"),
    ([{"a": "日,本" if i % 3 else "日本", "b": "ж"} for i in range(60)],
     "L|a:s,b:s" + "".join(f"\n{_quoted('日,本') if i % 3 else '日本'},ж" for i in range(60))),
    ([{f"k{i}": "日" * i for i in range(1, 18)}],
     "L|" + ",".join(f"k{i}:s" for i in range(1, 18)) + "\n" + ",".join("日" * i for i in range(1, 18))),
])
def test_rows_of_code_points(data, text):
    assert enc(data) == text


def test_lone_surrogate_in_a_row_of_code_points_raises_before_later_values_run():
    class Later:
        def __str__(self):
            raise ValueError("str() ran")

    for later in (Later(), 2**70):
        with pytest.raises(UnicodeEncodeError, match=r"character '\\ud800' in position 1"):
            enc([{"a": "日本語", "b": "x\ud800", "c": later}])


def test_lone_surrogate_among_texts_beyond_ascii_raises_the_utf8_error():
    with pytest.raises(UnicodeEncodeError, match=r"character '\\ud800' in position 1: surrogates not allowed"):
        enc([{"a": "日本語", "b": "x\ud800"}])


def test_errors_of_str_and_lookups_propagate():
    class Bad:
        def __str__(self):
            raise ZeroDivisionError("no text")

    with pytest.raises(ZeroDivisionError, match="no text"):
        enc([{"a": Bad()}])
    with pytest.raises(ZeroDivisionError):
        enc([Bad()])

    class Key:
        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            raise KeyError("compared")

    with pytest.raises(KeyError, match="compared"):
        enc([{"a": 1}, {Key(): 2}])


def test_values_that_change_their_containers():
    inner = [1, 2, 3]

    class Shrink:
        def __str__(self):
            inner.clear()
            return "s"

    inner.insert(1, Shrink())
    assert enc([inner]) == "L|\n[1|s]"

    d = {}

    class Grow:
        def __str__(self):
            d["new"] = 1
            return "g"

    d["a"] = Grow()
    d["b"] = 2
    with pytest.raises(BaseException) as info:
        enc([[d]])
    assert type(info.value).__bases__ == (BaseException,)
    assert str(info.value) == "dictionary changed size during iteration"

    e = {}

    class Swap:
        def __str__(self):
            e.pop("a")
            e["c"] = 3
            return "w"

    e["a"] = Swap()
    e["b"] = 2
    with pytest.raises(BaseException) as info:
        enc([[e]])
    assert type(info.value).__bases__ == (BaseException,)
    assert str(info.value) == "dictionary keys changed during iteration"


def nested(levels, leaf=1):
    v = leaf
    for _ in range(levels):
        v = [v]
    return v


def test_writer_stops_at_a_fixed_depth():
    assert enc([nested(512)]) == "L|\n" + "[" * 512 + "1" + "]" * 512
    loop = []
    loop.append(loop)
    cyclic = {}
    cyclic["self"] = cyclic
    for data in ([nested(513)], [loop], [{"a": loop}], [cyclic], [nested(200_000)]):
        with pytest.raises(RecursionError):
            enc(data)


# A point of two floats is written in one piece; other pairs, other lengths and the depth limit as
# any list.
@pytest.mark.parametrize("data, text", [
    ([{"g": [[1.5, 2.5], [-0.0, 1e16]]}], "L|g:m\n[[1.5|2.5]|[-0.0|1e16]]"),
    ([{"g": [[1.5, 2], [2, 1.5], [True, 1.5], [1.5, "x"], [1.5, None], [1.5, Text("t")]]}],
     "L|g:m\n[[1.5|2]|[2|1.5]|[T|1.5]|[1.5|x]|[1.5|N]|[1.5|t]]"),
    ([{"g": [[1.5, 2.5], [3.5], [], [[1.5, 2.5]], [1.5, 2.5, 3.5]]}],
     "L|g:m\n[[1.5|2.5]|[3.5]|[]|[[1.5|2.5]]|[1.5|2.5|3.5]]"),
    ([[1.5, 2.5], [[float("nan"), float("-inf")]]], "L|\n[1.5|2.5]\n[[nan|-inf]]"),
    ([{"a": nested(511, [1.5, 2.5])}], "L|a:m\n" + "[" * 512 + "1.5|2.5" + "]" * 512),
])
def test_points_of_two_floats(data, text):
    assert enc(data) == text


def test_point_past_the_depth_limit_raises():
    with pytest.raises(RecursionError):
        enc([{"a": nested(512, [1.5, 2.5])}])


# Records repeat the same str objects: each keeps its own quoting however often it comes back, and
# values that str() of an object put in place of them are read afresh.
def test_repeated_str_objects_keep_their_own_quoting():
    q, p = "a,b", "Paris"
    rows = [{"c": q, "d": p}, {"c": q, "d": p}, {"c": p, "d": q}, {"c": "".join(["a", ",b"]), "d": ""}] * 50
    assert enc(rows) == "L|c:s,d:s" + '\n"a,b",Paris\n"a,b",Paris\nParis,"a,b"\n"a,b",$0=' * 50

    class Swap:
        def __str__(self):
            for r in rows[1:]:
                r["c"] = "".join(["x", "|y"])
            return "s"

    rows = [{"c": p, "d": Swap()}] + [{"c": p, "d": q} for _ in range(3)]
    assert enc(rows) == 'L|c:s,d:m\nParis,s' + '\n"x|y","a,b"' * 3


# Records out of the first record's key order are read by key: a value whose str() drops a key of its
# record leaves null in that key's later column, and from then on so does any record's value that does.
# A record in order that comes before any record out of order keeps the values it read.
def test_str_that_drops_a_key_of_its_record():
    class Drop:
        def __init__(self, record, key):
            self.record, self.key = record, key

        def __str__(self):
            self.record.pop(self.key, None)
            return "d"

    def drop_in(record, at, key):
        record[at] = Drop(record, key)
        return record

    first = drop_in({"a": 0, "b": 1, "c": 2}, "a", "c")
    assert enc([first]) == "L|a:m,b:d,c:d\nd,1,2"
    later = drop_in({"c": 3, "a": 0, "b": 4}, "a", "c")
    assert enc([{"a": 1, "b": 1, "c": 1}, later]) == "L|a:m,b:d,c:d\n1,1,1\nd,4,N"
    after = drop_in({"a": 0, "b": 5, "c": 6}, "a", "c")
    assert enc([{"a": 1, "b": 1, "c": 1}, {"c": 3, "a": 2, "b": 4}, after]) == "L|a:m,b:d,c:d\n1,1,1\n2,4,3\nd,5,N"


def test_writer_argument_and_docstring():
    class L(list):
        pass

    assert enc(L([{"a": 1}])) == "L|a:d\n1"
    with pytest.raises(TypeError) as e:
        enc(None)
    assert str(e.value) == "argument 'data': 'NoneType' object cannot be converted to 'list'"


@pytest.mark.parametrize("text, expected", [
    ("L|", []),
    ("L|\n", []),
    ("L|{}\n{}\n\n{}\nx", [{}, {}]),
    ("L|{}\n{} \n[]", []),
    ('L|\n1\n\nfoo\n[a|b]\n{k:1}\n"a,b"', [1, "foo", ["a", "b"], {"k": 1}, "a,b"]),
    ("L|a:d,b:s\n1,x\n2", [{"a": 1, "b": "x"}, {"a": 2, "b": None}]),
    ("L|a:d\n1.5\n+7\n-\nN\n", [{"a": "1.5"}, {"a": 7}, {"a": "-"}, {"a": None}]),
    ("L|a:d\n1180591620717411303424", [{"a": "1180591620717411303424"}]),
    ("L|a:m\n1180591620717411303424", [{"a": float(2 ** 70)}]),
    ("L|a:f\n1\nabc\nINF", [{"a": 1.0}, {"a": "abc"}, {"a": math.inf}]),
    ("L|a:b\ntrue\nT\nF\n1", [{"a": None}, {"a": True}, {"a": False}, {"a": None}]),
    ('L|a:s\nN\n$0=\n"x""y"', [{"a": None}, {"a": ""}, {"a": 'x"y'}]),
    ("L|a,b:d\n1,2", [{"a": 1, "b": 2}]),
    ('L|"x,y":s,$0=:d\nv,1', [{"x,y": "v", "": 1}]),
    ('L|"a""b":d,"c:d":s\n1,x', [{'a"b': 1, "c:d": "x"}]),
    ('L|a:s\n"x\ny"', [{"a": "x\ny"}]),
    ("L|a:s\r\nv\r", [{"a:s\r": "v\r"}]),
    ("L|\r\n1", [{"\r": 1}]),
    ('L|a:m,b:m\n"q"r,s', [{"a": "q", "b": "r"}]),
    ("L|a:s,b:s\nx,", [{"a": "x", "b": ""}]),
    ("L|a:s,b:s\n[x],", [{"a": "[x]", "b": None}]),
    ('L|a:s,b:s\n"x",,', [{"a": "x", "b": ""}]),
    ('L|a:m\n[1|"x]"|N]', [{"a": [1, "x]", None]}]),
    ("L|a:m\n{k:[1|2],j:{}}", [{"a": {"k": [1, 2], "j": {}}}]),
    ("L|a:m\n{x}", [{"a": {}}]),
    ("L|a:d,\n1,2", [{"a": 1, "": 2}]),
    ("L|a:d,a:s\n1,x", [{"a": "x"}]),
    ("L|a:d,b:f,c:s,d:b,e:m,f:n\nx", [{"a": "x", "b": None, "c": None, "d": None, "e": None, "f": None}]),
    ("L|a:d\n1,2,3", [{"a": 1}]),
    ("L|a:x\n1", [{"a:x": 1}]),
    ("L|:d\n1", [{":d": 1}]),
    ("L|a:n\n5", [{"a": None}]),
    ("L|a:d\n\n\n5\n", [{"a": 5}]),
    ('L|a:s\n"unclosed,x\nmore', [{"a": '"unclosed,x\nmore'}]),
    ("L|a:m,b:s\n[1|[2],x", [{"a": "[1|[2],x", "b": None}]),
    ("L|a:m,b:s\n{a:[},x", [{"a": {"a": "["}, "b": "x"}]),
])
def test_reader_shapes_and_cuts(text, expected):
    assert same(dec(text), expected)


@pytest.mark.parametrize("letter, token, expected", [
    ("d", "", ""), ("d", "7", 7), ("d", "N", None), ("d", "T", "T"), ("d", "+", "+"), ("d", "-5", -5),
    ("d", "+05", 5), ("d", "1e3", "1e3"), ("d", "9223372036854775808", "9223372036854775808"),
    ("f", "-inf", -math.inf), ("f", "nan", math.nan), ("f", "inf", math.inf), ("f", "N", None),
    ("f", "", ""), ("f", " 1", " 1"), ("f", "1_0", "1_0"), ("f", "+.5", 0.5), ("f", "2", 2.0),
    ("f", "-Infinity", -math.inf), ("f", "1e400", math.inf), ("f", "0x1", "0x1"),
    ("s", "", ""), ("s", "$0=", ""), ("s", "N", None), ('s', '""', ""), ("s", '"', '"'),
    ("s", "T", "T"), ("s", "12", "12"),
    ("b", "T", True), ("b", "F", False), ("b", "N", None), ("b", "", None), ("b", "true", None),
    ("n", "anything", None),
])
def test_token_conversion_by_letter(letter, token, expected):
    [row] = dec(f"L|z:d,a:{letter}\n0,{token}")
    assert same(row, {"z": 0, "a": expected})


@pytest.mark.parametrize("token, expected", [
    ("N", None), ("T", True), ("F", False), ("{}", {}), ("[]", []), ("$0=", ""),
    ("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ('""', ""), ('"a""b"', 'a"b'),
    ("[|]", ["", ""]), ("[1|[2|3]|{}]", [1, [2, 3], {}]), ("[a]|b]", ["a]|b"]),
    ("{a:1,,b:2}", {"a": 1, "b": 2}), ("{a:1,a:2}", {"a": 2}), ('{"a:b":1}', {"a:b": 1}),
    ("{k:v:w}", {"k": "v:w"}), ("{1:x,N:y,T:z}", {1: "x", None: "y", True: "z"}),
    ("{[a:b,d:e}", {}), ("{k:[1|2]}", {"k": [1, 2]}),
    ("12", 12), ("-12", -12), ("+12", 12), ("1.5", 1.5), ("1e5", 100000.0), ("INF", math.inf),
    ("-NaN", math.nan), ("+", "+"), ("-", "-"), ('"a', '"a'), ("[1|2", "[1|2"), ("0x10", "0x10"),
    ("a b", "a b"), ("é", "é"),
])
def test_bare_value_tokens(token, expected):
    assert same(dec("L|\n" + token), [expected])


@pytest.mark.parametrize("text, expected", [
    ("L|a:d,a:s\n1,N", [{"a": None}]),
    ("L|a:s,a:d\nN,1", [{"a": 1}]),
    ('L|$0=:d,"":s\n1,N', [{"": None}]),
    ("L|a:d,b:d,a:n\n1,2,3", [{"a": None, "b": 2}]),
    ("L|a:d,b:b\nN,N\n1,T", [{"a": None, "b": None}, {"a": 1, "b": True}]),
])
def test_reader_none_of_a_repeated_key(text, expected):
    assert same(dec(text), expected)


# Texts that differ from one another in a single byte, at every length up to
# past the longest one the reader keeps a str for.
NEAR_TEXTS = [t[:i] + c + t[i + 1:] for w in ("abcdefghijklmnopqrs", "é日😀abcdefghijklmno") for n in range(1, 19)
              for t in [w[:n]] for i in range(n) for c in ("x", t[i])]


@pytest.mark.parametrize("rows", [
    lambda i: NEAR_TEXTS[i % len(NEAR_TEXTS)],
    lambda i: NEAR_TEXTS[(i * 7919) % len(NEAR_TEXTS)] if i % 3 else "same",
    lambda i: ("x", "y", "xy", "yx")[i % 4] if i < 200 else f"t{i}",
    lambda i: f"u{i}" if i % 9 else "again",
    lambda i: f"v{i % 40}" if i < 500 else NEAR_TEXTS[i % len(NEAR_TEXTS)],
])
def test_reader_texts_that_repeat_or_not(rows):
    data = [{"id": i, "a": rows(i), "b": None if i % 5 else rows(i + 1)} for i in range(1200)]
    assert same(dec(enc(data)), data)


@pytest.mark.parametrize("token", [
    "0.07243628666754276", "9007199254740993.0", "9007199254740995.0", "4503599627370497.5",
    "1234567890123456789.", "-0.1234567890123456789", "0.9999999999999999999", "9999999999999999999.",
    "1844674407370955161.5", "0.00000000000000000001", "0.0000000000000000000000001", "12345678901234567890.0",
])
def test_reader_long_decimals(token):
    value = float(token)
    text = f"L|f:f,m:m,l:m,d:m\n{token},{token},[{token}|[{token}]],{{k:{token}}}"
    assert same(dec(text), [{"f": value, "m": value, "l": [value, [value]], "d": {"k": value}}])


@pytest.mark.parametrize("token, expected", [
    ("[1.5|2.5]", [1.5, 2.5]), ("[1.5|2.5|3.5|4.5]", [1.5, 2.5, 3.5, 4.5]),
    ("[1.5|2.5|3.5|4.5|5.5|6.5]", [1.5, 2.5, 3.5, 4.5, 5.5, 6.5]),
    ("[1.5|2.5|3.5|4.5|x|6.5]", [1.5, 2.5, 3.5, 4.5, "x", 6.5]),
    ("[1.5|x]", [1.5, "x"]), ("[1.5|[2.5]|3.5]", [1.5, [2.5], 3.5]), ("[1.5||2.5]", [1.5, "", 2.5]),
    ("[1.5|]", [1.5, ""]), ("[1.5|2.5", "[1.5|2.5"), ("[1.5|2.5|", "[1.5|2.5|"), ("[1.5e3|2.5]", [1500.0, 2.5]),
    ("[1.5|2]", [1.5, 2]), ('[1.5|"a|b"]', [1.5, "a|b"]), ("[[1.5|2.5]|[3.5]]", [[1.5, 2.5], [3.5]]),
])
def test_reader_lists_of_numbers(token, expected):
    assert same(dec("L|\n" + token), [expected])
    assert same(dec("L|a:m\n" + token), [{"a": expected}])


@pytest.mark.parametrize("text", ["", "L", "l|", " L|", "L:", "KELB"])
def test_reader_refuses_other_texts(text):
    with pytest.raises(ValueError) as e:
        dec(text)
    assert str(e.value) == "Not a KELDO LLM payload: must start with 'L|'"


@pytest.mark.parametrize("text", ["L|a:m\n{[x]:1}", "L|\n{{}:1}", "L|\n{[]:1}"])
def test_unhashable_nested_keys_raise(text):
    with pytest.raises(TypeError, match="unhashable"):
        dec(text)


def test_reader_keys_and_rows():
    rows = dec("L|alpha:d,beta:s\n1,x\n2,y\n3,z")
    assert len({id(k) for r in rows for k in r}) == 2
    assert len({id(r) for r in rows}) == 3
    empty = dec("L|{}\n{}\n{}")
    assert empty[0] is not empty[1]


def test_reader_stops_at_a_fixed_depth():
    assert dec(enc([nested(512)])) == [nested(512)]
    assert dec("L|a:m\n" + "[" * 512 + "1" + "]" * 512) == [{"a": nested(512)}]
    for text in ("L|\n" + "[" * 513 + "1" + "]" * 513, "L|\n" + "{a:" * 600 + "1" + "}" * 600,
                 "L|\n" + "[" * 200_000 + "1" + "]" * 200_000):
        with pytest.raises(ValueError, match="^LLM value nested deeper than 512 levels"):
            dec(text)


def test_reader_refuses_rows_padded_beyond_the_limit():
    header = "L|" + ",".join(["a:d"] * 100_000)
    with pytest.raises(ValueError, match="^LLM payload expands beyond [0-9]+ items at line"):
        dec(header + "\nx" * 100_000)
    assert len(dec(header + "\nx" * 30)) == 30


def test_reader_argument_and_docstring():
    with pytest.raises(TypeError) as e:
        dec(None)
    assert str(e.value) == "argument 'text': 'NoneType' object cannot be converted to 'str'"


class _OtherHash(str):
    def __hash__(self):
        return 7


@pytest.mark.parametrize(
    "records, expected",
    [
        ([{"a": 1, _OtherHash("a"): 2}], "L|a:d\n1"),
        ([{_OtherHash("a"): 2, "a": 1}], "L|a:d\n1"),
        ([{_OtherHash("a"): 2, "a": 1, "b": 3}, {"b": 4, "a": 5}], "L|a:d,b:d\n1,3\n5,4"),
        ([{"a": 1, "b": 2}, {"b": 3, "c": 4, "a": 5}], "L|a:d,b:d,c:d\n1,2,N\n5,3,4"),
        ([{"a": 1}, {_OtherHash("b"): 2, "b": 3}], "L|a:d,b:d\n1,N\nN,3"),
    ],
)
def test_keys_of_one_name_make_one_column(records, expected):
    # Two keys of one record can share a name (a str subclass hashing apart); the name is one column, looked
    # up by an exact str of it, whichever key came first and whether or not the first record holds both.
    assert enc(records) == expected
