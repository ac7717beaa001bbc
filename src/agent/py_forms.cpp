/*
 * Converts agent records, payload headers and whole payloads between the Python host's dicts and
 * lists and the C++ model. Reading is strict for a record's type, id, thread_id, step and fields,
 * which raise ValueError or pass on the host's own error. It is lenient for meta and header
 * entries, where a missing, raising or ill-typed value is left absent and its error cleared. Every
 * conversion shares the dict keys and type names that keys() interns once. Writing builds new
 * dicts and lists and leaves out absent header and meta entries, and record dicts start as copies
 * of one template.
 */
#include "agent/py_forms.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "py/convert.hpp"
#include "py/host.hpp"

namespace keldo::agent {
namespace {

using py::Ref;

// The host's conversion to a C long is the conversion to a signed 64-bit
// integer only where long has 64 bits.
static_assert(sizeof(long) == sizeof(int64_t));

// A failure leaves the host's error pending and throws, which aborts building Keys.
PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::PythonError{};
    return o;
}

// Dict keys and type names, made once per process and kept for its life.
struct Keys {
    PyObject* type = intern("type");
    PyObject* id = intern("id");
    PyObject* thread_id = intern("thread_id");
    PyObject* step = intern("step");
    PyObject* fields = intern("fields");
    PyObject* meta = intern("meta");
    std::array<PyObject*, 4> meta_names = {intern("parent_id"), intern("from_agent"),
                                           intern("to_agent"), intern("priority")};
    PyObject* context_window = intern("context_window");
    PyObject* context_used = intern("context_used");
    PyObject* payload_id = intern("payload_id");
    PyObject* parent_payload_id = intern("parent_payload_id");
    PyObject* agent_id = intern("agent_id");
    PyObject* session_id = intern("session_id");
    PyObject* schema_version = intern("schema_version");
    PyObject* meta_fields = intern("meta_fields");
    PyObject* record_count = intern("record_count");
    PyObject* header = intern("header");
    PyObject* records = intern("records");
    // Built in kSchemas order, so a RecordType cast to size_t indexes its name, as record_to_dict
    // relies on.
    std::array<PyObject*, kRecordTypeCount> type_names = [] {
        std::array<PyObject*, kRecordTypeCount> names{};
        for (size_t t = 0; t < kRecordTypeCount; ++t) {
            const std::string_view n = kSchemas[t].name;
            PyObject* o = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
            if (!o) throw py::PythonError{};
            PyUnicode_InternInPlace(&o);
            names[t] = o;
        }
        return names;
    }();
    // A record dict's keys in order, every value None: record dicts are
    // copies of it, made at their final size, whose values are then replaced.
    PyObject* record_template = [this] {
        // This runs after the six key members above are set, because members are initialized in
        // declaration order; placing this member above them would read null keys.
        Ref d = py::new_dict();
        for (PyObject* k : {type, id, thread_id, step, fields, meta}) {
            py::dict_set(d.get(), k, Py_None);
        }
        return d.release();
    }();
};

// A function-local static built on the first call. If any intern throws, initialization is not
// complete and the next call tries again. The objects are never released.
const Keys& keys() {
    static const Keys k;
    return k;
}

// The value under `key` among the dict's own entries, held; empty when the
// key is absent. A lookup that raises is passed on.
Ref lookup(PyObject* dict, PyObject* key) {
    // Null with no pending error means the key is absent; null with an error pending is raised.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw py::PythonError{};
    return Ref::borrow(v);
}

// As lookup, but a lookup that raises counts as an absent key.
Ref lookup_lenient(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) PyErr_Clear();
    return Ref::borrow(v);
}

// The text of a str-typed value, or nullopt (error discarded) for any other
// value or a str that UTF-8 cannot hold.
std::optional<std::string> lenient_str(PyObject* v) {
    // Only str and its subclasses qualify, so an int such as 5 gives nullopt rather than the text
    // "5".
    if (!v || !PyUnicode_Check(v)) return std::nullopt;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    // A str holding lone surrogates has no UTF-8 form, so the error is cleared and the value
    // counts as absent.
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(n));
}

// Accepts whatever PyLong_AsLong accepts. The result -1 is a real value unless an error is
// pending. An int beyond 64 bits, such as 2**70, or a non-number gives nullopt with the error
// cleared.
std::optional<int64_t> lenient_long(PyObject* v) {
    if (!v) return std::nullopt;
    const long x = PyLong_AsLong(v);
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return x;
}

// A required str entry of a record dict.
void required_str(PyObject* dict, PyObject* key, const char* missing, std::string& out) {
    // An absent key raises the given message. A present value that py::convert rejects raises that
    // conversion's error. The text is copied out of the host str.
    Ref v = lookup(dict, key);
    if (!v) throw py::ValueError(missing);
    std::string_view s;
    py::convert(py::Str{}, v.get(), s);
    out.assign(s);
}

// Each of the four names is read on its own. A missing, raising or non-str (for priority,
// non-integer) entry sets that field to nullopt, overwriting whatever out held. Keys beyond the
// four are ignored.
void read_meta(PyObject* meta, RecordMeta& out) {
    const Keys& k = keys();
    {
        Ref v = lookup_lenient(meta, k.meta_names[0]);
        out.parent_id = lenient_str(v.get());
    }
    {
        Ref v = lookup_lenient(meta, k.meta_names[1]);
        out.from_agent = lenient_str(v.get());
    }
    {
        Ref v = lookup_lenient(meta, k.meta_names[2]);
        out.to_agent = lenient_str(v.get());
    }
    Ref v = lookup_lenient(meta, k.meta_names[3]);
    out.priority = lenient_long(v.get());
}

Ref new_str(const std::string& s) { return py::new_str(s); }

// An absent value adds no key at all, rather than a None value.
void set_optional_str(PyObject* d, PyObject* key, const std::optional<std::string>& v) {
    if (!v) return;
    Ref s = new_str(*v);
    py::dict_set(d, key, s.get());
}

void set_optional_int(PyObject* d, PyObject* key, std::optional<int64_t> v) {
    if (!v) return;
    Ref i = py::new_int(*v);
    py::dict_set(d, key, i.get());
}

Ref meta_to_dict(const RecordMeta& meta) {
    const Keys& k = keys();
    Ref d = py::new_dict();
    set_optional_str(d.get(), k.meta_names[0], meta.parent_id);
    set_optional_str(d.get(), k.meta_names[1], meta.from_agent);
    set_optional_str(d.get(), k.meta_names[2], meta.to_agent);
    set_optional_int(d.get(), k.meta_names[3], meta.priority);
    return d;
}

}  // namespace

FieldValue field_value_from_py(PyObject* value) {
    // The exact built-in types first: for them the general order below gives
    // the same result without raising and discarding host errors.
    if (value == Py_None) return FieldValue::null();
    if (value == Py_True) return FieldValue::boolean(true);
    if (value == Py_False) return FieldValue::boolean(false);
    if (PyUnicode_CheckExact(value)) return FieldValue::string(std::string(py::utf8(value)));
    if (PyFloat_CheckExact(value)) return FieldValue::real(PyFloat_AsDouble(value));

    // A NumPy bool that is not exactly an int is tried as a bool first. If that conversion fails,
    // either error kind is dropped and the general order below goes on.
    if (!PyLong_CheckExact(value) && py::is_numpy_bool(value)) {
        try {
            return FieldValue::boolean(py::as_bool(value));
        } catch (const py::Error&) {
        } catch (const py::PythonError&) {
            PyErr_Clear();
        }
    }
    // The general order is: integer by PyLong_AsLong, then real by PyFloat_AsDouble, then any str
    // subclass. An int beyond 64 bits, such as 2**70, overflows the first conversion and so comes
    // back as a real.
    const long i = PyLong_AsLong(value);
    if (i != -1 || !PyErr_Occurred()) return FieldValue::integer(i);
    PyErr_Clear();
    const double d = PyFloat_AsDouble(value);
    if (d != -1.0 || !PyErr_Occurred()) return FieldValue::real(d);
    PyErr_Clear();
    if (PyUnicode_Check(value)) return FieldValue::string(std::string(py::utf8(value)));
    // Reached only when both numeric conversions have raised and the value is not a str.
    throw py::ValueError("unsupported field type");
}

AgentRecord record_from_dict(PyObject* dict) {
    const Keys& k = keys();
    AgentRecord record;
    {
        // The name must be one that record_type_from_name maps to a record type; any other name is
        // refused with the name in the message.
        Ref type = lookup(dict, k.type);
        if (!type) throw py::ValueError("missing 'type'");
        std::string_view name;
        py::convert(py::Str{}, type.get(), name);
        record.type = record_type_from_name(name);
        if (!is_record_type(record.type)) {
            throw py::ValueError("unknown record type: " + std::string(name));
        }
    }
    required_str(dict, k.id, "missing 'id'", record.id);
    required_str(dict, k.thread_id, "missing 'thread_id'", record.thread_id);
    {
        Ref step = lookup(dict, k.step);
        if (!step) throw py::ValueError("missing 'step'");
        // Unlike header numbers, a step that is not an integer or overflows 64 bits passes the
        // host's error on.
        const long x = PyLong_AsLong(step.get());
        if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
        record.step = x;
    }
    {
        Ref fields = lookup(dict, k.fields);
        if (!fields) throw py::ValueError("missing 'fields'");
        PyObject* list = fields.get();
        // A list or list subclass only; a tuple is refused.
        if (!PyList_Check(list)) throw py::ValueError("'fields' must be a list");
        record.fields.reserve(static_cast<size_t>(PyList_Size(list)));
        for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
            // Each item is held while it converts, since the conversion can run host code.
            Ref item = Ref::borrow(PyList_GetItem(list, i));
            record.fields.push_back(field_value_from_py(item.get()));
        }
    }
    // Meta that is absent, raises or is not a dict leaves record.meta at its default.
    Ref meta = lookup_lenient(dict, k.meta);
    if (meta && PyDict_Check(meta.get())) read_meta(meta.get(), record.meta);
    return record;
}

std::vector<AgentRecord> records_from_list(PyObject* list) {
    std::vector<AgentRecord> records;
    records.reserve(static_cast<size_t>(PyList_Size(list)));
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(list, i));
        // The first non-dict item or bad record fails the whole list, and the records read so far
        // are dropped.
        if (!PyDict_Check(item.get())) throw py::ValueError("each record must be a dict");
        records.push_back(record_from_dict(item.get()));
    }
    return records;
}

PayloadHeader header_from_dict(PyObject* dict) {
    const Keys& k = keys();
    PayloadHeader header;
    const auto str_of = [&](PyObject* key) {
        Ref v = lookup_lenient(dict, key);
        return lenient_str(v.get());
    };
    const auto long_of = [&](PyObject* key) {
        Ref v = lookup_lenient(dict, key);
        return lenient_long(v.get());
    };
    header.thread_id = str_of(k.thread_id);
    header.context_window = long_of(k.context_window);
    header.context_used = long_of(k.context_used);
    header.payload_id = str_of(k.payload_id);
    header.parent_payload_id = str_of(k.parent_payload_id);
    header.agent_id = str_of(k.agent_id);
    header.session_id = str_of(k.session_id);
    header.schema_version = str_of(k.schema_version);
    // If py::convert cannot read the value as a sequence of str, the whole list is dropped,
    // meta_fields keeps its default and the error is cleared.
    if (Ref v = lookup_lenient(dict, k.meta_fields)) {
        try {
            std::vector<std::string> names;
            py::convert(py::StrSeq{}, v.get(), names);
            header.meta_fields = std::move(names);
        } catch (const py::Error&) {
        } catch (const py::PythonError&) {
            PyErr_Clear();
        }
    }
    // A record_count that py::convert does not accept as an unsigned 64-bit value likewise leaves
    // the default.
    if (Ref v = lookup_lenient(dict, k.record_count)) {
        try {
            uint64_t n = 0;
            py::convert(py::U64{}, v.get(), n);
            header.record_count = n;
        } catch (const py::Error&) {
        } catch (const py::PythonError&) {
            PyErr_Clear();
        }
    }
    return header;
}

Ref field_value_to_py(const FieldValue& value) {
    switch (value.kind()) {
        case FieldKind::Null:
            return py::none();
        case FieldKind::Bool:
            return py::new_bool(value.as_bool());
        case FieldKind::Int:
            return py::new_int(value.as_int());
        case FieldKind::Float:
            return py::new_float(value.as_float());
        case FieldKind::Str:
            break;
    }
    return new_str(value.as_str());
}

Ref record_to_dict(const AgentRecord& record) {
    const Keys& k = keys();
    // The copy already holds all six keys in order, so each dict_set below replaces a None value
    // instead of growing the dict.
    Ref d = py::check(PyDict_Copy(k.record_template));
    PyObject* dict = d.get();
    // record.type indexes type_names directly, so it must be a valid record type; the shared
    // interned name is stored.
    py::dict_set(dict, k.type, k.type_names[static_cast<size_t>(record.type)]);
    {
        Ref s = new_str(record.id);
        py::dict_set(dict, k.id, s.get());
    }
    {
        Ref s = new_str(record.thread_id);
        py::dict_set(dict, k.thread_id, s.get());
    }
    {
        Ref i = py::new_int(record.step);
        py::dict_set(dict, k.step, i.get());
    }
    {
        Ref fields = py::new_list(static_cast<Py_ssize_t>(record.fields.size()));
        for (size_t i = 0; i < record.fields.size(); ++i) {
            // Steals the reference; cannot fail on a new list of this size.
            PyList_SetItem(fields.get(), static_cast<Py_ssize_t>(i),
                           field_value_to_py(record.fields[i]).release());
        }
        py::dict_set(dict, k.fields, fields.get());
    }
    // meta is always written, as an empty dict when no meta field is set.
    Ref meta = meta_to_dict(record.meta);
    py::dict_set(dict, k.meta, meta.get());
    return d;
}

Ref records_to_list(std::span<const AgentRecord> records) {
    Ref list = py::new_list(static_cast<Py_ssize_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        // Each slot of the new list is filled exactly once, and PyList_SetItem takes the reference
        // that release hands over.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), record_to_dict(records[i]).release());
    }
    return list;
}

Ref header_to_dict(const PayloadHeader& header) {
    const Keys& k = keys();
    Ref d = py::new_dict();
    PyObject* dict = d.get();
    set_optional_str(dict, k.thread_id, header.thread_id);
    set_optional_int(dict, k.context_window, header.context_window);
    set_optional_int(dict, k.context_used, header.context_used);
    set_optional_str(dict, k.payload_id, header.payload_id);
    set_optional_str(dict, k.parent_payload_id, header.parent_payload_id);
    set_optional_str(dict, k.agent_id, header.agent_id);
    set_optional_str(dict, k.session_id, header.session_id);
    set_optional_str(dict, k.schema_version, header.schema_version);
    // meta_fields is left out when it is empty, while record_count is always written, 0 included.
    if (!header.meta_fields.empty()) {
        Ref names = py::new_list(static_cast<Py_ssize_t>(header.meta_fields.size()));
        for (size_t i = 0; i < header.meta_fields.size(); ++i) {
            PyList_SetItem(names.get(), static_cast<Py_ssize_t>(i),
                           new_str(header.meta_fields[i]).release());
        }
        py::dict_set(dict, k.meta_fields, names.get());
    }
    Ref count = py::new_uint(header.record_count);
    py::dict_set(dict, k.record_count, count.get());
    return d;
}

Ref payload_to_dict(const AgentPayload& payload) {
    const Keys& k = keys();
    // Header and records are both built before the outer dict, so a failure in either returns no
    // partly filled payload dict.
    Ref header = header_to_dict(payload.header);
    Ref records = records_to_list(payload.records);
    Ref d = py::new_dict();
    py::dict_set(d.get(), k.header, header.get());
    py::dict_set(d.get(), k.records, records.get());
    return d;
}

}  // namespace keldo::agent
