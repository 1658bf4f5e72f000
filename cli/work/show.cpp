/*
 * Turns what the library returns for `trov show` into markdown and JSON. show() makes one library
 * call, then branches on which of three kinds came back: a comparison, a mainline revision or a
 * changeset. The render functions only format the data handed to them, so each can run without a
 * server. What needs further requests is fetched around them by show(): the tasks before
 * rendering, because they sit in the middle of the text, and attestation details and projections
 * afterwards, appended at the end.
 */
#include "cli/work/show.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/work/library.h"
#include "cli/work/log.h"
#include "core/expected.h"
#include "core/file_change_json.h"
#include "core/hash.h"
#include "core/utf8.h"
#include "lib/api/requests.h"

namespace trov::cli::cmd_work {

namespace {

// Attestations may carry a title, a note or both; the note is shown only when the title is empty.
std::string title_or_note(const std::string& title, const std::string& note) { return title.empty() ? note : title; }

// The longest run of backticks in the text.
size_t longest_backtick_run(std::string_view s) {
  // Any other character resets the run, so "a``b```" gives 3 and a text without backticks gives 0.
  size_t best = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// One bullet per version, with the note below it indented by two spaces so that markdown keeps it
// inside the bullet. A note "a\n\nb" first becomes "  a\n  \n  b\n" and, once the blank line is
// stripped, "  a\n\n  b\n".
std::string version_lines(const api::VersionInfo& v) {
  std::string out = fmt::format("- v{} on seq {} by {} ({}) at {} — {} file(s)\n", v.version, v.base_seq, v.user,
                                v.persona, v.created_at, v.changes.size());
  if (v.note.empty()) return out;
  std::string note;
  size_t start = 0;
  // Lines as line breaks end them: a break at the very end opens no further, empty line.
  while (start < v.note.size()) {
    size_t end = v.note.find('\n', start);
    std::string line = v.note.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A "\r" is dropped only where a "\n" followed it; one at the very end of an unterminated last
    // line is part of the text and stays.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    note += "  " + line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Blank note lines carry no indentation.
  std::string cleaned;
  for (size_t i = 0; i < note.size();) {
    // compare() shortens the count at the end of the string, so the last one or two characters are
    // compared as a shorter piece, which cannot match.
    if (note.compare(i, 3, "  \n") == 0) {
      cleaned += "\n";
      i += 3;
    } else {
      cleaned += note[i++];
    }
  }
  return out + cleaned;
}

Json array_of(const std::vector<std::string>& texts) {
  Json a = Json::array();
  for (const auto& t : texts) a.push(t);
  return a;
}

// The tasks linked to a changeset; empty when none is linked or the request
// fails.
std::string changeset_tasks(const ctx::Ctx& lib, const Uuid& id) {
  // The tasks are an extra: a missing server, a failed request or an unexpected body gives an
  // empty string, and the changeset is shown without the section instead of failing the command.
  auto sp = ctx::server_and_project(lib);
  if (!sp) return {};
  auto client = ctx::client_for(lib, sp->server);
  if (!client) return {};
  auto r = (*client)->get(client::changeset_path(sp->project, id) + "/tasks");
  if (!r || !r->body.is_array() || r->body.as_array()->empty()) return {};
  std::string out = "\n### Tasks\n\n";
  for (const Json& t : *r->body.as_array()) {
    const Json* number = t.find("number");
    const Json* title = t.find("title");
    const Json* state = t.find("state");
    const Json* completes = t.find("completes");
    // One entry without a number, title or state drops the whole section, including the lines
    // already built, so that a partial list is not taken for the full one. `completes` is optional
    // and counts as false when missing.
    if (!number || !number->as_u64() || !title || !title->as_string() || !state || !state->as_string()) return {};
    bool c = completes && completes->as_bool() && *completes->as_bool();
    out += fmt::format("- **#{}** {} — {}{}\n", *number->as_u64(), *title->as_string(), *state->as_string(),
                       c ? "; landing this changeset completes it" : "");
  }
  return out;
}

}  // namespace

std::string file_change_line(const FileChange& c) {
  // Renames are settled first, because the kinds below look only at the old and new sides. An old
  // side on a rename means that the target path already held a file, hence "(replacing it)".
  if (c.renamed_from)
    return fmt::format("- renamed `{}` → `{}`{}\n", *c.renamed_from, c.path, c.old ? " (replacing it)" : "");
  std::string kind;
  if (c.old && !c.new_) return fmt::format("- deleted `{}`\n", c.path);
  if (c.new_ && !c.old) kind = "added";
  else if (c.old && c.new_ && c.old->blob == c.new_->blob) kind = "mode";
  else kind = "modified";
  bool link = c.new_ && c.new_->link;
  return fmt::format("- {} `{}`{}\n", kind, c.path, link ? " (symlink)" : "");
}

// Shared by revisions and comparisons. `value` must already be a JSON object, since the diff is
// set as a key on it. The closing fence is added without a line break of its own, so the diff has
// to end with one.
void files_section(const std::vector<FileChange>& changes, const std::optional<std::string>& diff, std::string& text,
                   Json& value) {
  text += "\n### Files\n\n";
  for (const auto& c : changes) text += file_change_line(c);
  if (changes.empty()) text += "No files changed.\n";
  if (diff) {
    value.set("diff", *diff);
    text += "\n```diff\n" + *diff + "```\n";
  }
}

// Builds the tail of an attestation line. Title "ok" with 1536 bytes of details gives ": ok
// (details: 1.5 KB, `--details`)"; size 0 means there are no details, so only the title part is
// left, or nothing at all.
std::string attestation_suffix(const std::string& title, uint64_t size) {
  std::string part = title.empty() ? std::string() : ": " + title;
  if (size == 0) return part;
  std::string shown;
  // The units are powers of 1024: 1023 prints as "1023 bytes", 1024 as "1.0 KB" and 1048576 as
  // "1.0 MB".
  if (size <= 1023) shown = fmt::format("{} bytes", size);
  else if (size > 1048575) shown = fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
  else shown = fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
  return fmt::format("{} (details: {}, `--details`)", part, shown);
}

// Details whose longest backtick run is 4 get a fence of 5, and those with runs of 2 or fewer get
// the usual 3. The SHA-256 printed is the one that came with the text; it is not computed here.
std::string details_block(const std::string& label, const api::AttestationText& t) {
  std::string details = lossy_utf8(t.details);
  // A fence longer than any run of backticks in the details, so that none
  // of them closes it.
  std::string fence(std::max<size_t>(3, longest_backtick_run(details) + 1), '`');
  return fmt::format("\n### Details of {} (#{}): {} {}\n\nSHA-256 `{}`\n\n{}text\n{}\n{}\n", label, t.id,
                     t.passed ? "passed" : "failed", t.title, hash::to_hex(t.details_sha256), fence, details, fence);
}

CommandError message_error(std::string message) { return CommandError::other(std::move(message)); }

CommandOutput render_show_changeset(const api::ShowChangeset& s, const std::string& tasks) {
  const api::ChangesetInfo& c = s.changeset;
  std::string out = fmt::format("## `{}` {}\n\n", short_id(c.id), c.title);
  if (!c.description.empty()) out += c.description + "\n\n";
  std::string note;
  // A landed changeset shows its revision whatever its state says. Draft or ready is shown only
  // while the changeset is active or conflicted; in other states the note stays empty.
  if (c.landed_seq) note = fmt::format(" at seq {}", *c.landed_seq);
  else if (c.state == "active" || c.state == "conflicted")
    note = c.draft ? ", draft (`trov ready --mark` once it could land)" : ", ready";
  out += fmt::format(
      "- id: `{}`\n- state: {}{}\n- version: v{} (anchored to seq {})\n- owner: {} (last change by persona `{}`)\n"
      "- namespace: `{}`{}\n",
      c.id.to_string(), c.state, note, c.version, c.base_seq, c.owner, c.persona, c.namespace_,
      c.shared ? "" : " (private)");
  if (c.topic) {
    if (c.topic_description.empty()) out += fmt::format("- topic: `{}`\n", *c.topic);
    else out += fmt::format("- topic: `{}` — {}\n", *c.topic, c.topic_description);
  }
  if (c.after) out += fmt::format("- builds on: `{}` (lands after it)\n", short_id(*c.after));
  if (!c.stack.empty()) out += fmt::format("- stack: {}\n", c.stack);
  if (!c.conflicts.empty()) {
    out += "\n**Conflicts with tip:**\n";
    for (const auto& k : c.conflicts) out += fmt::format("- `{}`: {}\n", k.path, k.reason);
  }
  // files_section is not used here because the diff of a changeset comes last, after the versions.
  // When the change list is absent the heading stands alone.
  out += "\n### Files\n\n";
  if (c.changes)
    for (const auto& f : *c.changes) out += file_change_line(f);
  if (!c.attestations.empty()) {
    out += "\n### Attestations\n\n";
    for (const auto& a : c.attestations)
      out += fmt::format("- {} **{}** on v{} by {} ({}){}\n", a.passed ? "pass" : "FAIL", a.kind, a.version, a.user,
                         a.persona, attestation_suffix(title_or_note(a.title, a.note), a.details_bytes));
  }
  out += tasks;
  out += "\n### Versions\n\n";
  for (size_t i = 0; i < s.versions.size(); ++i) {
    // A first version without files says nothing once there are others, so it is left out of the
    // text. A lone empty version is still listed, and the JSON below keeps them all.
    if (i == 0 && s.versions.size() > 1 && s.versions[0].changes.empty()) continue;
    out += version_lines(s.versions[i]);
  }
  if (s.diff) out += "\n```diff\n" + *s.diff + "```\n";
  Json value = record_json(c);
  // Keys can be set only on an object, so the additions are skipped if the record came out as
  // anything else. show() makes the same test before adding details and projections.
  if (value.is_object()) {
    value.set("versions", record_json(s.versions));
    if (s.diff) value.set("diff", *s.diff);
  }
  return CommandOutput{std::move(out), std::move(value)};
}

CommandOutput render_show_revision(const api::ShowRevision& s) {
  const client::LogEntry& e = s.entry;
  std::string out;
  // Revision 0 is the creation of the project, so its heading names the project and the time
  // instead of an author.
  if (e.seq == 0) {
    out = fmt::format("\n## @0 — {} created {}\n\n", s.project, e.created_at);
  } else {
    // A missing user and an empty one both print as "?"; the optional is read only in the branch
    // where it is known to hold text.
    out = fmt::format("## @{} — {} by {} ({}) at {}\n\n", e.seq, revision_kind(e), e.user.value_or("").empty() ? "?" : *e.user,
                      e.persona.value_or("?"), e.created_at);
  }
  if (e.abandoned_by)
    out += fmt::format("**Abandoned:** the mainline was reset past it in @{}; what landed here was archived.\n\n",
                       *e.abandoned_by);
  out += fmt::format("- tree `{}`\n", hash::to_hex(e.tree));
  for (const auto& c : e.changesets) out += fmt::format("- changeset `{}` {} ({})\n", short_id(c.id), c.title, c.owner);
  if (e.git) {
    out += fmt::format("- git `{}` {} ({})\n", e.git->commit.substr(0, 10), e.git->summary, e.git->author);
    if (!e.git->url.empty())
      out += fmt::format("- from {}{}\n", e.git->url,
                         e.git->into.empty() ? std::string() : fmt::format(" into `{}`", e.git->into));
  }
  if (!s.refs.empty()) {
    std::string names;
    for (size_t i = 0; i < s.refs.size(); ++i) names += (i ? ", " : "") + s.refs[i];
    out += "- refs: " + names + "\n";
  }
  if (!s.attestations.empty()) {
    out += "\n### Attestations\n\n";
    for (const auto& a : s.attestations) {
      std::string sig;
      // `verified` has three states. Absent prints nothing about a signature, false or a missing
      // signer prints a failure, and true names the signer. When the signature does not cover the
      // text, the line says so, to keep readers from trusting the title or note on its strength.
      if (a.verified) {
        if (!*a.verified || !a.signed_by) sig = ", signature does NOT verify";
        else if (a.covers_text) sig = fmt::format(", signed `{}` (verified)", *a.signed_by);
        else sig = fmt::format(", signed `{}` (verified: the verdict, not its text)", *a.signed_by);
      }
      out += fmt::format("- {} **{}** by {} ({}){}{}\n", a.passed ? "pass" : "FAIL", a.kind, a.user, a.persona, sig,
                         attestation_suffix(title_or_note(a.title, a.note), a.details_bytes));
    }
  }
  Json value = log_entry_json(e);
  value.set("changes", record_json(s.changes));
  Json attestations = Json::array();
  for (const auto& a : s.attestations) attestations.push(api::serialize_verified_revision_attestation(a));
  value.set("attestations", std::move(attestations));
  value.set("refs", array_of(s.refs));
  // Appends to both `out` and `value`, so it has to run before they are moved into the result.
  files_section(s.changes, s.diff, out, value);
  return CommandOutput{std::move(out), std::move(value)};
}

CommandOutput render_show_comparison(const std::string& rev, const api::ShowComparison& s) {
  std::string out;
  // A title is present when two versions of one changeset are compared; without one the comparison
  // is about mainline.
  if (s.title)
    out = fmt::format("## {} — {}\n\nWhat changed from version {} to version {}.\n", s.label, *s.title, s.from, s.to);
  else
    out = fmt::format("## {}\n\nWhat changed in mainline.\n", s.label);
  if (s.bases)
    out += fmt::format(
        "\nThe versions build on different mainline revisions (@{} and @{}), so changes that landed in between can "
        "show up here too.\n",
        s.bases->first, s.bases->second);
  Json value = Json::object();
  value.set("rev", rev);
  value.set("id", s.id ? Json(s.id->to_string()) : Json());
  value.set("changes", record_json(s.changes));
  // The `rebased` key is present either way: a pair of base revisions when the versions build on
  // different ones, null otherwise.
  if (s.bases) {
    Json pair = Json::array();
    pair.push(s.bases->first);
    pair.push(s.bases->second);
    value.set("rebased", std::move(pair));
  } else {
    value.set("rebased", Json());
  }
  files_section(s.changes, s.diff, out, value);
  return CommandOutput{std::move(out), std::move(value)};
}

std::string projections_section(const std::vector<api::ProjectionInfo>& list) {
  std::string out = "\n### Projections\n\n";
  if (list.empty()) return out + "None stored (this server keeps them from schema v38 on).\n";
  for (const auto& p : list)
    out += fmt::format("- v{} onto @{} at {} — record `{}`{}{}\n", p.version, p.at_seq, p.created_at,
                       hash::short_hex(p.record), p.conflicted ? ", conflicted" : "",
                       p.stale_seq ? fmt::format(" (left on its projection for @{})", *p.stale_seq) : std::string());
  return out;
}

// The kind of thing `args.id` names is known only from the result, so flags that do not fit it are
// refused after the fetch, not before.
CommandResult<CommandOutput> show(const Ctx& c, const commands::Show& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  api::ShowResult result = TROV_TRY(changesets::show(lib, args.id, args.version, args.diff));

  if (auto* cmp = std::get_if<api::ShowComparison>(&result)) {
    if (args.projections) return std::unexpected(message_error("--projections is for a changeset, not " + args.id));
    if (args.details)
      return std::unexpected(
          message_error("--details is for a changeset or a mainline revision (`@12`), not " + args.id));
    return render_show_comparison(args.id, *cmp);
  }

  if (auto* rev = std::get_if<api::ShowRevision>(&result)) {
    if (args.projections) return std::unexpected(message_error("--projections is for a changeset, not " + args.id));
    // For a revision, `--details` replaces the usual output: the text holds only the details
    // blocks and the JSON is an array of them. For a changeset, further down, they are added to
    // the normal output instead.
    if (!args.details) return render_show_revision(*rev);
    auto sp = TROV_TRY(ctx::server_and_project(lib));
    auto client = TROV_TRY(ctx::client_for(lib, sp.server));
    std::string text;
    Json fetched = Json::array();
    for (const auto& a : rev->attestations) {
      // Zero bytes means there is nothing to fetch. If that holds for every attestation, the array
      // stays empty and the text says so.
      if (a.details_bytes == 0) continue;
      auto t = TROV_TRY(automation::revision_attestation_text(*client, sp.project, rev->entry.seq, a.id,
                                                              a.details_sha256));
      text += details_block(fmt::format("{} on @{}", a.kind, rev->entry.seq), t);
      fetched.push(record_json(t));
    }
    if (fetched.as_array()->empty()) text = "None of its attestations have details.\n";
    return CommandOutput{std::move(text), std::move(fetched)};
  }

  // The other two kinds have returned by now. std::get throws on a mismatch, so a new kind in
  // ShowResult needs its own branch above.
  const auto& cs = std::get<api::ShowChangeset>(result);
  CommandOutput out = render_show_changeset(cs, changeset_tasks(lib, cs.changeset.id));
  if (args.details) {
    auto sp = TROV_TRY(ctx::server_and_project(lib));
    auto client = TROV_TRY(ctx::client_for(lib, sp.server));
    Json fetched = Json::array();
    for (const auto& a : cs.changeset.attestations) {
      if (a.details_bytes == 0) continue;
      // Unlike the tasks, details were asked for by flag, so a failed fetch ends the command with
      // its error instead of leaving a gap.
      auto t = TROV_TRY(automation::attestation_text(*client, sp.project, cs.changeset.id.to_string(), a.id,
                                                     a.details_sha256));
      out.markdown += details_block(fmt::format("{} on v{}", a.kind, a.version), t);
      fetched.push(record_json(t));
    }
    if (fetched.as_array()->empty()) out.markdown += "\nNone of its attestations have details.\n";
    if (out.value.is_object()) out.value.set("details", std::move(fetched));
  }
  if (args.projections) {
    auto list = TROV_TRY(changesets::projections(lib, cs.changeset.id.to_string()));
    out.markdown += projections_section(list);
    if (out.value.is_object()) out.value.set("projections", record_json(list));
  }
  return out;
}

}  // namespace trov::cli::cmd_work
