#include "agent/payload.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "agent/fields.hpp"
#include "text/text.hpp"

namespace keldo::agent {
namespace {

enum class HeaderKey {
    Thread,
    ContextWindow,
    ContextUsed,
    PayloadId,
    ParentPayloadId,
    AgentId,
    SessionId,
    SchemaVersion,
    Meta,
    Records,
};

struct HeaderPrefix {
    std::string_view prefix;
    HeaderKey key;
};

constexpr std::array<HeaderPrefix, 10> kHeaderPrefixes = {{
    {"thread: ", HeaderKey::Thread},
    {"context_window: ", HeaderKey::ContextWindow},
    {"context_used: ", HeaderKey::ContextUsed},
    {"payload_id: ", HeaderKey::PayloadId},
    {"parent_payload_id: ", HeaderKey::ParentPayloadId},
    {"agent_id: ", HeaderKey::AgentId},
    {"session_id: ", HeaderKey::SessionId},
    {"schema_version: ", HeaderKey::SchemaVersion},
    {"meta: ", HeaderKey::Meta},
    {"records: ", HeaderKey::Records},
}};

struct StringHeaderLine {
    std::string_view dict_key;
    std::string_view prefix;
    std::optional<std::string> PayloadHeader::*field;
};

// In the order of the header lines.
constexpr std::array<StringHeaderLine, 6> kStringHeaderLines = {{
    {"thread_id", "thread: ", &PayloadHeader::thread_id},
    {"payload_id", "payload_id: ", &PayloadHeader::payload_id},
    {"parent_payload_id", "parent_payload_id: ", &PayloadHeader::parent_payload_id},
    {"agent_id", "agent_id: ", &PayloadHeader::agent_id},
    {"session_id", "session_id: ", &PayloadHeader::session_id},
    {"schema_version", "schema_version: ", &PayloadHeader::schema_version},
}};

HeaderError line_break_error(std::string_view dict_key) {
    std::string m = "header value for '";
    m.append(dict_key);
    m.append("' holds a line break");
    return HeaderError{std::move(m)};
}

bool holds_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

void append_string_line(std::string& out, std::string_view prefix,
                        const std::optional<std::string>& value) {
    if (!value) return;
    out.append(prefix);
    out.append(*value);
    out.push_back('\n');
}

void append_int_line(std::string& out, std::string_view prefix, std::optional<int64_t> value) {
    if (!value) return;
    out.append(prefix);
    text::append_i64(out, *value);
    out.push_back('\n');
}

AgentError bad_line(std::string_view what, std::string_view line) {
    std::string m(what);
    text::append_quoted(m, line);
    return AgentError::parse(std::move(m));
}

// Replaces the meta list from the text after "meta: ", or names the first
// name outside the four.
std::optional<AgentError> read_meta_names(std::string_view list, std::vector<std::string>& out) {
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string_view piece =
            text::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                          : comma - start));
        if (!piece.empty()) {
            if (!meta_field_from_name(piece)) return bad_line("unknown meta field: ", piece);
            names.emplace_back(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    out = std::move(names);
    return std::nullopt;
}

}  // namespace

std::optional<HeaderError> check_payload_header(const PayloadHeader& header) {
    for (const StringHeaderLine& line : kStringHeaderLines) {
        const std::optional<std::string>& value = header.*line.field;
        if (value && holds_line_feed(*value)) return line_break_error(line.dict_key);
    }
    for (const std::string& name : header.meta_fields) {
        if (holds_line_feed(name)) return line_break_error("meta_fields");
    }
    return std::nullopt;
}

void append_payload_head(std::string& out, const PayloadHeader& header, uint64_t record_count) {
    out.append(kAgentMagic);
    out.push_back('\n');
    append_string_line(out, "thread: ", header.thread_id);
    append_int_line(out, "context_window: ", header.context_window);
    append_int_line(out, "context_used: ", header.context_used);
    append_string_line(out, "payload_id: ", header.payload_id);
    append_string_line(out, "parent_payload_id: ", header.parent_payload_id);
    append_string_line(out, "agent_id: ", header.agent_id);
    append_string_line(out, "session_id: ", header.session_id);
    append_string_line(out, "schema_version: ", header.schema_version);
    if (!header.meta_fields.empty()) {
        out.append("meta: ");
        for (size_t k = 0; k < header.meta_fields.size(); ++k) {
            if (k > 0) out.push_back(',');
            out.append(header.meta_fields[k]);
        }
        out.push_back('\n');
    }
    out.append("records: ");
    text::append_u64(out, record_count);
    out.push_back('\n');
}

Result<std::string, HeaderError> write_agent_payload(const PayloadHeader& header,
                                                     std::span<const AgentRecord> records) {
    if (std::optional<HeaderError> e = check_payload_header(header)) return std::move(*e);

    std::string rows;
    rows.reserve(128 * records.size());
    for (const AgentRecord& record : records) {
        encode_record_row(rows, record, header.meta_fields);
        rows.push_back('\n');
    }

    std::string head;
    head.reserve(256);
    append_payload_head(head, header, records.size());

    std::string out;
    out.reserve(head.size() + rows.size());
    out.append(head);
    out.append(rows);
    return out;
}

Result<PayloadHeader> parse_payload_header(std::string_view text, std::string_view& rows) {
    PayloadHeader header;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        const auto match = std::find_if(
            kHeaderPrefixes.begin(), kHeaderPrefixes.end(),
            [line](const HeaderPrefix& p) { return line.starts_with(p.prefix); });
        if (match == kHeaderPrefixes.end()) continue;
        const std::string_view rest = line.substr(match->prefix.size());
        const std::string_view value = text::trim(rest);
        switch (match->key) {
            case HeaderKey::Thread:
                header.thread_id.emplace(value);
                break;
            case HeaderKey::ContextWindow:
                header.context_window = text::parse_i64(value);
                if (!header.context_window) return bad_line("bad context_window: ", line);
                break;
            case HeaderKey::ContextUsed:
                header.context_used = text::parse_i64(value);
                if (!header.context_used) return bad_line("bad context_used: ", line);
                break;
            case HeaderKey::PayloadId:
                header.payload_id.emplace(value);
                break;
            case HeaderKey::ParentPayloadId:
                header.parent_payload_id.emplace(value);
                break;
            case HeaderKey::AgentId:
                header.agent_id.emplace(value);
                break;
            case HeaderKey::SessionId:
                header.session_id.emplace(value);
                break;
            case HeaderKey::SchemaVersion:
                header.schema_version.emplace(value);
                break;
            case HeaderKey::Meta:
                if (std::optional<AgentError> e = read_meta_names(rest, header.meta_fields)) {
                    return std::move(*e);
                }
                break;
            case HeaderKey::Records: {
                const std::optional<uint64_t> count = text::parse_u64(value);
                if (!count) return bad_line("bad record count: ", line);
                header.record_count = *count;
                rows = pos <= text.size() ? text.substr(pos) : std::string_view();
                return header;
            }
        }
    }
    return AgentError::parse("records: not found");
}

Result<PayloadHeader> parse_agent_payload(std::string_view text, RecordVisitor& visitor) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const size_t first_lf = text.find('\n');
    if (first_lf == std::string_view::npos) return AgentError::parse("payload too short");
    const std::string_view magic = text.substr(0, first_lf);
    if (magic != kAgentMagic) {
        std::string m = "bad magic: expected ";
        text::append_quoted(m, kAgentMagic);
        m.append(", got ");
        text::append_quoted(m, magic);
        return AgentError::parse(std::move(m));
    }

    std::string_view rows;
    Result<PayloadHeader> header = parse_payload_header(text.substr(first_lf + 1), rows);
    if (!header) return std::move(header).error();

    const uint64_t found =
        rows.empty() ? 0 : static_cast<uint64_t>(std::count(rows.begin(), rows.end(), '\n')) + 1;
    const uint64_t declared = header.value().record_count;
    if (found != declared) {
        std::string m = "record count mismatch: declared ";
        text::append_u64(m, declared);
        m.append(", found ");
        text::append_u64(m, found);
        return AgentError::parse(std::move(m));
    }

    const std::vector<std::string>& meta_fields = header.value().meta_fields;
    RowScratch scratch;
    size_t pos = 0;
    for (uint64_t i = 1; i <= found; ++i) {
        const size_t lf = rows.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? rows.size() : lf;
        const std::string_view row = rows.substr(pos, end - pos);
        pos = end + 1;
        if (row.empty()) {
            std::string m = "blank line at row ";
            text::append_u64(m, i);
            return AgentError::parse(std::move(m));
        }
        if (std::optional<AgentError> e = read_record_row(row, meta_fields, scratch, visitor)) {
            std::string m = "row ";
            text::append_u64(m, i);
            m.append(": ");
            e->append_display(m);
            return AgentError::parse(std::move(m));
        }
    }
    return header;
}

namespace {

// Collects the records of a payload: each is complete once its meta values
// have been handed over.
class RecordCollector final : public RecordVisitor {
public:
    explicit RecordCollector(std::vector<AgentRecord>& records) : records_(records) {}

    void common(RecordType type, std::string_view id, std::string_view thread_id,
                int64_t step) override {
        builder_.common(type, id, thread_id, step);
    }
    void field(const FieldView& value) override { builder_.field(value); }
    void meta(const MetaView& meta) override {
        builder_.meta(meta);
        records_.push_back(std::move(builder_.record));
        builder_.record = AgentRecord{};
    }

private:
    std::vector<AgentRecord>& records_;
    RecordBuilder builder_;
};

}  // namespace

Result<AgentPayload> parse_agent_payload(std::string_view text) {
    AgentPayload payload;
    RecordCollector collector(payload.records);
    Result<PayloadHeader> header = parse_agent_payload(text, collector);
    if (!header) return std::move(header).error();
    payload.header = std::move(header).value();
    return payload;
}

}  // namespace keldo::agent
