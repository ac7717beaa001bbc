#include "flat/chunk.hpp"

#include <vector>

#include "agent/chunk.hpp"
#include "flat/lenient_values.hpp"
#include "flat/payload.hpp"
#include "flat/rows.hpp"
#include "py/host.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

// A record as grouping sees it, with the id's str held so that its text
// stays valid whatever the caller's code does to the dict.
struct Member {
  Ref dict;
  Ref id;
};

agent::GroupRole role_of(std::string_view type) {
  if (type == "tool") return agent::GroupRole::Tool;
  if (type == "res") return agent::GroupRole::Res;
  return agent::GroupRole::Other;
}

// max(1, ceil(row bytes / 4)); a dict whose row cannot be written costs 1
// here and fails when its chunk is written.
uint64_t cost_of(PyObject* dict, RowWriter& writer, agent::Buffer& row) {
  row.clear();
  try {
    writer.write(dict);
  } catch (const py::Error&) {
    PyErr_Clear();
    return 1;
  } catch (const py::PythonError&) {
    PyErr_Clear();
    return 1;
  }
  return agent::record_cost(row.size());
}

PayloadOptions chunk_options(const agent::ChunkOptions<int64_t>& o) {
  PayloadOptions p;
  p.thread_id = o.thread_id;
  p.context_window = ContextWindow::from_signed(o.budget);
  p.meta_names = o.meta_fields;
  p.auto_context = true;
  p.enforce_budget = false;
  p.session_id = o.session_id;
  return p;
}

}  // namespace

uint64_t available_budget(int64_t token_budget, std::optional<std::string_view> thread_id) {
  // A budget of zero or below leaves the floor, whatever its header costs.
  if (token_budget <= 0) return agent::available_budget(0, thread_id);
  return agent::available_budget(static_cast<uint64_t>(token_budget), thread_id);
}

Ref chunk_payload(PyObject* records, const agent::ChunkOptions<int64_t>& o) {
  Ref out = py::new_list(0);
  if (PyList_Size(records) == 0) {
    PayloadOptions p = chunk_options(o);
    p.auto_payload_id = true;
    Ref empty = py::new_list(0);
    py::list_append(out.get(), py::new_str(write_agent_payload(empty.get(), p).text()).get());
    return out;
  }

  const HostKeys& k = host_keys();
  std::vector<Member> members;
  std::vector<agent::GroupKey> keys;
  // Lengths are read again at each step: a key comparison may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
    Ref d = Ref::borrow(PyList_GetItem(records, i));
    if (!PyDict_Check(d.get())) py::throw_downcast(d.get(), "dict");
    const Ref type = lookup(d.get(), k.type);
    Ref id = lookup(d.get(), k.id);
    const agent::GroupRole role = role_of(text_or_empty(type.get()));
    keys.push_back({role, role == agent::GroupRole::Other ? std::string_view() : text_or_empty(id.get())});
    members.push_back({std::move(d), std::move(id)});
  }
  const std::vector<agent::RecordGroup> groups = agent::group_tool_results(keys);

  const MetaColumns meta(o.meta_fields);
  agent::Buffer row;
  RowWriter writer(row, meta);
  // Every record measured in list order, then each group summed.
  std::vector<uint64_t> costs;
  costs.reserve(members.size());
  for (const Member& m : members) costs.push_back(cost_of(m.dict.get(), writer, row));
  std::vector<uint64_t> group_costs;
  group_costs.reserve(groups.size());
  for (const agent::RecordGroup& g : groups) {
    group_costs.push_back(costs[g.first] + (g.second != agent::RecordGroup::kNone ? costs[g.second] : 0));
  }
  const std::vector<agent::ChunkRange> ranges =
      agent::pack_groups(group_costs, available_budget(o.budget, o.thread_id), o.overlap);

  const Ref uuid = py::check(PyImport_ImportModule("uuid"));
  PayloadOptions p = chunk_options(o);
  std::optional<std::string> parent;
  if (o.parent_payload_id) parent.emplace(*o.parent_payload_id);
  for (const agent::ChunkRange& range : ranges) {
    Ref chunk = py::new_list(0);
    for (size_t g = range.begin; g < range.end; ++g) {
      py::list_append(chunk.get(), members[groups[g].first].dict.get());
      if (groups[g].second != agent::RecordGroup::kNone) {
        py::list_append(chunk.get(), members[groups[g].second].dict.get());
      }
    }
    const Ref id = new_uuid_text(uuid.get());
    p.payload_id = py::utf8(id.get());
    p.parent_payload_id = parent;
    py::list_append(out.get(), py::new_str(write_agent_payload(chunk.get(), p).text()).get());
    parent.emplace(*p.payload_id);
  }
  return out;
}

Ref merge_chunks(PyObject* payloads) {
  const HostKeys& k = host_keys();
  // The readers' lists hold every dict, so the texts the keys view stay valid.
  std::vector<Ref> lists;
  agent::RecordKeySet seen;
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < PyList_Size(payloads); ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(payloads, i));
    if (!PyUnicode_Check(item.get())) py::throw_downcast(item.get(), "str");
    lists.push_back(std::move(parse_agent_payload(py::utf8(item.get())).records));
    PyObject* records = lists.back().get();
    for (Py_ssize_t r = 0; r < PyList_Size(records); ++r) {
      PyObject* d = PyList_GetItem(records, r);
      const Ref id = lookup(d, k.id);
      const Ref thread = lookup(d, k.thread_id);
      const Ref step = lookup(d, k.step);
      const agent::RecordKey key{text_or_empty(id.get()), text_or_empty(thread.get()),
                                 integer_value(step.get()).value_or(0)};
      if (seen.insert(key)) py::list_append(out.get(), d);
    }
  }
  return out;
}

}  // namespace keldo::flat
