// The module's entry point and its registry: every attribute in the order in
// which the module shows it.
#include <Python.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/model.hpp"
#include "py/host.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

// Picks how module_init turns an entry into an attribute: a str made from value, a class object
// found among the class entries, or a function made from a method definition.
enum class Kind { Constant, Class, Function };

struct Entry {
  Kind kind;
  const char* name;
  const char* value = nullptr;  // constants only
};

// The order here is the order of __all__ and of the attribute assignments. Class and function
// entries only name what some family must provide.
constexpr Entry registry[] = {
    {Kind::Constant, "VERSION", "1.0.7"},
    {Kind::Constant, "EDITION", "KELDO V1"},
    {Kind::Class, "KeldoDictNative"},
    {Kind::Class, "KeldoDictFullNative"},
    {Kind::Class, "KeldoStreamEncoder"},
    {Kind::Function, "encode_binary_records_native"},
    {Kind::Function, "encode_text_records_native"},
    {Kind::Function, "decode_text_records_native"},
    {Kind::Function, "decode_binary_records_native"},
    {Kind::Function, "encode_keldo_llm_native"},
    {Kind::Function, "decode_keldo_llm_native"},
    {Kind::Function, "encode_binary_stream_chunked"},
    {Kind::Function, "count_tokens"},
    {Kind::Function, "estimate_tokens"},
    {Kind::Function, "from_json"},
    {Kind::Function, "to_json"},
    {Kind::Function, "compare_sizes"},
    {Kind::Function, "encode_agent_field"},
    {Kind::Function, "decode_agent_field"},
    {Kind::Function, "encode_agent_record_native"},
    {Kind::Function, "decode_agent_record_native"},
    {Kind::Function, "encode_agent_payload_native"},
    {Kind::Function, "decode_agent_payload_native"},
    {Kind::Function, "validate_agent_payload_native"},
    {Kind::Function, "decode_agent_stream_native"},
    {Kind::Function, "compress_context_native"},
    {Kind::Function, "chunk_payload_native"},
    {Kind::Function, "merge_chunks_native"},
    {Kind::Function, "parse_llm_output_native"},
    {Kind::Function, "count_tokens_exact_native"},
    {Kind::Function, "count_tokens_exact_records_native"},
    {Kind::Constant, "AGENT_MAGIC", agent::kAgentMagic.data()},
    {Kind::Constant, "AGENT_VERSION", agent::kAgentVersion.data()},
    {Kind::Function, "count_tokens_py"},
    {Kind::Function, "count_tokens_with_overhead_py"},
    {Kind::Function, "estimate_tokens_py"},
    {Kind::Function, "encode_field_py"},
    {Kind::Function, "encode_record_py"},
    {Kind::Function, "decode_record_py"},
    {Kind::Function, "encode_payload_py"},
    {Kind::Function, "decode_payload_py"},
    {Kind::Function, "validate_payload_from_parts"},
    {Kind::Function, "validate_payload_str_py"},
    {Kind::Function, "chunk_payload_py"},
    {Kind::Function, "merge_chunks_py"},
    {Kind::Function, "make_error_payload_py"},
    {Kind::Function, "compress_context_py"},
    {Kind::Function, "summarize_as_mem_py"},
    {Kind::Function, "dedup_mem_py"},
    {Kind::Function, "get_latest_mem_py"},
    {Kind::Function, "extract_subgraph_py"},
    {Kind::Function, "schema_version_current_py"},
    {Kind::Function, "schema_version_parse_py"},
    {Kind::Function, "schema_version_compatible_py"},
    {Kind::Function, "check_compatibility_py"},
    {Kind::Function, "fill_defaults_py"},
    {Kind::Function, "parse_llm_output_py"},
    {Kind::Function, "agent_magic"},
    {Kind::Function, "agent_version"},
    {Kind::Function, "meta_field_names_py"},
    {Kind::Function, "record_types_py"},
    {Kind::Function, "field_count_py"},
};

// Appends name to the module's __all__, first making an empty list if the module has none, and
// then binds the attribute. Any lookup error other than AttributeError propagates, and an __all__
// that is not a list raises a downcast error rather than being replaced.
void add_attribute(PyObject* module, PyObject* name, PyObject* value) {
  using py::Ref;
  Ref all(PyObject_GetAttr(module, py::names().all));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PythonError{};
    PyErr_Clear();
    all = py::new_list(0);
    py::check_status(PyObject_SetAttr(module, py::names().all, all.get()));
  } else if (!PyList_Check(all.get())) {
    py::throw_downcast(all.get(), "list");
  }
  py::list_append(all.get(), name);
  py::check_status(PyObject_SetAttr(module, name, value));
}

// A linear scan by C string in which the first match wins. The result points into items, so items
// must outlive its use.
template <class T, class Get>
auto find(const std::vector<T>& items, const char* name, Get get) -> decltype(items.data()) {
  for (const T& item : items)
    if (std::strcmp(get(item), name) == 0) return &item;
  return nullptr;
}

// A registry name that no family provides is a broken build: the import
// fails rather than leave the attribute out.
[[noreturn]] void missing_entry(const char* name) {
  throw py::Error{PyExc_ImportError, std::string("_keldo_native: no family provides '") + name + "'"};
}

// Gathers every function family and the class entries, then walks the registry once. Any throw
// leaves the module half filled, and PyInit then drops it.
void module_init(PyObject* module) {
  using py::Ref;
  // The family order decides which definition find returns for a name that two families share:
  // columnar, reader, agent, agent algorithm, then flat.
  const std::vector<PyMethodDef*> functions = [] {
    std::vector<PyMethodDef*> all = columnar_functions();
    for (auto* family :
         {columnar_reader_functions, agent_functions, agent_algorithm_functions, flat_functions})
      for (PyMethodDef* d : family()) all.push_back(d);
    return all;
  }();
  const std::vector<py::ClassEntry> classes = columnar_classes();
  // The module's name is passed as each function's module argument, which the host shows as
  // __module__.
  Ref module_name = py::check(PyModule_GetNameObject(module));

  for (const Entry& e : registry) {
    switch (e.kind) {
      case Kind::Constant: {
        Ref value = py::new_str(e.value);
        add_attribute(module, py::new_str(e.name).get(), value.get());
        break;
      }
      case Kind::Class: {
        const py::ClassEntry* c = find(classes, e.name, [](const py::ClassEntry& x) { return x.name; });
        if (!c) missing_entry(e.name);
        PyObject* type = c->object();
        add_attribute(module, py::new_str(e.name).get(), type);
        break;
      }
      case Kind::Function: {
        auto* d = find(functions, e.name, [](PyMethodDef* x) { return x->ml_name; });
        if (!d) missing_entry(e.name);
        // The module is passed as self, so the function is bound to it the way a def in a module
        // is.
        Ref f = py::check(PyCFunction_NewEx(*d, module, module_name.get()));
        // The attribute takes the name the function object reports, checked to be a str, rather
        // than the registry text.
        Ref name = py::check(PyObject_GetAttr(f.get(), py::names().name));
        if (!PyUnicode_Check(name.get())) py::throw_downcast(name.get(), "str");
        add_attribute(module, name.get(), f.get());
        break;
      }
    }
  }
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_keldo_native",
    "",
    // Not -1: the host then re-imports by copying a saved dict without calling
    // the entry point, which would skip the interpreter check.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The id of the first interpreter that imported the module, or -1 while none has. Once set it
// never changes.
std::atomic<int64_t> g_interpreter{-1};

// The module made by the first import, handed out again by later ones. Never
// destroyed: the process ends after the interpreter that owns it.
py::Ref& kept_module() {
  static py::Ref* const kept = new py::Ref();
  return *kept;
}

}  // namespace
}  // namespace keldo

PyMODINIT_FUNC PyInit__keldo_native(void) {
  using namespace keldo;
  // Example: the first import, in interpreter 0, exchanges -1 for 0. A later import in interpreter
  // 0 fails the exchange, reads back 0 and goes on. An import in interpreter 3 reads back 0 and
  // gets ImportError.
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  // A negative id means the lookup failed, and the host's error is already set.
  if (id < 0) return nullptr;
  int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_keldo_native does not support sub-interpreters: it can only be imported "
                    "once per process, in the main interpreter");
    return nullptr;
  }
  py::Ref& kept = kept_module();
  // A repeat import returns a new reference to the module built the first time rather than
  // building another.
  if (kept) return py::Ref::borrow(kept.get()).release();
  py::Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // C++ exceptions must not cross into the host, so they become the pending host error. The
  // half-built module is released along with its Ref.
  try {
    module_init(module.get());
  } catch (...) {
    py::set_exception_from_current();
    return nullptr;
  }
  // An import run by the initialisation itself may have kept its module first.
  if (!kept) kept = std::move(module);
  return py::Ref::borrow(kept.get()).release();
}
