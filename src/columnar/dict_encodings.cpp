#include "columnar/dict_encodings.hpp"

#include <utility>

#include "columnar/binary_writer.hpp"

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
    write_column_block(e.list_blocks[c], store.columns[c], ColumnStrategy::Raw, interner, e.pool, records);
    // Raw and pool columns, and every column of a single record, are list
    // blocks under their strategy too.
    if (records == 1 || s == ColumnStrategy::Raw || s == ColumnStrategy::Pool) {
      e.strategy_blocks[c] = e.list_blocks[c];
    } else {
      write_column_block(e.strategy_blocks[c], store.columns[c], s, interner, e.pool, records);
    }
  }
  e.pooled_binary = assemble_binary_payload(records, store.name_ids, interner, e.strategies, e.pool_block,
                                            e.strategy_blocks, true);
  e.raw_binary = assemble_binary_payload(records, store.name_ids, interner, e.strategies, e.pool_block,
                                         e.list_blocks, false);
  return e;
}

}  // namespace keldo::columnar
