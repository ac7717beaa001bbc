"""Field tokens of the typed agent protocol as encode_field_py writes them, the schema table and the constant
functions. How rows read the tokens of each column letter, on both implementations, is in test_rows_shared.py."""

import random

import pytest

import _keldo_native as kn
from builders import META

TYPES = ["msg", "tool", "res", "plan", "obs", "err", "mem", "rag", "hyp", "cot"]
COLUMNS = [9, 7, 8, 7, 7, 8, 8, 9, 8, 8]


# Null, bools, integers and texts are written as the dict-level encoder writes them: test_fields_shared.py.
@pytest.mark.parametrize("value, token", [
    (1.0, "1.0"),
    (3.0, "3.0"),
    (0.1, "0.1"),
    (1e16, "1e16"),
    (1e15, "1000000000000000.0"),
    (0.0001, "0.0001"),
    (0.00001, "1e-5"),
    (9.999e-5, "9.999e-5"),
    (1.5e-7, "1.5e-7"),
    (1.2345678901234568e17, "1.2345678901234568e17"),
    (5e-324, "5e-324"),
    (-0.0, "-0.0"),
    (0.0, "0.0"),
    (float("nan"), "nan"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (2 ** 63, "9.223372036854776e18"),
])
def test_encode_field(value, token):
    assert kn.encode_field_py(value) == token
    assert kn.encode_field_py(value=value) == token


def test_encode_field_refusals():
    for value in ([], {}, b"", (1,), 10 ** 400):
        with pytest.raises(ValueError) as info:
            kn.encode_field_py(value)
        assert str(info.value) == "unsupported field type"
    with pytest.raises(TypeError) as info:
        kn.encode_field_py()
    assert str(info.value) == "encode_field_py() missing 1 required positional argument: 'value'"
    with pytest.raises(UnicodeEncodeError):
        kn.encode_field_py("\udcff")


def test_reserved_texts_no_longer_break_rows():
    # "N" in a required field, "T" as an id: both made rows unreadable when written bare.
    for text in ("N", "T", "F"):
        row = kn.encode_record_py({"type": "tool", "id": text, "thread_id": "th", "step": 0,
                                   "fields": [text, text, text]})
        assert row == f'tool|"{text}"|th|0|"{text}"|"{text}"|"{text}"'
        assert kn.decode_record_py(row)["fields"] == [text] * 3
    # the bare tokens still read as before
    assert kn.decode_record_py("tool|N|$0=|N|a|$0=|c") == {
        "type": "tool", "id": "", "thread_id": "", "step": 0, "fields": ["a", "", "c"], "meta": {}}


def test_token_costs_of_rows_follow_the_quoting():
    row = kn.encode_record_py({"type": "tool", "id": "N", "thread_id": "th", "step": 0,
                               "fields": ["a", "b", "c"]})
    assert kn.count_tokens_py(row) == kn.count_tokens_py('tool|"N"|th|0|a|b|c')


@pytest.mark.parametrize("name, columns", list(zip(TYPES, COLUMNS)))
def test_field_count(name, columns):
    assert kn.field_count_py(name) == columns
    assert kn.field_count_py(record_type=name) == columns


@pytest.mark.parametrize("name", ["MSG", "Msg", " msg", "msg ", "", "message", "cot\x00", "t"])
def test_field_count_unknown_type(name):
    with pytest.raises(ValueError) as info:
        kn.field_count_py(name)
    assert str(info.value) == "unknown type: " + name


def test_field_count_conversion():
    with pytest.raises(TypeError) as info:
        kn.field_count_py(3)
    assert str(info.value) == "argument 'record_type': 'int' object cannot be converted to 'str'"


def test_schema_columns_match_rows():
    # A row of each type with the right number of columns decodes; one column fewer fails.
    for name, columns in zip(TYPES, COLUMNS):
        tokens = [name, "i", "t", "0"] + ["T"] * (columns - 4)
        rec = kn.decode_record_py("|".join(tokens))
        assert rec["type"] == name and len(rec["fields"]) == columns - 4
        with pytest.raises(RuntimeError) as info:
            kn.decode_record_py("|".join(tokens[:-1]))
        assert str(info.value) == (f'parse error: type "{name}" expects {columns} fields, '
                                   f"got {columns - 1}")


def test_constants_and_lists():
    assert kn.agent_magic() == kn.AGENT_MAGIC == "KELDO-AGENT v1"
    assert kn.agent_version() == kn.AGENT_VERSION == "1.0.0"
    assert kn.record_types_py() == TYPES
    assert kn.meta_field_names_py() == META
    first = kn.record_types_py()
    first.append("zzz")
    assert kn.record_types_py() == TYPES and kn.record_types_py() is not kn.record_types_py()
    names = kn.meta_field_names_py()
    names.clear()
    assert kn.meta_field_names_py() == META


@pytest.mark.parametrize("f", ["agent_magic", "agent_version", "meta_field_names_py",
                               "record_types_py"])
def test_parameterless_functions_refuse_arguments(f):
    fn = getattr(kn, f)
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(TypeError):
        fn(x=1)
    with pytest.raises(TypeError):
        fn(None)


def test_registry_places():
    names = kn.__all__
    order = ["AGENT_MAGIC", "AGENT_VERSION", "count_tokens_py", "count_tokens_with_overhead_py",
             "estimate_tokens_py", "encode_field_py", "encode_record_py", "decode_record_py",
             "encode_payload_py", "decode_payload_py"]
    at = names.index("AGENT_MAGIC")
    assert names[at:at + len(order)] == order
    assert names[-5:] == ["agent_magic", "agent_version", "meta_field_names_py",
                          "record_types_py", "field_count_py"]


@pytest.mark.parametrize("special, escaped", [("|", "|"), ('"', '""'), ("\\", "\\\\"),
                                              ("\n", "\\n"), ("\r", "\\r")])
def test_quoting_byte_found_at_every_position(special, escaped):
    # Strings of every length up to past two blocks of sixteen bytes, the byte at every place.
    for n in range(1, 40):
        plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ"[:n]
        assert kn.encode_field_py(plain) == plain
        for at in range(n):
            text = plain[:at] + special + plain[at + 1:]
            assert kn.encode_field_py(text) == '"' + plain[:at] + escaped + plain[at + 1:] + '"'
            twice = text + special
            assert kn.encode_field_py(twice) == '"' + plain[:at] + escaped + plain[at + 1:] + escaped + '"'


@pytest.mark.parametrize("density", [0.05, 0.3, 0.7, 1.0])
def test_escapes_in_any_mix_and_density(density):
    # Escapes of every kind, alone or in runs, anywhere in steps of sixteen bytes, beside bytes that quote
    # without being escaped and multi-byte characters.
    escaped = {'"': '""', "\\": "\\\\", "\n": "\\n", "\r": "\\r"}
    rng = random.Random(int(density * 100))
    for n in range(1, 90):
        for _ in range(4):
            text = "".join(rng.choice('"\\\n\r') if rng.random() < density else rng.choice("ab|\u00e9\u4e2d")
                           for _ in range(n))
            if not any(c in text for c in '"\\\n\r|'):
                continue
            token = '"' + "".join(escaped.get(c, c) for c in text) + '"'
            assert kn.encode_field_py(text) == token
            assert kn.encode_agent_field(text) == token


def test_bytes_one_bit_away_from_quoting_bytes_are_plain():
    # UTF-8 bytes 0x8a, 0x8d, 0xa2, 0xdc and 0xfc differ from LF, CR, '"', '\\' and '|' in the top bit.
    pieces = "\u010a\u010d\u00a2\u071c\u00fc\u0722\u00dc"
    for n in range(1, 30):
        text = (pieces * 5)[:n]
        assert kn.encode_field_py(text) == text
        assert kn.encode_field_py("x" * n + "*,{~\x7f") == "x" * n + "*,{~\x7f"
