/*
 * Builds the pieces of statement lists as strings, one per value and in input order, for join_list
 * to put together. The converters for ids, states, numbers and abilities share the each template
 * and differ only in the text function they pass.
 */
#include "server/sql/list_texts.h"

namespace trov::sql {

namespace {
template <class T, class F>
std::vector<std::string> each(std::span<const T> values, F text) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const T& v : values) out.push_back(text(v));
  return out;
}
// Adds quotes but escapes nothing, so it must only be given text that cannot contain a quote
// character.
std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }
}  // namespace

std::vector<std::string> placeholders_inclusive(uint64_t first, uint64_t last) {
  if (last < first) return {};
  // Turns the included last number into the excluded end: 3 and 5 become 3 and 6, giving ?3, ?4,
  // ?5.
  return placeholders(first, last + 1);
}

std::vector<std::string> placeholders(uint64_t first, uint64_t end) {
  std::vector<std::string> out;
  for (uint64_t n = first; n < end; ++n) out.push_back("?" + std::to_string(n));
  return out;
}

std::vector<std::string> quoted_ids(std::span<const Uuid> ids) {
  return each(ids, [](const Uuid& id) { return quote(id.to_string()); });
}
std::vector<std::string> quoted_changeset_states(std::span<const ChangesetState> states) {
  return each(states, [](ChangesetState s) { return quote(changeset_state_text(s)); });
}
std::vector<std::string> quoted_task_states(std::span<const TaskState> states) {
  return each(states, [](TaskState s) { return quote(task_state_text(s)); });
}
std::vector<std::string> number_texts(std::span<const int64_t> ids) {
  return each(ids, [](int64_t id) { return std::to_string(id); });
}
std::vector<std::string> ability_names(std::span<const Ability> abilities) {
  return each(abilities, [](Ability a) { return std::string(ability_name(a)); });
}

// The set supplies ascending order and no duplicates, so no sorting is needed.
std::vector<std::string> revision_texts(const std::set<uint64_t>& seqs) {
  std::vector<std::string> out;
  for (uint64_t s : seqs) out.push_back("@" + std::to_string(s));
  return out;
}

// An empty list gives an empty string, and a single piece gets no separator.
std::string join_list(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += pieces[i];
  }
  return out;
}

}  // namespace trov::sql
