"""Fuzz driver for every function of `_keldo_native` that reads text, bytes or lines, or takes records.

Targets come from tools/call_table.py: each entry with a fuzzed argument is one target, seeded with the valid
calls of its entry (and, for the three columnar decoders, with the seeds of tools/decoder_seeds.py). An
input is one selector byte (which valid call lends the other arguments; how the value is dressed: str, int,
dict or list subclasses; and, with its top bit, whether some numbers and keys become hostile objects whose
conversions and comparisons change the records being read or fail) and a body read in the target's form:
UTF-8 text, raw bytes, lines, texts separated by NUL, or records as JSON (any JSON value; text that is not
JSON builds records from its bytes).

Every input must end in a result or in ValueError, TypeError, RuntimeError or OverflowError (with hostile
objects also their own error, the module's internal-failure exception for a dict changed under its reader,
and what the call table allows for a changed list); anything else (SystemError, MemoryError, KeyError, a
crash or a sanitizer report) is a fault. Output that a writer produced must read back through its reader.

Engines: atheris (coverage-guided, libFuzzer) when it is installed, else hypothesis.
    python tools/fuzz.py --list
    python tools/fuzz.py --short                       # fixed seed, 500 inputs per target (CI)
    python tools/fuzz.py --runs 1000000 --jobs 4       # long run of every target, one process per target
    python tools/fuzz.py --runs 1000000 decode_keldo_llm_native
    python tools/fuzz.py --replay build/fuzz-corpus/artifacts/decode_keldo_llm_native-crash-... decode_keldo_llm_native
For coverage of the native code, build the module with clang and -fsanitize=fuzzer-no-link and run under
atheris's sanitizer runtime: `bash tools/sanitize.sh --fuzzer --exec python tools/fuzz.py --runs 1000000`.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import functools
import json
import math
import os
import re
import subprocess
import sys
import time

import call_table as ct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

ALLOWED = (ValueError, TypeError, RuntimeError, OverflowError)
MAX_BODY = 4096


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


def dress(value, how):
    """Turns the values of one kind into instances of a subclass, all through the structure."""
    if isinstance(value, dict):
        out = {k: dress(v, how) for k, v in value.items()}
        return DictSub(out) if how == 3 else out
    if isinstance(value, list):
        out = [dress(v, how) for v in value]
        return ListSub(out) if how == 3 else out
    if how == 1 and type(value) is str:
        return StrSub(value)
    if how == 2 and type(value) is int:
        return IntSub(value)
    if how == 2 and type(value) is float:
        return FloatSub(value)
    return value


class HostileError(Exception):
    pass


class Hostile:
    """A number whose conversions change the records being read, or fail."""

    def __init__(self, root, code, value):
        self.root, self.code, self.value = root, code, value

    def act(self):
        root, op = self.root, self.code % 9
        first = next((r for r in root if isinstance(r, dict)), None) if isinstance(root, list) else root
        if op == 0 and isinstance(root, list):
            root.clear()
        elif op == 1 and isinstance(root, list) and root:
            root.pop()
        elif op == 2 and isinstance(root, list):
            root.append({"type": "msg", "x": 1})
        elif op == 3 and isinstance(first, dict):
            first.clear()
        elif op == 4 and isinstance(first, dict):
            first[f"k{len(first)}"] = 1
        elif op == 5 and isinstance(first, dict) and first:
            first.popitem()
        elif op == 6:
            raise HostileError("conversion")
        elif op == 7 and isinstance(root, list) and root:
            root[0] = 0
        self.code //= 9

    def __index__(self):
        self.act()
        return self.value

    def __float__(self):
        self.act()
        return float(self.value)

    def __str__(self):
        self.act()
        return str(self.value)

    __repr__ = __str__


class HostileKey(str):
    """A key whose comparisons change the records being read."""

    def __new__(cls, text, hostile):
        out = super().__new__(cls, text)
        out.hostile = hostile
        return out

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.hostile.act()
        return str.__eq__(self, other)


def make_hostile(value, root, counter):
    """Replaces some numbers and keys all through the structure by hostile ones."""
    if isinstance(value, dict):
        items = list(value.items())
        value.clear()
        for k, v in items:
            counter[0] += 1
            if isinstance(k, str) and counter[0] % 5 == 0:
                k = HostileKey(k, Hostile(root, counter[0] * 7, 0))
            value[k] = make_hostile(v, root, counter)
        return value
    if isinstance(value, list):
        for i, v in enumerate(value):
            value[i] = make_hostile(v, root, counter)
        return value
    if type(value) is int:
        counter[0] += 1
        if counter[0] % 2:
            return Hostile(root, value ^ counter[0], value % 1000)
    return value


@functools.cache
def vocabulary():
    """The record types, the keys and the words records are made of. Types, record keys and meta names come
    from the module's schema, so that a new field is fuzzed as soon as it is in the schema; the module is
    imported only when inputs are made."""
    import _keldo_native as kn
    import record_type_table

    types = kn.record_types_py()
    fields = dict.fromkeys(n for t in types for n in record_type_table.defaults_and_names(t)[1])
    keys = [*record_type_table.COMMON, "fields", "meta", *kn.meta_field_names_py(), *fields, "header", "records",
            "meta_fields", "record_count", "context_window", "schema_version", "a", "b", ""]
    words = [*types, "done", "error", "timeout",
             "user", "assistant", "1.0.0", "", "N", "T", "$0=", "|", '"', "\\", "\n", "\u00e9", "\U0001F600"]
    return types, keys, words


class Bytes:
    """Reads small decisions from the front of a byte string; zeros once it runs out."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def value(self, depth):
        kind = self.byte() % 12
        if kind == 0:
            return None
        if kind == 1:
            return bool(self.byte() & 1)
        if kind == 2:
            return self.byte() - 128
        if kind == 3:
            return [0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64, 10 ** 30][self.byte() % 7]
        if kind == 4:
            return [0.5, -0.0, math.inf, -math.inf, math.nan, 1e300, 5e-324][self.byte() % 7]
        if kind in (5, 6):
            words = vocabulary()[2]
            return words[self.byte() % len(words)]
        if kind == 7:
            n = self.byte() % 16
            raw = bytes(self.byte() for _ in range(n))
            return raw.decode("utf-8", "replace")
        if kind == 8 and depth < 4:
            return [self.value(depth + 1) for _ in range(self.byte() % 5)]
        if kind == 9 and depth < 4:
            return self.record(depth + 1)
        if kind == 10:
            keys = vocabulary()[1]
            return keys[self.byte() % len(keys)]
        return self.byte()

    def record(self, depth=0):
        types, keys, _ = vocabulary()
        rec = {}
        if self.byte() % 4:
            rec["type"] = types[self.byte() % len(types)]
        for _ in range(self.byte() % 12):
            rec[keys[self.byte() % len(keys)]] = self.value(depth)
        return rec


def records_of(text, raw):
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        pass
    gen = Bytes(raw)
    return [gen.record() for _ in range(gen.byte() % 8)]


class Target:
    def __init__(self, kn, entry):
        self.kn, self.entry, self.name = kn, entry, entry.name
        self.fn, self.skipped = ct.bind(kn, entry)
        self.count = 0
        self.outcomes = {}
        self.allowed = ALLOWED + entry.extra_errors()
        self.allowed_changed = ALLOWED + (HostileError,) + entry.extra_errors(changed=True)

    def seeds(self):
        out = []
        for i, call in enumerate(self.entry.valid):
            value = call.args[self.entry.fuzz_at] if self.entry.fuzz_at < len(call.args) else None
            body = encode_body(self.entry.form, value)
            if body is not None:
                out.append(bytes([i]) + body)
        for extra in columnar_seeds(self.name):
            out.append(b"\0" + encode_body(self.entry.form, extra))
        return out

    def call_for(self, data):
        """The arguments of the call an input stands for."""
        entry = self.entry
        selector = data[0] if data else 0
        base = entry.valid[selector % len(entry.valid)]
        while len(base.args) <= entry.fuzz_at:
            base = next(c for c in entry.valid if len(c.args) > entry.fuzz_at)
        body = data[1:MAX_BODY + 1]
        text = body.decode("utf-8", "replace")
        how = (selector >> 5) & 3
        hostile = bool(selector & 128) and entry.form in (ct.RECORDS, ct.RECORD, ct.VALUE)
        form = entry.form
        if form == ct.TEXT:
            value = text
        elif form == ct.BYTES:
            value = body
        elif form == ct.LINES:
            value = text.splitlines(True) if selector & 16 else text.split("\n")
        elif form == ct.TEXTS:
            value = [part.decode("utf-8", "replace") for part in body.split(b"\0")] if body else []
        else:
            value = dress(records_of(text, body), how)
            if form == ct.RECORDS and isinstance(value, dict):
                value = [value]
            elif form == ct.RECORD and isinstance(value, list) and value and isinstance(value[0], dict):
                value = value[0]
            if hostile:
                value = make_hostile(value, value, [selector])
        args = list(base.args)
        args[entry.fuzz_at] = value
        return args, base.kwargs, hostile

    def run(self, data):
        if self.fn is None:
            return
        self.count += 1
        args, kwargs, hostile = self.call_for(data)
        fn = self.fn
        if self.entry.changing and self.entry.make is not None:
            fn, _ = ct.bind(self.kn, self.entry)
        try:
            out = fn(*args, **kwargs)
        except self.allowed as e:
            key = type(e).__name__
        except BaseException as e:
            if hostile and (isinstance(e, self.allowed_changed) or internal_failure(e)):
                key = type(e).__name__
                self.outcomes[key] = self.outcomes.get(key, 0) + 1
                return
            raise AssertionError(f"{self.name}: {type(e).__module__}.{type(e).__qualname__}: {e!r} "
                                 f"for arguments {shown(args)} {shown(kwargs)}") from e
        else:
            key = "ok"
            if not hostile:
                follow_up(self.kn, self.name, fn, out)
        self.outcomes[key] = self.outcomes.get(key, 0) + 1


def shown(value):
    """The repr of a call's arguments, which hostile values may refuse to give."""
    try:
        return repr(value)
    except Exception as e:
        return f"<arguments whose repr fails with {type(e).__name__}>"


def internal_failure(e):
    """The module's exception for a dict changed under its reader by user code."""
    return type(e).__name__ == "InternalFailure" and type(e).__bases__ == (BaseException,)


def encode_body(form, value):
    if form == ct.TEXT:
        return value.encode("utf-8", "surrogatepass") if isinstance(value, str) else None
    if form == ct.BYTES:
        return bytes(value) if isinstance(value, (bytes, bytearray)) else None
    if form == ct.LINES:
        return "".join(value).encode() if all(s.endswith("\n") for s in value) and value else \
            "\n".join(value).encode()
    if form == ct.TEXTS:
        return b"\0".join(s.encode() for s in value)
    try:
        return json.dumps(value, ensure_ascii=False).encode()
    except (TypeError, ValueError):
        return None


def columnar_seeds(name):
    """The seeds of tools/decoder_seeds.py, for the three columnar readers."""
    if name not in ("decode_binary_records_native", "decode_text_records_native", "decode_keldo_llm_native"):
        return []
    import decoder_seeds as seeds
    return {"decode_binary_records_native": seeds.binary_seeds, "decode_text_records_native": seeds.text_seeds,
            "decode_keldo_llm_native": seeds.llm_seeds}[name]()


def follow_up(kn, name, fn, out):
    """What a writer wrote must read back; an instance that was built must serve every reading method."""
    readers = {"encode_binary_records_native": kn.decode_binary_records_native,
               "encode_text_records_native": kn.decode_text_records_native,
               "encode_keldo_llm_native": kn.decode_keldo_llm_native}
    if name in readers:
        readers[name](out)
    elif name == "encode_binary_stream_chunked":
        for window in out:
            kn.decode_binary_records_native(window)
    elif name in ("KeldoDictNative.__new__", "KeldoDictFullNative.__new__"):
        kn.decode_text_records_native(out.encode_text())
        kn.decode_binary_records_native(out.encode_binary_pooled())
        kn.decode_binary_records_native(out.encode_binary_pooled_raw())
        kn.decode_keldo_llm_native(out.encode_keldo_llm())
        repr(out), len(out), out.pool_size()
    elif name in ("KeldoStreamEncoder.feed_records", "KeldoStreamEncoder.feed_record"):
        for chunk in fn.__self__.finish():
            kn.decode_binary_records_native(chunk)


def targets(kn, names=None):
    out = [Target(kn, e) for e in ct.build(kn) if e.form is not None]
    if names:
        wanted = set(names)
        unknown = wanted - {t.name for t in out}
        if unknown:
            raise SystemExit(f"unknown targets: {', '.join(sorted(unknown))}")
        out = [t for t in out if t.name in wanted]
    return out


def report(t, seconds, engine):
    refused = ", ".join(f"{k} {v:,}" for k, v in sorted(t.outcomes.items()) if k != "ok")
    print(f"{t.name}: {t.count:,} inputs ({engine}) in {seconds:.1f} s: ok {t.outcomes.get('ok', 0):,}"
          + (f", refused {refused}" if refused else ""), flush=True)


def run_hypothesis(t, runs, seed):
    from hypothesis import HealthCheck, given, settings, strategies as st
    from hypothesis import seed as fixed_seed

    from decoder_seeds import mutate

    seeds = t.seeds() or [b"\0"]
    is_text = t.entry.form != ct.BYTES
    ops = st.lists(st.tuples(st.integers(0, 5), st.floats(0, 1, exclude_max=True), st.integers(0, 255)),
                   max_size=8)

    def mutated(seed_and_ops):
        raw, changes = seed_and_ops
        head, body = raw[:1], raw[1:]
        if is_text:
            body = mutate(body.decode("utf-8", "replace"), changes, True).encode("utf-8", "surrogatepass")
        else:
            body = mutate(body, changes, False)
        return head + body

    inputs = st.one_of(st.tuples(st.sampled_from(seeds), ops).map(mutated), st.binary(max_size=200))

    @settings(max_examples=runs, deadline=None, database=None, derandomize=False,
              suppress_health_check=list(HealthCheck))
    @given(inputs)
    def fuzz(data):
        t.run(data)

    if seed is not None:
        fuzz = fixed_seed(seed)(fuzz)
    fuzz()


def run_atheris(t, runs, seed, corpus, extra):
    import atheris

    os.makedirs(corpus, exist_ok=True)
    for i, s in enumerate(t.seeds()):
        with open(os.path.join(corpus, f"seed-{i:03d}"), "wb") as f:
            f.write(s)
    artifacts = os.path.join(os.path.dirname(corpus), "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    argv = [sys.argv[0], f"-runs={runs}", f"-max_len={MAX_BODY + 1}", "-rss_limit_mb=4096",
            "-print_final_stats=1", "-timeout=30", f"-artifact_prefix={artifacts}/{t.name}-"]
    if seed is not None:
        argv.append(f"-seed={seed}")
    argv += extra + [corpus]
    start = time.perf_counter()

    def one(data):
        t.run(data)
        if t.count == runs:
            report(t, time.perf_counter() - start, "atheris")

    atheris.Setup(argv, one)
    atheris.Fuzz()


def engine_of(choice):
    if choice != "auto":
        return choice
    try:
        import atheris  # noqa: F401
        return "atheris"
    except ImportError:
        return "hypothesis"


def child(args):
    """One target in its own process (libFuzzer runs one target per process)."""
    name, runs, seed, engine, corpus_root, extra = args
    cmd = [sys.executable, os.path.abspath(__file__), "--engine", engine, "--runs", str(runs),
           "--corpus", corpus_root, "--one"]
    if seed is not None:
        cmd += ["--seed", str(seed)]
    cmd += [name] + [f"--libfuzzer={x}" for x in extra]
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    return name, proc.returncode, proc.stdout, proc.stderr, time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("targets", nargs="*", help="target names (default: all)")
    p.add_argument("--engine", choices=["auto", "atheris", "hypothesis"], default="auto")
    p.add_argument("--runs", type=int, default=10_000, help="inputs per target")
    p.add_argument("--seed", type=int, default=None, help="fixed seed (the default is a random one)")
    p.add_argument("--short", action="store_true", help="the CI pass: hypothesis, seed 1, 500 inputs per target")
    p.add_argument("--jobs", type=int, default=1, help="targets run at once, each in its own process")
    p.add_argument("--corpus", default=os.path.join(ROOT, "build", "fuzz-corpus"))
    p.add_argument("--libfuzzer", action="append", default=[],
                   help="an extra libFuzzer option, e.g. -max_total_time=60")
    p.add_argument("--replay", action="append", default=[], metavar="FILE",
                   help="run the inputs in these files through the one target named, without an engine")
    p.add_argument("--list", action="store_true")
    p.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.short:
        args.engine, args.seed = "hypothesis", 1 if args.seed is None else args.seed
        if "--runs" not in sys.argv:
            args.runs = 500
    import _keldo_native as kn

    ts = targets(kn, args.targets)
    ready = [t for t in ts if t.fn is not None]
    for t in ts:
        if t.fn is None:
            print(f"skipped: {t.skipped}", flush=True)
    if args.list:
        for t in ready:
            print(f"{t.name} ({t.entry.form}, {len(t.seeds())} seeds)")
        return 0
    if args.replay:
        if len(ready) != 1:
            raise SystemExit("--replay takes exactly one target")
        for path in args.replay:
            with open(path, "rb") as f:
                ready[0].run(f.read())
        report(ready[0], 0.0, "replay")
        return 0
    engine = engine_of(args.engine)
    if args.one or (len(ready) == 1 and args.jobs == 1 and engine == "atheris"):
        t = ready[0]
        if engine == "atheris":
            run_atheris(t, args.runs, args.seed, os.path.join(args.corpus, t.name), args.libfuzzer)
        else:
            start = time.perf_counter()
            run_hypothesis(t, args.runs, args.seed)
            report(t, time.perf_counter() - start, "hypothesis")
        return 0
    if args.jobs == 1 and engine == "hypothesis":
        for t in ready:
            start = time.perf_counter()
            run_hypothesis(t, args.runs, args.seed)
            report(t, time.perf_counter() - start, "hypothesis")
        print(f"{sum(t.count for t in ready):,} inputs over {len(ready)} targets, no fault"
              + (f"; {len(ts) - len(ready)} skipped" if len(ts) > len(ready) else ""))
        print(f"fuzz: {len(ready)} passed, 0 failed")
        return 0
    failed = []
    jobs = [(t.name, args.runs, args.seed, engine, args.corpus, args.libfuzzer) for t in ready]
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for name, rc, out, err, seconds in pool.map(child, jobs):
            lines = [ln for ln in out.splitlines() if ln.startswith(name + ":")]
            done = re.findall(r"Done (\d+) runs in (\d+) second", err)
            if rc == 0 and lines:
                print(lines[-1] + (f"; libFuzzer: {int(done[-1][0]):,} runs" if done else ""), flush=True)
            else:
                failed.append(name)
                print(f"{name}: FAILED (exit {rc}) after {seconds:.0f} s\n{out[-3000:]}{err[-6000:]}", flush=True)
    if len(ts) > len(ready):
        print(f"{len(ts) - len(ready)} targets skipped")
    print(f"fuzz: {len(ready) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
