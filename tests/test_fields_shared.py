"""Field tokens that the typed and the dict-level encoders write alike: null, bools, integers in the signed
64-bit range and texts, quoted when they hold a bar, a quote, a line break or a backslash, or when they are
one of the reserved tokens. Floats, and values of other kinds, are each side's own."""

import pytest

import _keldo_native as kn

ENCODERS = [kn.encode_field_py, kn.encode_agent_field]


@pytest.mark.parametrize("encode", ENCODERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("value, token", [
    (None, "N"), (True, "T"), (False, "F"),
    (0, "0"), (1, "1"), (42, "42"), (-7, "-7"), (-42, "-42"),
    (2**63 - 1, "9223372036854775807"), (-(2**63), "-9223372036854775808"),
    ("", "$0="),
    ("a|b", '"a|b"'),
    ('say "hi"', '"say ""hi"""'),
    ('q"', '"q"""'),
    ("two\nwords", '"two\\nwords"'),
    ("two\nlines", '"two\\nlines"'),
    ("cr\r", '"cr\\r"'),
    ("back\\slash", '"back\\\\slash"'),
    ("a\\n", '"a\\\\n"'),
    ('mix "|\\\n\r', '"mix ""|\\\\\\n\\r"'),
    ("plain", "plain"),
    ("tab\tonly", "tab\tonly"),
    ("tab\t", "tab\t"),
    ("caf\u00e9", "caf\u00e9"),
    ("caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"),
    ("\x00\x01\x7f", "\x00\x01\x7f"),
    ("N/A", "N/A"),
    # the reserved texts are quoted so that they read back as strings
    ("N", '"N"'),
    ("T", '"T"'),
    ("F", '"F"'),
    ("$0=", '"$0="'),
    ("NN", "NN"),
    ("t", "t"),
    ("$0", "$0"),
    ("$0==", "$0=="),
    (" N", " N"),
])
def test_encode(encode, value, token):
    assert encode(value) == token
    assert encode(value=value) == token
