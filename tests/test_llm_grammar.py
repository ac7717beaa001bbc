"""Every position of the LLM form reads a scalar token as the grammar says: each column letter, in plain
and quote-aware row cuts, and every nested position (bare lines, list items in the plain and the general
list readers, past the first few numbers, dict keys and values in the plain and the general dict readers),
against a model of the grammar written here."""

import math
import re
import struct

import pytest
from hypothesis import example, given, settings, strategies as st

import _keldo_native as kn

INT_SYNTAX = re.compile(r"[+-]?[0-9]+")
FLOAT_SYNTAX = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))")
INT64 = range(-2 ** 63, 2 ** 63)


def as_int(t):
    if INT_SYNTAX.fullmatch(t) and int(t) in INT64:
        return int(t)
    return None


def as_float(t):
    return float(t) if FLOAT_SYNTAX.fullmatch(t) else None


def is_quoted(t):
    return len(t) >= 2 and t[0] == '"' and t[-1] == '"'


def nested(t):
    """A scalar token read at a nested position, a bare-value line or a column of kind m."""
    words = {"N": None, "T": True, "F": False, "$0=": "", "nan": math.nan, "inf": math.inf, "-inf": -math.inf}
    if t in words:
        return words[t]
    if t == "{}":
        return {}
    if t == "[]":
        return []
    if is_quoted(t):
        return t[1:-1].replace('""', '"')
    for read in (as_int, as_float):
        if (v := read(t)) is not None:
            return v
    return t


def under(letter, t):
    """A row token read under a column's kind letter."""
    if letter == "b":
        return {"T": True, "F": False}.get(t)
    if letter == "n":
        return None
    if letter == "d":
        if len(t) == 1:
            return int(t) if INT_SYNTAX.fullmatch(t) else None if t == "N" else t
        v = as_int(t) if len(t) > 1 else None
        return t if v is None else v
    if letter == "f":
        if t in ("-inf", "nan", "inf"):
            return float(t)
        if t == "N":
            return None
        v = as_float(t)
        return t if v is None else v
    if letter == "s":
        if t in ("", "$0="):
            return ""
        if t == "N":
            return None
        return t[1:-1].replace('""', '"') if is_quoted(t) else t
    return nested(t)


def exact(v):
    """A form of a decoded value that tells 1, 1.0 and True apart, the signs of zeros and NaNs, and key order."""
    if isinstance(v, float):
        return ("float", "nan", math.copysign(1, v)) if math.isnan(v) else ("float", struct.pack("<d", v))
    if isinstance(v, dict):
        return ("dict", [(exact(k), exact(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("list", [exact(x) for x in v])
    return (type(v).__name__, v)


def mixed_case(word):
    return st.tuples(*(st.sampled_from([c.lower(), c.upper()]) for c in word)).map("".join)


EDGE_INTEGERS = [0, 1, 9, 10, 2 ** 53, 2 ** 53 + 1, 10 ** 17, 10 ** 18 - 1, 10 ** 18, 10 ** 19 - 1, 10 ** 19,
                 2 ** 63 - 1, 2 ** 63, 2 ** 64, 2 ** 70]
integer_tokens = st.builds(
    lambda v, sign, zeros: sign + "0" * zeros + str(abs(v)),
    st.one_of(st.sampled_from(EDGE_INTEGERS + [-v for v in EDGE_INTEGERS] + [-(2 ** 63) - 1]),
              st.integers(-(2 ** 70), 2 ** 70)),
    st.sampled_from(["", "-", "+"]), st.sampled_from([0, 0, 0, 1, 2]))
float_tokens = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.floats(allow_nan=False, allow_infinity=False).map(lambda v: f"{v:.17g}"),
    st.floats(allow_nan=False, allow_infinity=False).map(lambda v: f"{v:E}"),
    st.from_regex(r"[+-]?[0-9]{0,24}\.?[0-9]{0,24}([eE][+-]?[0-9]{1,4})?", fullmatch=True),
)
word_tokens = st.builds(lambda sign, w: sign + w, st.sampled_from(["", "-", "+"]),
                        st.sampled_from(["nan", "inf", "infinity"]).flatmap(mixed_case))
reserved_tokens = st.sampled_from(["N", "T", "F", "$0=", "{}", "[]", "", "n", "t", "f", "$0", "$1=x", "-", "+",
                                   ".", "e5", "1e", "0x10", "1_0", "--1", "-i", "-in"])
SPECIALS = '\n\r",:[]{}|'
bare_text = st.text(st.characters(blacklist_characters=SPECIALS, blacklist_categories=("Cs",)), max_size=12)
quoted_tokens = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12).map(
    lambda s: '"' + s.replace('"', '""') + '"')
tokens = st.one_of(integer_tokens, float_tokens, word_tokens, reserved_tokens, bare_text, quoted_tokens)

# (text around the token "@", what it reads to around the token's value, whether the token may be empty:
# a lone empty item makes "[]", an empty list).
NESTED_POSITIONS = [
    ("L|\n@", lambda v: [v], False),
    ("L|a:m\n@", lambda v: [{"a": v}], False),
    ("L|z:d,a:m\n0,@", lambda v: [{"z": 0, "a": v}], True),
    ("L|a:m,z:m\n@,[0]", lambda v: [{"a": v, "z": [0]}], True),
    ("L|\n[@]", lambda v: [[v]], False),
    ("L|\n[x|@]", lambda v: [["x", v]], True),
    ("L|\n[@|x]", lambda v: [[v, "x"]], True),
    ("L|\n[1.5|@]", lambda v: [[1.5, v]], True),
    ("L|\n[1.5|2.5|3.5|4.5|@|5.5]", lambda v: [[1.5, 2.5, 3.5, 4.5, v, 5.5]], True),
    ("L|\n[[@]|[x]]", lambda v: [[[v], ["x"]]], False),
    ("L|\n[@|{}]", lambda v: [[v, {}]], True),
    ('L|\n["q"|@]', lambda v: [["q", v]], True),
    ("L|\n{k:@}", lambda v: [{"k": v}], True),
    ("L|\n{k:@,j:1}", lambda v: [{"k": v, "j": 1}], True),
    ('L|\n{k:@,"j":1}', lambda v: [{"k": v, "j": 1}], True),
    ("L|\n{k:[x|@]}", lambda v: [{"k": ["x", v]}], True),
    ("L|a:m\n{k:{j:[@|1]}}", lambda v: [{"a": {"k": {"j": [v, 1]}}}], True),
]
KEY_POSITIONS = [
    ("L|\n{@:1}", lambda k: [{k: 1}]),
    ("L|\n{j:1,@:2}", lambda k: [{"j": 1, k: 2}]),
    ('L|\n{@:"v"}', lambda k: [{k: "v"}]),
]
LETTERS = "bdfnsm"


def row_texts(letter, t):
    """The token under one letter as the plain cuts take it and as the quote-aware cuts do."""
    return [(f"L|z:d,{'a:' + letter}\n0,{t}", lambda v: [{"z": 0, "a": v}]),
            (f"L|a:{letter},z:m\n{t},[0]", lambda v: [{"a": v, "z": [0]}])]


def check(text, expected):
    assert exact(kn.decode_keldo_llm_native(text)) == exact(expected), text


@settings(max_examples=400, deadline=None)
@given(tokens)
@example("9223372036854775807")
@example("-9223372036854775808")
@example("9223372036854775808")
@example("-9223372036854775809")
@example("+007")
@example("²")
@example("-0")
@example("-0.0")
@example("123456789012345678")
@example("1234567890123456789")
@example("-nan")
@example("INFINITY")
@example("1e400")
@example('"a""b"')
def test_every_position_reads_a_token_by_the_grammar(t):
    for letter in LETTERS:
        for text, wrap in row_texts(letter, t):
            check(text, wrap(under(letter, t)))
    for template, wrap, may_be_empty in NESTED_POSITIONS:
        if t or may_be_empty:
            check(template.replace("@", t), wrap(nested(t)))
    if t not in ("{}", "[]"):
        for template, wrap in KEY_POSITIONS:
            check(template.replace("@", t), wrap(nested(t)))


@pytest.mark.parametrize("letter, token, expected", [
    ("d", "9223372036854775807", 2 ** 63 - 1), ("d", "-9223372036854775808", -(2 ** 63)),
    ("d", "9223372036854775808", "9223372036854775808"), ("d", "-9223372036854775809", "-9223372036854775809"),
    ("d", "999999999999999999", 10 ** 18 - 1), ("d", "-0", 0), ("d", "+", "+"), ("d", "-", "-"),
    ("m", "9223372036854775808", 9223372036854775808.0), ("m", "-9223372036854775809", -9223372036854775809.0),
    ("m", "-inf", -math.inf), ("m", "-Inf", -math.inf), ("m", "-nan", -math.nan), ("m", "-in", "-in"),
    ("f", "NaN", math.nan), ("f", "-INFINITY", -math.inf), ("f", "-0.0", -0.0), ("f", "1e-400", 0.0),
    ("s", '"x""y"', 'x"y'), ("s", 'x"', 'x"'), ("s", "$0", "$0"), ("s", "$0=", ""),
])
def test_edge_tokens(letter, token, expected):
    for text, wrap in row_texts(letter, token):
        check(text, wrap(expected))
    assert exact(under(letter, token)) == exact(expected)
