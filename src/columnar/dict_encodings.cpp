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

// The kept buffer that fits `size` bytes most closely, if one has at most a
// quarter more room than needed; else none (an empty string).
std::string kept_buffer(size_t size) {
  if (size < kSmallestKeptForm) return {};
  return scratch::form_buffer(size, size + size / 4);
}

// A buffer to write a form of about `estimate` bytes into.
std::string form_buffer(size_t estimate) {
  std::string out = kept_buffer(estimate);
  if (out.capacity() < estimate) return scratch::bytes(estimate);
  out.clear();
  return out;
}

// The form written in `buffer`, held at about its size: the buffer itself
// when it has little room to spare (a copy would hold the form twice), else
// a copy, the buffer then going back to the kept ones.
std::string hand_out(std::string& buffer) {
  if (buffer.capacity() <= buffer.size() + buffer.size() / 4) return std::move(buffer);
  std::string out = kept_buffer(buffer.size());
  out.assign(buffer);
  scratch::give(std::move(buffer));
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
  std::span<const char> letters = a.letters;
  std::span<const ColumnStrategy> strategies = a.strategies;
  // Each form is written into a buffer and handed out at about its size, so
  // that only the forms handed out stay held.
  std::string buffer = form_buffer(text_form_estimate(store, records));
  write_text_form(buffer, store, records, text_pool, letters, strategies);
  e.text = hand_out(buffer);
  buffer = form_buffer(binary_form_estimate(store, e.pool));
  BinaryLayout layout;
  write_binary_form(buffer, store, records, e.pool, strategies, a.kinds, &layout);
  e.pooled_binary = hand_out(buffer);
  buffer = form_buffer(e.pooled_binary.size());
  write_list_form_from(buffer, e.pooled_binary, layout, store, records, e.pool, strategies, a.kinds);
  e.raw_binary = hand_out(buffer);
  // The store stays with the object: its bytes move to a buffer of their size.
  scratch::give_interner_bytes(e.store.interner.shrink_bytes());
  // The methods ask only the pool's size.
  e.pool.by_id = {};
  return e;
}

}  // namespace keldo::columnar
