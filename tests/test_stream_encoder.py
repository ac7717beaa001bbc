"""KeldoStreamEncoder: column fixing, feeding, windows with a shared interner, atomic failed
feeds, resets and the borrow rules."""

import copy
import random
import threading
import weakref

import pytest

import _keldo_native as kn
from builders import HEADER
from host_values import read_varint

Enc = kn.KeldoStreamEncoder

METHODS = ["feed_record", "feed_records", "record_count", "finish", "reset"]


def skip_pool(b):
    i = 6
    if b[i] == 0x09:
        n, i = read_varint(b, i + 1)
        for _ in range(n):
            if b[i] == 0x01:
                i += 2 + b[i + 1]
            else:
                length, i = read_varint(b, i + 1)
                i += length
    return i


def pool_strings(b):
    out, i = [], 6
    if len(b) > 6 and b[6] == 0x09:
        n, i = read_varint(b, 7)
        for _ in range(n):
            if b[i] == 0x01:
                out.append(b[i + 2:i + 2 + b[i + 1]].decode())
                i += 2 + b[i + 1]
            else:
                length, i = read_varint(b, i + 1)
                out.append(b[i:i + length].decode())
                i += length
    return out


def payload_records(b):
    """The record count a payload declares."""
    i = skip_pool(b)
    if b[i] == 0x07:
        assert b[i:i + 3] == b"\x07\x01\x08"
        return 1
    assert b[i] == 0x0B
    return read_varint(b, i + 1)[0]


def fed(records, **kw):
    e = Enc(**kw)
    e.feed_records(records)
    return e


def records_of(n, seed=3):
    rng = random.Random(seed)
    words = ["red", "green", "blue", "cyan", "magenta", "yellow"]
    return [{
        "id": i,
        "word": rng.choice(words),
        "user": f"u{rng.randrange(50):02d}",
        "ok": rng.random() < 0.3,
        "v": rng.choice([None, 1.5, -2, 2 ** 64, 10 ** 400, "s", [1], {"k": 1}, (1,), b"b"]),
    } for i in range(n)]


class OnlyFloat:
    def __float__(self):
        return 2.5


class OnlyIndex:
    def __index__(self):
        return -9


class TestClassObject:
    def test_conventions(self):
        assert Enc.__module__ == "builtins"
        assert Enc.__qualname__ == Enc.__name__ == "KeldoStreamEncoder"
        assert [k for k in vars(Enc) if not k.startswith("__")] == METHODS
        assert not hasattr(Enc, "__len__")
        with pytest.raises(TypeError):
            type("Sub", (Enc,), {})
        e = Enc()
        with pytest.raises(AttributeError):
            e.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(e)
        with pytest.raises(TypeError):
            Enc.record_count(kn.KeldoDictNative())
        with pytest.raises(TypeError):
            Enc.__new__ = lambda c, *a: object.__new__(c)
        with pytest.raises(TypeError):
            object.__new__(Enc)
        with pytest.raises(TypeError):
            copy.copy(e)

    @pytest.mark.parametrize("call, exc, text", [
        (lambda: Enc().feed_record(), TypeError,
         "KeldoStreamEncoder.feed_record() missing 1 required positional argument: 'record'"),
        (lambda: Enc().feed_records(records=[], extra=1), TypeError,
         "KeldoStreamEncoder.feed_records() got an unexpected keyword argument 'extra'"),
        (lambda: Enc(1, 2, 3), TypeError,
         "KeldoStreamEncoder.__new__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: Enc(5, pool_size_limit=5), TypeError,
         "KeldoStreamEncoder.__new__() got multiple values for argument 'pool_size_limit'"),
        (lambda: Enc(None), TypeError,
         "argument 'pool_size_limit': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: Enc(chunk_size=None), TypeError,
         "argument 'chunk_size': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: Enc(-1), OverflowError, None),
        (lambda: Enc(chunk_size=2 ** 64), OverflowError, None),
        (lambda: Enc().feed_record(5), TypeError,
         "argument 'record': 'int' object cannot be converted to 'dict'"),
        (lambda: Enc().feed_record(None), TypeError,
         "argument 'record': 'NoneType' object cannot be converted to 'dict'"),
        (lambda: Enc().feed_records(({"a": 1},)), TypeError,
         "argument 'records': 'tuple' object cannot be converted to 'list'"),
        (lambda: Enc().record_count(1), TypeError,
         "KeldoStreamEncoder.record_count() takes no arguments (1 given)"),
    ])
    def test_argument_errors(self, call, exc, text):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        if text is not None:
            assert str(info.value) == text
        else:
            assert not str(info.value).startswith("argument")


class TestFeedAndFinish:
    def test_new_encoder(self):
        e = Enc()
        assert e.record_count() == 0
        assert repr(e) == "KeldoStreamEncoder(records_buffered=0, cols=0, pool_limit=64)"
        assert e.finish() == [HEADER]
        assert repr(Enc(2 ** 64 - 1, 0)) == \
            "KeldoStreamEncoder(records_buffered=0, cols=0, pool_limit=18446744073709551615)"

    @pytest.mark.parametrize("n", [1, 2, 5, 257, 3000])
    @pytest.mark.parametrize("limit", [64, 0, 3])
    def test_one_payload_equals_the_module_writer(self, n, limit):
        records = records_of(n)
        e = fed(records, pool_size_limit=limit)
        assert e.record_count() == n
        out = e.finish()
        assert out == [kn.encode_binary_records_native(records, limit)]
        assert all(type(p) is bytes for p in out)

    def test_feed_record_by_record(self):
        records = records_of(300, seed=9)
        e = Enc()
        for r in records:
            assert e.feed_record(r) is None
        assert e.finish() == [kn.encode_binary_records_native(records)]

    def test_columns_fixed_by_the_first_record(self):
        e = Enc()
        e.feed_record({"a": 1, "b": "x"})
        e.feed_record({"b": "y", "c": 3})
        assert repr(e) == "KeldoStreamEncoder(records_buffered=2, cols=2, pool_limit=64)"
        assert e.finish() == [HEADER + bytes.fromhex(
            "0b 02 02 01 01 61 00 01 01 62 00 07 02 03 02 06 07 02 01 01 78 01 01 79")]

    def test_values_become_cells(self):
        records = [{"v": v} for v in [True, 1, 1.5, 2 ** 70, 10 ** 400, [1], None, "s",
                                      OnlyFloat(), OnlyIndex(), -2 ** 63, {"x": 1}]]
        assert fed(records).finish() == [kn.encode_binary_records_native(records)]

    @pytest.mark.parametrize("chunk, n, sizes", [
        (0, 600, [256, 256, 88]),
        (256, 600, [256, 256, 88]),
        (257, 600, [257, 257, 86]),
        (65536, 257, [257]),
        (256, 257, [256, 1]),
        (256, 256, [256]),
        (300, 900, [300, 300, 300]),
    ])
    def test_windows(self, chunk, n, sizes):
        records = records_of(n, seed=chunk)
        out = fed(records, chunk_size=chunk).finish()
        assert [payload_records(p) for p in out] == sizes
        decoded = [r for p in out for r in kn.decode_binary_records_native(p)]
        expected = kn.decode_binary_records_native(kn.encode_binary_records_native(records))
        assert repr(decoded) == repr(expected)
        if sizes[-1] == 1:
            assert out[-1][skip_pool(out[-1]):].startswith(b"\x07\x01\x08")

    def test_windows_have_their_own_pools(self):
        # Strings new to each window keep the window's own first-seen order, so each payload is
        # the plain writer's payload of that window.
        records = [{"k": f"w{i // 256}-{i % 7}", "n": i} for i in range(700)]
        out = fed(records, chunk_size=256).finish()
        windows = [records[:256], records[256:512], records[512:]]
        assert out == [kn.encode_binary_records_native(w) for w in windows]
        assert sorted(pool_strings(out[1])) == [f"w1-{k}" for k in range(7)]

    @pytest.mark.parametrize("unique", [0, 3000])
    def test_pool_ties_follow_the_shared_first_seen_order(self, unique):
        # Window 1 meets bbb before aaa; window 2 meets aaa first. Equal savings break by
        # interner id, so window 2 pools bbb first, unlike the plain writer on that window.
        first = [{"k": "bbb", "u": f"x{i}"} for i in range(128)] + \
                [{"k": "aaa", "u": f"y{i}"} for i in range(128)]
        first += [{"k": "zz", "u": f"unique-{i}"} for i in range(unique)]
        second = [{"k": "aaa", "u": "q"}, {"k": "bbb", "u": "q"}] * 3
        chunk = len(first)
        out = fed(first + second, chunk_size=chunk).finish()
        assert len(out) == 2
        assert pool_strings(out[1]) == ["bbb", "aaa"]
        alone = kn.encode_binary_records_native(second)
        assert pool_strings(alone) == ["aaa", "bbb"]
        assert out[1] != alone and len(out[1]) == len(alone)

    @pytest.mark.parametrize("n, tail", [
        (1, "07 01 08 00"), (3, "0b 03 00"), (300, "0b ac 02 00"),
    ])
    def test_records_without_keys(self, n, tail):
        e = Enc()
        e.feed_record({})
        e.feed_records([{"later": 1}] * (n - 1))
        assert repr(e) == f"KeldoStreamEncoder(records_buffered={n}, cols=0, pool_limit=64)"
        assert e.finish() == [HEADER + bytes.fromhex(tail)]

    def test_records_without_keys_in_windows(self):
        out = fed([{}] * 600, chunk_size=256).finish()
        assert out == [HEADER + b"\x0b\x80\x02\x00"] * 2 + [HEADER + b"\x0b\x58\x00"]

    def test_finish_and_reset_start_over(self):
        e = fed([{"a": 1}, {"a": 2}])
        e.finish()
        assert e.record_count() == 0
        e.feed_record({"z": "new"})
        assert repr(e) == "KeldoStreamEncoder(records_buffered=1, cols=1, pool_limit=64)"
        assert e.finish() == [kn.encode_binary_records_native([{"z": "new"}])]
        e.feed_records([{"a": "s1"}, {"a": "s2"}])
        assert e.reset() is None
        assert e.record_count() == 0 and e.finish() == [HEADER]
        # a reset also forgets the strings: ids start again from the new columns
        e.feed_records([{"b": "aaa"}, {"b": "bbb"}] * 2)
        assert e.finish() == [kn.encode_binary_records_native([{"b": "aaa"}, {"b": "bbb"}] * 2)]

    def test_feed_records_reads_by_index_and_stops_at_a_non_dict(self):
        e = Enc()
        with pytest.raises(TypeError) as info:
            e.feed_records([{"a": 1}, 5, {"a": 2}])
        assert str(info.value) == "'int' object cannot be converted to 'dict'"
        assert e.record_count() == 1

    def test_feed_records_on_a_list_shortened_meanwhile(self):
        records = [{"a": 1}, None, {"a": 3}, {"a": 4}]

        class Shrink:
            def __index__(self):
                del records[2:]
                return 2

        records[1] = {"a": Shrink()}
        e = Enc()
        e.feed_records(records)
        assert e.record_count() == 2

    def test_list_subclass_and_dict_subclass(self):
        class L(list):
            pass

        class D(dict):
            pass

        records = L([D(a=1), D(a=2, b=3)])
        assert fed(records).finish() == [kn.encode_binary_records_native([{"a": 1}, {"a": 2}])]


class BadKey:
    """Hashes like "k" and fails any comparison."""

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        raise ValueError("no comparing")


class TestFailedFeeds:
    def test_non_str_key_in_the_first_record(self):
        e = Enc()
        with pytest.raises(TypeError) as info:
            e.feed_record({"a": 1, 2: "x"})
        assert str(info.value) == "'int' object cannot be converted to 'str'"
        assert e.record_count() == 0
        # no half-read name stays behind as a column
        assert repr(e) == "KeldoStreamEncoder(records_buffered=0, cols=0, pool_limit=64)"
        e.feed_record({"b": 2})
        assert repr(e) == "KeldoStreamEncoder(records_buffered=1, cols=1, pool_limit=64)"
        assert e.finish() == [kn.encode_binary_records_native([{"b": 2}])]

    def test_unencodable_value_in_the_first_record(self):
        e = Enc()
        with pytest.raises(UnicodeEncodeError):
            e.feed_record({"k": "bbb", "m": "\ud800"})
        assert repr(e) == "KeldoStreamEncoder(records_buffered=0, cols=0, pool_limit=64)"
        # bbb was interned before the failure; had it stayed, it would win the tie below
        later = [{"k": "aaa"}, {"k": "bbb"}] * 2
        e.feed_records(later)
        assert e.finish() == [kn.encode_binary_records_native(later)]

    def test_unencodable_key_in_the_first_record(self):
        e = Enc()
        with pytest.raises(UnicodeEncodeError):
            e.feed_record({"a": 1, "\udcff": 2})
        assert repr(e) == "KeldoStreamEncoder(records_buffered=0, cols=0, pool_limit=64)"

    def test_failures_once_the_columns_are_fixed(self):
        good = [{"k": "x1", "m": "y1"}, {"k": "aaa", "m": "q"}, {"k": "bbb", "m": "q"},
                {"k": "aaa", "m": "q"}, {"k": "bbb", "m": "q"}]
        e = Enc()
        e.feed_record(good[0])
        with pytest.raises(UnicodeEncodeError):
            e.feed_record({"k": "bbb", "m": "\ud800"})
        with pytest.raises(ValueError, match="no comparing"):
            e.feed_record({BadKey(): "ccc"})
        with pytest.raises(UnicodeEncodeError):
            e.feed_records([good[1], {"k": "bbb", "m": "\ud800"}, good[2]])
        assert e.record_count() == 2  # the records before the failing one stay
        e.feed_records(good[2:])
        assert repr(e) == "KeldoStreamEncoder(records_buffered=5, cols=2, pool_limit=64)"
        assert e.finish() == [kn.encode_binary_records_native(good)]


class TestBorrows:
    def test_calls_from_inside_a_feed(self):
        e = Enc()
        seen = []

        def attempt(f):
            try:
                f()
                seen.append("ok")
            except RuntimeError as exc:
                seen.append(str(exc))

        class Reenter:
            def __index__(self):
                attempt(e.record_count)
                attempt(lambda: repr(e))
                attempt(lambda: e.feed_record({"a": 1}))
                attempt(lambda: e.feed_records([]))
                attempt(e.finish)
                attempt(e.reset)
                # a failed attempt must not have released the borrow
                attempt(e.record_count)
                return 7

        e.feed_record({"a": Reenter()})
        assert seen == ["Already mutably borrowed"] * 2 + ["Already borrowed"] * 4 + \
            ["Already mutably borrowed"]
        assert e.record_count() == 1
        assert e.finish() == [kn.encode_binary_records_native([{"a": 7}])]

    def test_key_comparison_that_reenters(self):
        e = Enc()
        e.feed_record({"k": 1})
        seen = []

        class Peek(BadKey):
            __hash__ = BadKey.__hash__

            def __eq__(self, other):
                try:
                    e.record_count()
                except RuntimeError as exc:
                    seen.append(str(exc))
                return other == "k"

        e.feed_record({Peek(): 5})
        assert seen == ["Already mutably borrowed"]
        assert e.finish() == [kn.encode_binary_records_native([{"k": 1}, {"k": 5}])]

    def test_other_thread_meets_the_borrow(self):
        e = Enc()
        results = {}

        def other():
            for name, f in [("count", e.record_count), ("repr", lambda: repr(e)),
                            ("feed", lambda: e.feed_record({"a": 1})), ("finish", e.finish)]:
                try:
                    f()
                    results[name] = "ok"
                except RuntimeError as exc:
                    results[name] = str(exc)

        class Wait:
            def __float__(self):
                t = threading.Thread(target=other)
                t.start()
                t.join()
                return 1.0

        e.feed_record({"a": Wait()})
        assert results == {"count": "Already mutably borrowed", "repr": "Already mutably borrowed",
                           "feed": "Already borrowed", "finish": "Already borrowed"}
        other()
        assert results == {"count": "ok", "repr": "ok", "feed": "ok", "finish": "ok"}


def stream_payloads(records):
    e = Enc()
    e.feed_records(records)
    return e.finish()


# A record in the first record's key order is walked; any other is read by
# name, from the first key out of order on: both must give what the record's
# values read by name give.
@pytest.mark.parametrize("second", [
    {"b": 2, "a": "x", "c": 3.5},
    {"a": "x", "c": 3.5, "b": 2},
    {"a": "x", "b": 2},
    {"a": "x", "b": 2, "c": 3.5, "d": 4},
    {"a": "x", "b": 2, "d": 4},
    {"c": 3.5},
    {},
])
def test_records_out_of_key_order_read_by_name(second):
    first = {"a": "s", "b": 1, "c": 0.5}
    by_name = {k: second.get(k) for k in first}
    assert stream_payloads([first, second] * 3) == stream_payloads([first, by_name] * 3)


class TakesKey:
    """An int whose conversion deletes or reorders keys of its record."""

    def __init__(self, record, action):
        self.record, self.action = record, action

    def __index__(self):
        if self.action == "delete":
            self.record.pop("c", None)
        elif self.action == "reorder":
            self.record["b"] = self.record.pop("b")
        elif self.action == "replace":
            self.record["c"] = "changed"
        return 7


@pytest.mark.parametrize("action, c_after", [("delete", None), ("reorder", "z"), ("replace", "changed")])
def test_user_code_during_a_walk_reads_the_rest_by_name(action, c_after):
    first = {"a": "s", "b": 1, "c": "q"}
    record = {"a": "s", "b": 0, "c": "z"}
    record["b"] = TakesKey(record, action)
    assert stream_payloads([first, record]) == stream_payloads([first, {"a": "s", "b": 7, "c": c_after}])


def test_repeated_string_objects_across_records():
    shared = "shared value"
    records = [{"a": shared, "b": f"v{i % 7}", "c": shared} for i in range(600)]
    copies = [{"a": "shared" + " value", "b": "v" + str(i % 7), "c": "shared value"[:]} for i in range(600)]
    assert stream_payloads(records) == stream_payloads(copies)


# Columns grow ahead of the rows, and a failing record leaves its cells past
# the rows kept: the payloads must hold the good records only, wherever the
# failure falls against the growth and however the records are fed.
@pytest.mark.parametrize("chunk", [256, 65536])
@pytest.mark.parametrize("feed", ["one by one", "lists of 1", "lists of 7", "one list"])
@pytest.mark.parametrize("fail_at, column", [(0, "id"), (0, "v"), (15, "user"), (16, "id"), (17, "v"),
                                             (300, "user")])
def test_a_failed_record_leaves_no_cells_behind(chunk, feed, fail_at, column):
    good = records_of(600, seed=11)
    bad = dict(good[fail_at], **{column: "\ud800"})
    e = Enc(chunk_size=chunk)

    def feed_all(records):
        if feed == "one by one":
            for r in records:
                e.feed_record(r)
        elif feed == "one list":
            e.feed_records(records)
        else:
            step = 1 if feed == "lists of 1" else 7
            for i in range(0, len(records), step):
                e.feed_records(records[i:i + step])

    feed_all(good[:fail_at])
    with pytest.raises(UnicodeEncodeError):
        if feed == "one list":
            e.feed_records([bad] + good[fail_at:])
        else:
            e.feed_record(bad)
    assert e.record_count() == fail_at
    feed_all(good[fail_at:])
    assert e.record_count() == len(good)
    assert e.finish() == fed(good, chunk_size=chunk).finish()
    assert e.record_count() == 0
