"""One table of calls for every function and class method of `_keldo_native`, shared by the fuzz driver,
the leak check and the thread test.

Each entry names a module function (`encode_text_records_native`) or a method (`KeldoDictNative.encode_text`,
`KeldoStreamEncoder.__new__` for a constructor), gives calls that must succeed and calls that must fail with a
given exception type, and, for a function that reads text, bytes, lines or records, says which argument a
fuzzer may replace and in which form. An entry whose function is not in the module is reported as skipped with
its reason, never dropped silently, and is taken up as soon as the module has it.
"""

from __future__ import annotations

import dataclasses
import importlib
from typing import Any, Callable

MAGIC = "KELDO-AGENT v1"

# Forms of the argument a fuzzer replaces.
TEXT, BYTES, LINES, TEXTS, RECORDS, RECORD, VALUE = "text", "bytes", "lines", "texts", "records", "record", "value"


@dataclasses.dataclass
class Call:
    args: tuple = ()
    kwargs: dict = dataclasses.field(default_factory=dict)
    raises: type | None = None


@dataclasses.dataclass
class Entry:
    name: str
    valid: list
    failing: list
    fuzz_at: int | None = None
    form: str | None = None
    # For methods: builds a fresh instance to call the method on.
    make: Callable[[Any], Any] | None = None
    # Whether the calls change the instance (a fresh one is made for each batch of calls).
    changing: bool = False
    # Exceptions other than ValueError, TypeError, RuntimeError and OverflowError that some inputs may raise,
    # as "module:name" (a host class the function raises by design).
    also_raises: tuple = ()
    # Further exceptions allowed when user code run by a conversion changes the containers being read.
    also_raises_when_changed: tuple = ()

    def extra_errors(self, changed=False):
        out = []
        for where in self.also_raises + (self.also_raises_when_changed if changed else ()):
            mod, _, name = where.partition(":")
            out.append(getattr(importlib.import_module(mod), name))
        return tuple(out)

    @property
    def owner(self):
        return self.name.split(".", 1)[0] if "." in self.name else None

    @property
    def attr(self):
        return self.name.split(".", 1)[1] if "." in self.name else self.name


def ok(*args, **kwargs):
    return Call(args, kwargs)


def bad(raises, *args, **kwargs):
    return Call(args, kwargs, raises)


# Records of the columnar forms: dicts with scalar values (and nested ones for the LLM form).
COLUMNAR = [
    [{"id": 1, "name": "alice", "ok": True, "score": 1.5, "note": None}],
    [{"id": i, "city": "Paris" if i % 2 else "Berlin", "ok": i % 3 == 0, "v": i / 7, "n": None}
     for i in range(12)],
    [{"s": "hello"}] * 6 + [{"s": "hello world", "t": "x"}],
    [{"a": 1000 + i, "b": -i, "c": "\u00e9" * (i % 3)} for i in range(9)],
    [{"k": "ab"}, {"k": "ab"}, {"k": None}, {"x": 1}],
    [{"": "", "a,b": "x;y", "c\nd": "@e", "t": "a\tb"}] * 3,
    [],
    [{}],
]
NESTED = [{"a": [1, [2, {"k": [True, None, "s"]}]], "b": {"c": {"d": [1.5, "x,y", ""]}}, "q": 'q"r'},
          {"a": 2 ** 70, "b": "L|", "q": None}]

# Typed agent records (the `fields` list in schema order, set meta names only).
TYPED = [
    {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "fields": ["user", 1, "hello", 5, False],
     "meta": {"priority": 2}},
    {"type": "tool", "id": "c1", "thread_id": "t1", "step": 2, "fields": ["search", "q=x", "done"]},
    {"type": "res", "id": "c1", "thread_id": "t1", "step": 3, "fields": ["search", "result", "done", 12]},
    {"type": "mem", "id": "k1", "thread_id": "t1", "step": 4, "fields": ["city", "Paris", 0.9, None]},
    {"type": "cot", "id": "c2", "thread_id": "t2", "step": 5, "fields": [0, "reason", "because", 0.5]},
    {"type": "mem", "id": "k2", "thread_id": "t2", "step": 6, "fields": ["city", "Rome", 0.4, 3]},
    {"type": "err", "id": "e1", "thread_id": "t2", "step": 7, "fields": ["E1", "bad | \"x\"\n", "tool", True]},
]
TYPED_HEADER = {"thread_id": "t1", "context_window": 1000, "meta_fields": ["priority"]}
TYPED_TEXT = (f"{MAGIC}\nthread: t1\ncontext_window: 1000\nmeta: priority\nrecords: 4\n"
              "msg|m1|t1|1|user|1|hello|5|F|2\ntool|c1|t1|2|search|q=x|done|N\n"
              "res|c1|t1|3|search|result|done|12|N\nmem|k1|t1|4|city|Paris|0.9|N|N\n")

# Flat agent records (schema fields at the top level).
FLAT = [
    {"type": "msg", "id": "m1", "thread_id": "t1", "step": 1, "role": "user", "turn": 1, "content": "hello",
     "tokens": 5, "flagged": False},
    {"type": "tool", "id": "c1", "thread_id": "t1", "step": 2, "name": "search", "args": "q=x", "status": "done"},
    {"type": "res", "id": "c1", "thread_id": "t1", "step": 3, "name": "search", "data": "r", "status": "done",
     "latency_ms": 12},
    {"type": "cot", "id": "c2", "thread_id": "t1", "step": 4, "index": 0, "cot_type": "reason",
     "text": "because", "confidence": 0.5},
    {"type": "mem", "id": "k1", "thread_id": "t1", "step": 5, "key": "city", "value": "Paris",
     "confidence": 0.9, "ttl": None, "priority": 3},
    {"type": "err", "id": "e1", "thread_id": "t1", "step": 6, "code": "E1", "message": 'a|"b"\n\\',
     "source": "tool", "recoverable": True},
]
FLAT_TEXT = (f"{MAGIC}\nthread: t1\ncontext_window: 1000\ncontext_used: 21\nrecords: 3\n"
             "msg|m1|t1|1|user|1|hello|5|F\ntool|c1|t1|2|search|q=x|done\nres|c1|t1|3|search|r|done|12\n")
FLAT_META_TEXT = (f"{MAGIC}\nmeta: priority,parent_id\nrecords: 2\n"
                  "mem|k1|t1|5|city|Paris|0.9|N|3|N\nplan|p1|t1|6|0|\"step | one\"|pending|N|m1\n")
JSON_RECORDS = ('[{"type": "msg", "id": "a", "thread_id": "t", "step": 1, "role": "user", "turn": 1, '
                '"content": "hi \\u00e9", "tokens": 2, "flagged": false}, '
                '{"type": "tool", "id": "b", "thread_id": "t", "step": 2, "name": "s", "args": "x", '
                '"status": "done"}]')
LLM_OUTPUT = "Here is the payload:\n```\n" + TYPED_TEXT + "```\nDone."
TOKEN_TEXTS = ["", "hello world", "It's 12,345 tokens\n\tand  more!!", "\u65e5\u672c\u8a9e caf\u00e9 \U0001F600",
               "a" * 300, "x\ny\nz\nw\nv\n"]
NOT_A_PAYLOAD = "hello\nworld"


def dict_entries(cls):
    data = COLUMNAR[1]
    make = (lambda kn: getattr(kn, cls)(data)) if cls == "KeldoDictFullNative" else \
        (lambda kn: getattr(kn, cls)(data, True))
    ctor_valid = [ok(), ok(None), ok(data), ok(COLUMNAR[3], pool_size_limit=2), ok(COLUMNAR[5])]
    if cls == "KeldoDictNative":
        ctor_valid.append(ok(data, optimizations=True))
    ctor_failing = [bad(TypeError, "abc"), bad(TypeError, [1]), bad(OverflowError, data, pool_size_limit=-1),
                    bad(TypeError, [{1: 2}])]
    if cls == "KeldoDictNative":
        ctor_failing.append(bad(TypeError, data, optimizations=1))
    out = [Entry(f"{cls}.__new__", ctor_valid, ctor_failing, fuzz_at=0, form=RECORDS)]
    for method in ["pool_size", "encode_text", "encode_binary", "encode_binary_pooled",
                   "encode_binary_pooled_raw", "encode_keldo_llm", "__len__", "__repr__"]:
        out.append(Entry(f"{cls}.{method}", [ok()], [bad(TypeError, 1)], make=make))
    for method in ["bench_encode_text_only", "bench_encode_binary_only", "bench_encode_text_clone",
                   "bench_encode_binary_clone"]:
        out.append(Entry(f"{cls}.{method}", [ok(3), ok(0), ok(2 ** 63)],
                         [bad(OverflowError, -1), bad(TypeError, None), bad(TypeError)], make=make))
    out.append(Entry(f"{cls}.encode_binary_zlib", [ok(), ok(6), ok(level=1)],
                     [bad(OverflowError, -1), bad(OverflowError, 2 ** 32), bad(TypeError, "6")],
                     make=make, changing=True))
    return out


def stream_entries():
    make = lambda kn: kn.KeldoStreamEncoder(64, 256)  # noqa: E731
    rec = COLUMNAR[1][0]
    return [
        Entry("KeldoStreamEncoder.__new__", [ok(), ok(8, 1024), ok(chunk_size=1)],
              [bad(OverflowError, -1), bad(TypeError, None), bad(TypeError, 1, "x")]),
        Entry("KeldoStreamEncoder.feed_record", [ok(rec), ok({}), ok({"id": 2, "zz": [1]})],
              [bad(TypeError, None), bad(TypeError, [rec]), bad(TypeError, {1: 2})],
              fuzz_at=0, form=RECORD, make=make, changing=True),
        Entry("KeldoStreamEncoder.feed_records", [ok(COLUMNAR[1]), ok([]), ok(COLUMNAR[3])],
              [bad(TypeError, None), bad(TypeError, [1]), bad(TypeError, rec)],
              fuzz_at=0, form=RECORDS, make=make, changing=True),
        Entry("KeldoStreamEncoder.record_count", [ok()], [bad(TypeError, 1)], make=make),
        Entry("KeldoStreamEncoder.finish", [ok()], [bad(TypeError, 1)], make=make, changing=True),
        Entry("KeldoStreamEncoder.reset", [ok()], [bad(TypeError, 1)], make=make, changing=True),
        Entry("KeldoStreamEncoder.__repr__", [ok()], [bad(TypeError, 1)], make=make),
    ]


def build(kn) -> list[Entry]:
    """The table, built with the module at hand (seeds in each form come from the module's own writers)."""
    binary = [kn.encode_binary_records_native(r) for r in COLUMNAR] + \
        [kn.encode_binary_records_native(r, 0) for r in COLUMNAR[:3]]
    text = [kn.encode_text_records_native(r) for r in COLUMNAR]
    llm = [kn.encode_keldo_llm_native(r) for r in COLUMNAR] + [kn.encode_keldo_llm_native(NESTED)]
    typed_payload = {"header": dict(TYPED_HEADER), "records": TYPED[:4]}
    typed_rows = ["msg|m1|t1|1|user|1|hello|5|F", "tool|c1|t1|2|search|\"a|b\"|done",
                  "mem|k1|t1|4|city|Paris|0.9|N", "cot|c|t|1|0|r|x|0.5"]
    flat_rows = ["msg|m1|t1|1|user|1|hello|5|F", "res|c1|t1|3|search|r|done|12",
                 "mem|k1|t1|5|city|$0=|0.9|N", 'err|e|t|1|E|"a""b\\n"|s|T']

    entries = [
        Entry("encode_binary_records_native", [ok(r) for r in COLUMNAR] + [ok(COLUMNAR[1], 0)],
              [bad(TypeError, None), bad(TypeError, [1]), bad(TypeError, (1,)), bad(OverflowError, [], -1),
               bad(TypeError, [{1: 2}])], fuzz_at=0, form=RECORDS),
        Entry("encode_text_records_native", [ok(r) for r in COLUMNAR] + [ok(COLUMNAR[1], 0)],
              [bad(TypeError, None), bad(TypeError, [1]), bad(OverflowError, [], -1)],
              fuzz_at=0, form=RECORDS),
        Entry("decode_text_records_native", [ok(t) for t in text],
              [bad(ValueError, "records[1000000000]:"), bad(TypeError, None), bad(TypeError, b"x")],
              fuzz_at=0, form=TEXT),
        Entry("decode_binary_records_native", [ok(b) for b in binary],
              [bad(ValueError, b"KELB\x03\x03\x07"), bad(ValueError, b"xx"), bad(TypeError, "KELB")],
              fuzz_at=0, form=BYTES),
        Entry("encode_keldo_llm_native", [ok(r) for r in COLUMNAR] + [ok(NESTED)],
              [bad(TypeError, None), bad(TypeError, "x")], fuzz_at=0, form=RECORDS),
        Entry("decode_keldo_llm_native", [ok(t) for t in llm],
              [bad(ValueError, "nope"), bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("encode_binary_stream_chunked", [ok(COLUMNAR[1], 5), ok(COLUMNAR[3]), ok([], 1, 0)],
              [bad(TypeError, None), bad(OverflowError, [], -1), bad(TypeError, [1], 1)],
              fuzz_at=0, form=RECORDS,
              # The list is read by index from a length taken once: a list shortened meanwhile gives the
              # host's IndexError for the first index that is gone.
              also_raises_when_changed=("builtins:IndexError",)),
        Entry("count_tokens", [ok(t) for t in TOKEN_TEXTS], [bad(TypeError, None), bad(TypeError, 1)],
              fuzz_at=0, form=TEXT),
        Entry("estimate_tokens", [ok(t) for t in TOKEN_TEXTS], [bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("from_json", [ok(JSON_RECORDS), ok("[]", "t", 100), ok(JSON_RECORDS, thread_id="t")],
              [bad(ValueError, "{"), bad(TypeError, "[1]"), bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("to_json", [ok(FLAT_TEXT), ok(FLAT_META_TEXT, True), ok(f"{MAGIC}\nrecords: 0\n")],
              [bad(ValueError, NOT_A_PAYLOAD), bad(TypeError, FLAT_TEXT, None)], fuzz_at=0, form=TEXT),
        Entry("compare_sizes", [ok(JSON_RECORDS), ok("[]")], [bad(ValueError, ""), bad(TypeError, None)],
              fuzz_at=0, form=TEXT),
        Entry("encode_agent_field", [ok(v) for v in (None, True, 7, -1.5, float("nan"), "", "a|b", "x\ny", 2 ** 70,
                                                     [1], {"k": 1})],
              [bad(TypeError)], fuzz_at=0, form=VALUE),
        Entry("decode_agent_field", [ok(t, c) for t, c in (("N", "s"), ("12", "d"), ("1.5", "f"), ("T", "b"),
                                                           ('"a""b\\n"', "s"), ("$0=", "s"), ("x", "q"))],
              [bad(TypeError, None, "s"), bad(TypeError, "x", None)], fuzz_at=0, form=TEXT),
        Entry("encode_agent_record_native", [ok(r) for r in FLAT] + [ok(FLAT[4], ["priority"])],
              [bad(ValueError, {}), bad(ValueError, {"type": "nope", "id": "a", "thread_id": "t", "step": 0}),
               bad(TypeError, None), bad(TypeError, FLAT[0], "priority")], fuzz_at=0, form=RECORD),
        Entry("decode_agent_record_native", [ok(r) for r in flat_rows] + [ok(flat_rows[2] + "|3", ["priority"])],
              [bad(ValueError, ""), bad(ValueError, "zzz|a|t|1"), bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("encode_agent_payload_native",
              [ok(FLAT), ok(FLAT, "t1", 1000), ok(FLAT, meta_fields=["priority"], payload_id="p", agent_id="a"),
               ok([], enforce_budget=True, context_window=10)],
              [bad(TypeError, None), bad(TypeError, [1]), bad(ValueError, [{}])], fuzz_at=0, form=RECORDS,
              also_raises=("keldo.core._agent:ContextBudgetExceededError",)),
        Entry("decode_agent_payload_native", [ok(FLAT_TEXT), ok(FLAT_META_TEXT), ok(f"{MAGIC}\nrecords: 0\n")],
              [bad(ValueError, NOT_A_PAYLOAD), bad(ValueError, ""), bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("validate_agent_payload_native",
              [ok(FLAT_TEXT), ok(FLAT_META_TEXT, True), ok(NOT_A_PAYLOAD), ok(NOT_A_PAYLOAD, structured=True)],
              [bad(TypeError, None), bad(TypeError, FLAT_TEXT, None), bad(TypeError, FLAT_TEXT, 1)],
              fuzz_at=0, form=TEXT),
        Entry("decode_agent_stream_native", [ok(FLAT_TEXT.split("\n")), ok(FLAT_META_TEXT.splitlines(True)),
                                             ok([])],
              [bad(ValueError, ["nope"]), bad(TypeError, None), bad(TypeError, [1])], fuzz_at=0, form=LINES),
        Entry("compress_context_native",
              [ok(FLAT), ok(FLAT, "keep_types", keep_types=["msg"]), ok(FLAT, "sliding_window", window_size=2),
               ok(FLAT, preserve_cot=True), ok([])],
              [bad(ValueError, FLAT, "nope"), bad(TypeError, None), bad(TypeError, [1]),
               bad(TypeError, FLAT, keep_types="msg")], fuzz_at=0, form=RECORDS),
        Entry("chunk_payload_native",
              [ok(FLAT, 40), ok(FLAT, 10 ** 6, "t1", ["priority"], 1, "p0", "s1"), ok([], 5)],
              [bad(TypeError, None, 5), bad(TypeError, [1], 5), bad(TypeError, FLAT, None),
               bad(OverflowError, FLAT, 2 ** 63)], fuzz_at=0, form=RECORDS),
        Entry("merge_chunks_native", [ok([FLAT_TEXT, FLAT_META_TEXT]), ok([])],
              [bad(ValueError, [NOT_A_PAYLOAD]), bad(TypeError, [1]), bad(TypeError, None)],
              fuzz_at=0, form=TEXTS),
        Entry("parse_llm_output_native",
              [ok(LLM_OUTPUT), ok(FLAT_TEXT, "t9"), ok("no payload here"), ok(FLAT_META_TEXT, strict=True)],
              [bad(ValueError, "no payload here", None, True), bad(TypeError, None),
               bad(TypeError, "x", None, None)], fuzz_at=0, form=TEXT),
        Entry("count_tokens_exact_native", [ok(t) for t in TOKEN_TEXTS], [bad(TypeError, None)],
              fuzz_at=0, form=TEXT),
        Entry("count_tokens_exact_records_native", [ok(t) for t in TOKEN_TEXTS] + [ok(TOKEN_TEXTS[5], 2 ** 63)],
              [bad(TypeError, None), bad(OverflowError, "x", -1), bad(TypeError, "x", None)],
              fuzz_at=0, form=TEXT),
        Entry("count_tokens_py", [ok(t) for t in TOKEN_TEXTS], [bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("count_tokens_with_overhead_py", [ok(t) for t in TOKEN_TEXTS] + [ok(TOKEN_TEXTS[5], 7)],
              [bad(TypeError, None), bad(OverflowError, "x", -1), bad(TypeError, "x", None)],
              fuzz_at=0, form=TEXT),
        Entry("estimate_tokens_py", [ok(t) for t in TOKEN_TEXTS], [bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("encode_field_py", [ok(v) for v in (None, True, 7, -1.5, float("inf"), "", "a|b", "q\"\n", 2 ** 64)],
              [bad(TypeError), bad(TypeError, 1, 2)], fuzz_at=0, form=VALUE),
        Entry("encode_record_py", [ok(r) for r in TYPED] + [ok(TYPED[0], ["priority", "parent_id"])],
              [bad(ValueError, {}), bad(TypeError, None), bad(TypeError, TYPED[0], "priority")],
              fuzz_at=0, form=RECORD),
        Entry("decode_record_py", [ok(r) for r in typed_rows] + [ok(typed_rows[0] + "|7", ["priority"])],
              [bad(RuntimeError, ""), bad(RuntimeError, "zzz|a|t|1"), bad(TypeError, None)],
              fuzz_at=0, form=TEXT),
        Entry("encode_payload_py", [ok(TYPED_HEADER, TYPED), ok({}, []), ok({"agent_id": "a"}, TYPED[:2])],
              [bad(TypeError, None, []), bad(TypeError, {}, None), bad(ValueError, {}, [{}])],
              fuzz_at=1, form=RECORDS),
        Entry("decode_payload_py", [ok(TYPED_TEXT), ok(f"{MAGIC}\nrecords: 0\n")],
              [bad(RuntimeError, NOT_A_PAYLOAD), bad(RuntimeError, ""), bad(TypeError, None)],
              fuzz_at=0, form=TEXT),
        Entry("validate_payload_from_parts",
              [ok(TYPED_HEADER, TYPED), ok({}, []),
               ok({}, [{"type": "msg", "id": "m", "thread_id": "t", "step": 1, "fields": []}])],

              [bad(TypeError, None, []), bad(TypeError, {}, None)], fuzz_at=1, form=RECORDS),
        Entry("validate_payload_str_py", [ok(TYPED_TEXT), ok(NOT_A_PAYLOAD), ok("")],
              [bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("chunk_payload_py", [ok(TYPED, 40), ok(TYPED, 10 ** 6, "t1", ["priority"], 0, "p", "s"), ok([], 1)],
              [bad(TypeError, None, 5), bad(TypeError, TYPED, None), bad(OverflowError, TYPED, -1)],
              fuzz_at=0, form=RECORDS),
        Entry("merge_chunks_py", [ok([typed_payload, typed_payload]), ok([])],
              [bad(TypeError, None), bad(ValueError, [1])], fuzz_at=0, form=RECORDS),
        Entry("make_error_payload_py", [ok("boom", "t1"), ok("", "")],
              [bad(TypeError, None, "t"), bad(TypeError, "m", None), bad(TypeError, "m")], fuzz_at=0, form=TEXT),
        Entry("compress_context_py",
              [ok(TYPED), ok(TYPED, "keep_types", keep_types=["msg"]), ok(TYPED, "sliding_window", window_size=2),
               ok(TYPED, preserve_cot=True), ok([])],
              [bad(ValueError, TYPED, "nope"), bad(TypeError, None), bad(TypeError, TYPED, keep_types="msg")],
              fuzz_at=0, form=RECORDS),
        Entry("summarize_as_mem_py", [ok(TYPED), ok([])], [bad(TypeError, None)], fuzz_at=0, form=RECORDS),
        Entry("dedup_mem_py", [ok(TYPED), ok([])], [bad(TypeError, None)], fuzz_at=0, form=RECORDS),
        Entry("get_latest_mem_py", [ok(TYPED, "city"), ok(TYPED, "none"), ok([], "k")],
              [bad(TypeError, TYPED, None), bad(TypeError, None, "k")], fuzz_at=0, form=RECORDS),
        Entry("extract_subgraph_py",
              [ok(TYPED), ok(TYPED, "t1", 2, 5, ["tool", "res"]), ok(TYPED, step_min=-(2 ** 63))],
              [bad(TypeError, None), bad(OverflowError, TYPED, step_max=2 ** 63), bad(TypeError, TYPED, types="x")],
              fuzz_at=0, form=RECORDS),
        Entry("schema_version_current_py", [ok()], [bad(TypeError, 1)]),
        Entry("schema_version_parse_py", [ok("1.2.3"), ok("x"), ok(""), ok("99999999999999999999.0.0")],
              [bad(TypeError, None)], fuzz_at=0, form=TEXT),
        Entry("schema_version_compatible_py", [ok("1.0.0", "1.9.9"), ok("1.0.0", "2.0.0"), ok("a", "b")],
              [bad(TypeError, None, "1.0.0"), bad(TypeError, "1.0.0")], fuzz_at=0, form=TEXT),
        Entry("check_compatibility_py", [ok({"schema_version": "1.0.0"}, TYPED), ok({}, []),
                                         ok({"schema_version": "2.0.0"}, TYPED[:1])],
              [bad(TypeError, None, []), bad(TypeError, {}, None)], fuzz_at=1, form=RECORDS),
        Entry("fill_defaults_py", [ok({}, TYPED), ok({"schema_version": "9.9.9"}, [])],
              [bad(TypeError, None, []), bad(TypeError, {}, None)], fuzz_at=1, form=RECORDS),
        Entry("parse_llm_output_py", [ok(LLM_OUTPUT), ok(TYPED_TEXT, "t9"), ok("no payload"),
                                      ok(TYPED_TEXT, strict=True)],
              [bad(RuntimeError, "no payload", None, True), bad(TypeError, None), bad(TypeError, "x", None, 1)],
              fuzz_at=0, form=TEXT),
        Entry("agent_magic", [ok()], [bad(TypeError, 1)]),
        Entry("agent_version", [ok()], [bad(TypeError, 1)]),
        Entry("meta_field_names_py", [ok()], [bad(TypeError, 1)]),
        Entry("record_types_py", [ok()], [bad(TypeError, 1)]),
        Entry("field_count_py", [ok("msg"), ok("cot")], [bad(ValueError, "nope"), bad(TypeError, None)],
              fuzz_at=0, form=TEXT),
    ]
    entries += dict_entries("KeldoDictNative")
    entries += dict_entries("KeldoDictFullNative")
    entries += stream_entries()
    return entries


def resolve(kn, entry: Entry):
    """The callable for an entry, or None with the reason it is skipped."""
    if entry.owner is None:
        fn = getattr(kn, entry.name, None)
        return (fn, None) if callable(fn) else (None, f"{entry.name}: not in the module yet")
    cls = getattr(kn, entry.owner, None)
    if cls is None:
        return None, f"{entry.owner}: not in the module yet"
    if entry.attr == "__new__":
        return cls, None
    if not hasattr(cls, entry.attr):
        return None, f"{entry.name}: not in the class"
    return getattr(cls, entry.attr), None


def bind(kn, entry: Entry):
    """A callable taking the call's arguments, with a fresh instance for methods, or (None, reason)."""
    fn, reason = resolve(kn, entry)
    if fn is None:
        return None, reason
    if entry.make is None:
        return fn, None
    instance = entry.make(kn)
    if entry.attr == "__len__":
        return (lambda *a, **k: type(instance).__len__(instance, *a, **k)), None
    if entry.attr == "__repr__":
        return (lambda *a, **k: type(instance).__repr__(instance, *a, **k)), None
    return getattr(instance, entry.attr), None


def module():
    return importlib.import_module("_keldo_native")


def all_functions(kn):
    return [n for n in kn.__all__ if callable(getattr(kn, n)) and not isinstance(getattr(kn, n), type)]
