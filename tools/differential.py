"""Differential runs: what every function and method of `_keldo_native` returns or raises on seeded random
inputs, written by one build and compared with what another build wrote.

    PYTHONPATH=build/old:python python3 tools/differential.py run old.jsonl
    PYTHONPATH=build/new:python python3 tools/differential.py run new.jsonl
    python3 tools/differential.py compare old.jsonl new.jsonl

`run` feeds two kinds of input, each seeded so that two builds see the same ones:
- record lists of mixed kinds (nested values, subclasses of dict, list, str, int and float, reordered and
  missing keys, distinct and repeated strings, non-ASCII, surrogates, large ints, inf, nan, -0.0, runs of one
  value) through every columnar writer, dict class method and the stream encoder, then every output, whole
  and mutated, through its reader;
- the call table's calls with their fuzzed argument replaced by mutated seeds and random bodies, as the fuzz
  driver makes them (hostile numbers and keys included), for every function and method that has one.
Each outcome is kept as a digest of the result's repr, or of the exception's type and text. A call whose
outcome differs between two calls in one build (fresh ids, say) is kept as nondeterministic and compared by
its kind of outcome only.
"""

from __future__ import annotations

import argparse
import copy
import hashlib
import json
import random
import sys

import call_table as ct
import fuzz

WORDS = ["", "a", "Paris", "Berlin", "x y", "caf\u00e9", "\u65e5\u672c", "\U0001F600", "N", "T", "F", "$0=",
         "L|", "a,b", "x;y", 'q"r', "a\tb", "l\nf", "\\", "@e", "[a|b]", "{k:v}", " pad ", "\ud800x", "1", "-0"]
KEYS = ["id", "name", "city", "ok", "score", "note", "tags", "v", "", "a,b", "k\u00e9", "type", "x\ty"]


def canonical(value):
    """The value with its types, through containers; other objects (hostile ones among them) by type only."""
    t = type(value)
    if value is None or t in (bool, int, float, str, bytes):
        return [t.__name__, repr(value)]
    if isinstance(value, (list, tuple)):
        return [t.__name__, [canonical(v) for v in value]]
    if isinstance(value, dict):
        return [t.__name__, [[canonical(k), canonical(v)] for k, v in value.items()]]
    if isinstance(value, (str, int, float)):
        return [t.__name__, canonical(t.__mro__[1](value))]
    return [t.__name__]


def digest(value) -> str:
    text = json.dumps(canonical(value), ensure_ascii=True)
    return hashlib.sha1(text.encode()).hexdigest()[:16]


def scalar(rng: random.Random, strings: list[str]):
    k = rng.randrange(14)
    if k == 0:
        return None
    if k == 1:
        return rng.random() < 0.5
    if k == 2:
        return rng.randrange(-300, 300)
    if k == 3:
        return rng.choice([0, -1, 2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 64, 10 ** 30])
    if k == 4:
        return rng.choice([0.5, -0.0, 0.0, float("inf"), float("-inf"), float("nan"), 1e300, 5e-324, 1 / 3])
    if k == 5:
        return round(rng.uniform(-1e6, 1e6), rng.randrange(7))
    if k in (6, 7, 8):
        return rng.choice(strings)
    if k == 9:
        return "".join(rng.choice("abc\u00e9\u0436\u4e2d\U0001F680 ,|\"\n\t\\") for _ in range(rng.randrange(12)))
    if k == 10:
        return "w%d" % rng.randrange(10 ** 6)
    if k == 11:
        return [scalar(rng, strings) for _ in range(rng.randrange(4))]
    if k == 12:
        return {rng.choice(KEYS): scalar(rng, strings) for _ in range(rng.randrange(3))}
    return (rng.randrange(5), "t")


def dressed(rng: random.Random, value):
    """Some values as instances of subclasses, which take the general conversions."""
    if rng.random() >= 0.08:
        return value
    if type(value) is str:
        return fuzz.StrSub(value)
    if type(value) is int:
        return fuzz.IntSub(value)
    if type(value) is float:
        return fuzz.FloatSub(value)
    if type(value) is list:
        return fuzz.ListSub(value)
    if type(value) is dict:
        return fuzz.DictSub(value)
    return value


def record_list(rng: random.Random) -> list:
    n = rng.choice([0, 1, 2, 3, 7, 20, 60, 300, 1500])
    width = rng.randrange(0, 9)
    names = rng.sample(KEYS, min(width, len(KEYS)))
    strings = rng.sample(WORDS, rng.randrange(1, len(WORDS)))
    kinds = {name: rng.randrange(4) for name in names}  # 0 mixed, 1 ints in runs, 2 repeated strings, 3 floats
    out = []
    run_value = None
    for i in range(n):
        rec = {}
        for name in names:
            if i > 0 and rng.random() < 0.05:
                continue  # a missing key
            kind = kinds[name]
            if kind == 1:
                if run_value is None or rng.random() < 0.2:
                    run_value = rng.choice([0, 1, i, -i, 2 ** 40 + i])
                v = run_value
            elif kind == 2:
                v = rng.choice(strings[:3])
            elif kind == 3:
                v = rng.choice([i / 7, -0.0, float(i), 1e-9 * i])
            else:
                v = scalar(rng, strings)
            rec[name] = dressed(rng, v)
        if rng.random() < 0.1:
            items = list(rec.items())
            rng.shuffle(items)
            rec = dict(items)
        if i > 0 and rng.random() < 0.03:
            rec["extra%d" % rng.randrange(3)] = scalar(rng, strings)
        out.append(dressed(rng, rec) if type(rec) is dict else rec)
    return out


def mutations(rng: random.Random, data, count: int) -> list:
    """The output itself, then copies with a few bytes changed, inserted or cut."""
    out = [data]
    raw = data.encode("utf-8", "surrogatepass") if isinstance(data, str) else bytes(data)
    for _ in range(count):
        b = bytearray(raw)
        for _ in range(rng.randrange(1, 4)):
            op = rng.randrange(4)
            at = rng.randrange(len(b) + 1)
            if op == 0 and b:
                b[min(at, len(b) - 1)] ^= 1 << rng.randrange(8)
            elif op == 1:
                b[at:at] = bytes([rng.choice(b"\n\t,|\"\\[]{}:NTF$0=@ \x00\xff")])
            elif op == 2:
                del b[at:at + rng.randrange(1, 9)]
            else:
                del b[at:]
        out.append(b.decode("utf-8", "replace") if isinstance(data, str) else bytes(b))
    return out


def outcome(fn):
    first = outcome_once(fn)
    second = outcome_once(fn)
    return first if first == second else ("nondeterministic", first[0])


def outcome_once(fn):
    try:
        result = fn()
    except BaseException as e:  # the internal-failure exception derives from BaseException
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return "raise", type(e).__name__ + ": " + digest(str(e))
    return "ok", digest(result)


def records_cases(kn, seed: int, cases: int):
    for case in range(cases):
        rng = random.Random(seed * 1_000_003 + case)
        records = record_list(rng)
        pool = rng.choice([0, 1, 2, 64, 300])

        def fresh():
            return copy.deepcopy(records)

        rng_window = rng.choice([1, 3, 50, 1000])
        writers = {
            "encode_text_records_native": lambda: kn.encode_text_records_native(fresh(), pool),
            "encode_binary_records_native": lambda: kn.encode_binary_records_native(fresh(), pool),
            "encode_keldo_llm_native": lambda: kn.encode_keldo_llm_native(fresh()),
            "encode_binary_stream_chunked": lambda: kn.encode_binary_stream_chunked(fresh(), rng_window, pool),
        }
        outputs = {}
        for name, call in writers.items():
            kind, value = outcome(call)
            yield f"records/{case}/{name}", kind, value
            if kind == "ok":
                outputs[name] = call()
        for cls in ("KeldoDictNative", "KeldoDictFullNative"):
            args = [(fresh(), rng.random() < 0.5, pool)] if cls == "KeldoDictNative" else [(fresh(), pool)]
            kind, value = outcome(lambda: getattr(kn, cls)(*args[0]))
            yield f"records/{case}/{cls}", kind, value
            if kind != "ok":
                continue
            obj = getattr(kn, cls)(*args[0])
            for method in ("pool_size", "encode_text", "encode_binary", "encode_binary_pooled",
                           "encode_binary_pooled_raw", "encode_keldo_llm", "encode_binary_zlib", "__len__"):
                yield f"records/{case}/{cls}.{method}", *outcome(getattr(obj, method))
        chunk = rng.choice([1, 64, 4096, 65536])

        def stream():
            enc = kn.KeldoStreamEncoder(pool, chunk)
            recs = fresh()
            half = len(recs) // 2
            for r in recs[:half]:
                enc.feed_record(r)
            enc.feed_records(recs[half:])
            return enc.record_count(), enc.finish(), enc.record_count()

        yield f"records/{case}/KeldoStreamEncoder", *outcome(stream)
        readers = {
            "encode_text_records_native": kn.decode_text_records_native,
            "encode_binary_records_native": kn.decode_binary_records_native,
            "encode_keldo_llm_native": kn.decode_keldo_llm_native,
        }
        for name, reader in readers.items():
            if name not in outputs:
                continue
            for m, data in enumerate(mutations(rng, outputs[name], 6)):
                yield f"records/{case}/{name}/read{m}", *outcome(lambda: reader(data))
        for k, piece in enumerate(outputs.get("encode_binary_stream_chunked", [])[:3]):
            yield f"records/{case}/chunk{k}/read", *outcome(lambda: kn.decode_binary_records_native(piece))


def table_cases(kn, seed: int, count: int):
    for entry in ct.build(kn):
        if entry.fuzz_at is None:
            for i, call in enumerate(entry.valid + entry.failing):
                fn, _ = ct.bind(kn, entry)
                if fn is not None:
                    yield f"table/{entry.name}/{i}", *outcome(lambda: fn(*call.args, **call.kwargs))
            continue
        target = fuzz.Target(kn, entry)
        if target.fn is None:
            continue
        rng = random.Random(f"{seed}/{entry.name}")
        seeds = target.seeds() or [b"\0"]
        for i in range(count):
            base = rng.choice(seeds)
            if i % 4 == 3:
                data = bytes([rng.randrange(256)]) + bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
            else:
                data = base[:1] + mutations(rng, base[1:], 1)[-1] if i % 4 else base
                data = bytes([data[0] | (128 if i % 8 == 5 else 0)]) + data[1:] if data else data

            def call():
                args, kwargs, _ = target.call_for(data)
                fn = target.fn
                if entry.changing and entry.make is not None:
                    fn, _ = ct.bind(kn, entry)
                return fn(*args, **kwargs)

            yield f"table/{entry.name}/{i}", *outcome(call)


def run(out_path: str, seed: int, cases: int, calls: int) -> None:
    kn = ct.module()
    n = 0
    with open(out_path, "w") as out:
        for gen in (records_cases(kn, seed, cases), table_cases(kn, seed, calls)):
            for key, kind, value in gen:
                out.write(json.dumps([key, kind, value]) + "\n")
                n += 1
    print(f"{n} outcomes written to {out_path}")


def load(path: str) -> dict:
    with open(path) as f:
        return {key: (kind, value) for key, kind, value in map(json.loads, f)}


def compare(a_path: str, b_path: str) -> int:
    a, b = load(a_path), load(b_path)
    differ = [k for k in a if k in b and a[k] != b[k]]
    missing = sorted(set(a) ^ set(b))
    for k in differ[:40]:
        print(f"differs: {k}: {a[k]} vs {b[k]}")
    for k in missing[:20]:
        print(f"only in {'the first' if k in a else 'the second'}: {k}")
    print(f"{len(a)} and {len(b)} outcomes; {len(differ)} differ, {len(missing)} in one only")
    return 1 if differ or missing else 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("out")
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--cases", type=int, default=400, help="random record lists")
    r.add_argument("--calls", type=int, default=200, help="fuzzed calls per call-table entry")
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    args = p.parse_args()
    if args.cmd == "run":
        run(args.out, args.seed, args.cases, args.calls)
        return 0
    return compare(args.a, args.b)


if __name__ == "__main__":
    sys.exit(main())
