// Working-memory operations on record lists: the latest mem record per key,
// and selection of a thread, a step range and a set of types. Results are
// positions into the list, so callers copy only what they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model.hpp"

namespace keldo::agent {

// The first field of a mem record when it is a string; other records and
// mem records without a string first field have none.
std::optional<std::string_view> memory_key(const AgentRecord& record);

// Positions of the records kept, in order: every record that is not a mem
// record or has no memory key, and of the mem records sharing a thread and a
// key the one with the greatest step (the first on a tie).
std::vector<size_t> dedup_mem(std::span<const AgentRecord> records);

// Position of the first mem record with the greatest step whose key is
// `key`, whatever the sign of the step and the thread.
std::optional<size_t> get_latest_mem(std::span<const AgentRecord> records, std::string_view key);

// A filter on thread, inclusive step bounds and types; an absent condition
// always holds, an empty type set matches nothing.
class SubgraphFilter {
 public:
  SubgraphFilter(std::optional<std::string_view> thread_id, std::optional<int64_t> step_min,
                 std::optional<int64_t> step_max, std::optional<std::span<const std::string>> types);

  bool matches(const AgentRecord& record) const;

 private:
  std::optional<std::string_view> thread_id_;
  std::optional<int64_t> step_min_;
  std::optional<int64_t> step_max_;
  bool filter_types_ = false;
  // Indexed by type code.
  bool types_[kRecordTypeCount] = {};
};

}  // namespace keldo::agent
