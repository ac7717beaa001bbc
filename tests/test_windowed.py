"""Windowed binary encoding: window counts, one store per window, and the errors of the whole call."""

import pytest
from hypothesis import given, settings, strategies as st

import _keldo_native as kn
from builders import HEADER


def chunked(*args, **kwargs):
    return kn.encode_binary_stream_chunked(*args, **kwargs)


def single(records, limit=64):
    return kn.encode_binary_records_native(records, limit)


def test_empty_list_gives_one_bare_header():
    assert chunked([]) == [HEADER]
    assert chunked([], 0) == [HEADER]


def test_default_window_of_a_thousand():
    data = [{"i": i, "s": f"v{i % 7}"} for i in range(2500)]
    out = chunked(data)
    assert [len(kn.decode_binary_records_native(p)) for p in out] == [1000, 1000, 500]
    assert out == [single(data[:1000]), single(data[1000:2000]), single(data[2000:])]


@pytest.mark.parametrize("size", [0, False])
def test_window_size_zero_gives_one_single_record_payload_per_record(size):
    data = [{"a": 1}, {"a": "x", "b": 2}, {"c": None}]
    out = chunked(data, size)
    assert out == [single([r]) for r in data]
    assert all(p[6:9] == b"\x07\x01\x08" for p in out)


@pytest.mark.parametrize("size", [True, 1])
def test_window_size_one(size):
    data = [{"a": 1}, {"a": 2}]
    assert chunked(data, size) == [single([{"a": 1}]), single([{"a": 2}])]


@pytest.mark.parametrize("size", [3, 4, 1000, 2 ** 63, 2 ** 64 - 1])
def test_windows_at_least_as_large_as_the_list_give_one_payload(size):
    data = [{"a": 1, "b": "hello"}, {"a": 2, "b": "hello"}, {"a": 3, "b": "hello"}]
    assert chunked(data, size) == [single(data)]


def test_each_window_takes_its_columns_from_its_own_first_dict():
    out = chunked([{"a": 1}, {"a": 2}, {"b": 3}], 2)
    assert [kn.decode_binary_records_native(p) for p in out] == [[{"a": 1}, {"a": 2}], [{"b": 3}]]


def test_pools_are_chosen_per_window():
    first = [{"s": "zzz"}, {"s": "yyy"}] + [{"s": "aaaa"}] * 3
    second = [{"s": "aaaa"}, {"s": "bbbbbb"}, {"s": "bbbbbb"}, {"s": "aaaa"}, {"s": "aaaa"}]
    out = chunked(first + second, 5)
    assert out == [single(first), single(second)]
    # aaaa is pool entry 0 of the first window and entry 1 of the second
    assert out[0][6:14] == b"\x09\x01\x02\x04aaaa"
    assert out[1][6:16] == b"\x09\x02\x02\x06bbbbbb"
    assert out[1][16:22] == b"\x02\x04aaaa"
    assert chunked(first + second, 5, 0) == [single(first, 0), single(second, 0)]


def test_a_window_whose_first_dict_is_empty_is_a_bare_header():
    assert chunked([{"a": 1}, {"a": 2}, {}, {"a": 3}], 2) == [single([{"a": 1}, {"a": 2}]), HEADER]


@pytest.mark.parametrize("data, error", [
    ([{"a": 1}, {"a": 2}, 5], TypeError),
    ([{"a": 1}, 5], TypeError),
    ([{"a": 1}, {"a": 2}, {1: 2}], TypeError),
    ([{"a": 1}, {"a": 2}, {"a": "\ud800"}], UnicodeEncodeError),
    ([{"a": 1}, {"a": 2}, {"\ud800": 1}], UnicodeEncodeError),
])
def test_any_error_leaves_no_output(data, error):
    with pytest.raises(error):
        chunked(data, 2)


def test_records_removed_by_user_code_raise_index_error():
    data = []

    class Shrink:
        def __init__(self, keep):
            self.keep = keep

        def __index__(self):
            del data[self.keep:]
            return 1

    data[:] = [{"a": Shrink(2)}, {"a": 1}, {"a": 2}, {"a": 3}]
    with pytest.raises(IndexError):
        chunked(data, 2)
    data[:] = [{"a": Shrink(1)}, {"a": 1}, {"a": 2}]
    with pytest.raises(IndexError):
        chunked(data, 2)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"window_size": -1}, OverflowError, None),
    ({"window_size": 2 ** 64}, OverflowError, None),
    ({"window_size": None}, TypeError, "argument 'window_size': "),
    ({"pool_size_limit": -1}, OverflowError, None),
    ({"pool_size_limit": "x"}, TypeError, "argument 'pool_size_limit': "),
])
def test_parameter_errors(kwargs, error, text):
    with pytest.raises(error) as e:
        chunked([{"a": 1}], **kwargs)
    if text:
        assert str(e.value).startswith(text)


def test_data_must_be_a_list():
    with pytest.raises(TypeError) as e:
        kn.encode_binary_stream_chunked((1,))
    assert str(e.value) == "argument 'data': 'tuple' object cannot be converted to 'list'"


keys = st.sampled_from(["a", "b", "c", "name"])
values = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 63, 2 ** 63 - 1), st.floats(),
                   st.sampled_from(["", "x", "hello", "hello world", "Paris", "Berlin"]))
records = st.lists(st.dictionaries(keys, values, max_size=4), max_size=25)


@settings(max_examples=150, deadline=None)
@given(records, st.integers(0, 30), st.integers(0, 70))
def test_every_payload_is_the_single_encoding_of_its_window(data, size, limit):
    step = size or 1
    expected = [single(data[i:i + step], limit) for i in range(0, len(data), step)] or [HEADER]
    assert chunked(data, size, limit) == expected
