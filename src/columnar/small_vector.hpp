// A vector whose first N elements live inline, for the per-column and
// per-string tables of a writer call: a call on a few columns and strings
// allocates none of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace keldo::columnar {

template <class T, size_t N>
class SmallVector {
  // Elements are only copied with copy_n and fill_n and never destroyed one by one, which
  // trivially copyable types allow.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  SmallVector() = default;
  SmallVector(size_t n, const T& fill) { assign(n, fill); }
  SmallVector(const SmallVector& o) { copy_from(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  SmallVector(SmallVector&& o) noexcept { take(o); }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  ~SmallVector() = default;

  // size_ is zeroed before reserve, so grow copies none of the old contents.
  void assign(size_t n, const T& fill) {
    size_ = 0;
    reserve(n);
    std::fill_n(data_, n, fill);
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  // A full vector doubles its capacity: with N = 4, the fifth push moves the four inline elements
  // into a heap vector of 8.
  void push_back(const T& v) {
    if (size_ == capacity_) grow(2 * capacity_);
    data_[size_++] = v;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  // The heap vector is value-initialized to n elements, and the first size_ are copied in. data_
  // then points into it, leaving inline_ unused.
  void grow(size_t n) {
    std::vector<T> bigger(n);
    std::copy_n(data_, size_, bigger.data());
    heap_ = std::move(bigger);
    data_ = heap_.data();
    capacity_ = n;
  }
  void copy_from(const SmallVector& o) {
    size_ = 0;
    reserve(o.size_);
    std::copy_n(o.data_, o.size_, data_);
    size_ = o.size_;
  }
  // An inline source must be copied, since its storage cannot be handed over. A heap source gives
  // up its vector. Either way the source is left empty, pointing at its own inline storage.
  void take(SmallVector& o) {
    if (o.data_ == o.inline_) {
      copy_from(o);
    } else {
      heap_ = std::move(o.heap_);
      data_ = heap_.data();
      capacity_ = o.capacity_;
      size_ = o.size_;
    }
    o.heap_ = {};
    o.data_ = o.inline_;
    o.capacity_ = N;
    o.size_ = 0;
  }

  T inline_[N];  // left unset: only the first size_ are read
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace keldo::columnar
