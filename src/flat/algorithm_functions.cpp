/*
 * Exposes the dict-level agent algorithms as Python module functions. Each wrapper in the
 * anonymous namespace takes already converted arguments, fills the options struct that the flat::
 * or agent:: call expects, and returns that call's py::Ref. Each py::fn descriptor binds one
 * wrapper to a Python name, its argument kinds and their defaults. flat_algorithm_functions
 * gathers the method definitions of all descriptors, and the module registers what it returns.
 */
#include "flat/algorithm_functions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/token_count.hpp"
#include "flat/chunk.hpp"
#include "flat/compress.hpp"
#include "flat/llm_repair.hpp"
#include "flat/validate.hpp"
#include "py/binding.hpp"

namespace keldo {
namespace {

using py::Ref;

// One non-ASCII rule shared by both exact counters, so count_tokens and count_tokens_exact_records
// agree on the same text.
constexpr auto kRule = agent::NonAsciiRule::Letter;

Ref validate_agent_payload(std::string_view text, bool structured) {
  return flat::validation_result(flat::validate_payload_text(text), structured);
}

Ref parse_llm_output(std::string_view raw_text, std::optional<std::string_view> thread_id, bool strict) {
  return flat::parse_llm_output(raw_text, thread_id, strict);
}

Ref count_tokens(std::string_view text) { return py::new_uint(agent::count_tokens_exact<kRule>(text)); }

Ref estimate_tokens(std::string_view text) { return py::new_uint(agent::estimate_tokens(text)); }

// The overhead is passed straight to the core. The Python default of 3 is set on the descriptor
// below, not here.
Ref count_tokens_exact_records(std::string_view text, uint64_t per_record_overhead) {
  return py::new_uint(agent::count_tokens_with_overhead(text, per_record_overhead, kRule));
}

Ref chunk_payload(PyObject* records, int64_t token_budget, std::optional<std::string_view> thread_id,
                  std::optional<std::vector<std::string>> meta_fields, uint64_t overlap,
                  std::optional<std::string_view> parent_payload_id,
                  std::optional<std::string_view> session_id) {
  // The budget stays signed here. A budget of zero or below is not rejected and ends at the floor
  // of available_budget.
  agent::ChunkOptions<int64_t> o;
  o.budget = token_budget;
  o.thread_id = thread_id;
  // meta_fields is copied only when the caller gave a list; otherwise the ChunkOptions default
  // stays in place.
  if (meta_fields) o.meta_fields = *meta_fields;
  o.overlap = overlap;
  o.parent_payload_id = parent_payload_id;
  o.session_id = session_id;
  return flat::chunk_payload(records, o);
}

Ref merge_chunks(PyObject* payloads) { return flat::merge_chunks(payloads); }

// target_reduction is converted like every other parameter and takes no part.
Ref compress_context(PyObject* records, std::string_view strategy, int64_t keep_priority, double,
                     std::optional<std::vector<std::string>> keep_types, std::optional<uint64_t> window_size,
                     bool preserve_cot) {
  flat::FlatCompressionOptions o;
  o.strategy = strategy;
  o.keep_priority = keep_priority;
  // keep_types is moved because it is not read again. An empty optional means the caller passed
  // None.
  o.keep_types = std::move(keep_types);
  o.window_size = window_size;
  o.preserve_cot = preserve_cot;
  return flat::compress_context(records, o);
}

// Arguments declared with py::none_default are optional and reach the wrapper as an empty
// std::optional when omitted or None.
inline constexpr auto validate_agent_payload_fn = py::fn<&validate_agent_payload>(
    "validate_agent_payload_native", py::arg<py::Str>("text"), py::arg<py::Bool>("structured", false));
inline constexpr auto parse_llm_output_fn = py::fn<&parse_llm_output>(
    "parse_llm_output_native", py::arg<py::Str>("raw_text"), py::arg<py::Str>("thread_id", py::none_default),
    py::arg<py::Bool>("strict", false));
inline constexpr auto count_tokens_fn =
    py::fn<&count_tokens>("count_tokens", py::arg<py::Str>("text"))
        .describe("Count tokens using cl100k_base-compatible approximation.");
inline constexpr auto estimate_tokens_fn =
    py::fn<&estimate_tokens>("estimate_tokens", py::arg<py::Str>("text"))
        .describe("Rough token estimate (chars / 4). Fast but less accurate.");
// This binds the same count_tokens wrapper as count_tokens_fn. The two Python names therefore
// return identical counts under kRule.
inline constexpr auto count_tokens_exact_fn =
    py::fn<&count_tokens>("count_tokens_exact_native", py::arg<py::Str>("text"));
inline constexpr auto count_tokens_exact_records_fn =
    py::fn<&count_tokens_exact_records>("count_tokens_exact_records_native", py::arg<py::Str>("text"),
                                        py::arg<py::U64>("per_record_overhead", 3));
inline constexpr auto chunk_payload_fn = py::fn<&chunk_payload>(
    "chunk_payload_native", py::arg<py::List>("records"), py::arg<py::I64>("token_budget"),
    py::arg<py::Str>("thread_id", py::none_default), py::arg<py::StrSeq>("meta_fields", py::none_default),
    py::arg<py::U64>("overlap", 0), py::arg<py::Str>("parent_payload_id", py::none_default),
    py::arg<py::Str>("session_id", py::none_default));
inline constexpr auto merge_chunks_fn =
    py::fn<&merge_chunks>("merge_chunks_native", py::arg<py::List>("payloads"));
// The defaults are strategy "completed_sequences", keep_priority 2 and target_reduction 0.5. Only
// the first two influence the result.
inline constexpr auto compress_context_fn = py::fn<&compress_context>(
    "compress_context_native", py::arg<py::List>("records"),
    py::arg<py::Str>("strategy", std::string_view("completed_sequences")),
    py::arg<py::I64>("keep_priority", 2), py::arg<py::F64>("target_reduction", 0.5),
    py::arg<py::StrSeq>("keep_types", py::none_default), py::arg<py::U64>("window_size", py::none_default),
    py::arg<py::Bool>("preserve_cot", false));

}  // namespace

// Nine entries, one per descriptor above, with count_tokens appearing under two names. A new
// function needs both a descriptor and an entry here, or it is never registered.
std::vector<PyMethodDef*> flat_algorithm_functions() {
  return {
      py::function_def<validate_agent_payload_fn>(), py::function_def<parse_llm_output_fn>(),
      py::function_def<count_tokens_fn>(),           py::function_def<estimate_tokens_fn>(),
      py::function_def<count_tokens_exact_fn>(),     py::function_def<count_tokens_exact_records_fn>(),
      py::function_def<chunk_payload_fn>(),          py::function_def<merge_chunks_fn>(),
      py::function_def<compress_context_fn>(),
  };
}

}  // namespace keldo
