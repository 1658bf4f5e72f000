/*
 * Converts states, kinds and visibilities to and from their text by position: a string's index in
 * its table is the numeric value of its enumerator. The tables must therefore keep the order of
 * the enums, and a new enumerator needs its string at the same place. Lookups in both directions
 * share two templates, and the filter parser reads each listed piece through the task state
 * lookup.
 */
#include "core/states.h"

#include <fmt/format.h>

#include <array>

#include "core/names.h"
#include "core/quote.h"

namespace trov {

namespace {

constexpr std::array<std::string_view, 4> CHANGESET_STATES = {"active", "conflicted", "landed", "archived"};
constexpr std::array<std::string_view, 6> TASK_STATES = {"draft", "ready", "claimed",
                                                         "completed", "closed", "invalid"};
constexpr std::array<std::string_view, 5> TASK_KINDS = {"task", "bug", "feature", "chore", "plan"};
constexpr std::array<std::string_view, 3> VISIBILITIES = {"public", "unlisted", "private"};

template <class E, size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <size_t N, class E>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  // The modulo keeps the index inside the table even for a value outside the enum: with six task
  // states, 7 gives index 1, "ready".
  return texts[static_cast<size_t>(value) % N];
}

}  // namespace

std::string_view changeset_state_text(ChangesetState s) { return text_of(CHANGESET_STATES, s); }
std::string_view task_state_text(TaskState s) { return text_of(TASK_STATES, s); }
std::string_view task_kind_text(TaskKind k) { return text_of(TASK_KINDS, k); }
std::string_view visibility_text(TaskVisibility v) { return text_of(VISIBILITIES, v); }

CoreResult<ChangesetState> parse_changeset_state(std::string_view text) {
  if (auto s = find_text<ChangesetState>(CHANGESET_STATES, text)) return *s;
  return std::unexpected(CoreError::invalid(fmt::format("unknown changeset state {}", quoted(text))));
}

std::optional<TaskState> parse_task_state(std::string_view text) { return find_text<TaskState>(TASK_STATES, text); }
std::optional<TaskKind> parse_task_kind(std::string_view text) { return find_text<TaskKind>(TASK_KINDS, text); }
std::optional<TaskVisibility> parse_visibility(std::string_view text) {
  return find_text<TaskVisibility>(VISIBILITIES, text);
}

std::optional<std::vector<TaskState>> parse_task_state_filter(std::string_view text) {
  using S = TaskState;
  std::string_view t = trim_white_space(text);
  // The group words count only as the whole trimmed text. In "open,closed" the piece "open" is
  // looked up as a state, so the filter is absent.
  if (t.empty() || t == "open") return std::vector<S>{S::Draft, S::Ready, S::Claimed};
  if (t == "done") return std::vector<S>{S::Completed, S::Closed, S::Invalid};
  if (t == "all") return std::vector<S>{S::Draft, S::Ready, S::Claimed, S::Completed, S::Closed, S::Invalid};
  std::vector<S> out;
  size_t start = 0;
  // With <=, a trailing comma still yields an empty last piece: "draft," has size 6 and start
  // becomes 6, so the empty piece is looked up and fails. For "draft", start becomes 6 past size 5
  // and the loop ends.
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string_view::npos) comma = t.size();
    auto s = parse_task_state(trim_white_space(t.substr(start, comma - start)));
    if (!s) return std::nullopt;
    out.push_back(*s);
    start = comma + 1;
  }
  return out;
}

}  // namespace trov
