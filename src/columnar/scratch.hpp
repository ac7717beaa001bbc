// Buffers kept from one call to the next: the process-wide pools of the
// rule of text/kept.hpp, one per buffer type, sharing kept::kProcessBytes
// and one lock. A call made from host code that a writer runs finds the
// buffers in use taken and makes its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "columnar/cells.hpp"
#include "text/kept.hpp"

namespace keldo::columnar::scratch {

namespace detail {

inline constexpr size_t kKept = 16;  // buffers of one type

class PoolBase;

// What every pool shares: the lock, the bytes kept and the order of keeping.
// Each pool registers itself, so that keeping a buffer can push out the
// least recently kept one of any type. Set up before any pool, without a
// constructor to run.
struct Ledger {
  std::atomic<bool> busy{false};
  size_t bytes = 0;
  uint64_t order = 0;
  std::array<PoolBase*, 16> pools{};
  size_t pool_count = 0;
};
inline constinit Ledger ledger;

// Holds the pools' lock for its scope.
class Locked {
 public:
  Locked() {
    if (ledger.busy.exchange(true, std::memory_order_acquire)) [[unlikely]]
      wait();
  }
  ~Locked() { ledger.busy.store(false, std::memory_order_release); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  static void wait();
};

class PoolBase {
 public:
  PoolBase();
  virtual ~PoolBase();
  PoolBase(const PoolBase&) = delete;
  PoolBase& operator=(const PoolBase&) = delete;
  // Under the lock: the order of its least recently kept buffer, or none.
  virtual bool oldest(uint64_t& order) const = 0;
  // Under the lock: frees its least recently kept buffer.
  virtual void drop_oldest() = 0;
  bool empty() const { return count_.load(std::memory_order_relaxed) == 0; }

 protected:
  // Under the lock: makes room in the budget for `bytes` more and returns
  // the order of a buffer kept now.
  static uint64_t make_room(size_t bytes) {
    if (ledger.bytes + bytes > kept::kProcessBytes) [[unlikely]]
      push_out(bytes);
    ledger.bytes += bytes;
    return ++ledger.order;
  }
  static void forget(size_t bytes) { ledger.bytes -= bytes; }
  std::atomic<size_t> count_{0};  // read without the lock only to skip it

 private:
  // Frees the least recently kept buffers until `bytes` more fit.
  static void push_out(size_t bytes);
};

template <class Buffer>
class Pool final : public PoolBase {
 public:
  // Room for all it keeps, so that keeping allocates nothing under the lock.
  Pool() { buffers_.reserve(kKept); }
  static size_t bytes_of(const Buffer& b) { return b.capacity() * sizeof(typename Buffer::value_type); }

  // Under the lock: the most recently kept buffer; false when there is none.
  bool pop(Buffer& out) {
    if (buffers_.empty()) return false;
    out = std::move(buffers_.back().buffer);
    buffers_.pop_back();
    count_.store(buffers_.size(), std::memory_order_relaxed);
    forget(bytes_of(out));
    out.clear();
    return true;
  }
  // Under the lock: the smallest kept buffer of `least` to `most` bytes.
  bool pop_fitting(size_t least, size_t most, Buffer& out) {
    size_t best = buffers_.size();
    for (size_t i = 0; i < buffers_.size(); ++i) {
      const size_t bytes = bytes_of(buffers_[i].buffer);
      if (bytes >= least && bytes <= most &&
          (best == buffers_.size() || bytes < bytes_of(buffers_[best].buffer)))
        best = i;
    }
    return pop_at(best, out);
  }

  // Under the lock: keeps b if it is not too large, else leaves it.
  void push(Buffer& b) {
    const size_t bytes = bytes_of(b);
    if (bytes == 0 || bytes > kept::kProcessLargest) return;
    if (buffers_.size() == kKept) drop_oldest();
    const uint64_t order = make_room(bytes);
    b.clear();
    buffers_.push_back({std::move(b), order});
    count_.store(buffers_.size(), std::memory_order_relaxed);
  }

  bool oldest(uint64_t& order) const override {
    if (buffers_.empty()) return false;
    order = buffers_.front().order;
    return true;
  }
  void drop_oldest() override {
    forget(bytes_of(buffers_.front().buffer));
    buffers_.erase(buffers_.begin());
    count_.store(buffers_.size(), std::memory_order_relaxed);
  }

 private:
  bool pop_at(size_t i, Buffer& out) {
    if (i >= buffers_.size()) return false;
    out = std::move(buffers_[i].buffer);
    buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    count_.store(buffers_.size(), std::memory_order_relaxed);
    forget(bytes_of(out));
    out.clear();
    return true;
  }
  struct Entry {
    Buffer buffer;
    uint64_t order;
  };
  std::vector<Entry> buffers_;  // in the order kept
};

template <class Buffer>
Pool<Buffer>& pool() {
  static Pool<Buffer> p;
  return p;
}

// Keeps b if it is not too large; frees it otherwise.
template <class Buffer>
void keep(Buffer&& b) {
  Buffer owned(std::move(b));
  const size_t bytes = Pool<Buffer>::bytes_of(owned);
  if (bytes == 0 || bytes > kept::kProcessLargest) return;
  auto& target = pool<Buffer>();  // made before the lock: a pool registers under it
  Locked lock;
  target.push(owned);
}

}  // namespace detail

// An empty vector or string with at least this capacity.
template <class Buffer>
Buffer take(size_t capacity = 0) {
  Buffer b;
  auto& pool = detail::pool<Buffer>();
  if (!pool.empty()) {
    detail::Locked lock;
    pool.pop(b);
  }
  b.reserve(capacity);
  return b;
}
inline std::vector<Cell> cells(size_t capacity) { return take<std::vector<Cell>>(capacity); }
// The payloads' buffer of a CellColumn.
inline std::vector<uint64_t> payloads(size_t capacity) { return take<std::vector<uint64_t>>(capacity); }
inline std::string bytes(size_t capacity) { return take<std::string>(capacity); }

// What a kept buffer is used for. Buffers of one role are kept apart from
// the output buffers and from each other: a buffer that changed roles would
// grow to the larger size in both.
enum class Role { InternerBytes, InternerOffsets, InternerHashes, InternerSlots, Form };

// A string or vector kept in the pool of its role.
template <class Storage, Role R>
struct RoleBuffer {
  using value_type = typename Storage::value_type;
  Storage data;
  size_t capacity() const { return data.capacity(); }
  void clear() { data.clear(); }
  void reserve(size_t n) { data.reserve(n); }
};
// The bytes of a store's interner, its offsets and its slot tables.
using InternerBytes = RoleBuffer<std::string, Role::InternerBytes>;
using InternerOffsets = RoleBuffer<std::vector<uint64_t>, Role::InternerOffsets>;
using InternerHashes = RoleBuffer<std::vector<uint64_t>, Role::InternerHashes>;
using InternerSlots = RoleBuffer<std::vector<uint32_t>, Role::InternerSlots>;
// The buffers of a store under one hold of the lock: its interner's tables,
// returned, and `count` columns of room for `capacity` cells each, added.
StringInterner::Tables store_buffers(std::vector<CellColumn>& columns, size_t count, size_t capacity);

// The buffers of the dict classes' forms, kept apart from the writers': the
// kept form buffer with at least `least` and at most `most` bytes of room,
// the smallest such, else an empty string.
using FormBytes = RoleBuffer<std::string, Role::Form>;
std::string form_buffer(size_t least, size_t most);

// Hands buffers back for later calls; too large ones are freed.
template <class T, class A>
void give(std::vector<T, A>&& v) {
  detail::keep(std::move(v));
}
inline void give(std::string&& s) { detail::keep(std::move(s)); }
// Hands back a buffer of another type that counts its own bytes, such as
// a writer's several tables taken and given back as one.
template <class Buffer>
void give_whole(Buffer&& b) {
  detail::keep(std::move(b));
}
inline void give_interner_bytes(std::string&& s) { detail::keep(InternerBytes{std::move(s)}); }
inline void give_interner_offsets(std::vector<uint64_t>&& v) { detail::keep(InternerOffsets{std::move(v)}); }
inline void give_interner_hashes(std::vector<uint64_t>&& v) { detail::keep(InternerHashes{std::move(v)}); }
inline void give_interner_slots(std::vector<uint32_t>&& v) { detail::keep(InternerSlots{std::move(v)}); }
inline void give_form(std::string&& s) { detail::keep(FormBytes{std::move(s)}); }
void give(ColumnStore&& store);
void give_columns(std::vector<CellColumn>&& columns);

// What the pools keep now, in bytes.
size_t kept_bytes();

}  // namespace keldo::columnar::scratch
