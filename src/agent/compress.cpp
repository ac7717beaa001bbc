/*
 * Carries out the three compression strategies over typed records. keep_types filters records by
 * type name or priority through KeptTypes. sliding_window folds all but the newest records into
 * one mem summary per thread through ThreadSummaries. completed_sequences makes two passes: it
 * first notes every tool and res id in CompletedSequences' hash table, then decides each record,
 * folding the first tool of each answered id, and reasoning records when asked, into mem records.
 * Kept records are moved out of the consumed input.
 */
#include "agent/compress.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "agent/ids.hpp"
#include "text/decimal.hpp"
#include "text/hash.hpp"

namespace keldo::agent {
namespace {

using namespace compress_fields;

AgentRecord mem_record(std::string id, std::string thread_id, int64_t step, std::string key,
                       std::string value, double confidence) {
  AgentRecord m;
  m.type = RecordType::Mem;
  m.id = std::move(id);
  m.thread_id = std::move(thread_id);
  m.step = step;
  // Every other field (ttl) stays null.
  m.fields.resize(schema_of(RecordType::Mem).fields.size());
  m.fields[kMemKey] = FieldValue::string(std::move(key));
  m.fields[kMemValue] = FieldValue::string(std::move(value));
  m.fields[kMemConfidence] = FieldValue::real(confidence);
  return m;
}

// A record may carry fewer fields than its schema, so a position past its end reads as null.
const FieldValue* field_at(const AgentRecord& r, size_t position) {
  return position < r.fields.size() ? &r.fields[position] : nullptr;
}

std::vector<AgentRecord> keep_types(std::vector<AgentRecord>& records, const CompressionOptions& options) {
  const KeptTypes kept(options.keep_types, options.keep_priority);
  std::vector<AgentRecord> out;
  for (AgentRecord& r : records) {
    // The priority is passed as a lambda, so it is read only when the type name alone does not
    // keep the record.
    if (kept.keeps(record_type_name(r.type), [&] { return record_priority(r); })) out.push_back(std::move(r));
  }
  return out;
}

std::vector<AgentRecord> sliding_window(std::vector<AgentRecord>& records,
                                        const CompressionOptions& options) {
  // With no window size, 100 records give a window of 25 and fold 75; 30 records give a window of
  // 10 and fold 20; 8 records fold none.
  const size_t older = static_cast<size_t>(sliding_window_older(records.size(), options.window_size));
  if (older == 0) return std::move(records);
  std::vector<AgentRecord> out = summarize_as_mem(std::span<const AgentRecord>(records.data(), older));
  out.reserve(out.size() + (records.size() - older));
  for (size_t i = older; i < records.size(); ++i) out.push_back(std::move(records[i]));
  return out;
}

std::vector<AgentRecord> completed_sequences(std::vector<AgentRecord>& records,
                                             const CompressionOptions& options) {
  // Every record is noted before any is decided, because whether a tool is folded depends on a
  // result that may come after it.
  CompletedSequences decisions(options.keep_priority, options.preserve_cot);
  for (const AgentRecord& r : records) decisions.note(r.type, r.id);
  // Each record gives at most one output record, in its place: the output
  // is compacted into the input, out at or before the record being decided
  // (the decisions keep their own copies of the ids).
  uint64_t tool_counter = 0;
  uint64_t cot_counter = 0;
  size_t out = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    AgentRecord& r = records[i];
    // A FoldTool or KeepReasoning record is built into m before the assignment, because
    // records[out] may be r itself when nothing has been dropped yet.
    switch (decisions.decide(r.type, r.id, record_priority(r))) {
      case CompletedSequences::Decision::Drop:
        break;
      case CompletedSequences::Decision::Keep:
        // The out != i test skips moving a record onto itself.
        if (out != i) records[out] = std::move(r);
        ++out;
        break;
      case CompletedSequences::Decision::FoldTool: {
        AgentRecord m = tool_result_to_mem(r, ++tool_counter);
        records[out++] = std::move(m);
        break;
      }
      case CompletedSequences::Decision::KeepReasoning: {
        AgentRecord m = cot_to_mem(r, ++cot_counter);
        records[out++] = std::move(m);
        break;
      }
    }
  }
  records.resize(out);
  return std::move(records);
}

}  // namespace

std::optional<CompressionStrategy> compression_strategy_from_name(std::string_view name) {
  if (name == "completed_sequences") return CompressionStrategy::CompletedSequences;
  if (name == "keep_types") return CompressionStrategy::KeepTypes;
  if (name == "sliding_window") return CompressionStrategy::SlidingWindow;
  return std::nullopt;
}

int64_t record_priority(const AgentRecord& record) { return record.meta.priority.value_or(kDefaultPriority); }

// names_ only views strings, either the caller's or the constant defaults, so the given strings
// must outlive this object.
KeptTypes::KeptTypes(std::optional<std::span<const std::string>> names, int64_t keep_priority)
    : keep_priority_(keep_priority) {
  if (names) {
    names_.assign(names->begin(), names->end());
  } else {
    names_.assign(kDefaultKeptTypes.begin(), kDefaultKeptTypes.end());
  }
}

uint64_t sliding_window_older(uint64_t record_count, std::optional<uint64_t> window_size) {
  const uint64_t w = window_size ? *window_size : std::max<uint64_t>(10, record_count / 4);
  return w >= record_count ? 0 : record_count - w;
}

uint8_t* CompletedSequences::find(std::string_view id, uint64_t hash) {
  // The empty test also keeps hash >> shift_ from running while shift_ is still 64. Probing always
  // ends because note keeps at least half the slots empty.
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t s = static_cast<size_t>(hash >> shift_);; s = (s + 1) & mask) {
    const size_t slot = slots_[s];
    if (slot == 0) return nullptr;
    Id& e = ids_[slot - 1];
    if (e.hash == hash && std::string_view(bytes_.data() + e.offset, e.size) == id) return &e.mark;
  }
}

void CompletedSequences::grow() {
  const size_t cap = slots_.empty() ? 16 : 2 * slots_.size();
  // shift_ is 64 minus log2 of the capacity: for 16 slots it is 60, so the top 4 bits of the hash
  // pick a slot from 0 to 15.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  slots_.assign(cap, 0);
  const size_t mask = cap - 1;
  // Each slot depends on the capacity, so every id is placed again in the new table.
  for (size_t i = 0; i < ids_.size(); ++i) {
    size_t s = static_cast<size_t>(ids_[i].hash >> shift_);
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = i + 1;
  }
}

void CompletedSequences::note(RecordType type, std::string_view id) {
  const uint8_t mark = type == RecordType::Tool ? kTool : type == RecordType::Res ? kRes : 0;
  if (mark == 0) return;
  const uint64_t hash = text::keyed_hash(id);
  if (uint8_t* m = find(id, hash)) {
    *m |= mark;
    return;
  }
  // At most half the slots in use.
  if (2 * (ids_.size() + 1) > slots_.size()) grow();
  ids_.push_back({hash, bytes_.size(), id.size(), mark});
  bytes_.append(id);
  const size_t mask = slots_.size() - 1;
  size_t s = static_cast<size_t>(hash >> shift_);
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = ids_.size();
}

CompletedSequences::Decision CompletedSequences::decide(RecordType type, std::string_view id,
                                                        int64_t priority) {
  // Priority is checked before type. With the defaults, a record with no priority reads as 3 and
  // is kept, since 3 <= 3.
  if (priority <= keep_priority_) return Decision::Keep;
  switch (type) {
    case RecordType::Tool: {
      uint8_t* mark = find(id, text::keyed_hash(id));
      // A tool whose id has no result is kept. The first tool of a completed id is folded and
      // marked, so later tools with the same id are dropped.
      if (!mark || (*mark & (kTool | kRes)) != (kTool | kRes)) return Decision::Keep;
      if (*mark & kFolded) return Decision::Drop;
      *mark |= kFolded;
      return Decision::FoldTool;
    }
    case RecordType::Res: {
      const uint8_t* mark = find(id, text::keyed_hash(id));
      // The result of a completed sequence is dropped; the folded tool's mem record carries an
      // empty value, not the result's content.
      return mark && (*mark & (kTool | kRes)) == (kTool | kRes) ? Decision::Drop : Decision::Keep;
    }
    case RecordType::Cot:
      return preserve_cot_ ? Decision::KeepReasoning : Decision::Drop;
    default:
      // msg, plan, obs, err, mem, rag, hyp, and names outside the ten.
      return Decision::Keep;
  }
}

std::string folded_tool_id(uint64_t counter) { return numbered_id("mem_cmp_", counter, 3); }

std::string reasoning_id(uint64_t counter) { return numbered_id("mem_cot_", counter, 3); }

std::string tool_result_key(std::string_view name) {
  std::string key = "tool_result_";
  key.append(name);
  return key;
}

std::string reasoning_key(std::string_view cot_type, int64_t index) {
  std::string key = "cot_";
  key.append(cot_type);
  key.push_back('_');
  text::append_i64(key, index);
  return key;
}

std::string_view cut_reasoning_text(std::string_view text) {
  if (text.size() <= kCotTextLimit) return text;
  size_t cut = kCotTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string summary_id(std::string_view thread_id) {
  std::string id = "mem_summary_";
  id.append(thread_id);
  return id;
}

std::string summary_key(std::string_view thread_id) {
  std::string key = "context_summary_";
  key.append(thread_id);
  return key;
}

void ThreadSummaries::add(std::string_view thread_id, std::string_view type_name, int64_t step) {
  // index_ maps a thread id to its place in threads_, so threads keep the order in which each
  // first appears.
  auto it = index_.find(thread_id);
  if (it == index_.end()) {
    it = index_.emplace(std::string(thread_id), threads_.size()).first;
    threads_.emplace_back();
    threads_.back().thread_id = std::string(thread_id);
  }
  Thread& t = threads_[it->second];
  ++t.count;
  // max_step starts at 0, so a thread whose steps are all negative reports 0.
  t.max_step = std::max(t.max_step, step);
  // The lookup comes before emplace, so a std::string is built only for a new type name.
  if (t.types.find(type_name) == t.types.end()) t.types.emplace(type_name);
}

std::vector<ThreadSummaries::Summary> ThreadSummaries::finish() const {
  std::vector<Summary> out;
  out.reserve(threads_.size());
  // Three records of types tool, msg and tool in a thread, up to step 7, give "Compressed 3
  // records (types: msg,tool) up to step 7".
  for (const Thread& t : threads_) {
    std::string value = "Compressed ";
    text::append_u64(value, t.count);
    value.append(" records (types: ");
    bool first = true;
    for (const std::string& name : t.types) {
      if (!first) value.push_back(',');
      first = false;
      value.append(name);
    }
    value.append(") up to step ");
    text::append_i64(value, t.max_step);
    out.push_back({t.thread_id, t.count, t.max_step, std::move(value)});
  }
  return out;
}

AgentRecord tool_result_to_mem(const AgentRecord& tool, uint64_t counter) {
  const FieldValue* first = field_at(tool, kToolName);
  // The key uses the tool's name when it is a non-empty string, else the record id. The value is
  // empty and the confidence is 1.0.
  const bool named = first && first->kind() == FieldKind::Str && !first->as_str().empty();
  AgentRecord m =
      mem_record(folded_tool_id(counter), tool.thread_id, tool.step,
                 tool_result_key(named ? std::string_view(first->as_str()) : tool.id), std::string(), 1.0);
  m.meta = tool.meta;
  return m;
}

AgentRecord cot_to_mem(const AgentRecord& cot, uint64_t counter) {
  const FieldValue* index = field_at(cot, kCotIndex);
  const FieldValue* type = field_at(cot, kCotType);
  const FieldValue* text = field_at(cot, kCotText);
  const FieldValue* confidence = field_at(cot, kCotConfidence);
  // Fields that are missing or of the wrong kind fall back to the type "step", the counter as
  // index, empty text and a confidence of 1.0. A cot_type of plan at index 2 gives the key
  // cot_plan_2.
  const std::string_view cot_type =
      type && type->kind() == FieldKind::Str ? std::string_view(type->as_str()) : "step";
  const int64_t n =
      index && index->kind() == FieldKind::Int ? index->as_int() : static_cast<int64_t>(counter);
  const std::string_view body =
      text && text->kind() == FieldKind::Str ? std::string_view(text->as_str()) : "";
  const double c = confidence && confidence->kind() == FieldKind::Float ? confidence->as_float() : 1.0;
  AgentRecord m = mem_record(reasoning_id(counter), cot.thread_id, cot.step, reasoning_key(cot_type, n),
                             std::string(cut_reasoning_text(body)), c);
  m.meta = cot.meta;
  return m;
}

std::vector<AgentRecord> summarize_as_mem(std::span<const AgentRecord> records) {
  ThreadSummaries tally;
  for (const AgentRecord& r : records) tally.add(r.thread_id, record_type_name(r.type), r.step);
  std::vector<AgentRecord> out;
  for (ThreadSummaries::Summary& s : tally.finish()) {
    std::string id = summary_id(s.thread_id);
    std::string key = summary_key(s.thread_id);
    // A summary takes its thread's highest step and a fixed confidence of 0.9.
    out.push_back(mem_record(std::move(id), std::move(s.thread_id), s.max_step, std::move(key),
                             std::move(s.value), 0.9));
  }
  return out;
}

std::vector<AgentRecord> compress_context(std::vector<AgentRecord> records,
                                          const CompressionOptions& options) {
  // Empty input gives empty output under every strategy, so sliding_window never makes summaries
  // for nothing.
  if (records.empty()) return {};
  switch (options.strategy) {
    case CompressionStrategy::KeepTypes:
      return keep_types(records, options);
    case CompressionStrategy::SlidingWindow:
      return sliding_window(records, options);
    case CompressionStrategy::CompletedSequences:
      // This case leaves the switch and reaches the completed_sequences call below, as does any
      // value outside the three named ones.
      break;
  }
  return completed_sequences(records, options);
}

}  // namespace keldo::agent
