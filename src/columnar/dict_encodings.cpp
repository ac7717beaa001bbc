#include "columnar/dict_encodings.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/binary_writer.hpp"
#include "columnar/scratch.hpp"

namespace keldo::columnar {

namespace {

// The buffers of the forms that dead objects held are kept for the forms of
// the next ones: a form copied into fresh pages costs a page fault every
// 4 KiB, since the allocator hands the freed top of its heap back to the
// system. Smaller forms come from the allocator's reused free lists anyway.
constexpr size_t kSmallestKeptForm = size_t{64} << 10;

// A copy of `form` in the kept buffer that fits it most closely, if one has
// at most a quarter more room than needed, else in a buffer of its size.
std::string copy_form(std::string_view form) {
  std::string out;
  if (form.size() >= kSmallestKeptForm)
    out = scratch::form_buffer(form.size(), form.size() + form.size() / 4);
  out.assign(form);
  return out;
}

void keep_form(std::string&& form) {
  if (form.capacity() >= kSmallestKeptForm) scratch::give_form(std::move(form));
}

}  // namespace

DictEncodings::~DictEncodings() {
  scratch::give_columns(std::move(store.columns));
  keep_form(std::move(text));
  keep_form(std::move(pooled_binary));
  keep_form(std::move(raw_binary));
}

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
  e.text = copy_form(buffer);
  buffer.clear();
  buffer.reserve(binary_form_estimate(store, e.pool));
  BinaryLayout layout;
  write_binary_form(buffer, store, records, e.pool, strategies, a.kinds, &layout);
  e.pooled_binary = copy_form(buffer);
  buffer.clear();
  write_list_form_from(buffer, e.pooled_binary, layout, store, records, e.pool, strategies, a.kinds);
  e.raw_binary = copy_form(buffer);
  scratch::give(std::move(buffer));
  // The store stays with the object: its bytes move to a buffer of their size.
  scratch::give_interner_bytes(e.store.interner.shrink_bytes());
  // The methods ask only the pool's size.
  e.pool.by_id = {};
  return e;
}

}  // namespace keldo::columnar
