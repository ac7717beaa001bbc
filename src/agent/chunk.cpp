/*
 * Splits a record list into chunks that fit a token budget and joins chunks back into one list.
 * chunk_payload first pairs each tool record with the result that answers it (group_tool_results),
 * so a pair never lands in two chunks. It costs each group from the size of its encoded rows and
 * takes the header estimate off the budget. pack_groups then cuts the run of groups into ranges
 * that may overlap, and each range becomes a Chunk of record positions. Each chunk gets a numbered
 * id and names the chunk before it as its parent. merge_chunks goes the other way and drops
 * repeats by (id, thread_id, step).
 */
#include "agent/chunk.hpp"

#include <functional>
#include <unordered_map>

#include "agent/ids.hpp"
#include "agent/rows.hpp"
#include "text/decimal.hpp"
#include "text/hash.hpp"

namespace keldo::agent {
namespace {

constexpr size_t kNone = RecordGroup::kNone;

// Tool groups of one id still waiting for a result, oldest first, as a list
// threaded through `next_waiting`.
struct Waiting {
  size_t head;
  size_t tail;
};

GroupKey group_key(const AgentRecord& r) {
  const GroupRole role = r.type == RecordType::Tool  ? GroupRole::Tool
                         : r.type == RecordType::Res ? GroupRole::Res
                                                     : GroupRole::Other;
  return {role, r.id};
}

}  // namespace

// Each result takes the oldest unanswered tool of its id. For example, Tool a, Tool a, Res a, Res
// a, Res a at positions 0 to 4 give the groups {0,2}, {1,3} and {4}: the third result finds the
// queue of a empty and stands alone.
std::vector<RecordGroup> group_tool_results(std::span<const GroupKey> keys) {
  std::vector<RecordGroup> groups;
  groups.reserve(keys.size());
  std::vector<size_t> next_waiting;
  std::unordered_map<std::string_view, Waiting, text::KeyedTextHash> waiting;
  for (size_t i = 0; i < keys.size(); ++i) {
    const GroupKey& k = keys[i];
    if (k.role == GroupRole::Tool) {
      const size_t g = groups.size();
      groups.push_back({i});
      // next_waiting is indexed by group number, so it grows with every group, standalone ones
      // too, to keep next_waiting[g] in range for later links.
      next_waiting.resize(groups.size(), kNone);
      auto [it, fresh] = waiting.try_emplace(k.id, Waiting{g, g});
      if (!fresh) {
        // head is kNone once every earlier tool of this id has been answered; its tail is then
        // stale and is overwritten below, so the queue starts again at g.
        if (it->second.head == kNone) {
          it->second.head = g;
        } else {
          next_waiting[it->second.tail] = g;
        }
        it->second.tail = g;
      }
      continue;
    }
    if (k.role == GroupRole::Res) {
      const auto it = waiting.find(k.id);
      if (it != waiting.end() && it->second.head != kNone) {
        const size_t g = it->second.head;
        groups[g].second = i;
        // This pops the answered group; next_waiting of the last queued group is still kNone, so
        // answering it empties the queue.
        it->second.head = next_waiting[g];
        continue;
      }
    }
    groups.push_back({i});
    next_waiting.resize(groups.size(), kNone);
  }
  return groups;
}

std::vector<RecordGroup> group_tool_results(std::span<const AgentRecord> records) {
  std::vector<GroupKey> keys;
  keys.reserve(records.size());
  for (const AgentRecord& r : records) keys.push_back(group_key(r));
  return group_tool_results(keys);
}

uint64_t header_estimate_cost(std::string_view thread_id, std::string_view budget_text) {
  constexpr uint64_t fixed = kAgentMagic.size() + std::string_view("\nthread: ").size() +
                             std::string_view("\ncontext_window: ").size() +
                             std::string_view("\nrecords: 9999\n").size();
  const uint64_t bytes = fixed + thread_id.size() + budget_text.size();
  // (bytes + 3) / 4 rounds up, so 61 bytes cost 16.
  return (bytes + 3) / 4;
}

uint64_t available_budget(uint64_t budget, std::optional<std::string_view> thread_id) {
  std::string budget_text;
  text::append_u64(budget_text, budget);
  const uint64_t cost = header_estimate_cost(thread_id.value_or(std::string_view()), budget_text);
  const uint64_t left = budget > cost ? budget - cost : 0;
  // The floor keeps room for rows when the header estimate eats the whole budget: a budget of 5
  // leaves 0 and is raised to 10.
  return left < 10 ? 10 : left;
}

std::vector<ChunkRange> pack_groups(std::span<const uint64_t> group_costs, uint64_t available,
                                    uint64_t overlap) {
  std::vector<ChunkRange> chunks;
  // prefix[i] is the cost of the groups before i, so a carried run costs
  // one subtraction.
  std::vector<uint64_t> prefix(group_costs.size() + 1, 0);
  for (size_t g = 0; g < group_costs.size(); ++g) prefix[g + 1] = prefix[g] + group_costs[g];
  size_t begin = 0;
  size_t end = 0;
  uint64_t sum = 0;
  for (size_t g = 0; g < group_costs.size(); ++g) {
    // The end > begin test lets a group always join an empty chunk, even over budget, so one
    // costly group gets a chunk of its own. For example, costs 4, 4, 4, 4 with available 8 and
    // overlap 1 give [0,2), [1,3) and [2,4).
    if (end > begin && sum + group_costs[g] > available) {
      chunks.push_back({begin, end});
      const size_t held = end - begin;
      // Carrying every group of the closed chunk would start the next chunk where that one began,
      // so the run starts fresh instead.
      if (overlap > 0 && overlap < held) {
        begin = end - static_cast<size_t>(overlap);
        sum = prefix[end] - prefix[begin];
      } else {
        begin = end;
        sum = 0;
      }
    }
    end = g + 1;
    sum += group_costs[g];
  }
  if (end > begin) chunks.push_back({begin, end});
  return chunks;
}

std::string chunk_id(uint64_t counter) { return numbered_id("chunk_", counter, 4); }

std::vector<Chunk> chunk_payload(std::span<const AgentRecord> records,
                                 const ChunkOptions<uint64_t>& options) {
  const auto base_header = [&] {
    PayloadHeader h;
    if (options.thread_id) h.thread_id = std::string(*options.thread_id);
    // The exact budget travels in Chunk::budget; the header holds what
    // its signed field can.
    h.context_window =
        options.budget > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(options.budget);
    return h;
  };
  std::vector<Chunk> chunks;
  // With no records there are no groups to pack, so the single chunk has no payload id, no parent
  // and no records.
  if (records.empty()) {
    Chunk c{base_header(), options.budget, {}};
    if (options.session_id) c.header.session_id = std::string(*options.session_id);
    chunks.push_back(std::move(c));
    return chunks;
  }

  const std::vector<RecordGroup> groups = group_tool_results(records);
  std::vector<uint64_t> group_costs;
  group_costs.reserve(groups.size());
  Buffer row;
  // One row buffer is reused for every record and is cleared before each encode, so row.size() is
  // that record's bytes alone.
  const auto cost_of = [&](size_t i) {
    row.clear();
    encode_record_row(row, records[i], options.meta_fields);
    return record_cost(row.size());
  };
  for (const RecordGroup& g : groups) {
    uint64_t c = cost_of(g.first);
    if (g.second != kNone) c += cost_of(g.second);
    group_costs.push_back(c);
  }

  const std::vector<ChunkRange> ranges =
      pack_groups(group_costs, available_budget(options.budget, options.thread_id), options.overlap);
  chunks.reserve(ranges.size());
  // The first chunk takes the caller's parent id, and each later chunk takes the id of the chunk
  // before it. parent is moved into the header and then set to the new id.
  std::optional<std::string> parent;
  if (options.parent_payload_id) parent = std::string(*options.parent_payload_id);
  uint64_t counter = 0;
  for (const ChunkRange& range : ranges) {
    Chunk c{base_header(), options.budget, {}};
    c.header.payload_id = chunk_id(++counter);
    c.header.parent_payload_id = std::move(parent);
    if (options.session_id) c.header.session_id = std::string(*options.session_id);
    // Groups carried over from the chunk before are listed again, so their positions appear in
    // both chunks.
    for (size_t g = range.begin; g < range.end; ++g) {
      c.records.push_back(groups[g].first);
      if (groups[g].second != kNone) c.records.push_back(groups[g].second);
    }
    c.header.record_count = c.records.size();
    parent = c.header.payload_id;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

size_t RecordKeyHash::operator()(const RecordKey& k) const {
  const size_t a = text::keyed_hash(k.id);
  const size_t b = text::keyed_hash(k.thread_id);
  const size_t c = std::hash<int64_t>{}(k.step);
  return text::hash_combine(text::hash_combine(a, b), c);
}

// With one payload holding records x, y and a later one holding y, z, the result is x, y, z.
std::vector<AgentRecord> merge_chunks(std::vector<AgentPayload> payloads) {
  // Keys view the records in place, so every keep decision is made before
  // any record moves.
  std::vector<std::pair<size_t, size_t>> kept;
  {
    // The set's keys view strings inside the payloads. Its scope ends before any record is moved,
    // since moving a record would leave those views pointing into moved-from strings.
    RecordKeySet seen;
    for (size_t p = 0; p < payloads.size(); ++p) {
      const std::vector<AgentRecord>& rs = payloads[p].records;
      for (size_t i = 0; i < rs.size(); ++i) {
        if (seen.insert({rs[i].id, rs[i].thread_id, rs[i].step})) kept.emplace_back(p, i);
      }
    }
  }
  std::vector<AgentRecord> out;
  out.reserve(kept.size());
  // kept is in payload order and then record order, so the first copy of each key keeps its place.
  for (const auto& [p, i] : kept) out.push_back(std::move(payloads[p].records[i]));
  return out;
}

}  // namespace keldo::agent
