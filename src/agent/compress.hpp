// Context compression: three strategies that shorten a record history, and
// the mem records they make (folded tool results, reasoning steps, thread
// summaries). The texts of the made records, the window size and the thread
// summary tally are shared with the dict-level side.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/model.hpp"
#include "text/hash.hpp"

namespace keldo::agent {

enum class CompressionStrategy { CompletedSequences, KeepTypes, SlidingWindow };

// Exact, case-sensitive.
std::optional<CompressionStrategy> compression_strategy_from_name(std::string_view name);

inline constexpr int64_t kDefaultPriority = 3;
inline constexpr std::array<std::string_view, 3> kDefaultKeptTypes = {"msg", "err", "mem"};
inline constexpr size_t kCotTextLimit = 500;

// The fields the made mem records are built from and made of, for both sides.
namespace compress_fields {
inline constexpr size_t kToolName = schema_position(RecordType::Tool, "name");
inline constexpr size_t kCotIndex = schema_position(RecordType::Cot, "index");
inline constexpr size_t kCotType = schema_position(RecordType::Cot, "cot_type");
inline constexpr size_t kCotText = schema_position(RecordType::Cot, "text");
inline constexpr size_t kCotConfidence = schema_position(RecordType::Cot, "confidence");
inline constexpr size_t kMemKey = schema_position(RecordType::Mem, "key");
inline constexpr size_t kMemValue = schema_position(RecordType::Mem, "value");
inline constexpr size_t kMemConfidence = schema_position(RecordType::Mem, "confidence");
}  // namespace compress_fields

// meta.priority, or 3 when it is not set.
int64_t record_priority(const AgentRecord& record);

// The decisions of the three strategies are taken here, from each record's
// type, id and priority as each side reads them; each side builds its own
// results from the decisions.

// keep_types: a record stays when its type name is one of the kept names (the
// default ones when none are given) or its priority is at most keep_priority.
class KeptTypes {
 public:
  KeptTypes(std::optional<std::span<const std::string>> names, int64_t keep_priority);

  // `priority` is called only when the type name alone does not keep the
  // record: readers of host dicts look it up only then.
  template <class Priority>
  bool keeps(std::string_view type_name, Priority&& priority) const {
    return std::find(names_.begin(), names_.end(), type_name) != names_.end() || priority() <= keep_priority_;
  }

 private:
  std::vector<std::string_view> names_;
  int64_t keep_priority_;
};

// sliding_window: how many of the first records are folded into thread
// summaries, the window being window_size when given, else max(10, n / 4);
// 0 when the window holds every record.
uint64_t sliding_window_older(uint64_t record_count, std::optional<uint64_t> window_size);

// completed_sequences: a tool and a result that share an id anywhere in the
// input form a completed sequence. Every record's type and id are noted
// first, then each record is decided in input order. Types outside the ten
// (RecordType::Unknown, from dicts) are kept.
class CompletedSequences {
 public:
  enum class Decision : uint8_t {
    Drop,
    Keep,
    // The first tool record of a completed sequence, as a mem record.
    FoldTool,
    // A cot record under preserve_cot, as a mem record.
    KeepReasoning,
  };

  CompletedSequences(int64_t keep_priority, bool preserve_cot)
      : keep_priority_(keep_priority), preserve_cot_(preserve_cot) {}

  // Whether a record's id takes part in the decisions: readers of host
  // dicts need not read the other records' ids as text.
  static constexpr bool uses_id(RecordType type) {
    return type == RecordType::Tool || type == RecordType::Res;
  }

  void note(RecordType type, std::string_view id);
  Decision decide(RecordType type, std::string_view id, int64_t priority);

 private:
  enum : uint8_t { kTool = 1, kRes = 2, kFolded = 4 };

  // The ids of tool and res records with their marks, in an open-addressing
  // table (linear probing, indexed by the top bits of the hash). Each id is
  // a copy in bytes_: the readers of host dicts may see the id objects
  // dropped between noting and deciding.
  struct Id {
    uint64_t hash;
    size_t offset;
    size_t size;
    uint8_t mark;
  };
  // The mark of a noted id, or null.
  uint8_t* find(std::string_view id, uint64_t hash);
  void grow();

  int64_t keep_priority_;
  bool preserve_cot_;
  std::string bytes_;
  std::vector<Id> ids_;
  // 0 for an empty slot, else 1 + the id's index in ids_.
  std::vector<size_t> slots_;
  unsigned shift_ = 64;
};

// The id and key texts of the made records.
std::string folded_tool_id(uint64_t counter);  // mem_cmp_001
std::string reasoning_id(uint64_t counter);    // mem_cot_001
std::string tool_result_key(std::string_view name);
std::string reasoning_key(std::string_view cot_type, int64_t index);
// The first `kCotTextLimit` bytes at most, ending on a whole character.
std::string_view cut_reasoning_text(std::string_view text);
std::string summary_id(std::string_view thread_id);
std::string summary_key(std::string_view thread_id);

// Per thread, in the order in which each thread first appears: the record
// count, the distinct type names and the highest step (at least 0).
class ThreadSummaries {
 public:
  void add(std::string_view thread_id, std::string_view type_name, int64_t step);

  struct Summary {
    std::string thread_id;
    uint64_t count;
    int64_t max_step;
    // "Compressed {n} records (types: {sorted names joined by ,}) up to step {max}"
    std::string value;
  };
  std::vector<Summary> finish() const;

 private:
  struct Thread {
    std::string thread_id;
    uint64_t count = 0;
    int64_t max_step = 0;
    // Sorted by bytes, as the value text lists them.
    std::set<std::string, std::less<>> types;
  };
  std::vector<Thread> threads_;
  std::unordered_map<std::string, size_t, text::KeyedTextHash, std::equal_to<>> index_;
};

AgentRecord tool_result_to_mem(const AgentRecord& tool, uint64_t counter);
AgentRecord cot_to_mem(const AgentRecord& cot, uint64_t counter);

// One mem record per thread, threads in order of first appearance.
std::vector<AgentRecord> summarize_as_mem(std::span<const AgentRecord> records);

struct CompressionOptions {
  CompressionStrategy strategy = CompressionStrategy::CompletedSequences;
  int64_t keep_priority = kDefaultPriority;
  // None: the default kept types.
  std::optional<std::span<const std::string>> keep_types;
  std::optional<uint64_t> window_size;
  bool preserve_cot = false;
};

// Records come back in input order, except that under sliding_window the
// summaries come first. The input is consumed: kept records move out of it.
std::vector<AgentRecord> compress_context(std::vector<AgentRecord> records,
                                          const CompressionOptions& options);

}  // namespace keldo::agent
