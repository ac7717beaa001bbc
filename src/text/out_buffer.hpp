// The output buffer of every writer: a write position and the end of the
// room made past it, over a store that holds the units. Writers make room
// for what they are about to write, then store through a raw pointer; a
// check of the room is one compare, and making more is out of line. How
// much more is the growth policy's choice, a parameter, since the writers
// differ in what a small output should cost:
//   next(at, n, size)   the store's new size when `at` units are written,
//                       n more are asked for and the store has `size`;
//   ahead(at, end, ...) optionally, a capacity to reserve at once when the
//                       store must move to hold `end` units, or 0; it gets
//                       the hints the writer passes to room().
// A store is either a container the text is appended to, whose size is
// the room made and which is cut to the text when the buffer goes
// (Appended), or a block the buffer owns, whose room is all its capacity
// (kRoomIsCapacity; see agent/buffer.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "text/byte_scan.hpp"

namespace keldo::text {

// Room made in slices that grow with what is written, from Least to Most
// units (a share of what is written): a small output is not filled far
// ahead of its few units.
template <size_t Least, size_t Most, size_t Share = 1>
struct Slices {
  size_t next(size_t at, size_t n, size_t /*size*/) const {
    return at + std::max(n, std::clamp<size_t>(at / Share, Least, Most));
  }
};

// Room that doubles with the store, from First units on.
template <size_t First>
struct Doubling {
  size_t next(size_t at, size_t n, size_t size) const {
    size_t capacity = size < First ? First : 2 * size;
    while (capacity - at < n) capacity *= 2;
    return capacity;
  }
};

// The end of a string or vector: its size is the room made.
template <class Container>
class Appended {
 public:
  using Unit = typename Container::value_type;
  static constexpr bool kRoomIsCapacity = false;
  // The room is made after what the container holds.
  Appended(Container& c) : c_(c) {}  // NOLINT(google-explicit-constructor): buffers are made from it
  Unit* data() const { return c_.data(); }
  size_t size() const { return c_.size(); }
  size_t capacity() const { return c_.capacity(); }
  void resize(size_t /*at*/, size_t size) { c_.resize(size); }
  void reserve(size_t n) { c_.reserve(n); }
  void cut(size_t n) { c_.resize(n); }
  void append(std::string_view s) {
    if constexpr (std::is_same_v<Container, std::string>) {
      c_.append(s);
    } else {
      c_.insert(c_.end(), s.begin(), s.end());
    }
  }

 private:
  Container& c_;
};

template <class Store, class Growth>
class OutBuffer {
 public:
  using Unit = typename Store::Unit;
  static constexpr bool kWide = sizeof(Unit) != 1;

  explicit OutBuffer(Store store, Growth growth = {}) : store_(std::move(store)), growth_(std::move(growth)) {
    cur_ = end_ = store_.data() + store_.size();
  }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  OutBuffer(OutBuffer&& o) noexcept
      : store_(std::move(o.store_)),
        growth_(std::move(o.growth_)),
        cur_(std::exchange(o.cur_, nullptr)),
        end_(std::exchange(o.end_, nullptr)) {}
  OutBuffer& operator=(OutBuffer&& o) noexcept {
    if (this != &o) {
      store_ = std::move(o.store_);
      growth_ = std::move(o.growth_);
      cur_ = std::exchange(o.cur_, nullptr);
      end_ = std::exchange(o.end_, nullptr);
    }
    return *this;
  }
  // An appended store is cut to what was written.
  ~OutBuffer() { store_.cut(size()); }

  // Room for at least n more units at the write position; returns it.
  [[gnu::always_inline]] Unit* room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  // Room for n units at p, a write position past the last one stored,
  // for loops that keep it in a local; `hint` goes to the policy.
  template <class... Hint>
  [[gnu::always_inline]] Unit* room(Unit* p, size_t n, Hint... hint) {
    if (static_cast<size_t>(end_ - p) >= n) [[likely]]
      return p;
    return grow_at(p, n, hint...);
  }
  // The end of the room made: loops that keep it in a local check their
  // room without reading the store again after each unit they write.
  Unit* limit() const { return end_; }
  // What was written ends at `end`.
  [[gnu::always_inline]] void done(Unit* end) { cur_ = end; }
  void advance(size_t n) { cur_ += n; }
  Unit* position() const { return cur_; }

  [[gnu::always_inline]] void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = static_cast<Unit>(static_cast<unsigned char>(c));
  }
  // ASCII text for wide buffers; any bytes for byte ones.
  [[gnu::always_inline]] void put(std::string_view v) {
    Unit* w = room(v.size());
    if constexpr (kWide) {
      for (char c : v) *w++ = static_cast<unsigned char>(c);
    } else if (__builtin_constant_p(v.size()) || v.size() > 16) {
      std::memcpy(w, v.data(), v.size());
      w += v.size();
    } else {
      text::copy_short(w, v.data(), v.size());
      w += v.size();
    }
    cur_ = w;
  }
  // s stored at p, the write position, without making room for it first:
  // room is filled before it is written, which for a long text costs as
  // much as its copy. Returns the write position after it, with `after`
  // units of room there.
  template <class... Hint>
  [[gnu::noinline]] Unit* append(Unit* p, std::string_view s, size_t after, Hint... hint) {
    const auto at = static_cast<size_t>(p - store_.data());
    reserve_ahead(at, at + s.size() + after, hint...);
    store_.cut(at);
    store_.append(s);
    cur_ = end_ = store_.data() + store_.size();
    return room(end_, after);
  }
  // Fills [at, at + s.size()) of what was written.
  void overwrite(size_t at, std::string_view s) { std::memcpy(store_.data() + at, s.data(), s.size()); }

  size_t size() const { return static_cast<size_t>(cur_ - data()); }
  Unit* data() const { return store_.data(); }
  Unit* at(size_t pos) { return data() + pos; }
  std::basic_string_view<Unit> view() const { return {data(), size()}; }
  // Forgets what was written and keeps the room.
  void clear() { cur_ = data(); }
  // Capacity for n units in all, so that room up to there moves nothing.
  void reserve(size_t n) {
    if (store_.capacity() >= n) return;
    const size_t at = size();
    if constexpr (Store::kRoomIsCapacity) {
      grow(n - at);
    } else {
      store_.reserve(n);
      point(at);
    }
  }
  // Cuts an appended store to what was written.
  void finish() { store_.cut(size()); }

 private:
  void point(size_t at) {
    cur_ = store_.data() + at;
    end_ = store_.data() + store_.size();
  }
  template <class... Hint>
  void reserve_ahead(size_t at, size_t end, Hint... hint) {
    if constexpr (requires { growth_.ahead(at, end, hint...); }) {
      if (end > store_.capacity()) {
        if (const size_t capacity = growth_.ahead(at, end, hint...)) store_.reserve(capacity);
      }
    }
  }
  // Room for n units at the write position. Out of line, as is the rest:
  // the writers inline room() at every piece, and a call with the fewest
  // arguments leaves them the most registers.
  [[gnu::noinline]] void grow(size_t n) { grow_at(cur_, n); }
  template <class... Hint>
  [[gnu::noinline]] Unit* grow_at(Unit* p, size_t n, Hint... hint) {
    const auto at = static_cast<size_t>(p - store_.data());
    const size_t size = growth_.next(at, n, store_.size());
    reserve_ahead(at, size, hint...);
    store_.resize(at, size);
    point(at);
    return cur_;
  }

  Store store_;
  [[no_unique_address]] Growth growth_;
  Unit* cur_ = nullptr;
  Unit* end_ = nullptr;
};

}  // namespace keldo::text
