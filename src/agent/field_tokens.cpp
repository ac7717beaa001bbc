#include "agent/fields.hpp"

#include <array>
#include <cstring>

#include "text/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keldo::agent {
namespace {

constexpr std::string_view kEmptyToken = "$0=";
constexpr std::string_view kNullToken = "N";

constexpr std::array<bool, 256> kQuoting = [] {
    std::array<bool, 256> t{};
    t['\n'] = true;
    t['\r'] = true;
    t['"'] = true;
    t['\\'] = true;
    t['|'] = true;
    return t;
}();

template <char... Cs>
constexpr bool is_one_of(char c) {
    return ((c == Cs) || ...);
}

// Position of the first byte of p[0, n) that is one of Cs, or n. Sixteen
// bytes per step where SSE2 is there, the last step overlapping the one
// before: the writers scan every string and the readers every quoted token.
template <char... Cs>
size_t find_first_of(const char* p, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const auto matches = [p](size_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            __m128i m = _mm_setzero_si128();
            ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(Cs)))), ...);
            return static_cast<unsigned>(_mm_movemask_epi8(m));
        };
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            if (const unsigned bits = matches(i)) return i + static_cast<size_t>(__builtin_ctz(bits));
        }
        if (i < n) {
            // Bytes before i were found clean, so the first match here is at i or later.
            if (const unsigned bits = matches(n - 16)) {
                return n - 16 + static_cast<size_t>(__builtin_ctz(bits));
            }
        }
        return n;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (is_one_of<Cs...>(p[i])) return i;
    }
    return n;
}

// The bytes a quoted string escapes, and the quoting bytes.
size_t find_escaped(const char* p, size_t n) { return find_first_of<'"', '\\', '\n', '\r'>(p, n); }
size_t find_quoting(const char* p, size_t n) {
    return find_first_of<'"', '\\', '\n', '\r', '|'>(p, n);
}

// Nonzero when one of the eight bytes of x is a quoting byte.
constexpr uint64_t quoting_bytes_in(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    const auto zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    return zero_byte(x ^ (ones * '\n')) | zero_byte(x ^ (ones * '\r')) | zero_byte(x ^ (ones * '"')) |
           zero_byte(x ^ (ones * '\\')) | zero_byte(x ^ (ones * '|'));
}

// Most strings are short: below sixteen bytes they are tested as two
// overlapping words instead of byte by byte.
bool needs_quoting(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n >= 16) return find_quoting(p, n) != n;
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        return quoting_bytes_in(a) != 0 || quoting_bytes_in(b) != 0;
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return quoting_bytes_in(a | (static_cast<uint64_t>(b) << 32)) != 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (is_one_of<'"', '\\', '\n', '\r', '|'>(p[i])) return true;
    }
    return false;
}

// Texts a reader would take for null, a boolean or the empty string.
bool is_reserved(std::string_view text) { return reserved_token_value(text).has_value(); }

void append_quoted_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (true) {
        const size_t j = i + find_escaped(p + i, n - i);
        out.append(p + i, j - i);
        if (j == n) break;
        switch (p[j]) {
            case '"':
                out.append("\"\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            default:
                out.append("\\r", 2);
                break;
        }
        i = j + 1;
    }
    out.push_back('"');
}

void append_meta_token(std::string& out, const MetaView& meta, std::string_view name) {
    const std::optional<MetaField> field = meta_field_from_name(name);
    if (!field) {
        out.append(kNullToken);
        return;
    }
    const std::optional<std::string_view>* text = nullptr;
    switch (*field) {
        case MetaField::ParentId:
            text = &meta.parent_id;
            break;
        case MetaField::FromAgent:
            text = &meta.from_agent;
            break;
        case MetaField::ToAgent:
            text = &meta.to_agent;
            break;
        case MetaField::Priority:
            if (meta.priority) {
                text::append_i64(out, *meta.priority);
            } else {
                out.append(kNullToken);
            }
            return;
    }
    if (*text) {
        encode_string_field(out, **text);
    } else {
        out.append(kNullToken);
    }
}

void assign_optional(std::optional<std::string>& out, std::optional<std::string_view> s) {
    if (!s) {
        out.reset();
    } else if (out) {
        out->assign(*s);
    } else {
        out.emplace(*s);
    }
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

bool is_quoting_byte(unsigned char c) { return kQuoting[c]; }

void encode_string_field(std::string& out, std::string_view text) {
    if (text.empty()) {
        out.append(kEmptyToken);
    } else if (needs_quoting(text) || is_reserved(text)) {
        append_quoted_string(out, text);
    } else {
        out.append(text);
    }
}

void encode_field_view(std::string& out, const FieldView& value) {
    switch (value.kind) {
        case FieldKind::Null:
            out.append(kNullToken);
            break;
        case FieldKind::Bool:
            out.push_back(value.boolean ? 'T' : 'F');
            break;
        case FieldKind::Int:
            text::append_i64(out, value.integer);
            break;
        case FieldKind::Float:
            text::append_float(out, value.real);
            break;
        case FieldKind::Str:
            encode_string_field(out, value.text);
            break;
    }
}

void encode_field_value(std::string& out, const FieldValue& value) {
    encode_field_view(out, FieldView::of(value));
}

FieldView FieldView::of(const FieldValue& v) {
    switch (v.kind()) {
        case FieldKind::Null:
            break;
        case FieldKind::Bool:
            return of_bool(v.as_bool());
        case FieldKind::Int:
            return of_int(v.as_int());
        case FieldKind::Float:
            return of_float(v.as_float());
        case FieldKind::Str:
            return of_text(v.as_str());
    }
    return null();
}

FieldValue FieldView::to_value() const {
    switch (kind) {
        case FieldKind::Null:
            break;
        case FieldKind::Bool:
            return FieldValue::boolean(boolean);
        case FieldKind::Int:
            return FieldValue::integer(integer);
        case FieldKind::Float:
            return FieldValue::real(real);
        case FieldKind::Str:
            return FieldValue::string(std::string(text));
    }
    return FieldValue::null();
}

MetaView MetaView::of(const RecordMeta& meta) {
    return {view_of(meta.parent_id), view_of(meta.from_agent), view_of(meta.to_agent),
            meta.priority};
}

void MetaView::assign_to(RecordMeta& out) const {
    assign_optional(out.parent_id, parent_id);
    assign_optional(out.from_agent, from_agent);
    assign_optional(out.to_agent, to_agent);
    out.priority = priority;
}

void append_field_value_text(std::string& out, const FieldValue& value) {
    switch (value.kind()) {
        case FieldKind::Null:
            break;
        case FieldKind::Bool:
            out.push_back(value.as_bool() ? 'T' : 'F');
            break;
        case FieldKind::Int:
            text::append_i64(out, value.as_int());
            break;
        case FieldKind::Float:
            text::append_float(out, value.as_float());
            break;
        case FieldKind::Str:
            out.append(value.as_str());
            break;
    }
}

std::string field_value_to_text(const FieldValue& value) {
    if (value.kind() == FieldKind::Str) return value.as_str();
    std::string out;
    append_field_value_text(out, value);
    return out;
}

bool is_quoted_token(std::string_view token) {
    return token.size() >= 2 && token.front() == '"' && token.back() == '"';
}

void append_unquoted(std::string& out, std::string_view inner) {
    const char* p = inner.data();
    const size_t n = inner.size();
    size_t run = 0;
    size_t i = 0;
    while (true) {
        i += find_first_of<'"', '\\'>(p + i, n - i);
        if (i >= n) break;
        if (p[i] == '"') {
            if (i + 1 < n && p[i + 1] == '"') {
                out.append(p + run, i + 1 - run);
                i += 2;
                run = i;
            } else {
                ++i;
            }
        } else if (i + 1 < n) {
            const char next = p[i + 1];
            const char decoded = next == 'n' ? '\n' : next == 'r' ? '\r' : next == '\\' ? '\\' : 0;
            if (decoded != 0) {
                out.append(p + run, i - run);
                out.push_back(decoded);
                run = i + 2;
            }
            i += 2;
        } else {
            ++i;
        }
    }
    out.append(p + run, n - run);
}

std::optional<double> parse_float_token(std::string_view token) { return text::parse_float(token); }

std::optional<FieldView> parse_field_token(std::string_view token, char letter, std::string& scratch) {
    if (std::optional<FieldView> v = reserved_token_value(token)) return v;
    if (is_quoted_token(token)) {
        scratch.clear();
        append_unquoted(scratch, token.substr(1, token.size() - 2));
        return FieldView::of_text(scratch);
    }
    switch (letter) {
        case static_cast<char>(FieldType::Bool):
            return std::nullopt;
        case static_cast<char>(FieldType::Int):
            if (const std::optional<int64_t> i = text::parse_i64(token)) return FieldView::of_int(*i);
            return std::nullopt;
        case static_cast<char>(FieldType::Float):
            if (const std::optional<double> d = parse_float_token(token)) return FieldView::of_float(*d);
            return std::nullopt;
        default:
            return FieldView::of_text(token);
    }
}

Result<FieldView> read_field_token(std::string_view token, char letter, std::string& scratch) {
    if (std::optional<FieldView> v = parse_field_token(token, letter, scratch)) return *v;
    // Only the letters of a bool, an int and a float refuse a token.
    std::string m = letter == static_cast<char>(FieldType::Bool)  ? "invalid bool: "
                    : letter == static_cast<char>(FieldType::Int) ? "invalid int: "
                                                                  : "invalid float: ";
    text::append_quoted(m, token);
    return AgentError::field_decode(std::move(m));
}

Result<FieldValue> decode_field_token(std::string_view token, char letter) {
    std::string scratch;
    Result<FieldView> v = read_field_token(token, letter, scratch);
    if (!v) return std::move(v).error();
    return v.value().to_value();
}

namespace {

// The split of a row without a double quote, at every "|", in one pass;
// false (with `out` left partly filled) as soon as a double quote turns up.
bool split_plain_row(std::string_view row, std::vector<std::string_view>& out) {
    const char* p = row.data();
    const size_t n = row.size();
    size_t start = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bar = _mm_set1_epi8('|');
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)) != 0) return false;
        for (unsigned bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, bar)));
             bars != 0; bars &= bars - 1) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(bars));
            out.push_back(row.substr(start, at - start));
            start = at + 1;
        }
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == '"') return false;
        if (p[i] == '|') {
            out.push_back(row.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(row.substr(start));
    return true;
}

}  // namespace

void split_row_fields(std::string_view row, std::vector<std::string_view>& out) {
    out.clear();
    if (split_plain_row(row, out)) return;
    out.clear();
    const size_t n = row.size();
    size_t i = 0;
    while (true) {
        size_t j;
        if (i < n && row[i] == '"') {
            // To the first double quote not followed by another; pairs are passed over.
            j = i + 1;
            while (true) {
                j += find_first_of<'"'>(row.data() + j, n - j);
                if (j >= n) break;
                if (j + 1 < n && row[j + 1] == '"') {
                    j += 2;
                    continue;
                }
                ++j;
                break;
            }
        } else {
            const size_t bar = row.find('|', i);
            j = bar == std::string_view::npos ? n : bar;
        }
        out.push_back(row.substr(i, j - i));
        if (j >= n) return;
        if (row[j] == '|') {
            ++j;
            if (j == n) {
                out.push_back(row.substr(n));
                return;
            }
        }
        i = j;
    }
}

std::vector<std::string_view> split_row_fields(std::string_view row) {
    std::vector<std::string_view> out;
    split_row_fields(row, out);
    return out;
}

void visit_record(const AgentRecord& record, RecordVisitor& visitor) {
    visitor.common(record.type, record.id, record.thread_id, record.step);
    for (const FieldValue& v : record.fields) visitor.field(FieldView::of(v));
    visitor.meta(MetaView::of(record.meta));
}

void RowWriter::common(RecordType type, std::string_view id, std::string_view thread_id,
                       int64_t step) {
    out_.append(record_type_name(type));
    out_.push_back('|');
    encode_string_field(out_, id);
    out_.push_back('|');
    encode_string_field(out_, thread_id);
    out_.push_back('|');
    text::append_i64(out_, step);
}

void RowWriter::field(const FieldView& value) {
    out_.push_back('|');
    encode_field_view(out_, value);
}

void RowWriter::meta(const MetaView& meta) {
    for (const std::string& name : meta_names_) {
        out_.push_back('|');
        append_meta_token(out_, meta, name);
    }
}

void RecordBuilder::common(RecordType type, std::string_view id, std::string_view thread_id,
                           int64_t step) {
    record.type = type;
    record.id.assign(id);
    record.thread_id.assign(thread_id);
    record.step = step;
    record.fields.clear();
}

void RecordBuilder::field(const FieldView& value) { record.fields.push_back(value.to_value()); }

void RecordBuilder::meta(const MetaView& meta) { meta.assign_to(record.meta); }

void encode_record_row(std::string& out, const AgentRecord& record,
                       std::span<const std::string> meta_names) {
    RowWriter writer(out, meta_names);
    visit_record(record, writer);
}

std::optional<AgentError> read_record_row(std::string_view row,
                                          std::span<const std::string> meta_names,
                                          RowScratch& scratch, RecordVisitor& visitor) {
    std::vector<std::string_view>& columns = scratch.columns;
    split_row_fields(row, columns);
    const std::string_view type_name = columns[0];
    const RecordType type = record_type_from_name(type_name);
    if (!is_record_type(type)) {
        return AgentError::parse("unknown type: " + text::quoted(type_name));
    }
    const RecordSchema& schema = schema_of(type);
    const size_t meta_start = schema.columns_before_meta();
    const size_t expected = meta_start + meta_names.size();
    if (columns.size() != expected) {
        std::string m = "type ";
        text::append_quoted(m, type_name);
        m.append(" expects ");
        text::append_u64(m, expected);
        m.append(" fields, got ");
        text::append_u64(m, columns.size());
        return AgentError::parse(std::move(m));
    }

    Result<FieldView> id = read_field_token(columns[1], 's', scratch.id);
    if (!id) return std::move(id).error();
    Result<FieldView> thread_id = read_field_token(columns[2], 's', scratch.thread_id);
    if (!thread_id) return std::move(thread_id).error();
    Result<FieldView> step = read_field_token(columns[3], 'd', scratch.token);
    if (!step) return std::move(step).error();

    std::string_view id_text;
    switch (id.value().kind) {
        case FieldKind::Null:
            break;
        case FieldKind::Str:
            id_text = id.value().text;
            break;
        default:
            return AgentError::field_decode("id must be string");
    }
    std::string_view thread_text;
    switch (thread_id.value().kind) {
        case FieldKind::Null:
            break;
        case FieldKind::Str:
            thread_text = thread_id.value().text;
            break;
        default:
            return AgentError::field_decode("thread_id must be string");
    }
    int64_t step_value = 0;
    switch (step.value().kind) {
        case FieldKind::Null:
            break;
        case FieldKind::Int:
            step_value = step.value().integer;
            break;
        default:
            return AgentError::field_decode("step must be int");
    }
    visitor.common(type, id_text, thread_text, step_value);

    for (size_t p = 0; p < schema.fields.size(); ++p) {
        const FieldSpec& spec = schema.fields[p];
        const std::string_view token = columns[4 + p];
        if (spec.required && token == kNullToken) {
            return AgentError::parse("required field " + text::quoted(spec.name) + " is null");
        }
        Result<FieldView> v = read_field_token(token, static_cast<char>(spec.type), scratch.token);
        if (!v) return std::move(v).error();
        visitor.field(v.value());
    }

    MetaView meta;
    for (size_t k = 0; k < meta_names.size(); ++k) {
        const std::string_view token = columns[meta_start + k];
        if (token == kNullToken) continue;
        const std::optional<MetaField> field = meta_field_from_name(meta_names[k]);
        if (!field) continue;
        if (*field == MetaField::Priority) {
            Result<FieldView> v = read_field_token(token, 'd', scratch.token);
            if (!v) return std::move(v).error();
            if (v.value().kind == FieldKind::Int) meta.priority = v.value().integer;
            continue;
        }
        // The three string fields have their own storage, so that a value
        // read earlier stays valid while the others are read.
        std::string& storage = scratch.meta[static_cast<size_t>(*field)];
        Result<FieldView> v = read_field_token(token, 's', storage);
        if (!v) return std::move(v).error();
        std::string_view text;
        switch (v.value().kind) {
            case FieldKind::Str:
                text = v.value().text;
                break;
            case FieldKind::Bool:
                text = v.value().boolean ? "T" : "F";
                break;
            default:
                storage.clear();
                append_field_value_text(storage, v.value().to_value());
                text = storage;
                break;
        }
        switch (*field) {
            case MetaField::ParentId:
                meta.parent_id = text;
                break;
            case MetaField::FromAgent:
                meta.from_agent = text;
                break;
            case MetaField::ToAgent:
                meta.to_agent = text;
                break;
            case MetaField::Priority:
                break;
        }
    }
    visitor.meta(meta);
    return std::nullopt;
}

Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names,
                                      std::vector<std::string_view>& columns) {
    RowScratch scratch;
    scratch.columns.swap(columns);
    RecordBuilder builder;
    std::optional<AgentError> error = read_record_row(row, meta_names, scratch, builder);
    scratch.columns.swap(columns);
    if (error) return std::move(*error);
    return std::move(builder.record);
}

Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names) {
    std::vector<std::string_view> columns;
    return decode_record_row(row, meta_names, columns);
}

}  // namespace keldo::agent
