// Chunking of flat record dicts into payload texts that fit a token budget,
// and the merge of payload texts back into one list of record dicts. The
// grouping of tool calls with their results and the packing of groups are
// the protocol core's; the chunks are written by the dict-level writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/chunk.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// max(10, budget - header estimate cost), as the core's available_budget; a
// budget of zero or below leaves 10.
uint64_t available_budget(int64_t token_budget, std::optional<std::string_view> thread_id);

// A list of payload texts, one per chunk, each with a fresh uuid4 id and the
// previous chunk's id as its parent. `records` is a list; the dicts are
// held from the moment they are grouped, so the caller's code cannot pull
// one away while it is measured or written.
py::Ref chunk_payload(PyObject* records, const agent::ChunkOptions<int64_t>& options);

// The record dicts of every payload text (a list of str) in order, the
// first dict of each (id, thread_id, step) kept.
py::Ref merge_chunks(PyObject* payloads);

}  // namespace keldo::flat
