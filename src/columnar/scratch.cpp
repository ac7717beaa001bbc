#include "columnar/scratch.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace keldo::columnar::scratch {

namespace detail {

void Locked::wait() {
  do {
    while (ledger.busy.load(std::memory_order_relaxed)) std::this_thread::yield();
  } while (ledger.busy.exchange(true, std::memory_order_acquire));
}

PoolBase::PoolBase() {
  Locked lock;
  // One pool per buffer type, and the types are few: a full table is a
  // fault of this file.
  if (ledger.pool_count == ledger.pools.size()) std::terminate();
  ledger.pools[ledger.pool_count++] = this;
}

PoolBase::~PoolBase() {
  Locked lock;
  for (size_t i = 0; i < ledger.pool_count; ++i) {
    if (ledger.pools[i] != this) continue;
    ledger.pools[i] = ledger.pools[--ledger.pool_count];
    break;
  }
}

void PoolBase::push_out(size_t bytes) {
  while (ledger.bytes + bytes > kept::kProcessBytes) {
    PoolBase* oldest = nullptr;
    uint64_t least = 0;
    for (size_t i = 0; i < ledger.pool_count; ++i) {
      uint64_t order = 0;
      if (ledger.pools[i]->oldest(order) && (!oldest || order < least)) {
        oldest = ledger.pools[i];
        least = order;
      }
    }
    if (!oldest) break;  // nothing kept: bytes is at most the largest
    oldest->drop_oldest();
  }
}

}  // namespace detail

namespace {

// The pools of the interner's tables, made before the lock is taken (a pool
// registers itself under it).
struct InternerPools {
  detail::Pool<InternerBytes>& bytes = detail::pool<InternerBytes>();
  detail::Pool<InternerOffsets>& offsets = detail::pool<InternerOffsets>();
  detail::Pool<InternerHashes>& hashes = detail::pool<InternerHashes>();
  detail::Pool<InternerSlots>& slots = detail::pool<InternerSlots>();

  bool empty() const { return bytes.empty() && offsets.empty() && hashes.empty() && slots.empty(); }

  // Under the lock.
  void push(StringInterner::Tables& t) {
    InternerBytes bytes_of{std::move(t.bytes)};
    InternerOffsets offsets_of{std::move(t.offsets)};
    InternerHashes hashes_of{std::move(t.hashes)};
    InternerSlots slots_of{std::move(t.slots)};
    bytes.push(bytes_of);
    offsets.push(offsets_of);
    hashes.push(hashes_of);
    slots.push(slots_of);
  }
};

}  // namespace

StringInterner::Tables store_buffers(std::vector<CellColumn>& columns, size_t count, size_t capacity) {
  InternerPools pools;
  auto& payloads = detail::pool<std::vector<uint64_t>>();
  InternerBytes bytes;
  InternerOffsets offsets;
  InternerHashes hashes;
  InternerSlots slots;
  // A pool holds at most kKept buffers: the rest of the columns start empty.
  std::array<std::vector<uint64_t>, detail::kKept> kept;
  size_t popped = 0;
  if (!pools.empty() || (count != 0 && !payloads.empty())) {
    detail::Locked lock;
    pools.bytes.pop(bytes);
    pools.offsets.pop(offsets);
    pools.hashes.pop(hashes);
    pools.slots.pop(slots);
    while (popped < std::min(count, kept.size()) && payloads.pop(kept[popped])) ++popped;
  }
  columns.reserve(columns.size() + count);
  for (size_t c = 0; c < count; ++c)
    columns.emplace_back(c < popped ? std::move(kept[c]) : std::vector<uint64_t>{}, capacity);
  return {std::move(bytes.data), std::move(offsets.data), std::move(hashes.data), std::move(slots.data)};
}

std::string form_buffer(size_t least, size_t most) {
  FormBytes form;
  auto& pool = detail::pool<FormBytes>();
  if (!pool.empty()) {
    detail::Locked lock;
    pool.pop_fitting(least, most, form);
  }
  return std::move(form.data);
}

namespace {

// Under the lock.
void push_columns(std::vector<CellColumn>& columns) {
  auto& payloads = detail::pool<std::vector<uint64_t>>();
  for (auto& column : columns) {
    std::vector<uint64_t> buffer = column.release_payloads();
    payloads.push(buffer);
  }
}

}  // namespace

void give(ColumnStore&& store) {
  std::vector<CellColumn> columns = std::move(store.columns);
  StringInterner::Tables tables = store.interner.release_tables();
  detail::pool<std::vector<uint64_t>>();  // made before the lock: a pool registers under it
  InternerPools pools;
  detail::Locked lock;
  push_columns(columns);
  pools.push(tables);
}

void give_columns(std::vector<CellColumn>&& columns) {
  std::vector<CellColumn> owned = std::move(columns);
  detail::pool<std::vector<uint64_t>>();
  detail::Locked lock;
  push_columns(owned);
}

size_t kept_bytes() {
  detail::Locked lock;
  return detail::ledger.bytes;
}

}  // namespace keldo::columnar::scratch
