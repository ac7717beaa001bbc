"""Several host threads at once: every function and method gives the same results and errors as on one thread,
shared instances stay correct, borrow conflicts raise their RuntimeError, and containers changed by another
thread while a call reads them never crash the process."""

import random
import sys
import threading
import time
import zlib

import pytest

import _keldo_native as kn

import call_table as ct

THREADS = 6
ENTRIES = ct.build(kn)
MUTABLY_BORROWED = "Already mutably borrowed"
BORROWED = "Already borrowed"


def internal_failure(e):
    return type(e).__name__ == "InternalFailure" and type(e).__bases__ == (BaseException,)


@pytest.fixture(autouse=True)
def frequent_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def on_threads(work, n=THREADS):
    """Runs work(i) on n threads started together; re-raises the first failure."""
    barrier = threading.Barrier(n)
    errors = []

    def body(i):
        try:
            barrier.wait()
            work(i)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    if errors:
        raise errors[0]


def outcome(fn, call):
    try:
        return "ok", repr(fn(*call.args, **call.kwargs))
    except Exception as e:
        return type(e).__name__, str(e)


def entry_param(e):
    fn, reason = ct.resolve(kn, e)
    marks = [pytest.mark.skip(reason=reason)] if fn is None else []
    return pytest.param(e, id=e.name, marks=marks)


@pytest.mark.parametrize("entry", [entry_param(e) for e in ENTRIES])
def test_entry_gives_the_same_results_on_many_threads(entry):
    calls = entry.valid + entry.failing
    if entry.changing:
        # Each thread changes instances of its own: the valid calls in a row on a fresh one, each failing
        # call on a fresh one.
        def sequence():
            fn, _ = ct.bind(kn, entry)
            return [outcome(fn, c) for c in entry.valid] + [outcome(ct.bind(kn, entry)[0], c) for c in entry.failing]
        expected = sequence()
        deterministic = expected == sequence()

        def work(i):
            for _ in range(15):
                got = sequence()
                assert (got if deterministic else [g[0] for g in got]) == \
                    (expected if deterministic else [x[0] for x in expected])
    else:
        # Reading methods share one instance among all threads.
        fn, _ = ct.bind(kn, entry)
        expected = [outcome(fn, c) for c in calls]
        deterministic = expected == [outcome(fn, c) for c in calls]

        def work(i):
            order = list(range(len(calls))) * 15
            random.Random(i).shuffle(order)
            for k in order:
                got = outcome(fn, calls[k])
                assert (got if deterministic else got[0]) == (expected[k] if deterministic else expected[k][0])
    for (kind, text), call in zip(expected, calls):
        assert (kind == "ok") == (call.raises is None), (call, kind, text)
    on_threads(work)


def big_records(n=4000):
    return [{"id": i, "city": ["Paris", "Berlin", "Rome"][i % 3], "note": f"row {i} of many", "ok": i % 2 == 0,
             "v": i / 3} for i in range(n)]


@pytest.mark.parametrize("cls", ["KeldoDictNative", "KeldoDictFullNative"])
def test_a_shared_dict_instance_while_threads_compress(cls):
    inst = getattr(kn, cls)(big_records())
    text, pooled, raw = inst.encode_text(), inst.encode_binary_pooled(), inst.encode_binary_pooled_raw()
    reads = {
        "encode_text": (lambda: inst.encode_text(), text),
        "encode_binary_pooled": (lambda: inst.encode_binary_pooled(), pooled),
        "encode_binary_pooled_raw": (lambda: inst.encode_binary_pooled_raw(), raw),
        "len": (lambda: len(inst), 4000),
        "bench": (lambda: inst.bench_encode_text_only(3), 3 * len(text.encode())),
        "pool_size": (lambda: inst.pool_size(), inst.pool_size()),
        "repr": (lambda: repr(inst), repr(inst)),
    }
    compressed = {level: zlib.compress(pooled, level) for level in (1, 6, 9)}
    conflicts = []

    def work(i):
        rng = random.Random(i)
        for _ in range(60):
            if i < 2:
                level = rng.choice([1, 6, 9])
                try:
                    assert inst.encode_binary_zlib(level) == compressed[level]
                except RuntimeError as e:
                    assert str(e) in (BORROWED,)
                    conflicts.append(e)
            else:
                name = rng.choice(sorted(reads))
                call, want = reads[name]
                try:
                    assert call() == want, name
                except RuntimeError as e:
                    assert str(e) == MUTABLY_BORROWED
                    conflicts.append(e)

    on_threads(work)
    # Every borrow was given back.
    assert inst.encode_binary_zlib(9) == compressed[9]
    assert all(call() == want for call, want in reads.values())


class Gate:
    """Blocks the thread that calls __index__ until the main thread opens the gate."""

    def __init__(self, value=5, fail=False):
        self.inside, self.open, self.value, self.fail = threading.Event(), threading.Event(), value, fail

    def __index__(self):
        self.inside.set()
        assert self.open.wait(30)
        if self.fail:
            raise LookupError("gate")
        return self.value

    def wait(self):
        assert self.inside.wait(30)


def in_thread(fn):
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - read by the main thread
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box


def expect_runtime(text, fn):
    with pytest.raises(RuntimeError) as e:
        fn()
    assert str(e.value) == text


@pytest.mark.parametrize("cls", ["KeldoDictNative", "KeldoDictFullNative"])
def test_compression_holds_the_instance_against_other_threads(cls, monkeypatch):
    inst = getattr(kn, cls)(ct.COLUMNAR[1])
    real = zlib.compress
    gate = Gate()

    def compress(data, level):
        gate.inside.set()
        assert gate.open.wait(30)
        return real(data, level)

    monkeypatch.setattr(zlib, "compress", compress)
    t, box = in_thread(lambda: inst.encode_binary_zlib(9))
    gate.wait()
    for read in (inst.encode_text, inst.encode_binary, inst.encode_binary_pooled, inst.encode_binary_pooled_raw,
                 inst.encode_keldo_llm, inst.pool_size, lambda: len(inst), lambda: repr(inst),
                 lambda: inst.bench_encode_binary_only(2)):
        expect_runtime(MUTABLY_BORROWED, read)
    expect_runtime(BORROWED, inst.encode_binary_zlib)
    expect_runtime(BORROWED, lambda: inst.encode_binary_zlib(1))
    gate.open.set()
    t.join(30)
    assert box == {"result": real(inst.encode_binary_pooled(), 9)}
    monkeypatch.setattr(zlib, "compress", real)
    assert inst.encode_binary_zlib() == real(inst.encode_binary_pooled(), 6)


@pytest.mark.parametrize("fail", [False, True])
def test_a_reading_call_shares_the_instance_but_keeps_changes_out(fail):
    inst = kn.KeldoDictNative(ct.COLUMNAR[1])
    text = inst.encode_text()
    gate = Gate(7, fail)
    t, box = in_thread(lambda: inst.bench_encode_text_only(gate))
    gate.wait()
    assert inst.encode_text() == text and len(inst) == 12
    expect_runtime(BORROWED, inst.encode_binary_zlib)
    gate.open.set()
    t.join(30)
    if fail:
        assert isinstance(box["error"], LookupError)
    else:
        assert box == {"result": 7 * len(text.encode())}
    assert inst.encode_binary_zlib(1) == zlib.compress(inst.encode_binary_pooled(), 1)


@pytest.mark.parametrize("fail", [False, True])
def test_feeding_holds_the_stream_encoder_against_other_threads(fail):
    enc = kn.KeldoStreamEncoder()
    enc.feed_record({"a": 1, "b": "x"})
    gate = Gate(5, fail)
    t, box = in_thread(lambda: enc.feed_record({"a": gate, "b": "y"}))
    gate.wait()
    expect_runtime(MUTABLY_BORROWED, enc.record_count)
    expect_runtime(MUTABLY_BORROWED, lambda: repr(enc))
    for change in (lambda: enc.feed_record({"a": 2}), lambda: enc.feed_records([{"a": 3}]), enc.finish,
                   enc.reset):
        expect_runtime(BORROWED, change)
    gate.open.set()
    t.join(30)
    # A value whose __index__ fails becomes a null cell (its float conversion fails the same way).
    assert box == {"result": None}
    assert enc.record_count() == 2
    rows = [r for chunk in enc.finish() for r in kn.decode_binary_records_native(chunk)]
    assert rows == [{"a": 1, "b": "x"}, {"a": None if fail else 5, "b": "y"}]
    assert enc.record_count() == 0


@pytest.mark.parametrize("n_threads", [2, THREADS])
def test_threads_feeding_one_stream_encoder(n_threads):
    enc = kn.KeldoStreamEncoder(64, 1024)

    class Yield:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            time.sleep(0)
            return self.v

    fed, refused = [], []
    lock = threading.Lock()

    def work(i):
        for k in range(200):
            rec = {"t": i, "k": Yield(k), "s": f"thread {i}"}
            try:
                enc.feed_record(rec)
            except RuntimeError as e:
                assert str(e) in (BORROWED, MUTABLY_BORROWED)
                refused.append(1)
            else:
                with lock:
                    fed.append((i, k))
            try:
                assert enc.record_count() >= 0
            except RuntimeError as e:
                assert str(e) == MUTABLY_BORROWED

    on_threads(work, n_threads)
    assert enc.record_count() == len(fed)
    rows = [r for chunk in enc.finish() for r in kn.decode_binary_records_native(chunk)]
    assert sorted((r["t"], r["k"]) for r in rows) == sorted(fed)
    assert all(r["s"] == f"thread {r['t']}" for r in rows)


class Yielding:
    """A number whose conversion lets other threads run."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        time.sleep(0)
        return self.v

    def __float__(self):
        time.sleep(0)
        return float(self.v)


def record_form(entry):
    """Which records the entry's fuzzed argument holds: columnar dicts, typed or flat agent records."""
    valid = entry.valid[0].args[entry.fuzz_at] if entry.valid and len(entry.valid[0].args) > entry.fuzz_at else []
    sample = valid[0] if isinstance(valid, list) and valid else valid
    if isinstance(sample, dict) and "fields" in sample or isinstance(sample, dict) and "header" in sample:
        return "typed"
    if isinstance(sample, dict) and "type" in sample:
        return "flat"
    return "columnar"


def fresh_record(form, rng):
    if form == "typed":
        rec = dict(rng.choice(ct.TYPED))
        rec["step"] = Yielding(rng.randrange(100))
        rec["fields"] = [Yielding(3) if isinstance(v, int) and not isinstance(v, bool) else v
                         for v in rec["fields"]]
        return rec
    if form == "flat":
        rec = dict(rng.choice(ct.FLAT))
        return {k: (Yielding(v) if type(v) is int else v) for k, v in rec.items()}
    rec = dict(rng.choice(ct.COLUMNAR[1]))
    rec["id"], rec["v"] = Yielding(rec["id"]), Yielding(2)
    return rec


RECORD_ENTRIES = [e for e in ENTRIES if e.form in (ct.RECORDS,) and e.make is None
                  or e.name in ("KeldoStreamEncoder.feed_records",)]


@pytest.mark.parametrize("entry", [entry_param(e) for e in RECORD_ENTRIES])
def test_records_changed_by_another_thread_while_read(entry):
    form = record_form(entry)
    rng = random.Random(entry.name)
    if form == "typed" and entry.name == "merge_chunks_py":
        shared = [{"header": {}, "records": [fresh_record("typed", rng) for _ in range(4)]} for _ in range(4)]
    else:
        shared = [fresh_record(form, rng) for _ in range(30)]
    stop = threading.Event()
    seen = {}

    def mutate():
        r = random.Random(1)
        while not stop.is_set():
            op = r.randrange(6)
            try:
                target = shared[r.randrange(len(shared))] if shared else None
                if op == 0:
                    shared.append(fresh_record(form, r))
                elif op == 1 and len(shared) > 2:
                    shared.pop(r.randrange(len(shared)))
                elif op == 2 and shared:
                    shared[r.randrange(len(shared))] = fresh_record(form, r)
                elif op == 3 and isinstance(target, dict):
                    target.pop(r.choice(list(target) or ["x"]), None)
                elif op == 4 and isinstance(target, dict):
                    target[f"extra{r.randrange(3)}"] = Yielding(1)
                elif isinstance(target, dict) and isinstance(target.get("records"), list):
                    target["records"].append(fresh_record("typed", r))
            except (IndexError, RuntimeError):
                pass
            time.sleep(0)

    calls = [c for c in entry.valid if len(c.args) > entry.fuzz_at]

    def work(i):
        deadline = time.perf_counter() + 0.08
        while time.perf_counter() < deadline:
            fn, _ = ct.bind(kn, entry)
            call = calls[i % len(calls)]
            args = list(call.args)
            args[entry.fuzz_at] = shared
            try:
                fn(*args, **call.kwargs)
                seen["ok"] = seen.get("ok", 0) + 1
            except (ValueError, TypeError, RuntimeError, OverflowError) + entry.extra_errors(changed=True) as e:
                seen[type(e).__name__] = seen.get(type(e).__name__, 0) + 1
            except BaseException as e:
                if not internal_failure(e):
                    raise
                seen["internal"] = seen.get("internal", 0) + 1

    m = threading.Thread(target=mutate)
    m.start()
    try:
        on_threads(work, 3)
    finally:
        stop.set()
        m.join(30)
    assert sum(seen.values()) > 0
