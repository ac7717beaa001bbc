/*
 * Decodes a binary records payload into host objects. After the magic, a loop reads top-level
 * blocks into one result list: lists whose items are spliced in, string pools, single values, and
 * a records block that ends the read. Values are read recursively by tag through read_value. Every
 * block reader shares one position, one nesting depth and one expansion budget, so each item made
 * is charged, including items that a run or bit block expands into. Pool strings stay in pool_ for
 * later T_REF values to borrow. A records block reads all column names and strategy bytes, then
 * each column block, then builds one dict per row.
 */
#include "columnar/host/binary_reader.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "columnar/binary_writer.hpp"
#include "columnar/host/reader_support.hpp"
#include "columnar/read_limits.hpp"
#include "py/host.hpp"
#include "py/record_template.hpp"
#include "text/utf8.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

// "" for valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}" for the first fault,
// n being the length of the maximal start of a sequence that cannot continue.
std::string utf8_error_text(std::string_view bytes) {
  const std::optional<text::Utf8Fault> fault = text::first_utf8_fault(bytes);
  if (!fault) return {};
  // A zero length marks a sequence cut off by the end of the input rather than a bad byte.
  if (fault->length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

// Renders a byte as two lowercase hex digits after "0x", high nibble first: 15 gives "0x0f" and
// 255 gives "0xff".
std::string hex2(uint8_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "0x";
  out += digits[v >> 4];
  out += digits[v & 15];
  return out;
}

class BinaryReader {
 public:
  // Holds a view into the payload, not a copy, so the payload's bytes must outlive the reader. The
  // budget is sized from the payload length.
  explicit BinaryReader(std::string_view payload)
      : data_(reinterpret_cast<const unsigned char*>(payload.data())),
        len_(payload.size()),
        budget_(payload.size()) {}

  Ref read_payload() {
    std::vector<Ref> result;
    // Starts just past the magic. decode_binary_records has already checked that the payload is at
    // least that long.
    pos_ = kBinaryMagic.size();
    while (pos_ < len_) {
      const uint8_t tag = data_[pos_];
      // A top-level list's items go straight into the result rather than as one nested list, and
      // no nesting level is entered for it.
      if (tag == T_LIST) {
        ++pos_;
        const uint64_t n = read_varint();
        for (uint64_t i = 0; i < n; ++i) result.push_back(read_value());
      } else if (tag == T_POOL) {
        ++pos_;
        const uint64_t n = read_varint();
        // Pool strings are appended in order, so a T_REF index counts across every pool block read
        // so far.
        for (uint64_t i = 0; i < n; ++i) {
          charge(1);
          pool_.push_back(read_string());
        }
      } else if (tag == T_RECORDS) {
        ++pos_;
        read_records(result);
        // Records end the payload: any bytes after the records block are not read.
        break;
      } else {
        result.push_back(read_value());
      }
    }
    return py::list_of(std::move(result));
  }

 private:
  [[noreturn]] void truncated(size_t at) const {
    throw py::ValueError("Truncated payload at pos " + std::to_string(at) + " (len " + std::to_string(len_) +
                         ")");
  }

  // Every item the decoder makes passes through here or the two-argument form, so a small payload
  // that claims huge counts fails with too_large before the items are built.
  void charge(uint64_t units) {
    if (!budget_.charge(units)) too_large();
  }
  void charge(uint64_t count, uint64_t each) {
    if (!budget_.charge(count, each)) too_large();
  }
  [[noreturn]] void too_large() const {
    throw py::ValueError("Payload expands beyond " + std::to_string(budget_.limit()) + " items at pos " +
                         std::to_string(pos_) + " (len " + std::to_string(len_) + ")");
  }

  size_t remaining() const { return len_ - pos_; }

  uint8_t read_u8() {
    if (pos_ >= len_) truncated(pos_);
    return data_[pos_++];
  }

  // Little-endian base-128: each byte gives its low 7 bits, lowest group first, and a clear high
  // bit ends the number. For example, 0xac 0x02 gives 0x2c | (2 << 7) = 300. A truncation reports
  // the varint's first byte.
  uint64_t read_varint() {
    const size_t start = pos_;
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      if (pos_ >= len_) truncated(start);
      const uint8_t b = data_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7f) << (shift & 63);
      if (!(b & 0x80)) return v;
      // The shift is kept below 64, so bytes past the ninth fold their bits back into low
      // positions instead of shifting by an undefined amount.
      shift = (shift + 7) & 63;
    }
  }

  // On success the view points into the payload and advances past n bytes. A length beyond the
  // bytes left is reported at the body's start.
  std::string_view read_body(uint64_t n) {
    const size_t start = pos_;
    if (n > remaining()) truncated(start);
    pos_ += static_cast<size_t>(n);
    return {reinterpret_cast<const char*>(data_ + start), static_cast<size_t>(n)};
  }

  // make returns null with a host error set. Only a UnicodeDecodeError becomes a ValueError,
  // carrying the position from utf8_error_text; any other host error propagates as PythonError.
  Ref decode_text(std::string_view body, const char* prefix,
                  PyObject* (*make)(std::string_view) noexcept = py::str_or_null) {
    PyObject* s = make(body);
    if (s) return Ref(s);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::PythonError{};
    PyErr_Clear();
    std::string fault = utf8_error_text(body);
    // The host rejected text that the local checker accepts, so there is no position to report.
    if (fault.empty()) throw py::InternalFailure{"UTF-8 text refused by the host"};
    throw py::ValueError(prefix + fault);
  }

  // A column name is a str kept between calls (key_str_or_null).
  Ref read_string(bool name = false) {
    // T_STR8 carries a one-byte length, up to 255. T_STR carries a varint length.
    const uint8_t tag = read_u8();
    uint64_t n = 0;
    if (tag == T_STR8) {
      n = read_u8();
    } else if (tag == T_STR) {
      n = read_varint();
    } else {
      throw py::ValueError("Expected string tag, got " + hex2(tag));
    }
    return decode_text(read_body(n), "UTF-8 error: ", name ? key_str_or_null : py::str_or_null);
  }

  // Every enter is matched by a --depth_ on the normal return path of the same reader, which keeps
  // depth_ equal to the current nesting.
  void enter(size_t at) {
    if (++depth_ > kMaxNesting)
      throw py::ValueError("Nesting deeper than " + std::to_string(kMaxNesting) + " levels at pos " +
                           std::to_string(at));
  }

  // A dict's str keys are strs kept between calls (key_str_or_null).
  Ref read_value(bool key = false) {
    const size_t at = pos_;
    const uint8_t tag = read_u8();
    // One unit per tagged value, including each container itself. Its items are charged again by
    // their own read_value calls.
    charge(1);
    switch (tag) {
      case T_STR8: {
        const uint64_t n = read_u8();
        return decode_text(read_body(n), "UTF-8: ", key ? key_str_or_null : py::str_or_null);
      }
      case T_STR: {
        const uint64_t n = read_varint();
        return decode_text(read_body(n), "UTF-8: ", key ? key_str_or_null : py::str_or_null);
      }
      case T_INT:
        return py::new_int(unzigzag(read_varint()));
      case T_FLOAT: {
        std::string_view b = read_body(8);
        uint64_t bits = 0;
        // The eight bytes form a big-endian IEEE double: 3f f0 00 00 00 00 00 00 gives 1.0.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(b[i]);
        return py::new_float(std::bit_cast<double>(bits));
      }
      case T_BOOL:
        // Any nonzero byte reads as True.
        return py::new_bool(read_u8() != 0);
      case T_NULL:
        return py::none();
      case T_LIST:
        return read_list(at);
      case T_DICT:
        return read_dict(at);
      case T_REF: {
        const uint64_t i = read_varint();
        // The pool keeps its own reference and the value borrows it, so repeated refs give the
        // same str object. An index past the pool yields None.
        return i < pool_.size() ? Ref::borrow(pool_[i].get()) : py::none();
      }
      case T_DELTA_RAW:
        return read_delta();
      case T_BITS:
        return read_bits();
      case T_RLE:
        return read_runs(at);
      default:
        throw py::ValueError("Unknown tag " + hex2(tag) + " at pos " + std::to_string(at));
    }
  }

  // Zigzag decoding maps even codes to non-negatives and odd codes to negatives: 4 gives 2, and 3
  // gives (1) ^ ~0 = -2.
  static int64_t unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

  // Every item takes at least one byte, so a count beyond the bytes left can
  // only end in truncation: room is made for what the bytes could hold.
  Ref read_list(size_t at) {
    enter(at);
    const uint64_t n = read_varint();
    Ref list;
    if (n <= remaining()) {
      list = py::new_list(static_cast<Py_ssize_t>(n));
      for (uint64_t i = 0; i < n; ++i) py::list_set(list.get(), static_cast<Py_ssize_t>(i), read_value());
    } else {
      list = py::new_list(0);
      for (uint64_t i = 0; i < n; ++i) py::list_append(list.get(), read_value().get());
    }
    --depth_;
    return list;
  }

  // The same items held in a vector, for a column that the records take apart.
  std::vector<Ref> list_items(size_t at) {
    enter(at);
    const uint64_t n = read_varint();
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(std::min<uint64_t>(n, remaining())));
    for (uint64_t i = 0; i < n; ++i) items.push_back(read_value());
    --depth_;
    return items;
  }

  Ref read_dict(size_t at) {
    enter(at);
    const uint64_t n = read_varint();
    Ref dict = py::new_dict();
    for (uint64_t i = 0; i < n; ++i) {
      // Keys are read as values, so any tag may appear as a key. Str keys take the kept form.
      Ref key = read_value(true);
      Ref value = read_value();
      py::dict_set(dict.get(), key.get(), value.get());
    }
    --depth_;
    return dict;
  }

  Ref read_delta() { return py::list_of(delta_items()); }

  // The first step is the value itself, and each later step is added to the running value. For
  // example, zigzag codes 20, 6, 1 give steps 10, 3, -1 and the items 10, 13, 12. The sum wraps in
  // 64 bits and is read back as signed.
  std::vector<Ref> delta_items() {
    const uint64_t n = read_varint();
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(std::min<uint64_t>(n, remaining())));
    uint64_t value = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // A delta block has no per-item tag, so each item is charged here instead of by read_value.
      charge(1);
      const uint64_t step = static_cast<uint64_t>(unzigzag(read_varint()));
      value = i == 0 ? step : value + step;
      items.push_back(py::new_int(static_cast<int64_t>(value)));
    }
    return items;
  }

  Ref read_bits() { return py::list_of(bits_items()); }

  // n flags are packed into ceil(n/8) bytes, lowest bit first. For n = 10, two bytes are read, and
  // item 9 is bit 1 of the second byte.
  std::vector<Ref> bits_items() {
    const uint64_t n = read_varint();
    const uint64_t bytes = n / 8 + (n % 8 != 0);
    std::string_view block = read_body(bytes);
    // Charged after the body read, so a short payload fails as truncated. n is already bounded by
    // eight times the bytes left when the reserve follows.
    charge(n);
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(n));
    for (uint64_t k = 0; k < n; ++k) {
      const bool bit = (static_cast<unsigned char>(block[k / 8]) >> (k % 8)) & 1;
      items.push_back(py::new_bool(bit));
    }
    return items;
  }

  struct Run {
    Ref value;
    uint64_t count;
  };

  // The runs of a T_RLE block and the number of items they make.
  std::vector<Run> runs_of(size_t at, uint64_t& total) {
    enter(at);
    const uint64_t runs = read_varint();
    std::vector<Run> items;
    items.reserve(static_cast<size_t>(std::min<uint64_t>(runs, remaining() / 2)));
    total = 0;
    for (uint64_t r = 0; r < runs; ++r) {
      Ref value = read_value();
      const uint64_t count = read_varint();
      charge(count);
      total += count;
      items.push_back({std::move(value), count});
    }
    --depth_;
    return items;
  }

  Ref read_runs(size_t at) { return py::list_of(runs_items(at)); }

  std::vector<Ref> runs_items(size_t at) {
    uint64_t total = 0;
    const std::vector<Run> runs = runs_of(at, total);
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(total));
    for (const Run& run : runs) {
      // Every item of a run is the same host object: a run of a list yields one list shared count
      // times.
      for (uint64_t c = 0; c < run.count; ++c) items.push_back(Ref::borrow(run.value.get()));
    }
    return items;
  }

  // The cells of a column block whose tag is read, by the tag: each tag of
  // kColumnForms has its own.
  template <BinaryTag Tag>
  std::vector<Ref> block_items(size_t at) = delete;

  // The block of one column, by its strategy byte: its cells, held in a
  // vector rather than a host list, since the records only take them apart.
  std::vector<Ref> read_column(uint8_t strategy_byte);

  // The layout is rows, columns, then per column a name string and a strategy byte, then one block
  // per column in that order. A column needs at least three bytes (tag, length, strategy byte),
  // which bounds the names reserve.
  void read_records(std::vector<Ref>& result) {
    const uint64_t rows = read_varint();
    const uint64_t columns = read_varint();
    std::vector<Ref> names;
    std::vector<uint8_t> strategies;
    names.reserve(static_cast<size_t>(std::min<uint64_t>(columns, remaining() / 3)));
    for (uint64_t c = 0; c < columns; ++c) {
      charge(1);
      names.push_back(read_string(true));
      strategies.push_back(read_u8());
    }
    std::vector<std::vector<Ref>> cells;
    cells.reserve(names.size());
    for (size_t c = 0; c < names.size(); ++c) cells.push_back(read_column(strategies[c]));

    // Each row is charged for the record plus one unit per column before any dict is made.
    charge(rows, kRecordUnits + names.size());
    result.reserve(result.size() + static_cast<size_t>(rows));
    // Records made from a template of their keys, when there are several; a
    // single record is made key by key, which costs less than a template.
    std::optional<py::RecordTemplate> record;
    if (rows > 1) {
      std::vector<PyObject*> keys;
      for (const Ref& name : names) keys.push_back(name.get());
      record.emplace(keys);
    }
    for (uint64_t r = 0; r < rows; ++r) {
      Ref row = record ? record->make() : py::new_dict();
      for (size_t c = 0; c < names.size(); ++c) {
        // A column shorter than rows gives None for the missing rows. Cells past rows are not
        // used.
        PyObject* cell = r < cells[c].size() ? cells[c][r].get() : Py_None;
        py::dict_set(row.get(), names[c].get(), cell);
      }
      result.push_back(std::move(row));
    }
  }

  // Not owned: points into the payload given to the constructor.
  const unsigned char* data_;
  size_t len_;
  size_t pos_ = kBinaryMagic.size();
  // The current container nesting, checked against kMaxNesting by enter.
  int depth_ = 0;
  ExpansionBudget budget_;
  // Strings from T_POOL blocks, indexed by T_REF. Borrowed refs handed out keep them alive past
  // the reader.
  std::vector<Ref> pool_;
};

// Each specialisation maps a column block tag to the reader of its cells. The table in read_column
// picks among them.
template <>
std::vector<Ref> BinaryReader::block_items<T_LIST>(size_t at) {
  return list_items(at);
}
template <>
std::vector<Ref> BinaryReader::block_items<T_DELTA_RAW>(size_t) {
  return delta_items();
}
template <>
std::vector<Ref> BinaryReader::block_items<T_BITS>(size_t) {
  return bits_items();
}
template <>
std::vector<Ref> BinaryReader::block_items<T_RLE>(size_t at) {
  return runs_items(at);
}

// A column block of tag `tag` where the strategy byte asks for another:
// "Expected T_RLE(0x0f), got 0x07", the strategies of the tag named when
// several share it, and for a byte of no strategy the fallback's tag.
std::string wrong_block_text(uint8_t strategy_byte, uint8_t tag) {
  // Maps any strategy byte to a form, using the fallback form for a byte that names no strategy.
  const ColumnForm& wanted = column_form_asked(strategy_byte);
  std::string expected = std::string(wanted.tag_name) + "(" + hex2(wanted.tag) + ")";
  if (!is_strategy_byte(strategy_byte))
    return "Unknown strategy " + hex2(strategy_byte) + ", expected " + expected + " fallback, got " +
           hex2(tag);
  std::string names;
  size_t sharing = 0;
  for (const ColumnForm& f : kColumnForms) {
    if (f.tag != wanted.tag) continue;
    // Names of strategies that share the wanted tag are joined with '/', as in "Expected T_X(0x..)
    // for a/b col".
    if (sharing++) names += '/';
    names += f.name;
  }
  if (sharing > 1) expected += " for " + names + " col";
  return "Expected " + expected + ", got " + hex2(tag);
}

std::vector<Ref> BinaryReader::read_column(uint8_t strategy_byte) {
  const size_t at = pos_;
  // The block's tag must equal the tag of the form its strategy byte asks for. Otherwise the
  // column is rejected before any cell is read.
  const uint8_t tag = read_u8();
  const ColumnForm& wanted = column_form_asked(strategy_byte);
  if (tag != wanted.tag) throw py::ValueError(wrong_block_text(strategy_byte, tag));
  // As read_value would take the block.
  charge(1);
  // The block reader of every strategy, at its code, by the tag of its row.
  using BlockReader = std::vector<Ref> (BinaryReader::*)(size_t);
  // Slot i of the table reads the block of kColumnForms[i].tag. Indexing it by wanted.strategy
  // therefore relies on each form sitting at the index of its strategy code.
  static constexpr auto kBlockReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<BlockReader, sizeof...(I)>{&BinaryReader::block_items<kColumnForms[I].tag>...};
  }(std::make_index_sequence<kColumnFormCount>{});
  return (this->*kBlockReaders[static_cast<size_t>(wanted.strategy)])(at);
}

}  // namespace

Ref decode_binary_records(std::string_view payload) {
  if (payload.size() < kBinaryMagic.size())
    throw py::ValueError("Payload too short: " + std::to_string(payload.size()) + " bytes (need at least " +
                         std::to_string(kBinaryMagic.size()) + ")");
  // Only the name part of the magic is compared. The error lists the payload's first bytes in
  // decimal.
  if (payload.substr(0, kBinaryName.size()) != kBinaryName) {
    std::string got = "[";
    for (size_t i = 0; i < kBinaryName.size(); ++i) {
      if (i) got += ", ";
      got += std::to_string(static_cast<unsigned char>(payload[i]));
    }
    got += "]";
    throw py::ValueError("Bad magic: expected b'" + std::string(kBinaryName) + "', got " + got);
  }
  // The reader is used once and discarded, so its pool and budget start fresh for each payload.
  return BinaryReader(payload).read_payload();
}

}  // namespace keldo::columnar
