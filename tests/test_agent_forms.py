"""Python forms of typed agent records and payloads: values, record dicts, header dicts and
user code that changes the containers while they are read."""

import math

import numpy
import pytest

import _keldo_native as kn
from builders import MAGIC, META, tool
from host_values import Index


def row_of(rec, meta_fields=None):
    return kn.encode_record_py(rec, meta_fields)


def value_of(obj):
    """The value the record reader makes of one field item, read back from its row."""
    rec = {"type": "res", "id": "r", "thread_id": "t", "step": 0, "fields": [obj]}
    return kn.encode_record_py(rec).split("|", 4)[4]


class Floaty:
    def __float__(self):
        return 2.25


class Raises:
    def __index__(self):
        raise KeyError("index")

    def __float__(self):
        raise KeyError("float")


class IntSub(int):
    pass


class StrSub(str):
    pass


class StrWithIndex(str):
    def __index__(self):
        return 11


class FloatSub(float):
    pass


@pytest.mark.parametrize("obj, token", [
    (None, "N"),
    (True, "T"),
    (False, "F"),
    (7, "7"),
    (-1, "-1"),
    (0, "0"),
    (-2 ** 63, "-9223372036854775808"),
    (2 ** 63 - 1, "9223372036854775807"),
    (2 ** 63, "9.223372036854776e18"),
    (-2 ** 63 - 1, "-9.223372036854776e18"),
    (2 ** 64, "1.8446744073709552e19"),
    (2.5, "2.5"),
    (1.0, "1.0"),
    (-0.0, "-0.0"),
    (1e16, "1e16"),
    (1e-5, "1e-5"),
    (float("nan"), "nan"),
    (float("-nan"), "nan"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    ("", "$0="),
    ("x", "x"),
    (IntSub(12), "12"),
    (Index(-3), "-3"),
    (Floaty(), "2.25"),
    (FloatSub(0.5), "0.5"),
    (StrSub("plain"), "plain"),
    # a str subclass with __index__ is taken as an integer: ints are tried before strs
    (StrWithIndex("text"), "11"),
    (numpy.bool_(True), "T"),
    (numpy.bool_(False), "F"),
    (numpy.int64(-5), "-5"),
    (numpy.float64(0.25), "0.25"),
])
def test_field_values_by_kind(obj, token):
    assert value_of(obj) == token
    assert kn.encode_field_py(obj) == token


@pytest.mark.parametrize("obj", [10 ** 400, -10 ** 400, [], [1], {}, b"x", (), (1,), object(),
                                 Raises(), 1j])
def test_unsupported_field_values(obj):
    for call in (lambda: value_of(obj), lambda: kn.encode_field_py(obj)):
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError and str(info.value) == "unsupported field type"
        assert info.value.__context__ is None


def test_a_numpy_bool_whose_bool_fails_is_read_as_a_number():
    class Weird:
        __module__ = "numpy"

        def __bool__(self):
            raise ValueError("no truth")

        def __index__(self):
            return 4

    Weird.__name__ = "bool_"
    assert value_of(Weird()) == "4"


BAD_RECORDS = [
    ({}, ValueError, "missing 'type'"),
    ({"id": "x"}, ValueError, "missing 'type'"),
    ({"type": 5}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"type": None, "id": 1}, TypeError, "'NoneType' object cannot be converted to 'str'"),
    ({"type": "MSG"}, ValueError, "unknown record type: MSG"),
    ({"type": " msg"}, ValueError, "unknown record type:  msg"),
    ({"type": "t\"x\n"}, ValueError, "unknown record type: t\"x\n"),
    ({"type": ""}, ValueError, "unknown record type: "),
    ({"type": "msg"}, ValueError, "missing 'id'"),
    ({"type": "msg", "id": b"x"}, TypeError, "'bytes' object cannot be converted to 'str'"),
    ({"type": "msg", "id": "x"}, ValueError, "missing 'thread_id'"),
    ({"type": "msg", "id": "x", "thread_id": 3}, TypeError,
     "'int' object cannot be converted to 'str'"),
    ({"type": "msg", "id": "x", "thread_id": "t"}, ValueError, "missing 'step'"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 1.5}, TypeError,
     "'float' object cannot be interpreted as an integer"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": "1"}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 2 ** 63}, OverflowError, None),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": -2 ** 63 - 1}, OverflowError, None),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 1}, ValueError, "missing 'fields'"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 1, "fields": ("a",)}, ValueError,
     "'fields' must be a list"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 1, "fields": None}, ValueError,
     "'fields' must be a list"),
    ({"type": "msg", "id": "x", "thread_id": "t", "step": 1, "fields": ["a", [1]]}, ValueError,
     "unsupported field type"),
]


@pytest.mark.parametrize("rec, exc, text", BAD_RECORDS)
def test_record_dict_errors_in_order(rec, exc, text):
    for call in (lambda: kn.encode_record_py(rec),
                 lambda: kn.encode_payload_py({}, [tool(), rec])):
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        if text is not None:
            assert str(info.value) == text
        assert not str(info.value).startswith("argument")


def test_record_dict_accepted_forms():
    class FieldList(list):
        pass

    class RecordDict(dict):
        def __getitem__(self, key):
            raise AssertionError("the reader uses the dict's own entries")

    rec = RecordDict(type="tool", id=StrSub("t1"), thread_id="th", step=True,
                     fields=FieldList(["search", "q", "done"]), extra=object())
    assert row_of(rec) == "tool|t1|th|1|search|q|done"
    assert row_of(tool(step=Index(-4))) == "tool|t1|th|-4|search|q|done"
    assert row_of(tool(step=False)) == "tool|t1|th|0|search|q|done"
    assert row_of(tool(step=numpy.int32(9))) == "tool|t1|th|9|search|q|done"
    # counts and kinds are not compared with the schema
    assert row_of(tool(fields=[])) == "tool|t1|th|1"
    assert row_of(tool(fields=[1, 2.5, None, True, "x", "y"])) == "tool|t1|th|1|1|2.5|N|T|x|y"


def test_a_raising_key_comparison_is_passed_on():
    class Collides:
        def __init__(self, target):
            self.h = hash(target)

        def __hash__(self):
            return self.h

        def __eq__(self, other):
            raise KeyError("compared")

    rec = {"type": "tool", "id": "t1", "thread_id": "th", Collides("step"): 1}
    with pytest.raises(KeyError) as info:
        kn.encode_record_py(rec)
    assert info.value.args == ("compared",)

    # In "meta" and in the header such a failure only leaves the value out.
    meta = {Collides("priority"): 0, "parent_id": "p"}
    assert row_of(tool(meta=meta), ["parent_id", "priority"]) == "tool|t1|th|1|search|q|done|p|N"
    rec = tool()
    rec[Collides("meta")] = 0
    assert row_of(rec, ["priority"]) == "tool|t1|th|1|search|q|done|N"
    header = {Collides("thread_id"): 0, "agent_id": "a"}
    assert kn.encode_payload_py(header, []) == f"{MAGIC}\nagent_id: a\nrecords: 0\n"


@pytest.mark.parametrize("meta, columns", [
    (None, "N|N|N|N"),
    ([("priority", 1)], "N|N|N|N"),
    ({"priority": 2}, "N|N|N|2"),
    ({"priority": "2", "to_agent": 5}, "N|N|N|N"),
    ({"priority": True, "from_agent": StrSub("b")}, "N|b|N|1"),
    ({"priority": Index(-7)}, "N|N|N|-7"),
    ({"priority": 2 ** 63}, "N|N|N|N"),
    ({"priority": 1.0}, "N|N|N|N"),
    ({"priority": Raises()}, "N|N|N|N"),
    ({"parent_id": "", "from_agent": "a|b", "to_agent": "N"}, '$0=|"a|b"|"N"|N'),
    ({"parent_id": None, "other": "x"}, "N|N|N|N"),
])
def test_meta_dict_is_read_leniently(meta, columns):
    rec = tool() if meta is None else tool(meta=meta)
    assert row_of(rec, META) == "tool|t1|th|1|search|q|done|" + columns


def test_meta_dict_subclass_is_accepted():
    class Meta(dict):
        pass

    assert row_of(tool(meta=Meta(priority=5)), ["priority"]).endswith("|5")


def test_record_dict_shape_on_reading():
    rec = kn.decode_record_py("msg|m1|th|3|user|2|hi|10|T|p|N|N|0", META)
    assert list(rec) == ["type", "id", "thread_id", "step", "fields", "meta"]
    assert rec == {"type": "msg", "id": "m1", "thread_id": "th", "step": 3,
                   "fields": ["user", 2, "hi", 10, True], "meta": {"parent_id": "p", "priority": 0}}
    assert [type(v) for v in rec["fields"]] == [str, int, str, int, bool]
    assert list(rec["meta"]) == ["parent_id", "priority"]
    rec = kn.decode_record_py("msg|m1|th|3|user|2|hi|10|T|9|c|b|a",
                              ["priority", "to_agent", "from_agent", "parent_id"])
    assert list(rec["meta"]) == ["parent_id", "from_agent", "to_agent", "priority"]
    assert rec["meta"] == {"parent_id": "a", "from_agent": "b", "to_agent": "c", "priority": 9}
    assert kn.decode_record_py("tool|t|th|1|a|b|c")["meta"] == {}
    rec = kn.decode_record_py("obs|o|th|1|s|c|nan", [])
    assert math.isnan(rec["fields"][2]) and type(rec["fields"][2]) is float
    assert kn.decode_record_py("res|r|th|1|n|N|ok|5")["fields"] == ["n", None, "ok", 5]


@pytest.mark.parametrize("header, lines", [
    ({}, []),
    ({"record_count": 5}, []),
    ({"record_count": -1}, []),
    ({"thread_id": "t"}, ["thread: t"]),
    ({"thread_id": ""}, ["thread: "]),
    ({"thread_id": 5}, []),
    ({"thread_id": StrSub("s")}, ["thread: s"]),
    ({"context_window": 4096}, ["context_window: 4096"]),
    ({"context_window": "4096"}, []),
    ({"context_window": 4096.0}, []),
    ({"context_window": True}, ["context_window: 1"]),
    ({"context_window": Index(-2)}, ["context_window: -2"]),
    ({"context_window": 2 ** 63}, []),
    ({"context_used": -2 ** 63}, ["context_used: -9223372036854775808"]),
    ({"context_used": None}, []),
    ({"meta_fields": "priority"}, []),
    ({"meta_fields": ["priority", 1]}, []),
    ({"meta_fields": iter(["priority"])}, []),
    ({"meta_fields": {"priority": 1}}, []),
    ({"meta_fields": []}, []),
    ({"meta_fields": ("to_agent", "priority")}, ["meta: to_agent,priority"]),
    ({"meta_fields": ["priority", "priority"]}, ["meta: priority,priority"]),
    ({"schema_version": "1.2.3", "session_id": "s", "agent_id": "a",
      "parent_payload_id": "pp", "payload_id": "p", "context_used": 7, "context_window": 8,
      "thread_id": "t", "unknown": 1},
     ["thread: t", "context_window: 8", "context_used: 7", "payload_id: p",
      "parent_payload_id: pp", "agent_id: a", "session_id: s", "schema_version: 1.2.3"]),
])
def test_header_dict_is_read_leniently(header, lines):
    text = kn.encode_payload_py(header, [])
    assert text == "\n".join([MAGIC, *lines, "records: 0", ""])


def test_header_dict_record_count_is_read_but_not_written():
    class Header(dict):
        pass

    text = kn.encode_payload_py(Header(record_count=Index(3), meta_fields=["priority"]), [tool()])
    assert text == f"{MAGIC}\nmeta: priority\nrecords: 1\ntool|t1|th|1|search|q|done|N\n"


def test_header_dict_on_reading():
    assert kn.decode_payload_py(f"{MAGIC}\nrecords: 0\n") == {
        "header": {"record_count": 0}, "records": []}
    text = (f"{MAGIC}\nschema_version: 1.0.0\nmeta: priority\nsession_id: s\nagent_id: a\n"
            "parent_payload_id: pp\npayload_id: p\ncontext_used: -5\ncontext_window: 9\n"
            "thread: t\nrecords: 1\ntool|t1|th|1|search|q|done|4\n")
    out = kn.decode_payload_py(text)
    assert list(out) == ["header", "records"]
    assert list(out["header"].items()) == [
        ("thread_id", "t"), ("context_window", 9), ("context_used", -5), ("payload_id", "p"),
        ("parent_payload_id", "pp"), ("agent_id", "a"), ("session_id", "s"),
        ("schema_version", "1.0.0"), ("meta_fields", ["priority"]), ("record_count", 1)]
    assert out["records"] == [tool(meta={"priority": 4})]


def test_encode_payload_conversion_order():
    with pytest.raises(TypeError) as info:
        kn.encode_payload_py([], ())
    assert str(info.value) == "argument 'header': 'list' object cannot be converted to 'dict'"
    with pytest.raises(TypeError) as info:
        kn.encode_payload_py({}, (tool(),))
    assert str(info.value) == "argument 'records': 'tuple' object cannot be converted to 'list'"
    with pytest.raises(TypeError) as info:
        kn.encode_payload_py(None, [])
    assert str(info.value) == "argument 'header': 'NoneType' object cannot be converted to 'dict'"
    with pytest.raises(TypeError) as info:
        kn.encode_payload_py({}, None)
    assert str(info.value) == "argument 'records': 'NoneType' object cannot be converted to 'list'"
    for bad in (1, "x", [tool()], None):
        with pytest.raises(ValueError) as info:
            kn.encode_payload_py({}, [tool(), bad, {}])
        assert str(info.value) == "each record must be a dict"
    # the first failing record wins
    with pytest.raises(ValueError) as info:
        kn.encode_payload_py({}, [{}, 1])
    assert str(info.value) == "missing 'type'"

    class Records(list):
        pass

    assert kn.encode_payload_py({}, Records([tool()])).endswith("records: 1\ntool|t1|th|1|search|q|done\n")


# User code run during the conversions changes the containers being read.

def test_field_item_that_empties_its_list():
    fields = []

    class Clears:
        def __index__(self):
            fields.clear()
            return 5

    fields.extend([Clears(), "never", "read"])
    assert row_of(tool(fields=fields)) == "tool|t1|th|1|5"


def test_field_item_that_drops_its_own_last_reference():
    fields = []

    class Vanishes:
        def __index__(self):
            del fields[0]
            self.payload = [0] * 1000
            return 6

    fields.extend([Vanishes(), "a", "b"])
    # The item is held while it converts; the list now ends after "b".
    assert row_of(tool(fields=fields)) == "tool|t1|th|1|6|b"


def test_field_list_that_grows_is_read_to_its_new_end():
    fields = []

    class Grows:
        def __index__(self):
            fields.append("late")
            return 1

    fields.extend([Grows(), "x"])
    assert row_of(tool(fields=fields)) == "tool|t1|th|1|1|x|late"


def test_record_dict_emptied_while_its_step_converts():
    rec = tool()

    class Clears:
        def __index__(self):
            rec.clear()
            return 2

    rec["step"] = Clears()
    with pytest.raises(ValueError) as info:
        kn.encode_record_py(rec)
    assert str(info.value) == "missing 'fields'"


def test_record_dict_whose_values_are_replaced_while_converting():
    rec = tool()

    class Replaces:
        def __index__(self):
            rec["step"] = None
            rec["fields"] = ["new", "fields", "here"]
            rec["id"] = "changed"
            return 3

    rec["step"] = Replaces()
    # id was read before; step is the value converted; fields are read after.
    assert row_of(rec) == "tool|t1|th|3|new|fields|here"


def test_meta_dict_emptied_while_priority_converts():
    meta = {"parent_id": "p"}

    class Clears:
        def __index__(self):
            meta.clear()
            return 8

    meta["priority"] = Clears()
    assert row_of(tool(meta=meta), META) == "tool|t1|th|1|search|q|done|p|N|N|8"


def test_records_list_shrunk_by_a_record():
    records = []

    class Shrinks:
        def __index__(self):
            records.clear()
            return 4

    records.extend([tool(step=Shrinks()), tool(id="t2"), tool(id="t3")])
    assert kn.encode_payload_py({}, records) == (
        f"{MAGIC}\nrecords: 1\ntool|t1|th|4|search|q|done\n")


def test_records_list_item_replaced_while_read():
    records = []

    class Replaces:
        def __index__(self):
            records[0] = None
            records[1] = tool(id="swapped")
            return 0

    records.extend([tool(step=Replaces()), tool(id="t2")])
    assert kn.encode_payload_py({}, records).splitlines()[2:] == [
        "tool|t1|th|0|search|q|done", "tool|swapped|th|1|search|q|done"]


def test_header_changed_while_read():
    header = {"thread_id": "t", "agent_id": "a"}
    records = [tool()]

    class Clears:
        def __index__(self):
            header.clear()
            records.clear()
            return 64

    header["context_window"] = Clears()
    # keys after context_window are gone; the records list was emptied before it is read
    assert kn.encode_payload_py(header, records) == (
        f"{MAGIC}\nthread: t\ncontext_window: 64\nrecords: 0\n")


def test_header_meta_fields_changed_while_iterated():
    class Names(list):
        def __iter__(self):
            yield "priority"
            self.clear()
            yield "to_agent"

    text = kn.encode_payload_py({"meta_fields": Names(["a", "b", "c"])}, [])
    assert text == f"{MAGIC}\nmeta: priority,to_agent\nrecords: 0\n"


def test_header_meta_fields_whose_iteration_fails_are_left_out():
    class Names(list):
        def __iter__(self):
            yield "priority"
            raise KeyError("stop")

    assert kn.encode_payload_py({"meta_fields": Names(), "agent_id": "a"}, []) == (
        f"{MAGIC}\nagent_id: a\nrecords: 0\n")


def test_record_dicts_with_any_kind_of_keys():
    # Keys equal to the names but made at run time, keys of other types, str subclass keys.
    made = {name: "".join(list(name)) for name in ("type", "id", "thread_id", "step", "fields",
                                                    "meta", "priority", "parent_id")}
    rec = {made["type"]: "tool", made["id"]: "t1", "thread_id": "th", made["step"]: 1,
           made["fields"]: ["search", "q", "done"],
           made["meta"]: {made["priority"]: 3, made["parent_id"]: "p", 7: "x"}}
    expected = "tool|t1|th|1|search|q|done|p|3"
    assert row_of(rec, ["parent_id", "priority"]) == expected
    assert row_of(dict(rec, **{"extra": 1}), ["parent_id", "priority"]) == expected
    rec[1] = "int key"
    rec[(1, 2)] = None
    rec[StrSub("other")] = 5
    assert row_of(rec, ["parent_id", "priority"]) == expected
    # a str subclass key equal to a name is found by the lookup like the name itself
    sub = {StrSub("type"): "plan", "id": "p", "thread_id": "t", "step": 0, "fields": [1, "d", "s"]}
    assert row_of(sub) == "plan|p|t|0|1|d|s"
