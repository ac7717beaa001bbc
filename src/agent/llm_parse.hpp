// Digging an agent payload out of language-model output: fence lines go,
// the magic line is found, the lines after it are sorted into header lines
// and rows and rebuilt with a true record count. The cleaning, sorting and
// rebuilding serve the dict-level parser too, which differs in what it does
// with the rebuilt text and in which "meta: " line it repairs with.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error.hpp"
#include "agent/model.hpp"

namespace keldo::agent {

inline constexpr std::string_view kNoMagicLineFailure = "No 'KELDO-AGENT v1' magic line found in LLM output";
inline constexpr std::string_view kRepairFailure = "Could not repair LLM output";
inline constexpr std::string_view kFallbackThread = "REPAIR";

// The lines of the output without its fence lines (trimmed form starting
// with three backticks).
std::vector<std::string_view> llm_output_lines(std::string_view raw_text);

// Whether the text before a line's first "|", trimmed, is a record type name.
bool is_row_line(std::string_view trimmed_line);

enum class MetaLine { First, Last };

// The output cleaned, its magic line found and the lines after it sorted.
// Holds the views it hands out, so it neither copies nor moves.
class SortedLlmOutput {
 public:
  explicit SortedLlmOutput(std::string_view raw_text);
  SortedLlmOutput(const SortedLlmOutput&) = delete;
  SortedLlmOutput& operator=(const SortedLlmOutput&) = delete;

  bool found_magic() const { return found_magic_; }
  // Trimmed lines in their order: header lines (prose before the records
  // line included) and rows, wherever they stood.
  std::span<const std::string_view> header_lines() const { return header_lines_; }
  std::span<const std::string_view> rows() const { return rows_; }

  // The magic line, the header lines with every "records: " line replaced
  // by the row count (or one added after them), then the rows, each
  // followed by a line feed.
  std::string rebuild() const;

  // Names of the first or last "meta: " header line: split at commas,
  // trimmed, empty pieces dropped; none without such a line.
  std::vector<std::string> meta_names(MetaLine which) const;

 private:
  std::string cleaned_;
  bool found_magic_ = false;
  std::vector<std::string_view> header_lines_;
  std::vector<std::string_view> rows_;
};

// The payload found, or repaired from the rows that decode alone. When
// neither works: in strict mode the failure text, else the error payload
// carrying it in `thread_id` or "REPAIR".
Result<AgentPayload, std::string> parse_llm_output(std::string_view raw_text,
                                                   std::optional<std::string_view> thread_id, bool strict);

}  // namespace keldo::agent
