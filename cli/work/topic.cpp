/*
 * Runs the topic commands and writes their Markdown. The `topic` dispatcher picks a handler by the
 * variant's type; a handler opens a library context, makes one library call and returns the
 * rendered text together with the JSON record of the same result. `render_topic` is shared by
 * show, set and the start message, so a change to it shows in all three. The render functions work
 * from the records alone and make no library calls.
 */
#include "cli/work/topic.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cli/work/library.h"
#include "core/expected.h"
#include "lib/api/requests.h"

namespace trov::cli::cmd_work {

std::string topic_dep_line(const api::TopicDep& dep) {
  std::string flight = dep.in_flight == 0 ? "nothing in flight" : fmt::format("{} in flight", dep.in_flight);
  return fmt::format("- `{}` **{}** — {}\n", short_id(dep.id), dep.name, flight);
}

// Works from top to bottom: heading, landing rule, changesets, then the sections for topics before
// and after and for checks. Those last sections are left out when their lists are empty.
std::string render_topic(const api::TopicInfo& t) {
  std::string out = fmt::format("## Topic **{}** `{}`\n\n", t.name, short_id(t.id));
  if (!t.description.empty()) out += t.description + "\n\n";
  out += t.land_together ? "Its changesets land together, in one mainline revision (`trov land --topic`).\n\n"
                         : "Its changesets can land one at a time.\n\n";
  if (t.changesets.empty()) {
    out += "No changesets in flight. Add one with `trov new \"<title>\" --topic <topic>` or `trov edit <id> --topic "
           "<topic>`.\n";
  } else {
    // All member ids are gathered before any line is written, because a changeset may refer to one
    // that comes later in the list. The set decides which references get the "(not in the topic)"
    // mark.
    std::set<Uuid> members;
    for (const auto& c : t.changesets) members.insert(c.id);
    for (const auto& c : t.changesets) {
      std::vector<std::string> notes;
      if (c.after)
        notes.push_back(fmt::format("builds on `{}`{}", short_id(*c.after),
                                    members.count(*c.after) ? "" : " (not in the topic)"));
      if (c.state == "conflicted") notes.push_back("conflicts with the tip");
      std::vector<Uuid> inside, outside;
      // Splits the conflicts by membership, keeping their order. Those inside the topic are shown
      // in bold, as they stand in the way of landing the topic together.
      for (const auto& id : c.conflicts_with) (members.count(id) ? inside : outside).push_back(id);
      if (!inside.empty()) notes.push_back("**conflicts with " + short_ids(inside) + "**");
      if (!outside.empty()) notes.push_back("conflicts with " + short_ids(outside) + " (not in the topic)");
      if (!c.blocked_by.empty()) notes.push_back("held back by " + short_ids(c.blocked_by));
      std::string tail;
      // The first note is set off by a dot and later ones by semicolons, so two notes give " ·
      // builds on `x`; conflicts with the tip". Without notes the tail stays empty.
      for (size_t i = 0; i < notes.size(); ++i) tail += (i ? "; " : " · ") + notes[i];
      out += fmt::format("- `{}` **{}** — {} by {}{}\n", short_id(c.id), c.title, c.state, c.owner, tail);
    }
    // A single changeset has no partner inside the topic, so the pair summary starts at two.
    if (t.changesets.size() > 1) {
      // A pair is counted from the side with the smaller id. If A and B name each other and A is
      // less than B, A's entry adds one and B's entry adds none, giving 1 rather than 2. Conflicts
      // with changesets outside the topic are not counted.
      size_t pairs = 0;
      for (const auto& a : t.changesets)
        for (const auto& b : a.conflicts_with)
          if (members.count(b) && a.id < b) ++pairs;
      if (pairs == 0) out += "\nNone of them conflict with each other.\n";
      else
        out += fmt::format(
            "\n**{} pair(s) of them conflict**: they can't land together until one is reworked on top of the other "
            "(`trov apply` both, fix, `trov record`).\n",
            pairs);
    }
  }
  if (!t.after.empty()) {
    // A topic with nothing in flight counts as landed here. The list is known not to be empty at
    // this point, so all_of cannot be true merely for lack of entries.
    bool landed = std::all_of(t.after.begin(), t.after.end(), [](const api::TopicDep& d) { return d.in_flight == 0; });
    out += "\n### Lands after\n\n";
    out += landed ? "They have all landed, so nothing holds it back.\n"
                  : "Its changesets wait until these topics' changesets have landed.\n";
    for (const auto& d : t.after) out += topic_dep_line(d);
  }
  if (!t.before.empty()) {
    out += "\n### Lands before\n\nThese topics wait for this one.\n\n";
    for (const auto& d : t.before) out += topic_dep_line(d);
  }
  if (!t.checks.empty()) {
    out += "\n### Checks on the topic\n\n";
    // A check that is no longer current stays in the list with its result and is marked outdated,
    // so a "passed" line must be read together with that mark.
    for (const auto& c : t.checks)
      out += fmt::format("- {} **{}** by {} ({}){}, {} changeset(s){}{}\n", c.passed ? "passed" : "failed", c.kind,
                         c.user, c.persona, c.signed_by ? ", signed" : "", c.changesets.size(),
                         c.current ? "" : ", **outdated**: the topic changed since",
                         c.title.empty() ? std::string() : " — " + c.title);
  }
  return out;
}

std::string render_topic_list(const std::string& project, const std::vector<api::TopicInfo>& topics) {
  std::string out = fmt::format("## Topics in {}\n\n", project);
  for (const auto& t : topics) {
    std::string after;
    // Joins the names with commas; the index test keeps a comma from leading the list. The string
    // stays empty when the topic waits for none, and the "after" part is then dropped below.
    for (size_t i = 0; i < t.after.size(); ++i) after += fmt::format("{}**{}**", i ? ", " : "", t.after[i].name);
    out += fmt::format("- `{}` **{}** — {} changeset(s){}{}\n", short_id(t.id), t.name, t.changesets.size(),
                       t.land_together ? ", lands together" : "", after.empty() ? "" : ", after " + after);
  }
  if (topics.empty())
    out += "No topics. Start one with `trov topic new <name>`, or `trov new \"<title>\" --topic <name>`.\n";
  return out;
}

// Shows the full id once, in the first line, and uses the short id in the suggested commands.
std::string render_topic_started(const api::TopicInfo& t) {
  std::string sid = short_id(t.id);
  return fmt::format("Started topic **{}** with id `{}`.\n\n", t.name, t.id.to_string()) + render_topic(t) +
         output::next_steps({fmt::format("`trov new \"<title>\" --topic {}` to start a changeset in it", sid),
                             fmt::format("`trov land --topic {}` once they are all ready", sid)});
}

CommandResult<CommandOutput> topic_list(const Ctx& c) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  auto list = TROV_TRY(topics::list_topics(lib));
  // The project name appears in the text alone; the JSON record holds just the topics.
  return CommandOutput{render_topic_list(list.project, list.topics), record_json(list.topics)};
}

CommandResult<CommandOutput> topic_show(const Ctx& c, const std::string& topic) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  auto t = TROV_TRY(topics::get_topic(lib, topic));
  return CommandOutput{render_topic(t), record_json(t)};
}

CommandResult<CommandOutput> topic_new(const Ctx& c, const commands::topic::New& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  // The option is negated on its way into the request: without `separately` the value sent is
  // true. The initializer goes by position, so it must follow the field order of NewTopic.
  api::NewTopic body{args.name, args.description, !args.separately};
  auto t = TROV_TRY(topics::create_topic(lib, body));
  return CommandOutput{render_topic_started(t), record_json(t)};
}

CommandResult<CommandOutput> topic_set(const Ctx& c, const commands::topic::Set& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  // Also filled by position: a reordering of SetTopic's fields must be matched here. The topic to
  // change travels as its own argument, apart from the new values.
  api::SetTopic body{args.name, args.description, args.together, args.after, args.not_after};
  auto t = TROV_TRY(topics::set_topic(lib, args.topic, body));
  return CommandOutput{render_topic(t), record_json(t)};
}

// Set is the fallback and is fetched with std::get, which throws if the variant holds another
// type. A new subcommand therefore needs its own test above the last line.
CommandResult<CommandOutput> topic(const Ctx& c, const commands::TopicCommand& command) {
  using namespace commands::topic;
  if (std::holds_alternative<List>(command.v)) return topic_list(c);
  if (const auto* s = std::get_if<Show>(&command.v)) return topic_show(c, s->topic);
  if (const auto* n = std::get_if<New>(&command.v)) return topic_new(c, *n);
  return topic_set(c, std::get<Set>(command.v));
}

}  // namespace trov::cli::cmd_work
