"""KeldoDictNative and KeldoDictFullNative: class conventions, the stored encodings, the raw
binary, the zlib cache, the bench figures and the borrow rules."""

import copy
import math
import random
import struct
import sys
import threading
import types
import weakref
import zlib

import pytest

import _keldo_native as kn
from builders import HEADER
from host_values import read_varint

Native = kn.KeldoDictNative
Full = kn.KeldoDictFullNative

DICT_METHODS = ["pool_size", "encode_text", "encode_binary", "encode_binary_pooled", "encode_binary_pooled_raw",
                "encode_binary_zlib", "encode_keldo_llm", "bench_encode_text_only", "bench_encode_binary_only",
                "bench_encode_text_clone", "bench_encode_binary_clone"]


# A reader of the binary records form, enough to compare payloads by content.
def unzigzag(u):
    return (u >> 1) ^ -(u & 1)


def item(b, i, pool):
    tag = b[i]
    i += 1
    if tag == 0x01:
        n = b[i]
        return b[i + 1:i + 1 + n].decode(), i + 1 + n
    if tag == 0x02:
        n, i = read_varint(b, i)
        return b[i:i + n].decode(), i + n
    if tag == 0x03:
        u, i = read_varint(b, i)
        return unzigzag(u), i
    if tag == 0x04:
        return struct.unpack(">d", b[i:i + 8])[0], i + 8
    if tag == 0x05:
        return bool(b[i]), i + 1
    if tag == 0x06:
        return None, i
    if tag == 0x0A:
        k, i = read_varint(b, i)
        return ("ref", pool[k]), i
    raise AssertionError(f"unexpected tag {tag:#x} at {i - 1}")


def block(b, i, pool):
    tag = b[i]
    n, i = read_varint(b, i + 1)
    out = []
    if tag == 0x07:
        for _ in range(n):
            v, i = item(b, i, pool)
            out.append(v)
    elif tag == 0x0C:
        acc = 0
        for k in range(n):
            u, i = read_varint(b, i)
            acc = (acc + unzigzag(u)) if k else unzigzag(u)
            acc = (acc + 2 ** 63) % 2 ** 64 - 2 ** 63
            out.append(acc)
    elif tag == 0x0E:
        bits = b[i:i + (n + 7) // 8]
        out = [bool(bits[k // 8] >> (k % 8) & 1) for k in range(n)]
        i += (n + 7) // 8
    elif tag == 0x0F:
        for _ in range(n):
            v, i = item(b, i, pool)
            run, i = read_varint(b, i)
            out += [v] * run
    else:
        raise AssertionError(f"unexpected block tag {tag:#x}")
    return (tag, out), i


def read_payload(b):
    """(pool, [(name, strategy byte, block tag, values)]) of one payload."""
    assert b[:6] == HEADER
    i, pool, columns = 6, [], []
    if i < len(b) and b[i] == 0x09:
        n, i = read_varint(b, i + 1)
        for _ in range(n):
            s, i = item(b, i, pool)
            pool.append(s)
    if i == len(b):
        return pool, columns
    if b[i] == 0x07:
        assert b[i + 1:i + 3] == b"\x01\x08"
        c, i = read_varint(b, i + 3)
        for _ in range(c):
            name, i = item(b, i, pool)
            v, i = item(b, i, pool)
            columns.append((name, None, None, [v]))
    else:
        assert b[i] == 0x0B
        n, i = read_varint(b, i + 1)
        c, i = read_varint(b, i)
        heads = []
        for _ in range(c):
            name, i = item(b, i, pool)
            heads.append((name, b[i]))
            i += 1
        for name, strategy in heads:
            (tag, values), i = block(b, i, pool)
            assert len(values) == n
            columns.append((name, strategy, tag, values))
    assert i == len(b)
    return pool, columns


def mixed_records(n, seed):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    return [{
        "id": 1000 + i,
        "word": rng.choice(words),
        "user": f"user{rng.randrange(40):03d}",
        "flag": rng.random() < 0.5,
        "score": rng.choice([None, rng.uniform(-5, 5), 2 ** 70, -3]),
        "none": None,
        "note": rng.choice(["x", "y;z", "a,b", "@at", "tab\there", "", "ünï"]),
    } for i in range(n)]


DATASETS = {
    "one record": [{"a": 1, "b": "hello", "c": None}],
    "pooled city column": [{"id": i, "city": "Paris" if i % 2 else "Berlin", "ok": i % 2 == 0,
                        "note": None} for i in range(1, 7)],
    "five pooled": [{"s": "hello"}] * 5,
    "delta": [{"t": 1000 + i} for i in range(3)],
    "missing and extra keys": [{"a": 1, "b": "x"}, {"b": "y", "c": 3}, {"a": 5}],
    "names with line breaks": [{"a\nb": 1, "c\rd": "v"}, {"a\nb": 2, "c\rd": "v"}],
    "semicolon column": [{"k": "a;b"}] * 6,
    "equals name": [{"k=v": "same"}] * 6,
    "comma strings": [{"k": "one,two"}, {"k": "one,two"}, {"k": "three"}, {"k": "three"}] * 3,
    "rows starting with @": [{"a": "@x", "b": i} for i in range(3)],
    "floats": [{"f": v} for v in [0.1, 1e16, math.nan, -math.inf, -0.0, 5e-324]],
    "bools and nulls": [{"b": i % 3 == 0, "n": None} for i in range(9)],
    "mixed 200": mixed_records(200, 1),
    "mixed 2000": mixed_records(2000, 2),
    "many distinct pooled": [{"s": f"value-{i % 300:04d}"} for i in range(600)],
}


class OnlyIndex:
    def __index__(self):
        return -9


class TestClassObjects:
    @pytest.mark.parametrize("cls", [Native, Full])
    def test_names(self, cls):
        name = cls.__name__
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        assert getattr(kn, name) is cls

    @pytest.mark.parametrize("cls", [Native, Full])
    def test_method_table(self, cls):
        own = [k for k in vars(cls) if not k.startswith("__")]
        assert own == DICT_METHODS

    @pytest.mark.parametrize("cls", [Native, Full])
    def test_not_subclassable_no_dict_no_weakref(self, cls):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        obj = cls()
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.__dict__
        with pytest.raises(TypeError):
            weakref.ref(obj)

    @pytest.mark.parametrize("cls", [Native, Full])
    def test_no_instance_without_the_constructor(self, cls):
        with pytest.raises(TypeError):
            cls.__new__ = lambda c, *a: object.__new__(c)
        with pytest.raises(TypeError):
            del cls.__new__
        with pytest.raises(TypeError):
            cls.encode_text = lambda self: ""
        with pytest.raises(TypeError):
            object.__new__(cls)
        with pytest.raises(TypeError):
            copy.copy(cls([{"a": 1}]))
        assert cls([{"a": 1}]).encode_text() == "SCHEMA:a:d\n1"

    def test_foreign_receiver_is_refused(self):
        with pytest.raises(TypeError):
            Native.encode_text(Full())
        with pytest.raises(TypeError):
            Full.pool_size(5)
        with pytest.raises(TypeError):
            Native.__len__(Full())

    @pytest.mark.parametrize("call, text", [
        (lambda: Native([], False, 64, 1),
         "KeldoDictNative.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: Full([], 1, 2),
         "KeldoDictFullNative.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: Full(optimizations=True),
         "KeldoDictFullNative.__new__() got an unexpected keyword argument 'optimizations'"),
        (lambda: Native([], data=[]),
         "KeldoDictNative.__new__() got multiple values for argument 'data'"),
        (lambda: Native().bench_encode_text_only(),
         "KeldoDictNative.bench_encode_text_only() missing 1 required positional argument: 'iters'"),
        (lambda: Full().encode_binary_zlib(6, 7),
         "KeldoDictFullNative.encode_binary_zlib() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: Full().encode_binary_zlib(lvl=6),
         "KeldoDictFullNative.encode_binary_zlib() got an unexpected keyword argument 'lvl'"),
        (lambda: Native("abc"), "argument 'data': 'str' object cannot be converted to 'list'"),
        (lambda: Native(optimizations=1),
         "argument 'optimizations': 'int' object cannot be converted to 'bool'"),
        (lambda: Full(pool_size_limit=None),
         "argument 'pool_size_limit': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: Native([1]), "'int' object cannot be converted to 'dict'"),
        (lambda: Native([{"a": 1}, 5]), "'int' object cannot be converted to 'dict'"),
        (lambda: Full([{1: "a"}]), "'int' object cannot be converted to 'str'"),
        (lambda: Native().bench_encode_binary_only("3"),
         "argument 'iters': 'str' object cannot be interpreted as an integer"),
        (lambda: Native().encode_binary_zlib(None),
         "argument 'level': 'NoneType' object cannot be interpreted as an integer"),
    ])
    def test_type_errors(self, call, text):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
        assert type(info.value) is TypeError

    def test_parameterless_methods_take_no_arguments(self):
        with pytest.raises(TypeError, match="takes no arguments"):
            Native().pool_size(1)

    @pytest.mark.parametrize("call", [
        lambda: Native(pool_size_limit=-1),
        lambda: Full(pool_size_limit=2 ** 64),
        lambda: Native().bench_encode_text_only(-1),
    ])
    def test_integer_range_errors_are_not_wrapped(self, call):
        with pytest.raises(OverflowError) as info:
            call()
        assert not str(info.value).startswith("argument")

    @pytest.mark.parametrize("level", [-1, 2 ** 32])
    def test_level_out_of_the_u32_range(self, level):
        with pytest.raises(OverflowError) as info:
            Native([{"a": 1}]).encode_binary_zlib(level)
        assert str(info.value) == "out of range integral type conversion attempted"

    def test_numpy_bool_is_a_flag(self):
        np = pytest.importorskip("numpy")
        data = [{"s": "hello"}] * 5
        assert Native(data, np.bool_(True)).encode_binary() == Native(data, True).encode_binary()
        assert Native(data, optimizations=np.bool_(False)).encode_binary() == \
            Native(data).encode_binary_pooled_raw()


class TestEncodings:
    @pytest.mark.parametrize("cls", [Native, Full])
    @pytest.mark.parametrize("make", [lambda c: c(), lambda c: c(None), lambda c: c([]),
                                      lambda c: c(data=None)])
    def test_empty(self, cls, make):
        d = make(cls)
        assert len(d) == 0
        assert d.pool_size() == 0
        assert d.encode_text() == ""
        for b in (d.encode_binary(), d.encode_binary_pooled(), d.encode_binary_pooled_raw()):
            assert b == HEADER and type(b) is bytes

    def test_empty_reprs(self):
        assert repr(Native()) == "KeldoDictNative(records=0, pool=0, optimizations=false)"
        assert repr(Full()) == "KeldoDictFullNative(records=0, pool=0, pool_limit=256)"

    @pytest.mark.parametrize("cls", [Native, Full])
    @pytest.mark.parametrize("n, text, binary", [
        (1, "SCHEMA:\n", HEADER + b"\x07\x01\x08\x00"),
        (2, "records[2]:", HEADER + b"\x0b\x02\x00"),
        (200, "records[200]:", HEADER + b"\x0b\xc8\x01\x00"),
    ])
    def test_records_without_keys(self, cls, n, text, binary):
        data = [{}] + [{"later": i} for i in range(n - 1)]
        d = cls(data)
        assert len(d) == n
        assert d.encode_text() == text
        assert d.encode_binary_pooled() == d.encode_binary_pooled_raw() == d.encode_binary() == binary
        # the module functions write nothing after the header here
        assert kn.encode_text_records_native(data) == ""
        assert kn.encode_binary_records_native(data) == HEADER

    @pytest.mark.parametrize("name", DATASETS)
    @pytest.mark.parametrize("limit", [None, 0, 1, 300])
    def test_text_and_pooled_equal_the_module_functions(self, name, limit):
        data = DATASETS[name]
        for cls, default in ((Native, 64), (Full, 256)):
            d = cls(data) if limit is None else cls(data, pool_size_limit=limit)
            lim = default if limit is None else limit
            assert d.encode_text() == kn.encode_text_records_native(data, lim)
            assert d.encode_binary_pooled() == kn.encode_binary_records_native(data, lim)
            assert len(d) == len(data)

    # The forms of a dead object are written over by the next ones: each must
    # come out whole at its own length, also when the one before was longer.
    @pytest.mark.parametrize("sizes", [[4000, 2500, 4000], [2500, 4000, 3990], [4000, 4000, 30, 3000]])
    @pytest.mark.parametrize("keep_alive", [False, True])
    def test_forms_of_objects_made_one_after_another(self, sizes, keep_alive):
        alive = []
        for round_ in range(2):
            for k, n in enumerate(sizes):
                data = mixed_records(n, seed=10 * round_ + k)
                for d in (Native(data), Full(data)):
                    limit = 64 if type(d) is Native else 256
                    assert d.encode_text() == kn.encode_text_records_native(data, limit)
                    assert d.encode_binary_pooled() == kn.encode_binary_records_native(data, limit)
                    raw = kn.decode_binary_records_native(d.encode_binary_pooled_raw())
                    assert repr(raw) == repr(kn.decode_binary_records_native(d.encode_binary_pooled()))
                    if keep_alive:
                        alive.append(d)
            alive.reverse()
            del alive[::2]

    @pytest.mark.parametrize("name", DATASETS)
    def test_raw_binary_holds_the_same_values(self, name):
        data = DATASETS[name]
        d = Full(data)
        pooled, raw = d.encode_binary_pooled(), d.encode_binary_pooled_raw()
        if len(data) == 1:
            assert raw == pooled
            return
        pool_p, cols_p = read_payload(pooled)
        pool_r, cols_r = read_payload(raw)
        assert pool_p == pool_r
        assert [c[0] for c in cols_p] == [c[0] for c in cols_r]
        for (name_p, strategy, tag_p, values_p), (_, zero, tag_r, values_r) in zip(cols_p, cols_r):
            assert zero == 0 and tag_r == 0x07
            assert repr(values_p) == repr(values_r)  # NaN-safe, refs compared by pool text
            expected_tag = {0: 0x07, 4: 0x07, 1: 0x0C, 3: 0x0E, 2: 0x0F}[strategy]
            assert tag_p == expected_tag

    @pytest.mark.parametrize("name", DATASETS)
    def test_both_binaries_read_back_alike(self, name):
        d = Native(DATASETS[name])
        pooled = kn.decode_binary_records_native(d.encode_binary_pooled())
        raw = kn.decode_binary_records_native(d.encode_binary_pooled_raw())
        assert repr(raw) == repr(pooled)
        assert len(raw) == len(DATASETS[name])

    @pytest.mark.parametrize("data, pooled_tail, raw_tail", [
        ([{"t": 1000}, {"t": 1001}, {"t": 1002}],
         "0b 03 01 01 01 74 01 0c 03 d0 0f 02 02",
         "0b 03 01 01 01 74 00 07 03 03 d0 0f 03 d2 0f 03 d4 0f"),
        ([{"b": True}, {"b": False}, {"b": True}],
         "0b 03 01 01 01 62 03 0e 03 05",
         "0b 03 01 01 01 62 00 07 03 05 01 05 00 05 01"),
        ([{"x": None}] * 3,
         "0b 03 01 01 01 78 02 0f 01 06 03",
         "0b 03 01 01 01 78 00 07 03 06 06 06"),
        ([{"s": "hello"}] * 5,
         "09 01 02 05 68 65 6c 6c 6f 0b 05 01 01 01 73 04 07 05 0a 00 0a 00 0a 00 0a 00 0a 00",
         "09 01 02 05 68 65 6c 6c 6f 0b 05 01 01 01 73 00 07 05 0a 00 0a 00 0a 00 0a 00 0a 00"),
        ([{"id": 1, "name": "alice"}, {"id": 2, "name": "bob"}],
         "0b 02 02 01 02 69 64 00 02 04 6e 61 6d 65 00 07 02 03 02 03 04 07 02 02 05 61 6c 69 63 65 01 03 62 6f 62",
         "0b 02 02 01 02 69 64 00 02 04 6e 61 6d 65 00 07 02 03 02 03 04 07 02 02 05 61 6c 69 63 65 01 03 62 6f 62"),
        ([{"a": 1}], "07 01 08 01 01 01 61 03 02", "07 01 08 01 01 01 61 03 02"),
    ])
    def test_raw_binary_bytes(self, data, pooled_tail, raw_tail):
        d = Full(data)
        assert d.encode_binary_pooled() == HEADER + bytes.fromhex(pooled_tail)
        assert d.encode_binary_pooled_raw() == HEADER + bytes.fromhex(raw_tail)

    def test_encode_binary_choice(self):
        data = DATASETS["mixed 200"]
        assert Native(data, True).encode_binary() == Native(data).encode_binary_pooled()
        assert Native(data).encode_binary() == Native(data).encode_binary_pooled_raw()
        assert Native(data).encode_binary() != Native(data).encode_binary_pooled()
        assert Full(data).encode_binary() == Full(data).encode_binary_pooled()
        for obj in (Native(data), Full(data)):
            assert type(obj.encode_binary()) is bytes and type(obj.encode_text()) is str

    def test_default_pool_limits(self):
        data = [{"s": f"string-{i:03d}"} for i in range(300)] * 2
        full, native = Full(data), Native(data)
        assert full.pool_size() == 256
        assert native.pool_size() == 64
        assert repr(full) == "KeldoDictFullNative(records=600, pool=256, pool_limit=256)"
        assert repr(native) == "KeldoDictNative(records=600, pool=64, optimizations=false)"
        assert repr(Native(data, True, 7)) == "KeldoDictNative(records=600, pool=7, optimizations=true)"
        assert repr(Full(data, 2 ** 64 - 1)).endswith("pool=300, pool_limit=18446744073709551615)")

    def test_data_is_not_kept(self):
        class Tracked(dict):
            pass

        record = Tracked(a=1)
        ref = weakref.ref(record)
        d = Native([record, Tracked(a=2)])
        del record
        assert ref() is None
        assert d.encode_text() == "records[2]:a:d\n1\n2"

    def test_list_subclass_and_dict_subclass(self):
        class L(list):
            pass

        class D(dict):
            pass

        data = L([D(a=1, b="x"), D(a=2, b="y")])
        assert Full(data).encode_text() == kn.encode_text_records_native(list(data), 256)

    def test_list_shortened_while_building(self):
        data = [{"a": 1, "b": "x"}, None, {"a": 3, "b": "z"}, {"a": 4, "b": "w"}]

        class Shrink:
            def __index__(self):
                del data[2:]
                return 2

        data[1] = {"a": Shrink(), "b": "y"}
        d = Native(data)
        assert len(d) == 4
        # the records cut off read as nulls
        assert d.encode_text() == "records[4]:a:d,b:s\n1\tx\n2\ty\nN\tN\nN\tN"
        _, cols = read_payload(d.encode_binary_pooled())
        assert [c[3] for c in cols] == [[1, 2, None, None], ["x", "y", None, None]]
        _, cols = read_payload(d.encode_binary_pooled_raw())
        assert [c[3] for c in cols] == [[1, 2, None, None], ["x", "y", None, None]]

    def test_unencodable_string_fails_construction(self):
        with pytest.raises(UnicodeEncodeError):
            Native([{"a": "ok"}, {"a": "\ud800"}])


class TestLlmForm:
    @pytest.mark.parametrize("data, text", [
        ([], "L|"),
        ([{}], "L|{}\n{}"),
        ([{}, {"x": 1}, {}], "L|{}\n{}\n{}\n{}"),
        ([{"a": 2 ** 70}], "L|a:f\n1.1805916207174113e21"),
        ([{"a": 10 ** 400, "b": (1, 2), "c": {"k": 1}}], "L|a:n,b:n,c:n\nN,N,N"),
        ([{"a": 1, "b": [1, 2]}, {"a": 2, "c": 3}], "L|a:d,b:n\n1,N\n2,N"),
        ([{"a": 1, "b": "x"}, {"b": None}], "L|a:d,b:s\n1,x\nN,N"),
        ([{"a": OnlyIndex()}, {"a": 1.5}], "L|a:m\n-9\n1.5"),
    ])
    @pytest.mark.parametrize("cls", [Native, Full])
    def test_records_rebuilt_from_cells(self, cls, data, text):
        d = cls(data)
        assert d.encode_keldo_llm() == text
        assert d.encode_keldo_llm() == text

    @pytest.mark.parametrize("name", ["pooled city column", "five pooled", "floats", "bools and nulls",
                                      "rows starting with @", "names with line breaks",
                                      "comma strings", "equals name"])
    def test_plain_records_equal_the_module_function(self, name):
        data = DATASETS[name]
        assert Native(data).encode_keldo_llm() == kn.encode_keldo_llm_native(data)


class TestBench:
    @pytest.mark.parametrize("cls", [Native, Full])
    def test_figures(self, cls):
        data = [{"a": "é" * 4}]  # "SCHEMA:a:s\n" and 8 UTF-8 bytes
        d = cls(data)
        text_bytes = len(d.encode_text().encode())
        assert text_bytes == 19 != len(d.encode_text())
        binary = len(d.encode_binary_pooled())
        assert d.bench_encode_text_only(3) == 3 * text_bytes
        assert d.bench_encode_text_clone(iters=5) == 5 * text_bytes
        assert d.bench_encode_binary_only(7) == 7 * binary
        assert d.bench_encode_binary_clone(0) == 0

    def test_binary_figure_uses_the_pooled_binary(self):
        data = DATASETS["mixed 200"]
        d = Native(data)
        assert len(d.encode_binary()) != len(d.encode_binary_pooled())
        assert d.bench_encode_binary_only(2) == 2 * len(d.encode_binary_pooled())

    def test_products_are_exact(self):
        d = Native([{"a": 1}, {"a": 2}])
        text, binary = len(d.encode_text()), len(d.encode_binary_pooled())
        assert d.bench_encode_text_only(2 ** 63) == 2 ** 63 * text > 2 ** 64
        assert d.bench_encode_text_clone(2 ** 64 - 1) == (2 ** 64 - 1) * text
        assert d.bench_encode_binary_only(2 ** 63) == 2 ** 63 * binary
        assert d.bench_encode_binary_clone(2 ** 62) == 2 ** 62 * binary

    def test_index_objects_are_accepted(self):
        class Three:
            def __index__(self):
                return 3

        d = Native([{"a": 1}])
        assert d.bench_encode_text_only(Three()) == 3 * len(d.encode_text())


class FakeZlib(types.ModuleType):
    """A zlib module that records its calls and compresses with the real one."""

    def __init__(self, result=None, error=None, hook=None):
        super().__init__("zlib")
        self.calls = []
        self.result = result
        self.error = error
        self.hook = hook
        self.error_class = zlib.error

    def compress(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.hook:
            self.hook()
        if self.error:
            raise self.error
        if self.result is not None:
            return self.result
        return zlib.compress(*args)


@pytest.fixture
def fake_zlib(monkeypatch):
    def install(**kw):
        fake = FakeZlib(**kw)
        monkeypatch.setitem(sys.modules, "zlib", fake)
        return fake
    return install


class TestZlib:
    def test_level_six_is_cached(self, fake_zlib):
        data = DATASETS["mixed 200"]
        d = Native(data)
        fake = fake_zlib()
        first = d.encode_binary_zlib()
        assert first == zlib.compress(d.encode_binary_pooled(), 6)
        assert d.encode_binary_zlib(6) == first
        assert d.encode_binary_zlib(level=6) == first
        assert len(fake.calls) == 1
        (args, kwargs), = fake.calls
        assert kwargs == {} and len(args) == 2
        assert type(args[0]) is bytes and args[0] == d.encode_binary_pooled()
        assert type(args[1]) is int and args[1] == 6
        # the cache is never replaced, even when zlib.compress changes
        fake_zlib(result=b"other")
        assert d.encode_binary_zlib() == first

    def test_other_levels_compress_every_time_and_skip_the_cache(self, fake_zlib):
        d = Full(DATASETS["mixed 200"])
        fake = fake_zlib()
        nine = d.encode_binary_zlib(9)
        assert d.encode_binary_zlib(9) == nine == zlib.compress(d.encode_binary_pooled(), 9)
        assert d.encode_binary_zlib(0) == zlib.compress(d.encode_binary_pooled(), 0)
        assert [c[0][1] for c in fake.calls] == [9, 9, 0]
        d.encode_binary_zlib()
        d.encode_binary_zlib()
        assert [c[0][1] for c in fake.calls] == [9, 9, 0, 6]

    def test_host_errors_pass_and_leave_the_cache_empty(self, fake_zlib):
        d = Native([{"a": 1}])
        with pytest.raises(zlib.error):
            d.encode_binary_zlib(10)
        fake = fake_zlib(error=KeyError("boom"))
        with pytest.raises(KeyError) as info:
            d.encode_binary_zlib()
        assert info.value.args == ("boom",)
        fake.error = None
        assert d.encode_binary_zlib() == zlib.compress(d.encode_binary_pooled(), 6)
        assert d.encode_binary_zlib() == zlib.compress(d.encode_binary_pooled(), 6)
        assert len(fake.calls) == 2

    @pytest.mark.parametrize("result, ok", [
        ("text", False), (bytearray(b"x"), False), (None, False), (b"", True),
    ])
    def test_result_must_be_bytes(self, fake_zlib, result, ok):
        d = Native([{"a": 1}])
        fake = fake_zlib()
        fake.compress = lambda data, level: result
        if ok:
            assert d.encode_binary_zlib() == result
            return
        with pytest.raises(TypeError) as info:
            d.encode_binary_zlib()
        assert str(info.value) == f"'{type(result).__qualname__}' object cannot be converted to 'bytes'"
        # nothing was cached
        fake.compress = lambda data, level: b"later"
        assert d.encode_binary_zlib() == b"later"

    def test_bytes_subclass_result_is_copied(self, fake_zlib):
        class B(bytes):
            pass

        fake = fake_zlib()
        fake.compress = lambda data, level: B(b"abc")
        out = Native().encode_binary_zlib(3)
        assert out == b"abc" and type(out) is bytes

    def test_module_is_imported_at_each_use(self, monkeypatch):
        d = Native([{"a": 1}])
        monkeypatch.setitem(sys.modules, "zlib", None)
        with pytest.raises(ImportError):
            d.encode_binary_zlib()
        monkeypatch.setitem(sys.modules, "zlib", types.ModuleType("zlib"))
        with pytest.raises(AttributeError):
            d.encode_binary_zlib(9)
        monkeypatch.undo()
        assert zlib.decompress(d.encode_binary_zlib()) == d.encode_binary_pooled()


class TestBorrows:
    @pytest.mark.parametrize("cls", [Native, Full])
    def test_calls_from_inside_compress(self, fake_zlib, cls):
        d = cls(DATASETS["mixed 200"])
        seen = {}

        def attempt(name, f):
            try:
                f()
            except Exception as e:  # noqa: BLE001
                seen[name] = (type(e), str(e))
            else:
                seen[name] = "ok"

        def hook():
            for name, f in [
                ("text", d.encode_text), ("len", lambda: len(d)), ("repr", lambda: repr(d)),
                ("llm", d.encode_keldo_llm),
                ("pool", d.pool_size), ("bench None", lambda: d.bench_encode_text_only(None)),
                ("bench missing", lambda: d.bench_encode_text_only()),
                ("zlib", d.encode_binary_zlib), ("zlib bad level", lambda: d.encode_binary_zlib(-1)),
                ("text again", d.encode_text),
            ]:
                attempt(name, f)

        fake_zlib(hook=hook)
        assert d.encode_binary_zlib(9) == zlib.compress(d.encode_binary_pooled(), 9)
        mut = (RuntimeError, "Already mutably borrowed")
        bor = (RuntimeError, "Already borrowed")
        assert seen == {
            "text": mut, "len": mut, "repr": mut, "llm": mut, "pool": mut, "bench None": mut,
            "bench missing": (TypeError, f"{cls.__name__}.bench_encode_text_only() missing 1 "
                                         "required positional argument: 'iters'"),
            "zlib": bor, "zlib bad level": bor, "text again": mut,
        }
        # every borrow was released
        assert len(d) == 200 and d.encode_binary_zlib() == zlib.compress(d.encode_binary_pooled(), 6)

    def test_borrow_released_after_a_failure(self, fake_zlib):
        d = Native([{"a": 1}])
        fake_zlib(error=ValueError("no"))
        with pytest.raises(ValueError):
            d.encode_binary_zlib()
        assert d.encode_text() == "SCHEMA:a:d\n1"
        with pytest.raises(OverflowError):
            d.encode_binary_zlib(-5)
        assert len(d) == 1

    def test_conversions_that_reenter(self):
        d = Native([{"a": 1}])

        class ZlibInIters:
            def __index__(self):
                d.encode_binary_zlib()
                return 1

        class TextInLevel:
            def __index__(self):
                d.encode_text()
                return 6

        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            d.bench_encode_text_only(ZlibInIters())
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            d.encode_binary_zlib(TextInLevel())
        # reading calls nest
        class TextInIters:
            def __index__(self):
                assert d.encode_text() == "SCHEMA:a:d\n1"
                assert len(d) == 1
                return 2

        assert d.bench_encode_binary_only(TextInIters()) == 2 * len(d.encode_binary_pooled())
        assert d.encode_binary_zlib() == zlib.compress(d.encode_binary_pooled(), 6)

    def test_other_thread_meets_the_borrow(self, fake_zlib):
        d = Full(DATASETS["mixed 200"])
        results = {}

        def other():
            for name, f in [("text", d.encode_text), ("len", lambda: len(d)),
                            ("zlib", d.encode_binary_zlib)]:
                try:
                    f()
                    results[name] = "ok"
                except RuntimeError as e:
                    results[name] = str(e)

        def hook():
            t = threading.Thread(target=other)
            t.start()
            t.join()

        fake_zlib(hook=hook)
        d.encode_binary_zlib()
        assert results == {"text": "Already mutably borrowed", "len": "Already mutably borrowed",
                           "zlib": "Already borrowed"}
        other()
        assert results == {"text": "ok", "len": "ok", "zlib": "ok"}
