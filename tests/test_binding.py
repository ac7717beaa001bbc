"""Argument matching, parameter kinds and the wrapping of conversion errors."""

import pytest

import _keldo_native as kn
from host_values import Index


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("call, text", [
    (lambda f: f([], 1, 2),
     "encode_binary_records_native() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f([], 1, 2, datas=1),
     "encode_binary_records_native() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f(datas=[]),
     "encode_binary_records_native() got an unexpected keyword argument 'datas'"),
    (lambda f: f([], data=[]),
     "encode_binary_records_native() got multiple values for argument 'data'"),
    (lambda f: f(pool_size_limit=1, **{"pool_size_limit\u00e9": 2}),
     "encode_binary_records_native() got an unexpected keyword argument 'pool_size_limit\u00e9'"),
    (lambda f: f(),
     "encode_binary_records_native() missing 1 required positional argument: 'data'"),
    (lambda f: f(pool_size_limit=3),
     "encode_binary_records_native() missing 1 required positional argument: 'data'"),
    # an unknown keyword is reported before a missing parameter and before conversion
    (lambda f: f(bogus=1),
     "encode_binary_records_native() got an unexpected keyword argument 'bogus'"),
    (lambda f: f((), bogus=1),
     "encode_binary_records_native() got an unexpected keyword argument 'bogus'"),
])
def test_matching_texts(call, text):
    with pytest.raises(TypeError) as info:
        call(kn.encode_binary_records_native)
    assert str(info.value) == text
    assert type(info.value) is TypeError


def test_keyword_arguments_match_by_name():
    f = kn.encode_binary_records_native
    data = [{"s": "hello"}] * 5
    assert f(pool_size_limit=0, data=data) == f(data, 0)
    assert f(data=data) == f(data, 64)


@pytest.mark.parametrize("limit, exc, text", [
    (None, TypeError, "argument 'pool_size_limit': 'NoneType' object cannot be interpreted as an integer"),
    (1.5, TypeError, "argument 'pool_size_limit': 'float' object cannot be interpreted as an integer"),
    ("4", TypeError, "argument 'pool_size_limit': 'str' object cannot be interpreted as an integer"),
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
])
def test_unsigned_kind_errors(limit, exc, text):
    with pytest.raises(exc) as info:
        kn.encode_text_records_native([{"a": 1}], limit)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    else:
        assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("limit, same_as", [(True, 1), (False, 0), (Index(0), 0), (2 ** 64 - 1, 64)])
def test_unsigned_kind_accepts_bools_and_index_objects(limit, same_as):
    data = [{"s": "hello"}] * 5 + [{"s": "world"}] * 2
    assert kn.encode_text_records_native(data, limit) == kn.encode_text_records_native(data, same_as)


@pytest.mark.parametrize("value, expected", [
    ((), "tuple"), (None, "NoneType"), ({}, "dict"), ("x", "str"),
])
def test_list_kind_downcast_text(value, expected):
    with pytest.raises(TypeError) as info:
        kn.encode_binary_records_native(value)
    assert str(info.value) == f"argument 'data': '{expected}' object cannot be converted to 'list'"


def test_list_subclass_is_accepted():
    class L(list):
        pass

    data = [{"a": 1}, {"a": 2}]
    assert kn.encode_binary_records_native(L(data)) == kn.encode_binary_records_native(data)


def test_qualname_of_nested_class_in_downcast_text():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as info:
        kn.encode_binary_records_native(Outer.Inner())
    assert "'test_qualname_of_nested_class_in_downcast_text.<locals>.Outer.Inner' object" in str(info.value)


def test_wrapping_keeps_the_cause_and_only_wraps_exact_type_error():
    cause = KeyError("root")
    err = TypeError("bad index")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        kn.encode_binary_records_native([], RaisingIndex(err))
    assert str(info.value) == "argument 'pool_size_limit': bad index"
    assert info.value is not err
    assert info.value.__cause__ is cause

    class SubTypeError(TypeError):
        pass

    sub = SubTypeError("sub")
    with pytest.raises(SubTypeError) as info:
        kn.encode_binary_records_native([], RaisingIndex(sub))
    assert info.value is sub

    val = ValueError("user")
    with pytest.raises(ValueError) as info:
        kn.encode_binary_records_native([], RaisingIndex(val))
    assert info.value is val


def test_body_errors_are_never_wrapped():
    with pytest.raises(TypeError) as info:
        kn.encode_binary_records_native([{"a": 1}, 5])
    assert str(info.value) == "'int' object cannot be converted to 'dict'"


def test_conversion_order_data_before_limit():
    with pytest.raises(TypeError) as info:
        kn.encode_binary_records_native((), -1)
    assert str(info.value).startswith("argument 'data'")
    # an empty list gives a result before the body looks at anything, but the
    # limit is converted before the body runs
    with pytest.raises(OverflowError):
        kn.encode_text_records_native([], -1)


def _fake_numpy_bool(name, bool_result=None, define_bool=True):
    namespace = {"__module__": "numpy"}
    if define_bool:
        namespace["__bool__"] = lambda self: bool_result
    return type(name, (), namespace)()


@pytest.mark.parametrize("value, text", [
    (1, "argument 'optimizations': 'int' object cannot be converted to 'bool'"),
    (0, "argument 'optimizations': 'int' object cannot be converted to 'bool'"),
    (None, "argument 'optimizations': 'NoneType' object cannot be converted to 'bool'"),
    (_fake_numpy_bool("bool_", bool_result=1),
     "argument 'optimizations': 'int' object cannot be converted to 'bool'"),
    (_fake_numpy_bool("bool", define_bool=False),
     "argument 'optimizations': object of type 'bool' does not define a '__bool__' conversion"),
])
def test_bool_kind_refusals(value, text):
    with pytest.raises(TypeError) as info:
        kn.KeldoDictNative([{"a": 1}], value)
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["bool_", "bool"])
def test_bool_kind_takes_numpy_bool_by_type_name(name):
    data = [{"s": "hello"}] * 5
    on = kn.KeldoDictNative(data, _fake_numpy_bool(name, bool_result=True))
    assert on.encode_binary() == kn.KeldoDictNative(data, True).encode_binary()
    off = kn.KeldoDictNative(data, _fake_numpy_bool(name, bool_result=False))
    assert off.encode_binary() == kn.KeldoDictNative(data, False).encode_binary()
