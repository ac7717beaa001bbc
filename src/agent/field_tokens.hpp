// Field tokens and record rows: one value as a token, one record as a row of
// "|"-separated columns, and both read back. The token grammar is shared with
// the dict-level codec, which builds its own results from the pieces here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.hpp"
#include "agent/model.hpp"

namespace keldo::agent {

// Line feed, carriage return, double quote, backslash and "|".
bool is_quoting_byte(unsigned char c);

// String token: "$0=" for the empty text; the quoted form when the text holds
// a quoting byte or is one of the reserved tokens "N", "T", "F" and "$0=" (so
// it reads back as the same string); otherwise the text unchanged.
void encode_string_field(std::string& out, std::string_view text);

// Token of a value by its own kind, whatever field it stands for.
void encode_field_value(std::string& out, const FieldValue& value);

// Text a string meta column stores for a decoded value: Str its text, Bool
// "T"/"F", Null empty, Int decimal, Float its float text ("nan", "inf",
// "-inf" for the non-finite ones).
void append_field_value_text(std::string& out, const FieldValue& value);
std::string field_value_to_text(const FieldValue& value);

// At least two bytes, opening and closing with a double quote.
bool is_quoted_token(std::string_view token);

// Unquotes the text between a quoted token's outer quotes, left to right:
// `""` gives `"`, a lone `"` stays, `\n` `\r` `\\` are decoded, a backslash
// before any other byte is kept together with it, a final backslash stays.
void append_unquoted(std::string& out, std::string_view inner);

// The `f` grammar, that of every strict float text (text::parse_float):
// nullopt when the token does not follow it.
std::optional<double> parse_float_token(std::string_view token);

// Decodes one token under a schema letter. Order: "$0=", the one-byte
// tokens "T", "F", "N", a quoted token, then by letter (`b`, `d`, `f`; any
// other letter reads the token as a string). Errors are of kind FieldDecode.
Result<FieldValue> decode_field_token(std::string_view token, char letter);

// Columns of a row as slices of it; at least one. Rows without a double
// quote split on every "|"; otherwise quoted columns run to their closing
// quote, which they keep. `out` is cleared first.
void split_row_fields(std::string_view row, std::vector<std::string_view>& out);
std::vector<std::string_view> split_row_fields(std::string_view row);

// Appends the record's row (no line end) with one meta column per name.
void encode_record_row(std::string& out, const AgentRecord& record,
                       std::span<const std::string> meta_names);

// Reads one row; `columns` is scratch space that callers reading many rows
// can keep between calls.
Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names,
                                      std::vector<std::string_view>& columns);
Result<AgentRecord> decode_record_row(std::string_view row,
                                      std::span<const std::string> meta_names);

// A field value whose text, for a string, is borrowed: what the row reader
// finds before anything is copied, and what writers take from values held
// elsewhere (host objects, slices of a row).
struct FieldView {
    FieldKind kind = FieldKind::Null;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string_view text;

    static FieldView null() { return {}; }
    static FieldView of_bool(bool b) { return {FieldKind::Bool, b, 0, 0, {}}; }
    static FieldView of_int(int64_t i) { return {FieldKind::Int, false, i, 0, {}}; }
    static FieldView of_float(double d) { return {FieldKind::Float, false, 0, d, {}}; }
    static FieldView of_text(std::string_view s) { return {FieldKind::Str, false, 0, 0, s}; }
    static FieldView of(const FieldValue& v);
    FieldValue to_value() const;
};

// The meta values of one record, texts borrowed.
struct MetaView {
    std::optional<std::string_view> parent_id;
    std::optional<std::string_view> from_agent;
    std::optional<std::string_view> to_agent;
    std::optional<int64_t> priority;

    static MetaView of(const RecordMeta& meta);
    void assign_to(RecordMeta& out) const;
};

// The parts of one record in row order: the common columns, each field, then
// the meta values. Row readers and other record sources hand them over one
// at a time, so that a consumer builds what it needs without an AgentRecord
// in between. Views are valid during the call only.
class RecordVisitor {
public:
    virtual void common(RecordType type, std::string_view id, std::string_view thread_id,
                        int64_t step) = 0;
    virtual void field(const FieldView& value) = 0;
    virtual void meta(const MetaView& meta) = 0;

protected:
    ~RecordVisitor() = default;
};

// Hands an AgentRecord's parts to a visitor.
void visit_record(const AgentRecord& record, RecordVisitor& visitor);

// Token of a borrowed value, as encode_field_value.
void encode_field_view(std::string& out, const FieldView& value);

// Appends the row (no line end) of each record it visits.
class RowWriter final : public RecordVisitor {
public:
    RowWriter(std::string& out, std::span<const std::string> meta_names)
        : out_(out), meta_names_(meta_names) {}

    void common(RecordType type, std::string_view id, std::string_view thread_id,
                int64_t step) override;
    void field(const FieldView& value) override;
    void meta(const MetaView& meta) override;

private:
    std::string& out_;
    std::span<const std::string> meta_names_;
};

// Builds the record it visits into `record`, reusing its storage.
class RecordBuilder final : public RecordVisitor {
public:
    AgentRecord record;

    void common(RecordType type, std::string_view id, std::string_view thread_id,
                int64_t step) override;
    void field(const FieldView& value) override;
    void meta(const MetaView& meta) override;
};

// Storage that a reader of many rows keeps between them: the column slices
// and the unquoted texts of the row being read.
struct RowScratch {
    std::vector<std::string_view> columns;
    std::string id;
    std::string thread_id;
    std::string token;
    std::array<std::string, 3> meta;
};

// The value a reserved token stands for: "T" and "F" the booleans, "N" null,
// "$0=" the empty text; nullopt for every other token.
inline std::optional<FieldView> reserved_token_value(std::string_view token) {
    if (token.size() == 1) {
        switch (token[0]) {
            case 'T':
                return FieldView::of_bool(true);
            case 'F':
                return FieldView::of_bool(false);
            case 'N':
                return FieldView::null();
            default:
                return std::nullopt;
        }
    }
    if (token == "$0=") return FieldView::of_text({});
    return std::nullopt;
}

// The token grammar of decode_field_token without copying: a string's text is
// a view into the token, or into `scratch` when the token was quoted. nullopt
// when the token does not follow its letter's grammar, for each reader to
// word its own refusal.
std::optional<FieldView> parse_field_token(std::string_view token, char letter, std::string& scratch);

// parse_field_token with this codec's refusals: "invalid bool: {token}",
// "invalid int: ..." or "invalid float: ...", the token quoted.
Result<FieldView> read_field_token(std::string_view token, char letter, std::string& scratch);

// decode_record_row handing the row's parts to `visitor` as they are read,
// with the same checks in the same order. On a failure the visitor may
// already have received the first parts of the row.
std::optional<AgentError> read_record_row(std::string_view row,
                                          std::span<const std::string> meta_names,
                                          RowScratch& scratch, RecordVisitor& visitor);

}  // namespace keldo::agent
