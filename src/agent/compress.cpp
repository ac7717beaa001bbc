#include "agent/compress.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "text/text.hpp"

namespace keldo::agent {
namespace {

void append_padded(std::string& out, uint64_t value, size_t width) {
    std::string digits;
    text::append_u64(digits, value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out.append(digits);
}

AgentRecord mem_record(std::string id, std::string thread_id, int64_t step, std::string key,
                       std::string value, double confidence) {
    AgentRecord m;
    m.type = RecordType::Mem;
    m.id = std::move(id);
    m.thread_id = std::move(thread_id);
    m.step = step;
    m.fields.reserve(4);
    m.fields.push_back(FieldValue::string(std::move(key)));
    m.fields.push_back(FieldValue::string(std::move(value)));
    m.fields.push_back(FieldValue::real(confidence));
    m.fields.push_back(FieldValue::null());
    return m;
}

const FieldValue* field_at(const AgentRecord& r, size_t position) {
    return position < r.fields.size() ? &r.fields[position] : nullptr;
}

bool is_kept_kind(RecordType t) {
    switch (t) {
        case RecordType::Msg:
        case RecordType::Plan:
        case RecordType::Obs:
        case RecordType::Err:
        case RecordType::Mem:
        case RecordType::Rag:
        case RecordType::Hyp:
            return true;
        default:
            return false;
    }
}

// An output entry: a kept input record or a made one, by position. Kept
// records move out only once every decision is taken, because the id sets
// view the records' texts in place.
struct Pick {
    bool made;
    size_t index;
};

std::vector<AgentRecord> assemble(std::vector<AgentRecord>& records, std::vector<AgentRecord>& made,
                                  const std::vector<Pick>& picks) {
    std::vector<AgentRecord> out;
    out.reserve(picks.size());
    for (const Pick& p : picks) {
        out.push_back(std::move(p.made ? made[p.index] : records[p.index]));
    }
    return out;
}

std::vector<AgentRecord> keep_types(std::vector<AgentRecord>& records,
                                    const CompressionOptions& options) {
    std::vector<std::string_view> kept_types;
    if (options.keep_types) {
        kept_types.assign(options.keep_types->begin(), options.keep_types->end());
    } else {
        kept_types.assign(kDefaultKeptTypes.begin(), kDefaultKeptTypes.end());
    }
    std::vector<AgentRecord> out;
    for (AgentRecord& r : records) {
        const std::string_view name = record_type_name(r.type);
        const bool by_type = std::find(kept_types.begin(), kept_types.end(), name) != kept_types.end();
        if (by_type || record_priority(r) <= options.keep_priority) out.push_back(std::move(r));
    }
    return out;
}

std::vector<AgentRecord> sliding_window(std::vector<AgentRecord>& records,
                                        const CompressionOptions& options) {
    const uint64_t n = records.size();
    const uint64_t w = sliding_window_size(n, options.window_size);
    if (w >= n) return std::move(records);
    const size_t older = static_cast<size_t>(n - w);
    std::vector<AgentRecord> out =
        summarize_as_mem(std::span<const AgentRecord>(records.data(), older));
    out.reserve(out.size() + static_cast<size_t>(w));
    for (size_t i = older; i < records.size(); ++i) out.push_back(std::move(records[i]));
    return out;
}

std::vector<AgentRecord> completed_sequences(std::vector<AgentRecord>& records,
                                             const CompressionOptions& options) {
    // Ids carried by some tool and some result anywhere in the input.
    size_t tools = 0;
    for (const AgentRecord& r : records) tools += r.type == RecordType::Tool;
    std::unordered_set<std::string_view> tool_ids;
    tool_ids.reserve(tools);
    for (const AgentRecord& r : records) {
        if (r.type == RecordType::Tool) tool_ids.insert(r.id);
    }
    std::unordered_set<std::string_view> completed;
    completed.reserve(tools);
    for (const AgentRecord& r : records) {
        if (r.type == RecordType::Res && tool_ids.contains(r.id)) completed.insert(r.id);
    }
    tool_ids = {};

    std::unordered_set<std::string_view> folded;
    folded.reserve(completed.size());
    std::vector<AgentRecord> made;
    std::vector<Pick> picks;
    picks.reserve(records.size());
    uint64_t tool_counter = 0;
    uint64_t cot_counter = 0;
    const auto keep = [&](size_t i) { picks.push_back({false, i}); };
    const auto make = [&](AgentRecord m) {
        picks.push_back({true, made.size()});
        made.push_back(std::move(m));
    };
    for (size_t i = 0; i < records.size(); ++i) {
        const AgentRecord& r = records[i];
        if (record_priority(r) <= options.keep_priority || is_kept_kind(r.type)) {
            keep(i);
        } else if (r.type == RecordType::Tool) {
            if (!completed.contains(r.id)) {
                keep(i);
            } else if (folded.insert(r.id).second) {
                make(tool_result_to_mem(r, ++tool_counter));
            }
        } else if (r.type == RecordType::Res) {
            if (!completed.contains(r.id)) keep(i);
        } else if (r.type == RecordType::Cot && options.preserve_cot) {
            make(cot_to_mem(r, ++cot_counter));
        }
    }
    return assemble(records, made, picks);
}

}  // namespace

std::optional<CompressionStrategy> compression_strategy_from_name(std::string_view name) {
    if (name == "completed_sequences") return CompressionStrategy::CompletedSequences;
    if (name == "keep_types") return CompressionStrategy::KeepTypes;
    if (name == "sliding_window") return CompressionStrategy::SlidingWindow;
    return std::nullopt;
}

int64_t record_priority(const AgentRecord& record) {
    return record.meta.priority.value_or(kDefaultPriority);
}

uint64_t sliding_window_size(uint64_t record_count, std::optional<uint64_t> window_size) {
    if (window_size) return *window_size;
    return std::max<uint64_t>(10, record_count / 4);
}

std::string folded_tool_id(uint64_t counter) {
    std::string id = "mem_cmp_";
    append_padded(id, counter, 3);
    return id;
}

std::string reasoning_id(uint64_t counter) {
    std::string id = "mem_cot_";
    append_padded(id, counter, 3);
    return id;
}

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
    auto it = index_.find(thread_id);
    if (it == index_.end()) {
        it = index_.emplace(std::string(thread_id), threads_.size()).first;
        threads_.emplace_back();
        threads_.back().thread_id = std::string(thread_id);
    }
    Thread& t = threads_[it->second];
    ++t.count;
    t.max_step = std::max(t.max_step, step);
    if (t.types.find(type_name) == t.types.end()) t.types.emplace(type_name);
}

std::vector<ThreadSummaries::Summary> ThreadSummaries::finish() const {
    std::vector<Summary> out;
    out.reserve(threads_.size());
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
    const FieldValue* first = field_at(tool, 0);
    const bool named = first && first->kind() == FieldKind::Str && !first->as_str().empty();
    AgentRecord m = mem_record(folded_tool_id(counter), tool.thread_id, tool.step,
                               tool_result_key(named ? std::string_view(first->as_str()) : tool.id),
                               std::string(), 1.0);
    m.meta = tool.meta;
    return m;
}

AgentRecord cot_to_mem(const AgentRecord& cot, uint64_t counter) {
    const FieldValue* index = field_at(cot, 0);
    const FieldValue* type = field_at(cot, 1);
    const FieldValue* text = field_at(cot, 2);
    const FieldValue* confidence = field_at(cot, 3);
    const std::string_view cot_type =
        type && type->kind() == FieldKind::Str ? std::string_view(type->as_str()) : "step";
    const int64_t n = index && index->kind() == FieldKind::Int ? index->as_int()
                                                                : static_cast<int64_t>(counter);
    const std::string_view body =
        text && text->kind() == FieldKind::Str ? std::string_view(text->as_str()) : "";
    const double c =
        confidence && confidence->kind() == FieldKind::Float ? confidence->as_float() : 1.0;
    AgentRecord m = mem_record(reasoning_id(counter), cot.thread_id, cot.step,
                               reasoning_key(cot_type, n), std::string(cut_reasoning_text(body)), c);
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
        out.push_back(mem_record(std::move(id), std::move(s.thread_id), s.max_step, std::move(key),
                                 std::move(s.value), 0.9));
    }
    return out;
}

std::vector<AgentRecord> compress_context(std::vector<AgentRecord> records,
                                          const CompressionOptions& options) {
    if (records.empty()) return {};
    switch (options.strategy) {
        case CompressionStrategy::KeepTypes:
            return keep_types(records, options);
        case CompressionStrategy::SlidingWindow:
            return sliding_window(records, options);
        case CompressionStrategy::CompletedSequences:
            break;
    }
    return completed_sequences(records, options);
}

}  // namespace keldo::agent
