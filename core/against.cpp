#include "core/against.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace trov::against {
namespace {

using ById = std::unordered_map<Uuid, const FitSummary*, UuidHasher>;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::vector<const FitSummary*> stack_of(const ById& by_id, const Uuid& start) {
  std::vector<const FitSummary*> stack;
  std::unordered_set<Uuid, UuidHasher> seen;
  Uuid cur = start;
  while (true) {
    auto it = by_id.find(cur);
    if (it == by_id.end()) break;
    if (!seen.insert(cur).second) break;
    stack.push_back(it->second);
    if (!it->second->after) break;
    cur = *it->second->after;
  }
  return stack;
}

FitMap fit_worker(std::span<const FitSummary> summaries, std::span<const Uuid> set) {
  ById by_id;
  for (const FitSummary& s : summaries) by_id[s.id] = &s;

  std::unordered_set<Uuid, UuidHasher> closure;
  for (const Uuid& id : set)
    for (const FitSummary* m : stack_of(by_id, id)) closure.insert(m->id);

  std::unordered_map<Uuid, size_t, UuidHasher> position;
  for (const FitSummary& s : summaries)
    if (closure.contains(s.id)) position.try_emplace(s.id, position.size());

  FitMap out;
  for (const FitSummary& s : summaries) {
    if (closure.contains(s.id)) {
      out[s.id] = Fit::in_set();
      continue;
    }
    std::vector<const FitSummary*> prefix = stack_of(by_id, s.id);
    auto cut = std::find_if(prefix.begin(), prefix.end(), [&](const FitSummary* m) { return closure.contains(m->id); });
    prefix.erase(cut, prefix.end());
    std::optional<Fit> fit;
    for (const FitSummary* m : prefix) {
      if (m->conflicted) {
        fit = Fit::tip(m->id == s.id ? std::nullopt : std::optional(m->id));
        break;
      }
    }
    if (!fit) {
      std::vector<Uuid> with;
      for (const FitSummary* m : prefix)
        for (const Uuid& c : m->conflicts_with)
          if (closure.contains(c)) with.push_back(c);
      std::stable_sort(with.begin(), with.end(),
                       [&](const Uuid& a, const Uuid& b) { return position.at(a) < position.at(b); });
      with.erase(std::unique(with.begin(), with.end()), with.end());
      fit = with.empty() ? Fit::clean() : Fit::conflicts(std::move(with));
    }
    out[s.id] = std::move(*fit);
  }
  return out;
}

std::optional<Fit> fit_of(const FitMap& map, const Uuid& id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

FitCounts count_fits(const FitMap& map) {
  FitCounts c;
  for (const auto& [id, fit] : map) {
    switch (fit.kind) {
      case Fit::Kind::InSet: ++c.in_set; break;
      case Fit::Kind::Clean: ++c.clean; break;
      case Fit::Kind::Conflicts: ++c.conflicts; break;
      case Fit::Kind::Tip: ++c.tip; break;
    }
  }
  return c;
}

std::expected<SetSelection, std::string> select_in_flight(std::span<const InFlightRef> changesets,
                                                          std::string_view selector) {
  SetSelection sel;
  auto add = [&](const Uuid& id) {
    if (std::find(sel.ids.begin(), sel.ids.end(), id) == sel.ids.end()) sel.ids.push_back(id);
  };
  if (selector.starts_with("topic:")) {
    std::string_view name = trim(selector.substr(6));
    for (const InFlightRef& c : changesets) {
      bool by_name = c.topic && *c.topic == name;
      bool by_id = name.size() >= 4 && c.topic_id && c.topic_id->to_string().starts_with(name);
      if (by_name || by_id) add(c.id);
    }
    if (sel.ids.empty()) return std::unexpected(fmt::format("no changesets in flight in topic {}", name));
    return sel;
  }
  std::vector<std::string> texts;
  texts.reserve(changesets.size());
  for (const InFlightRef& c : changesets) texts.push_back(c.id.to_string());
  size_t from = 0;
  while (from <= selector.size()) {
    size_t comma = selector.find(',', from);
    if (comma == std::string_view::npos) comma = selector.size();
    std::string item(trim(selector.substr(from, comma - from)));
    from = comma + 1;
    if (item.empty()) continue;
    for (char& ch : item)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    std::optional<size_t> match;
    size_t matches = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].starts_with(item)) {
        // The same changeset listed twice is one match.
        if (match && changesets[*match].id == changesets[i].id) continue;
        ++matches;
        match = i;
      }
    }
    if (matches > 1) return std::unexpected(fmt::format("{} matches more than one changeset in flight", item));
    if (matches == 1) {
      add(changesets[*match].id);
    } else {
      sel.unmatched.push_back(std::move(item));
    }
  }
  if (sel.ids.empty()) return std::unexpected(fmt::format("none of {} is a changeset in flight", selector));
  return sel;
}

std::string fit_json(const Fit& fit) {
  switch (fit.kind) {
    case Fit::Kind::InSet: return "\"in_set\"";
    case Fit::Kind::Clean: return "\"clean\"";
    case Fit::Kind::Conflicts: {
      std::string out = "{\"conflicts\":{\"with\":[";
      for (size_t i = 0; i < fit.with.size(); ++i) {
        if (i) out += ',';
        out += '"' + fit.with[i].to_string() + '"';
      }
      return out + "]}}";
    }
    case Fit::Kind::Tip:
      return fit.by ? "{\"tip\":{\"by\":\"" + fit.by->to_string() + "\"}}" : std::string("{\"tip\":{\"by\":null}}");
  }
  return {};
}

}  // namespace trov::against
