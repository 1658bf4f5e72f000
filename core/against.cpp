/*
 * Works out how changesets fit on a chosen set, turns a typed selector into such a set, and
 * converts a fit to and from JSON. `fit_worker` indexes the summaries by id, widens the set with
 * all that its members build on, then judges the remaining changesets by the part of their stack
 * that lies above the set. The index and the stacks hold pointers into the caller's summaries, so
 * these must outlive them. The JSON writer and reader must change together.
 */
#include "core/against.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_reader.h"

namespace trov::against {
namespace {

using ById = std::unordered_map<Uuid, const FitSummary*, UuidHasher>;

// Text made of whitespace alone gives an empty view. Otherwise both ends are inclusive, hence the
// + 1: " ab " has a = 1 and b = 2, so two characters are kept. The result points into the
// argument's text.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

// An id missing from the map ends the walk, so an unknown start gives an empty stack. The `seen`
// set is what makes a loop of `after` links finish.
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

  // Choosing a changeset brings in its whole stack. Ids without a summary add nothing, so every id
  // in the closure has a summary.
  std::unordered_set<Uuid, UuidHasher> closure;
  for (const Uuid& id : set)
    for (const FitSummary* m : stack_of(by_id, id)) closure.insert(m->id);

  // Numbers the closure in list order from 0. A repeated id keeps its first number, since
  // try_emplace leaves an existing entry alone.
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
    // Keeps the part of the stack above the first closure member. What lies below that member is
    // in the closure as well, so it needs no judging.
    auto cut = std::find_if(prefix.begin(), prefix.end(), [&](const FitSummary* m) { return closure.contains(m->id); });
    prefix.erase(cut, prefix.end());
    std::optional<Fit> fit;
    // A conflicted member decides the result before any conflict with the set is looked at. The
    // walk starts at the changeset itself, so the nearest conflicted one is named, and none is
    // named when it is the changeset itself.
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
      // Sorting by position puts repeats side by side, which std::unique needs. With A at 0 and C
      // at 2, the ids C, A, A become A, A, C and then A, C. The lookup cannot throw, because
      // closure ids all have a position.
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
  // Skips ids already chosen, which keeps the order in which they were first named.
  auto add = [&](const Uuid& id) {
    if (std::find(sel.ids.begin(), sel.ids.end(), id) == sel.ids.end()) sel.ids.push_back(id);
  };
  if (selector.starts_with("topic:")) {
    std::string_view name = trim(selector.substr(6));
    for (const InFlightRef& c : changesets) {
      bool by_name = c.topic && *c.topic == name;
      // An id prefix needs at least four characters. Without that limit an empty name would match
      // every topic id, as any text starts with the empty string.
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
  // Stepping past the final comma or the end stops the loop. For "ab, cd", of size 6, `from` goes
  // 0, 3, 7 and the items are "ab" and "cd". Empty items, as in "ab,,cd", are skipped.
  while (from <= selector.size()) {
    size_t comma = selector.find(',', from);
    if (comma == std::string_view::npos) comma = selector.size();
    std::string item(trim(selector.substr(from, comma - from)));
    from = comma + 1;
    if (item.empty()) continue;
    // Lowers ASCII capitals before the prefix test. The topic form above compares the text as
    // typed.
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
    // An ambiguous prefix fails the whole selection, while an unmatched one is just noted and
    // matters as an error only when nothing at all was chosen.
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
      // A tip without a culprit is written as an explicit null, since the reader insists that the
      // `by` key is present.
      return fit.by ? "{\"tip\":{\"by\":\"" + fit.by->to_string() + "\"}}" : std::string("{\"tip\":{\"by\":null}}");
  }
  return {};
}

namespace {

constexpr std::string_view kFitVariants[] = {"in_set", "clean", "conflicts", "tip"};

std::expected<Uuid, std::string> uuid_of(const json::Value& v) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(std::string("invalid type: expected a UUID string"));
  auto u = Uuid::parse(*s);
  if (!u) return std::unexpected("UUID parsing failed: " + u.error());
  return *u;
}

}  // namespace

// The two fits without data come as plain strings, the other two as an object whose single key is
// the variant name. Errors are returned as text at the first problem found.
std::expected<Fit, std::string> parse_fit_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  const json::Value& v = *doc;
  if (const std::string* s = v.as_string()) {
    if (*s == "in_set") return Fit::in_set();
    if (*s == "clean") return Fit::clean();
    return std::unexpected(json::Reader::unknown_variant(*s, kFitVariants));
  }
  const json::Object* o = v.as_object();
  if (!o || o->size() != 1) return std::unexpected(std::string("expected a fit variant: a string or an object with one key"));
  const std::string& key = o->front().key;
  const json::Value& body = o->front().value;
  if (key != "conflicts" && key != "tip") return std::unexpected(json::Reader::unknown_variant(key, kFitVariants));
  if (!body.as_object()) return std::unexpected(fmt::format("invalid type: expected struct variant Fit::{}", key == "tip" ? "Tip" : "Conflicts"));
  if (key == "conflicts") {
    const json::Value* with = body.find("with");
    if (!with) return std::unexpected(std::string("missing field `with`"));
    const json::Array* arr = with->as_array();
    if (!arr) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<Uuid> ids;
    // One bad id rejects the whole list; no partial fit is returned.
    for (const json::Value& e : *arr) {
      auto u = uuid_of(e);
      if (!u) return std::unexpected(u.error());
      ids.push_back(*u);
    }
    return Fit::conflicts(std::move(ids));
  }
  const json::Value* by = body.find("by");
  if (!by) return std::unexpected(std::string("missing field `by`"));
  // Null is a valid value, meaning the changeset itself is the conflicted one, whereas a missing
  // key is an error.
  if (by->is_null()) return Fit::tip(std::nullopt);
  auto u = uuid_of(*by);
  if (!u) return std::unexpected(u.error());
  return Fit::tip(*u);
}

}  // namespace trov::against
