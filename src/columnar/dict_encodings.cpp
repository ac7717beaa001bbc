#include "columnar/dict_encodings.hpp"

#include <utility>

#include "columnar/binary_writer.hpp"
#include "columnar/scratch.hpp"

namespace keldo::columnar {

DictEncodings encode_dict_columns(ColumnStore&& store_in, size_t records, uint64_t pool_size_limit) {
  DictEncodings e;
  e.records = records;
  if (records == 0) {
    e.pooled_binary = kBinaryMagic;
    e.raw_binary = kBinaryMagic;
    return e;
  }

  e.store = std::move(store_in);

  const ColumnStore& store = e.store;
  const StringInterner& interner = store.interner;
  ColumnAnalysis a = analyse_columns(store.columns, interner, pool_size_limit, true);
  e.pool = std::move(a.pool);
  const StringPool text_pool = text_form_pool(e.pool, interner);
  const std::vector<char>& letters = a.letters;
  const std::vector<ColumnStrategy>& strategies = a.strategies;
  // Each form is written into a kept buffer and copied out at its size, so
  // that only the forms handed out stay held.
  std::string buffer = scratch::bytes(text_form_estimate(store, records));
  write_text_form(buffer, store, records, text_pool, letters, strategies);
  e.text.assign(buffer);
  buffer.clear();
  buffer.reserve(binary_form_estimate(store, e.pool));
  BinaryLayout layout;
  write_binary_form(buffer, store, records, e.pool, strategies, true, &layout);
  e.pooled_binary.assign(buffer);
  buffer.clear();
  write_list_form_from(buffer, e.pooled_binary, layout, store, records, e.pool, strategies);
  e.raw_binary.assign(buffer);
  scratch::give(std::move(buffer));
  // The store stays with the object: its bytes move to a buffer of their size.
  scratch::give_interner_bytes(e.store.interner.shrink_bytes());
  // The methods ask only the pool's size.
  e.pool.by_id = {};
  return e;
}

}  // namespace keldo::columnar
