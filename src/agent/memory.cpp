/*
 * Implements the memory queries over spans of records. dedup_mem makes one pass that maps each
 * thread and key to the step and position of its winning mem record, then a second pass lists
 * positions in their original order. get_latest_mem is a plain linear scan without a map.
 * SubgraphFilter turns type names into a per-type table once, so matches compares no strings for
 * types.
 */
#include "agent/memory.hpp"

#include <functional>
#include <unordered_map>

#include "text/hash.hpp"

namespace keldo::agent {
namespace {

// Both views borrow from the records in the span; the map holding them lives only inside
// dedup_mem.
struct ThreadKey {
  std::string_view thread_id;
  std::string_view key;

  bool operator==(const ThreadKey&) const = default;
};

struct ThreadKeyHash {
  size_t operator()(const ThreadKey& k) const {
    // Thread and key are hashed separately and combined; equality compares both views' contents.
    return text::hash_combine(text::keyed_hash(k.thread_id), text::keyed_hash(k.key));
  }
};

struct Latest {
  int64_t step;
  size_t position;
};

}  // namespace

std::optional<std::string_view> memory_key(const AgentRecord& record) {
  constexpr size_t kMemKey = schema_position(RecordType::Mem, "key");
  // The key's position is fixed at compile time from the mem schema; a mem record with too few
  // fields has no key.
  if (record.type != RecordType::Mem || record.fields.size() <= kMemKey) return std::nullopt;
  const FieldValue& key = record.fields[kMemKey];
  if (key.kind() != FieldKind::Str) return std::nullopt;
  return key.as_str();
}

std::vector<size_t> dedup_mem(std::span<const AgentRecord> records) {
  std::unordered_map<ThreadKey, Latest, ThreadKeyHash> latest;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<std::string_view> key = memory_key(records[i]);
    if (!key) continue;
    // try_emplace keeps the first record seen for a pair, and a later one replaces it only with a
    // strictly greater step. Example: steps 3, 5, 5 at positions 0, 1, 2 leave position 1.
    const auto [it, fresh] = latest.try_emplace({records[i].thread_id, *key}, Latest{records[i].step, i});
    if (!fresh && records[i].step > it->second.step) it->second = {records[i].step, i};
  }
  std::vector<bool> chosen(records.size(), false);
  for (const auto& entry : latest) chosen[entry.second.position] = true;
  std::vector<size_t> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    // A mem record without a key duplicates nothing and stays.
    if (chosen[i] || !memory_key(records[i])) kept.push_back(i);
  }
  return kept;
}

std::optional<size_t> get_latest_mem(std::span<const AgentRecord> records, std::string_view key) {
  std::optional<size_t> best;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<std::string_view> k = memory_key(records[i]);
    if (!k || *k != key) continue;
    // A strict comparison, so on equal steps the earliest position stays.
    if (!best || records[i].step > records[*best].step) best = i;
  }
  return best;
}

SubgraphFilter::SubgraphFilter(std::optional<std::string_view> thread_id, std::optional<int64_t> step_min,
                               std::optional<int64_t> step_max,
                               std::optional<std::span<const std::string>> types)
    : thread_id_(thread_id), step_min_(step_min), step_max_(step_max) {
  // With no type list filter_types_ stays false and every type passes. A given list of only
  // unknown or no names marks no type, so nothing matches.
  if (!types) return;
  filter_types_ = true;
  for (const std::string& name : *types) {
    const RecordType t = record_type_from_name(name);
    if (is_record_type(t)) types_[static_cast<size_t>(t)] = true;
  }
}

bool SubgraphFilter::matches(const AgentRecord& record) const {
  if (thread_id_ && record.thread_id != *thread_id_) return false;
  if (step_min_ && record.step < *step_min_) return false;
  if (step_max_ && record.step > *step_max_) return false;
  // The is_record_type test keeps Unknown, code 10, from indexing past types_.
  if (filter_types_ && !(is_record_type(record.type) && types_[static_cast<size_t>(record.type)])) {
    return false;
  }
  return true;
}

}  // namespace keldo::agent
