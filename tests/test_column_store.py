"""Reading lists of dicts into columns: key order, missing keys, interning order, bad input and
user code that changes the list or the dicts while they are read."""

import pytest

import _keldo_native as kn


def text(data, limit=64):
    return kn.encode_text_records_native(data, limit)


@pytest.mark.parametrize("data, out", [
    ([{"a": 1, "b": 2}, {"b": 3, "a": 4}], "records[2]:a:d,b:d\n1\t2\n4\t3"),
    ([{"a": 1, "b": 2}, {"a": 5}], "records[2]:a:d,b:d\n1\t2\n5\tN"),
    ([{"a": 1}, {"a": 2, "z": 9}], "records[2]:a:d\n1\n2"),
    ([{"a": 1, "b": 2}, {"a": 7, "c": 8}], "records[2]:a:d,b:d\n1\t2\n7\tN"),
    # a non-str or unencodable key in a later record is ignored
    ([{"a": 1}, {1: 5, "a": 2}], "records[2]:a:d\n1\n2"),
    ([{"a": 1}, {"\ud800": 5}], "records[2]:a:d\n1\nN"),
    ([{"a": 1}, {"a": 2, "\ud800": 5}], "records[2]:a:d\n1\n2"),
])
def test_records_read_by_key_order_or_by_name(data, out):
    assert text(data) == out


def test_interning_order_is_record_by_record_column_by_column():
    data = [{"k": "xxx", "m": "yyy"}, {"k": "yyy", "m": "zzz"}, {"k": "zzz", "m": "xxx"}]
    assert text(data).split("\n")[0] == "POOL:xxx,yyy,zzz"
    # the second record leaves the key-order path: its values are interned in column order
    data = [{"k": "ccc", "m": "ddd"}, {"m": "bbb", "k": "aaa"}, {"k": "bbb", "m": "aaa"},
            {"k": "ccc", "m": "ddd"}]
    assert text(data).split("\n")[0] == "POOL:ccc,ddd,aaa,bbb"


def test_extra_keys_are_never_converted():
    class Boom:
        def __index__(self):
            raise AssertionError("converted")

    data = [{"a": 1}, {"a": 2, "x": Boom()}, {"x": Boom(), "a": 3}]
    assert text(data) == "records[3]:a:d\n1\n2\n3"
    # extra strings are not interned: "hello" would otherwise be pooled
    data = [{"a": 1}] + [{"a": 2, "x": "hello"}] * 5
    assert "POOL" not in text(data)


@pytest.mark.parametrize("data, exc, message", [
    ([5], TypeError, "'int' object cannot be converted to 'dict'"),
    ([{"x": 1}, 5], TypeError, "'int' object cannot be converted to 'dict'"),
    ([{}, 5], TypeError, "'int' object cannot be converted to 'dict'"),
    ([{1: 2}], TypeError, "'int' object cannot be converted to 'str'"),
    ([{"a": 1}, {"a": "\ud800"}], UnicodeEncodeError, None),
    ([{"\ud800": 1}], UnicodeEncodeError, None),
])
@pytest.mark.parametrize("writer", [kn.encode_text_records_native, kn.encode_binary_records_native])
def test_bad_items(writer, data, exc, message):
    with pytest.raises(exc) as info:
        writer(data)
    if message:
        assert str(info.value) == message


def test_key_comparison_error_propagates():
    class Key(str):
        def __hash__(self):
            return hash("a")

        def __eq__(self, other):
            raise ZeroDivisionError("no compare")

    data = [{"a": 1, "b": 2}, {Key("q"): 5}]
    with pytest.raises(ZeroDivisionError):
        text(data)


def test_list_shortened_by_user_code():
    data = []

    class Shrink:
        def __index__(self):
            data.clear()
            return 7

    data.extend([{"a": 1}, {"a": Shrink()}, {"a": 3}])
    # records cut off the list are nulls to every writer; the count stays the one read at the start
    assert text(data) == "records[3]:a:d\n1\n7\nN"
    data.extend([{"a": 1}, {"a": Shrink()}, {"a": 3}])
    out = kn.encode_binary_records_native(data)
    assert out == b"KELB\x03\x03" + bytes.fromhex("0b 03 01 01 01 61 00 07 03 03 02 03 0e 06")


def test_item_replaced_while_converting():
    data = []

    class Replace:
        def __index__(self):
            data[1] = 5
            data[2] = {"a": "later"}
            return 9

    data.extend([{"a": 1}, {"a": Replace()}, {"a": 3}])
    assert text(data) == "records[3]:a:s\n1\n9\nlater"


def test_value_deleted_while_converting():
    class Drop:
        def __init__(self):
            self.record = None

        def __float__(self):
            self.record.clear()
            self.record["b"] = 1
            return 1.5

    d = Drop()
    rec = {"b": d}
    d.record = rec
    del d
    # the name path holds its own reference to the value while converting it
    assert text([{"b": 0, "c": 0}, rec]) == "records[2]:b:s,c:d\n0\t0\n1.5\tN"


def near_strings():
    """Texts of every length up to 24, and for each one the texts that differ from it in a single
    byte at each position: equal lengths and hashes that share bits must still tell them apart."""
    out = []
    for n in range(25):
        base = "".join(chr(0x61 + i % 26) for i in range(n))
        out.append(base)
        out.extend(base[:i] + "Z" + base[i + 1:] for i in range(n))
        out.append(base + "\u00e9")
    return out


NEAR = near_strings()


@pytest.mark.parametrize("records, distinct", [
    (10, True),
    (300, True),
    # past 1024 records a table for records of new strings is sized early, the rest later
    (1500, True),
    (5000, True),
    (5000, False),
])
def test_many_strings_keep_their_ids_across_calls_of_every_size(records, distinct):
    data = [{"a": f"\u00e9{i}" if distinct else f"r{i % 300}", "b": NEAR[i % len(NEAR)],
             "c": str(i % 7)} for i in range(records)]
    # tables kept from a larger call serve a smaller one, and grow again for the next
    for call in (data, data[:7], data[: records // 2], data):
        assert kn.decode_binary_records_native(kn.encode_binary_records_native(call)) == call
        assert kn.decode_text_records_native(text(call)) == call


# Pairs of texts of one length whose hashes share their upper 32 bits, the bits that place a text
# in the interner's table: the second lands on the first one's slot and must pass it.
@pytest.mark.parametrize("first, second", [
    ("DSr#", "Bw]}"),
    ("pppppelr!", "pppppu4'("),
    ("pppppppp}Q6a", "pppppppp{}#;"),
])
def test_strings_whose_hash_bits_collide_stay_apart(first, second):
    data = [{"a": first}, {"a": second}, {"a": first}, {"a": "".join(list(second))}]
    assert kn.decode_binary_records_native(kn.encode_binary_records_native(data)) == data
    assert text([{"a": first, "b": second}] * 3).split("\n")[0] == f"POOL:{first},{second}"


FLOOD_CHILD = """
import hashlib, sys
import _keldo_native as kn
import bench_flooding as bf
strings = bf.colliding(1500) + bf.random_strings(300)
data = [{"a": s, "b": strings[(7 * i) % len(strings)], "n": i} for i, s in enumerate(strings * 2)]
encoder = kn.KeldoStreamEncoder()
encoder.feed_records(data)
outputs = [kn.encode_text_records_native(data).encode(), kn.encode_binary_records_native(data),
           kn.KeldoDictNative(data).encode_text().encode(), b"".join(encoder.finish()),
           b"".join(kn.encode_binary_stream_chunked(data, 500))]
assert kn.decode_binary_records_native(outputs[1]) == data
print(hashlib.sha256(b"|".join(outputs)).hexdigest())
"""


def test_strings_of_one_unseeded_hash_write_the_same_bytes_in_every_process():
    # Enough of them exhaust the fast hash's credit, and the interner goes on
    # with the keyed hash, whose key each process draws anew: the output must
    # not show it.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    digests = {subprocess.run([sys.executable, "-c", FLOOD_CHILD], env=env, capture_output=True, text=True,
                              check=True).stdout for _ in range(3)}
    assert len(digests) == 1


def test_values_changed_by_an_earlier_column_of_a_record_out_of_order():
    class Change:
        def __init__(self, record):
            self.record = record

        def __index__(self):
            self.record["c"] = "new"
            self.record["b"] = 5
            return 7

    rec = {"c": "old", "b": 2}
    rec["a"] = Change(rec)
    # the cells after the one whose conversion ran user code are those the record holds then
    assert text([{"a": 0, "b": 0, "c": "x"}, rec]) == "records[2]:a:d,b:d,c:s\n0\t0\tx\n7\t5\tnew"


def test_first_keys_of_one_text_both_read_the_later_records_value():
    class Other(str):
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

    first = {"a": 1, Other("a"): 2}
    # a later record out of order is read by name: both columns find its "a"
    assert text([first, {"z": 0, "a": 3}]) == "records[2]:a:d,a:d\n1\t2\n3\t3"


@pytest.mark.parametrize("writer", [kn.encode_text_records_native, kn.encode_binary_records_native,
                                    lambda d: kn.KeldoDictNative(d).encode_text()])
def test_records_out_of_order_read_as_by_name(writer):
    # keys met again by identity, new key objects of the same names, missing and extra keys, a
    # record with a key that is not an exact str, and one in order between them
    class Name(str):
        pass

    keys = ["k%d" % i for i in range(12)]
    first = {k: i for i, k in enumerate(keys)}
    later = []
    for r in range(40):
        chosen = keys[r % 5:] if r % 3 else keys[::-1]
        rec = {(k if r % 2 else "".join(list(k))): (f"s{r % 7}" if i % 2 else r * i) for i, k in enumerate(chosen)}
        if r % 4 == 0:
            rec["extra"] = "x"
        if r % 9 == 0:
            rec[Name("k0")] = "by name"
        later.append(rec)
    data = [first] + later
    by_name = [first] + [{k: rec[k] for k in keys if k in rec} for rec in later]
    assert writer(data) == writer(by_name)
