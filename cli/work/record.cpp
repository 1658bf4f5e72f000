/*
 * Starts and records changesets through the library and writes the report of each: Markdown for
 * the reader and a JSON value whose large members are built late. A new changeset that builds on
 * another is also checked on the server, where its whole series should share one described topic;
 * the check may set missing topics itself. Its failure becomes text in the report, because the
 * changeset exists by then. The print functions here take finished reports, so they must run
 * before the handlers move the file lists out.
 */
#include "cli/work/record.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/oplog.h"
#include "cli/work/conflict_lines.h"
#include "cli/work/library.h"
#include "core/expected.h"
#include "core/json_record.h"
#include "lib/ctx.h"
#include "lib/work/new.h"
#include "platform/discard.h"

namespace trov::cli::cmd_work {

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Puts a changeset into a topic on the server (only the topic changes).
CommandResult<void> set_topic(client::Client& client, std::string_view project, const Uuid& id,
                              const std::string& topic) {
  api::UpdateChangeset body;
  body.topic = topic;
  json::Value v = json::to_value(body);
  TROV_TRY(client.send("PATCH", client::changeset_path(project, id), &v));
  return {};
}

CommandResult<SeriesCheck> run_series_check(client::Client& client, std::string_view project, const Uuid& id) {
  SeriesCheck out;
  auto info = TROV_TRY(fetch_changeset(client, project, id.to_string()));

  std::vector<api::ChangesetInfo> series;  // nearest first
  std::optional<Uuid> next = info.after;
  while (next) {
    // Guards against links that form a circle: an id already collected, or the starting one, ends
    // the walk.
    if (std::any_of(series.begin(), series.end(), [&](const auto& c) { return c.id == *next; }) || *next == id)
      break;
    auto below = TROV_TRY(fetch_changeset(client, project, next->to_string()));
    // The series covers only what is still open. If C builds on B and B on a landed A, it holds
    // just B.
    if (below.state == "landed" || below.state == "archived") break;
    // Must be read before the next line moves the changeset away.
    next = below.after;
    series.push_back(std::move(below));
  }

  if (!info.topic) {
    // The series is ordered nearest first, so if several changesets have topics, the one closest
    // to this changeset wins.
    auto with_topic = std::find_if(series.begin(), series.end(), [](const auto& c) { return c.topic.has_value(); });
    if (with_topic != series.end()) {
      const std::string topic = *with_topic->topic;
      TROV_TRY(set_topic(client, project, id, topic));
      // Fetched again because the description test further down needs the description that belongs
      // to the new topic.
      info = TROV_TRY(fetch_changeset(client, project, id.to_string()));
      out.text += fmt::format("\nPut it in topic `{}`, with the changesets it builds on.\n", topic);
      // Keeps the topic just set even if the answer lacks it; otherwise the text would go on to
      // ask for one.
      if (!info.topic) info.topic = topic;
    }
  } else {
    std::vector<std::string> moved;
    for (const auto& c : series) {
      if (c.topic) continue;
      // A failure ends the loop without an error, so the changesets moved before it are still
      // reported.
      if (!set_topic(client, project, c.id, *info.topic)) break;
      moved.push_back(fmt::format("`{}`", local::short_id(c.id)));
    }
    if (!moved.empty()) {
      std::string ids;
      for (size_t i = 0; i < moved.size(); ++i) ids += (i ? ", " : "") + moved[i];
      out.text += fmt::format("\nPut {} in topic `{}` too: the series is one topic.\n", ids, *info.topic);
    }
  }

  if (!info.topic) {
    out.needs_topic = true;
    std::string edits;
    // Goes from the bottom of the series up, with the new changeset last: for C on B on A the
    // commands name A, B, C. The series leaves out the changeset itself, hence the size plus one
    // in the text below.
    for (auto it = series.rbegin(); it != series.rend(); ++it)
      edits += fmt::format("`trov edit {} --topic \"<name>\"`, ", local::short_id(it->id));
    edits += fmt::format("`trov edit {} --topic \"<name>\"`", local::short_id(id));
    out.text += fmt::format(
        "\n**Give this series a topic, with a description**, so its row on the web says what it is, not just "
        "\"Series of {}\": `trov topic new \"<name>\" -d \"<what these changesets do together>\"`, then {}. "
        "(Next time: `trov new --after <id> --topic \"<name>\"` puts the series in it.)\n",
        series.size() + 1, edits);
  } else if (blank(info.topic_description)) {
    out.needs_topic_description = true;
    out.text += fmt::format(
        "\n**Describe topic `{}`**, so its row on the web says what the series does: `trov topic set \"{}\" -d "
        "\"<what these changesets do together>\"`.\n",
        *info.topic, *info.topic);
  }
  return out;
}

std::string could_not_check(const CommandError& e) {
  return fmt::format(
      "\nCould not check the series' topic ({}): give it one with `trov edit <id> --topic \"<name>\"` and `trov "
      "topic set`.\n",
      e.message());
}

}  // namespace

std::string first_line(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  // Text with CRLF line ends would otherwise leave a stray carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string conflicts_section(const std::vector<Conflict>& conflicts) {
  if (conflicts.empty()) return {};
  return conflict_lines(conflicts) + "\nResolve the markers, then `trov record`.\n";
}

namespace {

std::string applied_line(const record::ApplyOutcome& report) {
  return fmt::format("Applied `{}` {} ({} files written).\n", local::short_id(report.id), report.title,
                     report.files_written);
}

}  // namespace

std::string print_applied(const record::ApplyOutcome& report) {
  std::string out;
  // Of a chain of earlier reports only the farthest one's Applied line is shown; walk to it instead of
  // rendering every report of the chain.
  const record::ApplyOutcome* farthest = nullptr;
  // Starts at the earlier report, not this one, so the pointer stays null when there is no chain
  // and no extra line is written.
  for (const record::ApplyOutcome* r = report.after.get(); r; r = r->after.get()) farthest = r;
  if (farthest) out += first_line(applied_line(*farthest)) + "\n";
  const std::string sid = local::short_id(report.id);
  out += applied_line(report);
  out += conflicts_section(report.conflicts);
  out += output::next_steps({report.conflicts.empty()
                                 ? fmt::format("`trov switch {}` to record edits into it", sid)
                                 : fmt::format("fix the conflict markers, then `trov record -c {}` to resolve it", sid),
                             fmt::format("`trov unapply {}` to take it out again", sid)});
  return out;
}

namespace {

// The files of a record as print_recorded lists them.
std::string recorded_files_text(const std::vector<record::RecordedFile>& files) {
  std::string out;
  size_t size = 0;
  // The 6 is the fixed text of a line: two characters each before the kind, before the path and
  // after it. A kind of 5 and a path of 10 take 21 bytes.
  for (const auto& f : files) size += f.kind.size() + f.path.size() + 6;
  out.reserve(size);
  for (const auto& f : files) {  // a line for each of maybe 100,000 files: no format call each
    out += "- ";
    out += f.kind;
    out += " `";
    out += f.path;
    out += "`\n";
  }
  return out;
}

}  // namespace

std::string print_recorded(const local::LocalChangeset& changeset, const record::RecordReport& report) {
  const std::string sid = local::changeset_short_id(changeset);
  std::string out;
  // Room for the files at once: a long list would be copied as the text grows.
  if (report.files_text) out.reserve(report.files_text->size() + 1024 + (report.warning ? report.warning->size() : 0));
  out += fmt::format("Recorded {} file(s) in `{}` {}", report.changed, sid, changeset.title);
  // A version takes precedence over the queued flag, and with neither the sentence simply ends.
  if (report.version)
    out += fmt::format(" — synced as v{} ({}, {}).\n", *report.version, changeset.state,
                       local::namespace_or_personal(changeset));
  else if (report.queued)
    out += " — server unreachable; queued for the next `trov sync`.\n";
  else
    out += ".\n";
  // A list already rendered is used as it is; otherwise it is made here from the files, in the
  // same form.
  if (report.files_text) out += *report.files_text;
  else out += recorded_files_text(report.files);
  if (report.warning) out += fmt::format("\n> {}\n", *report.warning);
  std::vector<std::string> steps{"`trov land` to land it into mainline"};
  // A changeset already in a shared namespace does not get the advice to move it there.
  if (!local::in_shared_namespace(changeset))
    steps.push_back(fmt::format("`trov move {} team` to share it with the project", sid));
  steps.push_back(fmt::format("`trov attest {} <kind>` to record checks (tests, review)", sid));
  out += output::next_steps(steps);
  return out;
}

Json recorded_files_json(const std::vector<record::RecordedFile>& files) { return path_kind_json(files); }

namespace {

// The "files" member, and the whole "changeset" when given, built only
// when the value is printed: for a changeset of a large tree each is a
// value of every file.
void set_when_printed(CommandOutput& out, std::vector<record::RecordedFile> files,
                      std::optional<local::LocalChangeset> changeset = std::nullopt) {
  // Until complete_value runs, these members are null, so code that reads the value earlier must
  // not rely on them.
  if (changeset) out.value.set("changeset", Json());
  out.value.set("files", Json());
  // The function owns its files and changeset, since it runs after the handler's local variables
  // are gone.
  out.complete_value = [files = std::move(files), changeset = std::move(changeset)](Json& v) {
    if (changeset) v.set("changeset", json::to_value(*changeset));
    v.set("files", recorded_files_json(files));
  };
}

}  // namespace

CommandResult<api::ChangesetInfo> fetch_changeset(client::Client& client, std::string_view project,
                                                  std::string_view id) {
  auto response = TROV_TRY(client.get(client::changeset_path(project, id)));
  auto info = json::from_str<api::ChangesetInfo>(json::to_string(response.body));
  // The id is added to the error because a parse failure alone would not tell which changeset of a
  // series was unreadable.
  if (!info) return std::unexpected(CommandError(info.error()).context("reading changeset " + std::string(id)));
  return std::move(*info);
}

SeriesCheck series_check(client::Client& client, std::string_view project, const Uuid& id) {
  auto r = run_series_check(client, project, id);
  if (r) return std::move(*r);
  // Both flags stay false on failure: nothing is known about the topic, so the JSON must not say
  // that one is needed.
  return SeriesCheck{could_not_check(r.error()), false, false};
}

CommandResult<CommandOutput> new_changeset(const Ctx& ctx, const commands::New& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  record::NewOptions opts;
  opts.title = args.title;
  opts.description = args.description;
  opts.topic = args.topic;
  opts.namespace_ = args.namespace_;
  opts.empty = args.empty;
  opts.after = args.after;
  opts.ready = args.ready;
  auto started = TROV_TRY(record::new_changeset(lctx, opts));
  // Only a reference: started.record is moved away near the end, and cs must not be read after
  // that.
  const local::LocalChangeset& cs = started.record;

  CommandOutput out;
  // The first line is enough: with a chain of reports it is the farthest one's, otherwise this
  // report's own.
  if (started.applied_after) out.markdown += first_line(print_applied(*started.applied_after)) + "\n";
  out.markdown += fmt::format("Started {} changeset `{}` **{}** (now current){}.\n\n", args.ready ? "ready" : "draft",
                              local::changeset_short_id(cs), cs.title,
                              cs.after ? fmt::format(", building on `{}`", local::short_id(*cs.after)) : "");
  out.markdown += print_recorded(cs, started.recorded);

  SeriesCheck series;
  if (cs.after) {
    // The lambda gives TROV_TRY something to return from. In the handler itself, an unreachable
    // server would turn an already started changeset into an error.
    auto reach = [&]() -> CommandResult<SeriesCheck> {
      auto sp = TROV_TRY(ctx::server_and_project(lctx));
      // Released before any request is sent, so that the lock is not held while waiting for the
      // server.
      sp.lock.release();
      auto client = TROV_TRY(ctx::client_for(lctx, sp.server));
      return series_check(*client, sp.project, cs.id);
    }();
    series = reach ? std::move(*reach) : SeriesCheck{could_not_check(reach.error()), false, false};
    out.markdown += series.text;
  }

  out.value = Json::object();
  out.value.set("id", cs.id.to_string());
  set_when_printed(out, std::move(started.recorded.files), std::move(started.record));
  // These flags appear only when true, so a reader must take a missing one as false.
  if (series.needs_topic) out.value.set("needs_topic", true);
  if (series.needs_topic_description) out.value.set("needs_topic_description", true);
  return out;
}

CommandResult<CommandOutput> record(const Ctx& ctx, const commands::Record& args) {
  auto lctx = TROV_TRY(library_ctx(ctx));
  record::RecordArgs ra;
  ra.paths = args.paths;
  ra.id = args.id;
  ra.title = args.title;
  ra.note = args.note;
  ra.force = args.force;
  // The hook is left unset when there is no deferred undo point. It captures the pointer, so the
  // point must outlive the record call.
  if (oplog::DeferredUndoPoint* point = oplog::deferred()) ra.before_change = [point] { point->take(); };
  // The library gets the same formatter that print_recorded falls back on, so the list looks alike
  // whichever side makes it.
  ra.render_files = recorded_files_text;
  auto done = TROV_TRY(record::record(lctx, ra));
  CommandOutput out;
  // Has to come before the files are moved out below, or the list could be printed empty.
  out.markdown = print_recorded(done.record, done.report);
  out.value = Json::object();
  out.value.set("id", done.record.id.to_string());
  // Version and warning are null when absent, so these members exist in every result.
  out.value.set("version", done.report.version ? Json(*done.report.version) : Json());
  out.value.set("queued", done.report.queued);
  set_when_printed(out, std::move(done.report.files));
  out.value.set("warning", done.report.warning ? Json(*done.report.warning) : Json());
  // Must stay after the last use of the record, which is left moved-from.
  platform::discard(std::move(done.record));  // its changes are many, and no longer needed
  return out;
}

}  // namespace trov::cli::cmd_work
