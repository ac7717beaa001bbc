// Chunking of a record list into payloads that fit a token budget, and the
// merge of chunks back into one list. Grouping, packing and the duplicate
// key set work on plain positions and texts so that the dict-level side can
// feed them from host dicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/model.hpp"

namespace keldo::agent {

// What a record is to grouping: a tool call, a result, or anything else.
enum class GroupRole : uint8_t { Tool, Res, Other };

struct GroupKey {
  GroupRole role;
  std::string_view id;
};

// A tool record with the result that answers it, or a single record; the
// positions index the record list.
struct RecordGroup {
  static constexpr size_t kNone = SIZE_MAX;
  size_t first;
  size_t second = kNone;

  size_t size() const { return second == kNone ? 1 : 2; }
};

// One pass: a tool opens a group and waits in the queue of its id; a result
// joins the oldest waiting tool of its id, else stands alone. Ids are compared
// as bytes. Groups come in the order of their first record.
std::vector<RecordGroup> group_tool_results(std::span<const GroupKey> keys);
std::vector<RecordGroup> group_tool_results(std::span<const AgentRecord> records);

// max(1, ceil(n / 4)) for a row of n bytes.
constexpr uint64_t record_cost(size_t row_bytes) {
  const uint64_t c = (static_cast<uint64_t>(row_bytes) + 3) / 4;
  return c == 0 ? 1 : c;
}

// ceil(bytes / 4) of "KELDO-AGENT v1\nthread: {thread}\ncontext_window: {budget}
// \nrecords: 9999\n", the budget given as its decimal text.
uint64_t header_estimate_cost(std::string_view thread_id, std::string_view budget_text);

// The budget left for rows: max(10, budget - header cost), never below 10.
uint64_t available_budget(uint64_t budget, std::optional<std::string_view> thread_id);

// A chunk is a run of consecutive groups [begin, end): the groups it carries
// over are the last ones of the chunk before it.
struct ChunkRange {
  size_t begin;
  size_t end;
};

// Greedy packing: a group joins while sum + cost <= available and always
// joins an empty chunk. On a close the last `overlap` groups are carried
// when 0 < overlap < the closed chunk's group count. Empty for no groups.
std::vector<ChunkRange> pack_groups(std::span<const uint64_t> group_costs, uint64_t available,
                                    uint64_t overlap);

// "chunk_" and the counter, zero-padded to four digits.
std::string chunk_id(uint64_t counter);

// One chunk payload: its header and the positions of its records in the
// input list, carried copies included. The header cannot show budgets beyond
// the signed range, so the budget is kept beside it as given.
struct Chunk {
  PayloadHeader header;
  uint64_t budget;
  std::vector<size_t> records;
};

// What both chunkers are given, as their callers pass it (the defaults are
// the declarations' own). The typed side's budget is unsigned and the
// dict-level side's signed, below zero meaning the floor.
template <class Budget>
struct ChunkOptions {
  Budget budget = 0;
  std::optional<std::string_view> thread_id;
  std::span<const std::string> meta_fields;
  uint64_t overlap = 0;
  std::optional<std::string_view> parent_payload_id;
  std::optional<std::string_view> session_id;
};

// Never empty: no records give one chunk with the budget, thread and session
// only and a record count of 0.
std::vector<Chunk> chunk_payload(std::span<const AgentRecord> records, const ChunkOptions<uint64_t>& options);

// The identity of a record for merging. The texts are borrowed.
struct RecordKey {
  std::string_view id;
  std::string_view thread_id;
  int64_t step;

  bool operator==(const RecordKey&) const = default;
};

struct RecordKeyHash {
  size_t operator()(const RecordKey& k) const;
};

// Keys seen so far; the viewed texts must outlive the set.
class RecordKeySet {
 public:
  // True the first time a key is offered.
  bool insert(const RecordKey& key) { return seen_.insert(key).second; }

 private:
  std::unordered_set<RecordKey, RecordKeyHash> seen_;
};

// The records of every chunk in order, the first of each (id, thread_id,
// step) kept. The payloads are consumed.
std::vector<AgentRecord> merge_chunks(std::vector<AgentPayload> payloads);

}  // namespace keldo::agent
