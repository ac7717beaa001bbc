"""The standalone field token functions: encode_agent_field's rules and plain float form, and
decode_agent_field, which never refuses a token."""

import math

import numpy as np
import pytest

import _keldo_native as kn
from host_values import Index, Real, Text


# Null, bools, integers and texts are written as the typed encoder writes them: test_fields_shared.py.
@pytest.mark.parametrize("value, token", [
    (np.bool_(True), "T"), (np.bool_(False), "F"), (Index(5), "5"), (np.int32(-3), "-3"),
    (1.0, "1"), (0.1, "0.1"), (2.5, "2.5"), (-2.5, "-2.5"), (1e16, "10000000000000000"), (1e-7, "0.0000001"),
    (-0.0, "-0"), (0.0, "0"), (5e-324, "0." + "0" * 323 + "5"), (1.5e300, "15" + "0" * 299),
    (float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf"), (Real(0.25), "0.25"),
    (2**64, "18446744073709552000"), (-(2**63) - 1, "-9223372036854776000"), (10**400, "1" + "0" * 400),
    (Text(""), ""), ([1, 2], "[1, 2]"), ({"k": "a|b"}, "\"{'k': 'a|b'}\""), (b"x", "b'x'"),
    (Text("x\ud800"), "x\ufffd"), ("y\udfff", "y\ufffd"), ("z\ud800|", '"z\ufffd|"'),
    (Text("\ud55c\udc00\ud55c"), "\ud55c\ufffd\ud55c"),
])
def test_encode(value, token):
    assert kn.encode_agent_field(value) == token


@pytest.mark.parametrize("text", ["N", "T", "F", "$0="])
def test_reserved_texts_are_quoted(text):
    token = kn.encode_agent_field(text)
    assert token == f'"{text}"'
    assert kn.decode_agent_field(token, "s") == text
    assert kn.encode_agent_field(Text(text)) == f'"{text}"'


def test_encode_conversion_order_and_discarded_errors():
    class Both:
        def __index__(self):
            return 3

        def __float__(self):
            return 9.5

    class BadIndex:
        def __index__(self):
            raise ValueError("no index")

        def __float__(self):
            return 1.25

    class Nothing:
        def __index__(self):
            raise ValueError("no index")

        def __float__(self):
            raise ValueError("no float")

        def __str__(self):
            return "text"

    assert kn.encode_agent_field(Both()) == "3"
    assert kn.encode_agent_field(BadIndex()) == "1.25"
    assert kn.encode_agent_field(Nothing()) == "text"


def test_str_error_is_raised():
    class Raises:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError, match="no text"):
        kn.encode_agent_field(Raises())


def test_backslash_round_trip():
    token = kn.encode_agent_field("\\n")
    assert token == '"\\\\n"'
    assert kn.decode_agent_field(token, "s") == "\\n"


@pytest.mark.parametrize("token, type_char, value", [
    ("T", "d", True), ("F", "s", False), ("N", "b", None), ("N", "", None), ("T", "xyz", True),
    ("$0=", "f", ""), ("$0=", "d", ""),
    ("5", "d", 5), ("+5", "d", 5), ("-0", "d", 0), ("5x", "d", "5x"), ("", "d", ""), ("-", "d", "-"),
    ("9223372036854775808", "d", "9223372036854775808"), ('"5"', "d", '"5"'),
    ("true", "b", True), ("1", "b", True), ("false", "b", False), ("0", "b", False), ("yes", "b", "yes"),
    ("True", "b", "True"), ('"1"', "b", '"1"'),
    ("1e3", "f", 1000.0), ("inf", "f", math.inf), ("-inf", "f", -math.inf), ("-Infinity", "f", -math.inf),
    (".5", "f", 0.5), ("1e400", "f", math.inf), ("1,5", "f", "1,5"), ("x", "f", "x"), ('"2.5"', "f", '"2.5"'),
    ('"a|b"', "s", "a|b"), ('"a""b"', "x", 'a"b'), ('"a\\nb"', "s", "a\nb"), ('"a\\tb"', "s", "a\\tb"),
    ('"ab\\"', "s", "ab\\"), ('"x"', "", "x"), ('"x"', "ss", "x"), ('"x"', "\u00e9", "x"), ("5", "", "5"),
    ("5", "\u00e9", "5"), ("true", "bb", "true"), ('"', "s", '"'), ("plain", "s", "plain"), ("", "s", ""),
])
def test_decode(token, type_char, value):
    out = kn.decode_agent_field(token, type_char)
    assert out == value and type(out) is type(value)


@pytest.mark.parametrize("token", ["nan", "NaN", "-nan"])
def test_decode_nan(token):
    assert math.isnan(kn.decode_agent_field(token, "f"))


def test_argument_errors():
    with pytest.raises(TypeError) as e:
        kn.decode_agent_field(5, "d")
    assert str(e.value) == "argument 'token': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as e:
        kn.decode_agent_field("5", None)
    assert str(e.value) == "argument 'type_char': 'NoneType' object cannot be converted to 'str'"
    with pytest.raises(TypeError):
        kn.encode_agent_field()
