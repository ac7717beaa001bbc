"""Every writer's output read back by its reader, over generated data.

Known lossy cases of each form, kept out of the generated data and pinned in the tables below:
- binary records: ints beyond 64 bits come back as floats (or None), other objects as None;
- text records: TAB, LF, CR and backslash in values come back in their escaped form (so do line
  breaks in names), the strings "N", "$0=" and strings beginning with "#" read as tokens, names
  holding "," split the header, mixed columns come back as strings, and a row whose first value
  begins with "@" comes back with the writer's backslash in front of it;
- LLM form: strings that read as tokens ("N", "T", "12", "1.5", "nan", "$0=" ...), ints beyond
  64 bits, the column name "$0=" and objects other than dicts and lists (written as their str()).
"""

import math
import struct

import pytest
from hypothesis import given, settings, strategies as st

import _keldo_native as kn

I64 = st.integers(-2 ** 63, 2 ** 63 - 1)


def norm(v):
    """Comparable form: floats by bit pattern, containers recursively, dict order kept."""
    if isinstance(v, float):
        return ("f", struct.pack(">d", v) if not math.isnan(v) else "nan")
    if isinstance(v, dict):
        return ("d", [(norm(k), norm(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("l", [norm(x) for x in v])
    return (type(v).__name__, v)


def binary_cell(v):
    if v is None or isinstance(v, (bool, str, float)):
        return v
    if isinstance(v, int):
        if -2 ** 63 <= v < 2 ** 63:
            return v
        try:
            return float(v)
        except OverflowError:
            return None
    return None


binary_values = st.one_of(st.none(), st.booleans(), I64, st.floats(),
                          st.integers(2 ** 63, 2 ** 80), st.just(10 ** 400), st.just([1]),
                          st.text(max_size=6), st.sampled_from(["hello", "hello", "Paris", "ab"]))
binary_keys = st.text(max_size=3)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.dictionaries(binary_keys, binary_values, max_size=5), max_size=20),
       st.integers(0, 70))
def test_binary_records_round_trip(data, limit):
    payload = kn.encode_binary_records_native(data, limit)
    names = list(data[0]) if data else []
    expected = [{k: binary_cell(r.get(k)) for k in names} for r in data] if names else []
    assert norm(kn.decode_binary_records_native(payload)) == norm(expected)
    for window in kn.encode_binary_stream_chunked(data, 3, limit):
        kn.decode_binary_records_native(window)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.dictionaries(binary_keys, binary_values, min_size=1, max_size=4), min_size=1,
                max_size=12), st.integers(0, 70), st.integers(1, 3))
def test_payloads_of_the_dict_classes_and_the_stream_encoder_read_back(data, limit, copies):
    names = list(data[0])
    expected = [{k: binary_cell(r.get(k)) for k in names} for r in data]
    plain = kn.KeldoDictNative(data, False, limit)
    full = kn.KeldoDictFullNative(data, limit)
    for payload in (plain.encode_binary(), plain.encode_binary_pooled(),
                    plain.encode_binary_pooled_raw(), full.encode_binary()):
        assert norm(kn.decode_binary_records_native(payload)) == norm(expected)
    encoder = kn.KeldoStreamEncoder(limit, 256)
    many = data * (100 * copies)
    encoder.feed_records(many)
    rows = [r for p in encoder.finish() for r in kn.decode_binary_records_native(p)]
    assert norm(rows) == norm(expected * (100 * copies))


def escaped(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def escaped_name(s):
    return s.replace("\n", "\\n").replace("\r", "\\r")


def float_text(x):
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    r = repr(x)
    if "e" in r:
        mantissa, exponent = r.split("e")
        return f"{mantissa}e{int(exponent)}"
    return r


def text_letter(cells):
    kinds = {type(c) for c in cells if c is not None}
    if bool in kinds:
        return "b" if kinds == {bool} else "s"
    if int in kinds:
        return "d" if kinds == {int} else "s"
    if str in kinds:
        return "s"
    return "f" if float in kinds else "n"


def text_value(v, letter):
    if v is None or letter != "s":
        return v
    if isinstance(v, str):
        return escaped(v)
    if isinstance(v, bool):
        return "T" if v else "F"
    if isinstance(v, float):
        return float_text(v)
    return str(v)


def same_value(got, want):
    return norm(got) == norm(want) or (
        isinstance(want, str) and want.startswith("@") and got == "\\" + want)


text_strings = st.one_of(
    st.text(st.sampled_from("ab é;,=:@\t\n\r\\#"), max_size=6),
    st.sampled_from(["Paris", "Berlin", "Paris", "x;y", "a,b", "@home", "tab\there", "back\\slash"]),
).filter(lambda s: s not in ("N", "$0=") and not s.startswith("#"))
text_values = st.one_of(st.none(), st.booleans(), I64, st.floats(), text_strings)
text_names = st.text(st.sampled_from("ab:=@; \n\r\t"), max_size=3).filter(lambda s: "," not in s)


@st.composite
def text_records(draw):
    names = draw(st.lists(text_names, min_size=1, max_size=4,
                          unique_by=escaped_name))
    column = st.sampled_from(names)
    # Columns of one kind, mixed columns and the odd missing key.
    kinds = {n: draw(st.sampled_from(["one", "mixed"])) for n in names}
    typed = {n: draw(st.sampled_from([st.booleans(), I64, st.floats(), text_strings])) for n in names}
    rows = draw(st.integers(1, 14))
    data = []
    for r in range(rows):
        rec = {}
        for n in names:
            if r and draw(st.integers(0, 9)) == 0:
                continue
            strategy = text_values if kinds[n] == "mixed" else st.one_of(st.none(), typed[n])
            rec[n] = draw(strategy)
        if r and draw(st.booleans()):
            rec[draw(st.text(max_size=2))] = 1
        data.append(rec)
    data[0] = {n: data[0].get(n) for n in names}
    return data


@settings(max_examples=400, deadline=None)
@given(text_records(), st.integers(0, 70))
def test_text_records_round_trip(data, limit):
    text = kn.encode_text_records_native(data, limit)
    rows = kn.decode_text_records_native(text)
    names = list(data[0])
    letters = {n: text_letter([r.get(n) for r in data]) for n in names}
    assert len(rows) == len(data)
    for got, rec in zip(rows, data):
        assert sorted(got) == sorted(escaped_name(n) for n in names)
        bumped = 0
        for n in names:
            want = text_value(rec.get(n), letters[n])
            value = got[escaped_name(n)]
            assert same_value(value, want), (n, value, want)
            bumped += value != want and not (value != value and want != want)  # NaN reads back as NaN
        assert bumped <= 1


@pytest.mark.parametrize("data, expected", [
    ([{"a": "x\ty"}], [{"a": "x\\ty"}]),
    ([{"a\nb": 1}], [{"a\\nb": 1}]),
    ([{"a": "N"}], [{"a": None}]),
    ([{"a": "$0="}], [{"a": ""}]),
    ([{"a": "#0"}, {"a": "hello"}, {"a": "hello"}], [{"a": "hello"}, {"a": "hello"}, {"a": "hello"}]),
    ([{"a,b": 1}], [{"b": 1}]),
    ([{"a": 1}, {"a": "x"}], [{"a": "1"}, {"a": "x"}]),
    ([{"a": "@x", "b": 1}, {"a": "y", "b": 2}], [{"a": "\\@x", "b": 1}, {"a": "y", "b": 2}]),
    # the writer keeps these apart where the form cannot: no value moves or drops another
    ([{"a": "x;y"}, {"a": "x;y"}], [{"a": "x;y"}, {"a": "x;y"}]),
    ([{"a": "p,q"}] * 5, [{"a": "p,q"}] * 5),
    ([{"k=v": "s"}, {"k=v": "s"}], [{"k=v": "s"}, {"k=v": "s"}]),
])
def test_text_records_known_lossy_cases(data, expected):
    assert kn.decode_text_records_native(kn.encode_text_records_native(data)) == expected


def reads_as_token(s):
    if s in ("N", "T", "F", "$0=", "{}", "[]", "nan", "inf", "-inf"):
        return True
    try:
        float(s)
        return True
    except ValueError:
        return False


llm_strings = st.one_of(
    st.text(st.sampled_from('ab ,:[]{}|"\n\r\t\\$@0é'), max_size=6),
    st.sampled_from(["x,y", "a:b", '"q"', "[1|2]", "{k:v}", "line\nbreak", ""]),
).filter(lambda s: not reads_as_token(s) or s == "")
llm_scalars = st.one_of(st.none(), st.booleans(), I64, st.floats(), llm_strings)
llm_values = st.recursive(
    llm_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.one_of(llm_strings, I64), inner, max_size=3)),
    max_leaves=8)
llm_names = llm_strings.filter(lambda s: s != "$0=")


def discovered(data):
    names = []
    for rec in data:
        for k in rec:
            if k not in names:
                names.append(k)
    return names


@settings(max_examples=150, deadline=None)
@given(st.lists(st.dictionaries(llm_names, llm_values, max_size=4), min_size=1, max_size=8))
def test_llm_records_round_trip(data):
    text = kn.encode_keldo_llm_native(data)
    names = discovered(data)
    expected = [{n: r.get(n) for n in names} for r in data] if names else [{} for _ in data]
    assert norm(kn.decode_keldo_llm_native(text)) == norm(expected)


@settings(max_examples=100, deadline=None)
@given(st.lists(llm_values, min_size=1, max_size=8).filter(lambda v: not isinstance(v[0], dict)))
def test_llm_bare_values_round_trip(data):
    assert norm(kn.decode_keldo_llm_native(kn.encode_keldo_llm_native(data))) == norm(data)


@pytest.mark.parametrize("data, expected", [
    ([{"a": "N"}], [{"a": None}]),
    ([{"a": "12"}, {"a": 1}], [{"a": 12}, {"a": 1}]),
    ([{"a": "T"}, {"a": 1}], [{"a": True}, {"a": 1}]),
    ([{"a": 2 ** 70}], [{"a": str(2 ** 70)}]),
    ([{"a": [2 ** 70]}], [{"a": [float(2 ** 70)]}]),
    ([{"$0=": 1}], [{"": 1}]),
    ([{"a": (1, 2)}], [{"a": "(1, 2)"}]),
])
def test_llm_known_lossy_cases(data, expected):
    assert kn.decode_keldo_llm_native(kn.encode_keldo_llm_native(data)) == expected


# Names enough to pass over every slot of the readers' table of kept name strs many times, with names
# that differ in one byte, non-ASCII names and names on both sides of the longest length kept.
CHURNED_NAMES = ([f"n{i}" for i in range(1500)] + [f"é{i}日" for i in range(300)]
                 + ["k" * n for n in range(60, 70)] + ["k" * 63 + "j", "j" + "k" * 63])


@pytest.mark.parametrize("form", ["text", "binary", "llm"])
def test_column_names_read_back_after_the_kept_names_are_churned(form):
    enc = {"text": kn.encode_text_records_native, "binary": kn.encode_binary_records_native,
           "llm": kn.encode_keldo_llm_native}[form]
    dec = {"text": kn.decode_text_records_native, "binary": kn.decode_binary_records_native,
           "llm": kn.decode_keldo_llm_native}[form]
    # One record and three: the binary form writes the first as a dict and the others as columns.
    lists = [[{name: i, "same": -i}] * (1 + 2 * (i % 2)) for i, name in enumerate(CHURNED_NAMES)]
    payloads = [enc(data) for data in lists]
    for _ in range(2):
        for data, payload in zip(lists, payloads):
            assert dec(payload) == data


@pytest.mark.parametrize("width", [31, 32, 33, 64, 65, 100])
@pytest.mark.parametrize("rows", [1, 3, 40])
def test_wide_records_with_many_pooled_strings_round_trip(width, rows):
    # Widths on both sides of the tables the writers hold inline for a few columns, and more repeated
    # distinct strings than their inline use counts: each column keeps its own kind letter.
    def value(r, c):
        return [r * 7 - c, c + r / 4, f"word-{(r + c) % 70}", (r + c) % 2 == 0, None if r % 2 else c][c % 5]

    def by_name(records):  # the text form may write a column of runs ahead of the others
        return [norm(dict(sorted(record.items()))) for record in records]

    data = [{f"c{c}": value(r, c) for c in range(width)} for r in range(rows)]
    for enc, dec in [(kn.encode_text_records_native, kn.decode_text_records_native),
                     (kn.encode_binary_records_native, kn.decode_binary_records_native),
                     (kn.encode_keldo_llm_native, kn.decode_keldo_llm_native)]:
        assert by_name(dec(enc(data))) == by_name(data)
    native = kn.KeldoDictNative(data)
    assert native.encode_text() == kn.encode_text_records_native(data)
    assert by_name(kn.decode_binary_records_native(native.encode_binary())) == by_name(data)
    for window in kn.encode_binary_stream_chunked(data, 7):
        kn.decode_binary_records_native(window)
