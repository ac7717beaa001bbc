/*
 * Implements the two dict classes' constructors, repr and method table. Each constructor builds
 * every encoding once from the record list. The methods hand out the stored text and binary forms,
 * the pool size and a zlib form whose default-level result is cached in the encodings. The LLM
 * form is rebuilt on each call by turning the stored columns back into host dicts. One template
 * method table serves both classes, which differ only through binary() and repr.
 */
#include "columnar/host/dict_classes.hpp"

#include <string>

#include "columnar/host/class_specs.hpp"
#include "columnar/host/dict_encodings.hpp"
#include "columnar/host/llm_writer.hpp"
#include "text/decimal.hpp"

namespace keldo::columnar {

using py::Ref;

namespace {

// An omitted data argument is encoded as a fresh empty list, so both cases share one path.
DictEncodings encodings_of(std::optional<PyObject*> data, uint64_t pool_size_limit) {
  if (!data) {
    Ref empty = py::new_list(0);
    return build_dict_encodings(empty.get(), pool_size_limit);
  }
  return build_dict_encodings(*data, pool_size_limit);
}

template <class T>
Ref pool_size(T& self) {
  // Counts the pooled string ids in the built encodings.
  return py::new_uint(self.encodings.pool.ids.size());
}

template <class T>
Ref encode_text(T& self) {
  return py::new_str(self.encodings.text);
}

template <class T>
Ref encode_binary(T& self) {
  // Goes through T::binary, which is where the two classes diverge.
  return py::new_bytes(self.binary());
}

template <class T>
Ref encode_binary_pooled(T& self) {
  return py::new_bytes(self.encodings.pooled_binary);
}

template <class T>
Ref encode_binary_pooled_raw(T& self) {
  return py::new_bytes(self.encodings.raw_binary);
}

template <class T>
Ref encode_binary_zlib(T& self, uint32_t level) {
  DictEncodings& e = self.encodings;
  // Only the cache level reuses the compressed bytes, which are made once. Any other level
  // compresses the pooled binary again on every call.
  if (level == e.cache_level) return py::new_bytes(cached_zlib_binary(e));
  return py::new_bytes(host_zlib_compress(e.pooled_binary, level));
}

// The stored records as host dicts: the first dict's keys, cells as values.
Ref records_as_dicts(const DictEncodings& e) {
  const ColumnStore& store = e.store;
  const size_t columns = store.column_count();
  std::vector<Ref> names;
  names.reserve(columns);
  for (uint32_t id : store.name_ids) names.push_back(py::new_str(store.interner.text(id)));
  // One str per distinct string, made on first need.
  std::vector<Ref> strings(store.interner.size());
  auto value_of = [&](const Cell& cell) -> Ref {
    switch (cell.tag) {
      case CellTag::Null:
        return py::none();
      case CellTag::Bool:
        return py::new_bool(cell.bool_value != 0);
      case CellTag::Int:
        return py::new_int(cell.number.i);
      case CellTag::Float:
        return py::new_float(cell.number.f);
      case CellTag::String: {
        Ref& s = strings[cell.string_id];
        if (!s) s = py::new_str(store.interner.text(cell.string_id));
        return Ref::borrow(s.get());
      }
    }
    // Reached only for a tag outside the listed cases, which then reads as None.
    return py::none();
  };
  Ref list = py::new_list(0);
  for (uint64_t r = 0; r < e.records; ++r) {
    Ref record = py::new_dict();
    for (size_t c = 0; c < columns; ++c) {
      Ref value = value_of(store.columns[c].at_or_null(r));
      py::dict_set(record.get(), names[c].get(), value.get());
    }
    py::list_append(list.get(), record.get());
  }
  return list;
}

template <class T>
Ref encode_keldo_llm(T& self) {
  // The records are rebuilt as host dicts on every call, because the LLM writer takes host
  // records.
  Ref records = records_as_dicts(self.encodings);
  return py::new_str(encode_llm_records(records.get()));
}

// The exact product: iters times a byte length can pass 64 bits.
Ref times(uint64_t iters, size_t length) {
  Ref a = py::new_uint(iters);
  Ref b = py::new_uint(length);
  // Multiplying as host ints is exact: 2^40 iters times a 2^30-byte length is 2^70, which no
  // uint64 holds.
  return py::check(PyNumber_Multiply(a.get(), b.get()));
}

template <class T>
Ref bench_text(T& self, uint64_t iters) {
  // Gives iters times the stored text's length without encoding anything again.
  return times(iters, self.encodings.text.size());
}

template <class T>
Ref bench_binary(T& self, uint64_t iters) {
  return times(iters, self.encodings.pooled_binary.size());
}

template <class T>
inline constexpr auto pool_size_fn = py::fn<&pool_size<T>>("pool_size");
template <class T>
inline constexpr auto encode_text_fn = py::fn<&encode_text<T>>("encode_text");
template <class T>
inline constexpr auto encode_binary_fn = py::fn<&encode_binary<T>>("encode_binary");
template <class T>
inline constexpr auto encode_binary_pooled_fn = py::fn<&encode_binary_pooled<T>>("encode_binary_pooled");
template <class T>
inline constexpr auto encode_binary_pooled_raw_fn =
    py::fn<&encode_binary_pooled_raw<T>>("encode_binary_pooled_raw");
template <class T>
inline constexpr auto encode_binary_zlib_fn =
    py::fn<&encode_binary_zlib<T>>("encode_binary_zlib", py::arg<py::U32>("level", 6)).changing();
template <class T>
inline constexpr auto encode_keldo_llm_fn = py::fn<&encode_keldo_llm<T>>("encode_keldo_llm");
template <class T>
inline constexpr auto bench_encode_text_only_fn =
    py::fn<&bench_text<T>>("bench_encode_text_only", py::arg<py::U64>("iters"));
template <class T>
inline constexpr auto bench_encode_binary_only_fn =
    py::fn<&bench_binary<T>>("bench_encode_binary_only", py::arg<py::U64>("iters"));
// The clone variants share the bodies of the only variants and return the same products.
template <class T>
inline constexpr auto bench_encode_text_clone_fn =
    py::fn<&bench_text<T>>("bench_encode_text_clone", py::arg<py::U64>("iters"));
template <class T>
inline constexpr auto bench_encode_binary_clone_fn =
    py::fn<&bench_binary<T>>("bench_encode_binary_clone", py::arg<py::U64>("iters"));

// One table serves both classes. What differs reaches callers only through T::binary and each
// repr.
template <class T>
std::vector<PyMethodDef> dict_methods() {
  return {
      py::method_def<T, pool_size_fn<T>>(),
      py::method_def<T, encode_text_fn<T>>(),
      py::method_def<T, encode_binary_fn<T>>(),
      py::method_def<T, encode_binary_pooled_fn<T>>(),
      py::method_def<T, encode_binary_pooled_raw_fn<T>>(),
      py::method_def<T, encode_binary_zlib_fn<T>>(),
      py::method_def<T, encode_keldo_llm_fn<T>>(),
      py::method_def<T, bench_encode_text_only_fn<T>>(),
      py::method_def<T, bench_encode_binary_only_fn<T>>(),
      py::method_def<T, bench_encode_text_clone_fn<T>>(),
      py::method_def<T, bench_encode_binary_clone_fn<T>>(),
  };
}

// Writes "Name(records=N, pool=M" with no closing parenthesis. Each repr appends its own field and
// the ')', giving for example "KeldoDictNative(records=3, pool=2, optimizations=false)".
void append_counts(std::string& out, const char* class_name, const DictEncodings& e) {
  out += class_name;
  out += "(records=";
  text::append_u64(out, e.records);
  out += ", pool=";
  text::append_u64(out, e.pool.ids.size());
}

}  // namespace

std::unique_ptr<DictNative> new_dict_native(std::optional<PyObject*> data, bool optimizations,
                                            uint64_t pool_size_limit) {
  // The encodings are made in place: a default one first would allocate an
  // empty store only to free it again.
  return std::unique_ptr<DictNative>(new DictNative{encodings_of(data, pool_size_limit), optimizations});
}

// Keeps pool_size_limit beside the encodings so repr can report it.
std::unique_ptr<DictFullNative> new_dict_full_native(std::optional<PyObject*> data,
                                                     uint64_t pool_size_limit) {
  return std::unique_ptr<DictFullNative>(
      new DictFullNative{encodings_of(data, pool_size_limit), pool_size_limit});
}

Ref DictNative::repr() const {
  std::string out;
  append_counts(out, py::ClassSpec<DictNative>::name, encodings);
  out += optimizations ? ", optimizations=true)" : ", optimizations=false)";
  return py::new_str(out);
}

Ref DictFullNative::repr() const {
  std::string out;
  append_counts(out, py::ClassSpec<DictFullNative>::name, encodings);
  out += ", pool_limit=";
  text::append_u64(out, pool_size_limit);
  out += ')';
  return py::new_str(out);
}

}  // namespace keldo::columnar

namespace keldo::py {

// Both method tables are built from the same template.
std::vector<PyMethodDef> ClassSpec<columnar::DictNative>::methods() {
  return columnar::dict_methods<columnar::DictNative>();
}
std::vector<PyMethodDef> ClassSpec<columnar::DictFullNative>::methods() {
  return columnar::dict_methods<columnar::DictFullNative>();
}

}  // namespace keldo::py
