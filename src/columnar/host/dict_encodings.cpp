#include "columnar/host/dict_encodings.hpp"

#include "columnar/binary_writer.hpp"
#include "columnar/host/store.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

DictEncodings build_dict_encodings(PyObject* list, uint64_t pool_size_limit) {
  DictEncodings e;
  const Py_ssize_t length = PyList_Size(list);
  if (length < 0) throw py::PythonError{};
  const size_t records = static_cast<size_t>(length);
  e.records = records;
  if (records == 0) {
    e.pooled_binary = binary_magic;
    e.raw_binary = binary_magic;
    return e;
  }

  e.store = columns_from_dicts(list);

  const ColumnStore& store = e.store;
  const StringInterner& interner = store.interner;
  const size_t columns = store.column_count();
  e.pool = select_string_pool(store.columns, interner, pool_size_limit);
  e.text_pool = text_form_pool(e.pool, interner);
  e.letters.reserve(columns);
  e.strategies.reserve(columns);
  for (const auto& column : store.columns) {
    e.letters.push_back(column_type_letter(column));
    e.strategies.push_back(choose_column_strategy(column));
  }

  e.text_pieces = write_text_pieces(store, records, e.text_pool, e.letters, e.strategies);
  e.text = assemble_text_payload(e.text_pieces, records);

  encode_pool_block(e.pool_block, e.pool.ids, interner);
  e.strategy_blocks.resize(columns);
  e.list_blocks.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    const ColumnStrategy s = e.strategies[c];
    write_column_block(e.list_blocks[c], store.columns[c], ColumnStrategy::Raw, interner, e.pool,
                       records);
    // Raw and pool columns, and every column of a single record, are list
    // blocks under their strategy too.
    if (records == 1 || s == ColumnStrategy::Raw || s == ColumnStrategy::Pool) {
      e.strategy_blocks[c] = e.list_blocks[c];
    } else {
      write_column_block(e.strategy_blocks[c], store.columns[c], s, interner, e.pool, records);
    }
  }
  e.pooled_binary = assemble_binary_payload(records, store.name_ids, interner, e.strategies,
                                            e.pool_block, e.strategy_blocks, true);
  e.raw_binary = assemble_binary_payload(records, store.name_ids, interner, e.strategies,
                                         e.pool_block, e.list_blocks, false);
  return e;
}

std::string_view cached_zlib_binary(DictEncodings& encodings) {
  // A failed compression leaves the cache empty, so the next request retries.
  if (!encodings.zlib_cache)
    encodings.zlib_cache = host_zlib_compress(encodings.pooled_binary, encodings.cache_level);
  return *encodings.zlib_cache;
}

std::string host_zlib_compress(std::string_view data, uint32_t level) {
  using py::check;
  using py::Ref;
  // Imported on every call, so a replaced module or function is honoured.
  Ref zlib = check(PyImport_ImportModule("zlib"));
  Ref compress = check(PyObject_GetAttrString(zlib.get(), "compress"));
  Ref input = py::new_bytes(data);
  Ref level_object = check(PyLong_FromUnsignedLong(level));
  Ref result =
      check(PyObject_CallFunctionObjArgs(compress.get(), input.get(), level_object.get(), nullptr));
  if (!PyBytes_Check(result.get())) py::throw_downcast(result.get(), "bytes");
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  py::check_status(PyBytes_AsStringAndSize(result.get(), &bytes, &size));
  return std::string(bytes, static_cast<size_t>(size));
}

}  // namespace keldo::columnar
