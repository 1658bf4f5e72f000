/*
 * Produces the text and JSON for the overview of trov and for help on a single command. For the
 * overview, gather looks at the directory, the worktree, git and the sign-in data and stores what
 * it finds in OverviewFacts; compose_overview then works from those facts alone, so the place, the
 * sign-in line and the suggested steps agree with each other. Descriptions of commands come from
 * the grammar tables and are shortened here. help looks its words up in the same grammar and goes
 * to the overview when there are none.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <system_error>

#include "cli/git_head.h"
#include "cli/git_verbs.h"
#include "cli/grammar/root.h"
#include "cli/work/library.h"
#include "lib/ctx.h"
#include "lib/work/status.h"
#include "lib/worktree/worktree.h"
#include "cli/parser/names.h"
#include "core/names.h"

namespace trov::cli::help {

namespace fs = std::filesystem;

namespace {

// The views do not own their text. They are filled from string literals, which live as long as the
// program.
struct Group {
  std::string_view name;
  std::string_view about;
  // Names of top-level commands, looked up in the grammar when the overview is built.
  std::vector<std::string_view> commands;
};

// Built once, on the first call, and then shared by reference. A new command does not show up in
// the overview until its name is added here, and a name the grammar does not know is listed with
// an empty description, not reported.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"Everyday", "record edits into a changeset, land it, stay on the latest tip",
       {"status", "diff", "new", "record", "sync", "land", "undo", "redo"}},
      {"Changesets in flight", "yours and others', before they land",
       {"list", "show", "switch", "apply", "unapply", "edit", "check", "resolve", "archive", "topic"}},
      {"Sharing and review", "tasks, screenshots, who sees a changeset, and what it needs to land",
       {"task", "image", "move", "namespace", "ready", "draft", "attest"}},
      {"History", "what landed, older revisions, and what is happening", {"log", "blame", "goto", "events", "watch"}},
      {"Setup", "sign in, check out, bring history in",
       {"login", "logout", "whoami", "config", "checkout", "worktree", "view", "import", "update"}},
      {"Agents and automation", "personas, tokens, signing keys, background sync, webhooks",
       {"persona", "token", "key", "daemon", "webhook"}},
      {"Administration", "projects, refs, users, running a server", {"project", "unland", "ref", "admin", "serve"}},
  };
  return g;
}

// Only exactly 1 takes the singular, so 0 gives 0 changesets.
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// canonical() resolves symlinks and fails for a path that does not exist. The path then comes back
// unchanged, so callers get something to show and compare without handling an error.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string login_step() {
  return fmt::format(
      "`trov login <url>` to sign in to your team's server (`trov sync` signs you in to {} when you are signed in "
      "nowhere)",
      kDefaultServer);
}

constexpr std::string_view kServeStep = "`trov serve init --admin <name>`, then `trov serve`, to run a server of your own";

// Builds the list in the order it is shown, so the most pressing step is pushed first. In the
// cases outside a worktree, signing in comes first for someone who is signed out, and running a
// server comes last.
std::vector<std::string> next_for(const OverviewFacts& f) {
  std::vector<std::string> steps;
  const Here& h = f.here;
  bool signed_out = !f.signed_in;
  switch (h.kind) {
    case Here::Kind::Worktree: {
      // The worktree opened but its status could not be built. The steps below depend on its
      // counts, so the only advice is to run the command that reports on it.
      if (!h.status) {
        steps.push_back("`trov status` to see where this worktree stands");
        break;
      }
      const WorktreeSummary& s = *h.status;
      // After trov goto an older revision is on disk and the user's changesets are set aside, so
      // advice about recording and landing would not fit. This case ends here with its own way
      // back to the tip.
      if (s.history) {
        steps.push_back(fmt::format(
            "`trov status` for the changesets that landed in @{} (`trov unapply <id>` takes one out)", s.seq));
        steps.push_back("`trov goto @<n>` to look at another revision");
        steps.push_back("`trov sync` to return to the tip and your changesets");
        break;
      }
      std::string edits = plural(s.unrecorded, "unrecorded edit", "unrecorded edits");
      // Before the other steps, because these changesets wait for a choice by the user.
      if (s.conflicted > 0)
        steps.push_back(fmt::format("`trov status` to see the {} that need a decision, with the commands for each",
                                    plural(s.conflicted, "changeset", "changesets")));
      // Without a current changeset trov record has nowhere to write, so it is not suggested. Both
      // steps can appear: with 3 unrecorded edits and 2 applied changesets the user may start a
      // new changeset or pick one of the two.
      if (!s.current) {
        if (s.unrecorded > 0) steps.push_back(fmt::format("`trov new \"<title>\"` to put the {} in a new changeset", edits));
        if (s.applied > 0)
          steps.push_back("`trov switch <id>` to pick the changeset `trov record` writes to (`trov status` lists them)");
      } else if (s.unrecorded > 0) {
        steps.push_back(fmt::format(
            "`trov diff` to review the {}, then `trov record` to add them to `{}` (or `trov record <hunk>...` for some)",
            edits, *s.current));
      } else {
        // Everything is recorded in the current changeset, so what remains is to get it landed.
        steps.push_back(fmt::format("`trov ready` to see what `{}` still needs, and `trov land` to land it", *s.current));
      }
      // Nothing in progress. With no current changeset either, the block above has added nothing,
      // and these three steps give the user a place to start.
      if (s.unrecorded == 0 && s.applied == 0) {
        steps.push_back("`trov task claim` to take the most urgent task ready for you (`trov task list` shows them all)");
        steps.push_back("`trov new \"<title>\"` to start a changeset, then edit files and `trov record`");
        steps.push_back("`trov list` for what is in flight, `trov log` for what landed");
      }
      steps.push_back("`trov sync` to pick up the latest tip");
      break;
    }
    // Three cases: the top of a repository with commits, the top of one without a known commit,
    // and a directory further down. In the last, the step first changes to the top, since only
    // there does the sync bring the git history.
    case Here::Kind::Git:
      if (signed_out) steps.push_back(login_step());
      if (h.top && h.commits && h.branch)
        steps.push_back(fmt::format(
            "`trov sync` to make this repository {} on {}, with its {} on `{}` as history (`--no-git-history` for "
            "just the files)",
            f.project_label, f.suggestion_server, plural(*h.commits, "commit", "commits"), *h.branch));
      else if (h.top)
        steps.push_back(fmt::format("`trov sync` to make this folder {} on {}; the files here land as its first revision",
                                    f.project_label, f.suggestion_server));
      else
        steps.push_back(fmt::format("`cd {}`, then `trov sync`, to make the repository a project, with its git history",
                                    shell_quote(h.root.string())));
      steps.push_back("`trov checkout <project>` in another folder to work on a project that is already there");
      if (signed_out) steps.emplace_back(kServeStep);
      break;
    // The dot in the checkout step puts the project into this folder, which works as advice
    // because the folder is empty. The Folder case leaves it out and points to a new folder.
    case Here::Kind::Empty:
      if (signed_out) steps.push_back(login_step());
      steps.push_back("`trov checkout <project> .` to check out a project here (`trov project list` shows the ones you can see)");
      steps.push_back(fmt::format("`trov sync` to start {} here, on {}", f.project_label, f.suggestion_server));
      if (signed_out) steps.emplace_back(kServeStep);
      break;
    case Here::Kind::Folder:
      if (signed_out) steps.push_back(login_step());
      steps.push_back(fmt::format("`trov sync` to make this folder {} on {}; the files here land as its first revision",
                                  f.project_label, f.suggestion_server));
      steps.push_back("`trov checkout <project>` to check out a project that is already there into a new folder");
      if (signed_out) steps.emplace_back(kServeStep);
      break;
    // No step syncs this folder itself, since that would turn a home directory or a whole file
    // system into a project. The user is sent to a new folder instead.
    case Here::Kind::TooBig:
      if (signed_out) steps.push_back(login_step());
      steps.push_back("`trov checkout <project>` to check out a project into a new folder");
      steps.push_back("`mkdir <name> && cd <name> && trov sync` to start a new project");
      if (signed_out) steps.emplace_back(kServeStep);
      break;
  }
  return steps;
}

// One sentence on where the user is, in Markdown. The Worktree case depends on how much is known:
// no status, an older revision, or the normal state with its counts.
std::string place_line(const OverviewFacts& f) {
  const Here& h = f.here;
  std::string dir = fmt::format("`{}`", f.dir.string());
  // Both returns must have the same type for the lambda's return type to be deduced, hence the
  // explicit std::string around the literal.
  auto commit_part = [&] {
    if (h.commits && h.branch)
      return fmt::format(" ({} on `{}`)", plural(*h.commits, "commit", "commits"), *h.branch);
    return std::string(" (no commits yet)");
  };
  switch (h.kind) {
    case Here::Kind::Worktree: {
      if (!h.status) return fmt::format("{} is a worktree of **{}** on {}.", dir, h.project, h.server);
      const WorktreeSummary& s = *h.status;
      std::string edits = plural(s.unrecorded, "unrecorded edit", "unrecorded edits");
      if (s.history)
        return fmt::format(
            "{} is a worktree of **{}** on {}, looking at the older revision @{} (`trov sync` returns to the tip): {}.",
            dir, h.project, h.server, s.seq, edits);
      // The sentence is put together from pieces, and optional ones are left out. With 2 applied,
      // ab12 current, 1 unrecorded edit and no conflicts it reads: 2 changesets applied (ab12 is
      // current), 1 unrecorded edit.
      std::string parts = plural(s.applied, "changeset applied", "changesets applied");
      if (s.current) parts += fmt::format(" (`{}` is current)", *s.current);
      parts += ", " + edits;
      if (s.conflicted > 0)
        parts += fmt::format(", {} that need a decision", plural(s.conflicted, "changeset", "changesets"));
      return fmt::format("{} is a worktree of **{}** on {}, at seq {}: {}.", dir, h.project, h.server, s.seq, parts);
    }
    case Here::Kind::Git:
      if (h.top) return fmt::format("{} is a git repository{}, not a trov worktree yet.", dir, commit_part());
      return fmt::format("{} is inside the git repository `{}`{}, not a trov worktree.", dir, h.root.string(),
                         commit_part());
    case Here::Kind::Empty: return fmt::format("{} is an empty folder.", dir);
    case Here::Kind::Folder: return fmt::format("{} is not a trov worktree.", dir);
    case Here::Kind::TooBig:
      return fmt::format("{} is not a trov worktree, and too big a folder to make a project of.", dir);
  }
  // Reached only if kind holds none of the values above; each case returns by itself.
  return {};
}

// The JSON form of the facts behind place_line. The kind strings are what scripts compare with, so
// renaming one breaks them.
Json here_json(const Here& h) {
  Json o = Json::object();
  switch (h.kind) {
    case Here::Kind::Worktree: {
      o.set("kind", "worktree");
      o.set("project", h.project);
      o.set("server", h.server);
      if (h.status) {
        const WorktreeSummary& s = *h.status;
        Json st = Json::object();
        st.set("seq", s.seq);
        st.set("applied", s.applied);
        // The key is set in both cases, with a default Json value when there is no current
        // changeset, so readers need not test whether it exists. Branch, commits and status follow
        // the same rule.
        st.set("current", s.current ? Json(*s.current) : Json());
        st.set("unrecorded", s.unrecorded);
        st.set("conflicted", s.conflicted);
        // Unlike its neighbours this key is present only when true, so a reader has to take its
        // absence as false.
        if (s.history) st.set("history", true);
        o.set("status", std::move(st));
      } else {
        o.set("status", Json());
      }
      break;
    }
    case Here::Kind::Git:
      o.set("kind", "git");
      o.set("root", h.root.string());
      o.set("top", h.top);
      o.set("branch", h.branch ? Json(*h.branch) : Json());
      o.set("commits", h.commits ? Json(*h.commits) : Json());
      break;
    case Here::Kind::Empty: o.set("kind", "empty"); break;
    case Here::Kind::Folder: o.set("kind", "folder"); break;
    case Here::Kind::TooBig: o.set("kind", "too_big"); break;
  }
  return o;
}

}  // namespace

// Shortens an about text to one list line in five steps: collapse white space, keep the first
// sentence, drop final periods, cut a long part after a colon, and remove asides with commands in
// them. The order matters, since the length after the colon is measured on the first sentence and
// not on the whole text.
std::string summarize(std::string_view description) {
  // Collapse white space.
  std::string text;
  // Remembers that white space was seen and writes it only before the next visible character.
  // Leading space is dropped because text is still empty, and trailing space because nothing
  // follows it.
  bool space = false;
  for (char c : description) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !text.empty()) text += ' ';
    space = false;
    text += c;
  }
  // Any period followed by a space ends the sentence, also one in an abbreviation. The text of
  // goto is cut inside its e.g. this way, and the colon rule below then leaves Look at an older
  // mainline revision.
  if (size_t stop = text.find(". "); stop != std::string::npos) text.resize(stop);
  while (!text.empty() && text.back() == '.') text.pop_back();
  // The 2 skips the colon and the space, so the part after them is measured; since both were
  // found, the subtraction cannot go below zero. Up to 50 characters stay: the text of task has 47
  // after its colon and is kept whole, while that of image is longer and becomes Images for
  // Markdown.
  if (size_t colon = text.find(": "); colon != std::string::npos && text.size() - (colon + 2) > 50)
    text.resize(colon);
  // Drop the asides that hold a backtick.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The search includes the space before the parenthesis, so removing an aside does not leave
    // two spaces behind.
    size_t open = text.find(" (", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // Takes the first closing parenthesis, so asides are treated as not nested. Without one, the
    // rest of the text is copied as it is.
    size_t close = text.find(')', open + 2);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // A view into text, valid because text is not changed during this loop.
    std::string_view aside(text.data() + open, close + 1 - open);
    out.append(text, i, open - i);
    // Asides in plain words stay, as (with its series) does in the text of check. Those with a
    // backtick hold a command or a flag and are too detailed for one line.
    if (aside.find('`') == std::string_view::npos) out.append(aside);
    i = close + 1;
  }
  return out;
}

// Searches top-level commands only, so a subcommand such as split gives an empty string, as does
// an unknown name or a command without an about text.
std::string command_summary(std::string_view name) {
  for (const parser::Command& c : grammar::root_command().subs())
    if (parser::command_matches(c, name)) return c.about.empty() ? std::string() : summarize(c.about);
  return {};
}

// Makes a path fit for pasting into a shell command. Text made only of letters, digits and a few
// signs is returned without quotes, which keeps the usual suggestion easy to read; a space or a
// byte outside ASCII causes quoting.
std::string shell_quote(std::string_view text) {
  bool safe = true;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-~+").find(static_cast<char>(c)) != std::string_view::npos;
    safe = safe && ok;
  }
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and a new string is opened. The name it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

// Turns a folder name into a project name by replacing each run of other characters with one dash
// and trimming the ends. My App (v2) first becomes My-App-v2- and then My-App-v2.
std::optional<std::string> suggest_project_name(std::string_view name) {
  std::string kept;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Only the first byte of a multi-byte character gets as far as the dash rule below, so such a
    // character counts once.
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) kept += static_cast<char>(c);
    else if (!kept.empty() && kept.back() != '-') kept += '-';
  }
  // Dashes at the front can come from the name itself, as a dash is a kept character. If nothing
  // but dashes is left, or nothing at all, there is no name to suggest.
  size_t b = kept.find_first_not_of('-');
  if (b == std::string::npos) return std::nullopt;
  size_t e = kept.find_last_not_of('-');
  kept = kept.substr(b, e - b + 1);
  // The cleaned name can still break the rules for project names, which check_name decides. No
  // suggestion is made then, so callers do not offer a name that would be refused.
  if (!check_name("project", kept)) return std::nullopt;
  return kept;
}

namespace {

// The worktree that contains the context's directory, with its status when
// that can be built; none when there is no worktree or it does not open.
std::optional<Here> worktree_place(const Ctx& ctx) {
  auto lib = cmd_work::library_ctx(ctx);
  if (!lib) return std::nullopt;
  // There are two levels to test: opening can fail, or it can succeed and find no worktree. Both
  // count as no worktree here, so the overview still works and describes the directory in another
  // way.
  auto wt = ctx::open_worktree(*lib);
  if (!wt || !*wt) return std::nullopt;
  Here h;
  h.kind = Here::Kind::Worktree;
  h.project = (*wt)->state.project;
  h.server = (*wt)->state.server;
  // If this fails, h.status stays empty but the place is still a worktree with its project and
  // server. Readers of Here have to test status before using it.
  if (auto st = status::status(*lib)) {
    WorktreeSummary s;
    s.seq = st->seq;
    s.applied = st->applied.size();
    if (st->current) s.current = cmd_work::short_id(*st->current);
    s.unrecorded = st->unrecorded.size();
    s.conflicted = st->conflicted.size();
    s.history = st->history.has_value();
    h.status = s;
  }
  return h;
}

}  // namespace

// The order of the tests decides the answer. A worktree wins over a git repository, and a
// repository wins over the size rule, so a home directory that is itself a repository is reported
// as Git and not as TooBig.
Here decide_place(const Ctx& ctx, const fs::path& dir) {
  if (auto wt = worktree_place(ctx)) return *wt;
  Here h;
  fs::path d = canonical_or(dir);
  std::error_code ec;
  // Walks from the directory up to the root and stops at the nearest repository. It starts from
  // the resolved path, so parents are real directories and not those of a symlink.
  for (fs::path at = d;; at = at.parent_path()) {
    // Tests only that the entry exists, because .git is a plain file and not a directory in linked
    // git worktrees and submodules.
    if (fs::exists(at / ".git", ec)) {
      h.kind = Here::Kind::Git;
      h.root = at;
      h.top = at == d;
      // Without a head commit, branch and commits stay empty, which place_line shows as no commits
      // yet.
      if (auto head = git_head_commit(at)) {
        h.branch = head->branch;
        h.commits = head->commits;
      }
      return h;
    }
    // The parent of the root is the root itself, so without the second test the loop would not
    // end.
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }
  bool is_root = !d.has_parent_path() || d.parent_path() == d;
  // The home path is resolved like d before comparing, otherwise a home directory reached through
  // a symlink would not be recognised.
  auto home = home_dir(ctx.env);
  if (is_root || (home && canonical_or(*home) == d)) {
    h.kind = Here::Kind::TooBig;
    return h;
  }
  // Uses the error code, so a directory that cannot be read does not throw. It is reported as
  // Folder and not as Empty, because nothing is known about its contents.
  fs::directory_iterator it(d, ec);
  if (ec) {
    h.kind = Here::Kind::Folder;
    return h;
  }
  h.kind = Here::Kind::Empty;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // macOS writes this file by itself when a folder is opened in the Finder, so a folder with
    // nothing else counts as empty.
    if (it->path().filename() == ".DS_Store") continue;
    h.kind = Here::Kind::Folder;
    break;
  }
  return h;
}

// Collects what compose_overview needs. Failures do not stop it: a missing server, user or project
// name only leaves a field empty or gives it a general wording.
OverviewFacts gather(const Ctx& ctx) {
  OverviewFacts f;
  f.dir = canonical_or(ctx.dir);
  f.here = decide_place(ctx, ctx.dir);
  std::optional<std::string> server;
  // In a worktree the sign-in line is about the worktree's own server, unless another was asked
  // for. Anywhere else server_url decides.
  if (ctx.server || f.here.kind != Here::Kind::Worktree) {
    if (auto s = server_url(ctx)) server = *s;
  } else {
    server = f.here.server;
  }
  if (server) {
    // A stored user for this server comes before a token from the environment. With only the token
    // no user name is known here, so the text says where the sign-in comes from. Without a server
    // neither is tried, and the result is signed out.
    if (auto it = ctx.config.server_users.find(*server); it != ctx.config.server_users.end())
      f.signed_in = SignedIn{*server, it->second};
    else if (ctx.client.token_override)
      f.signed_in = SignedIn{*server, "(token from TROV_TOKEN)"};
  }
  // Asked for again on its own, since the server for a new project may differ from that of the
  // current worktree and must have a value even when none is configured.
  auto s = server_url(ctx);
  f.suggestion_server = s ? *s : std::string(kDefaultServer);
  // A phrase that fits into sentences such as make this folder {}. A project given by the user
  // comes first, then a name made from the folder. At the root the folder name is empty, so the
  // label is a project.
  if (ctx.project) f.project_label = fmt::format("the project **{}**", *ctx.project);
  else if (auto name = suggest_project_name(f.dir.filename().string()))
    f.project_label = fmt::format("the project **{}**", *name);
  else f.project_label = "a project";
  return f;
}

// Builds Markdown and JSON side by side from the same facts, so that both say the same. It reads
// neither the disk nor the context, so the result depends only on f and the grammar.
CommandOutput compose_overview(const OverviewFacts& f) {
  std::string md = "# trov\n\n";
  md += std::string(grammar::root_about) + "\n";
  md += "\n## Here\n\n";
  md += place_line(f) + "\n";
  if (f.signed_in) md += fmt::format("Signed in to {} as **{}**.\n", f.signed_in->server, f.signed_in->user);
  else md += "Not signed in to any server.\n";
  Json groups_json = Json::array();
  for (const Group& g : groups()) {
    md += fmt::format("\n## {}\n\n_{}_\n\n", g.name, g.about);
    Json cmds = Json::array();
    for (std::string_view name : g.commands) {
      // Computed once per command and used for both the list line and the JSON entry.
      std::string about = command_summary(name);
      md += fmt::format("- `trov {}` \u2014 {}\n", name, about);
      Json c = Json::object();
      c.set("name", name);
      c.set("about", about);
      cmds.push(std::move(c));
    }
    Json gj = Json::object();
    gj.set("name", g.name);
    gj.set("about", g.about);
    gj.set("commands", std::move(cmds));
    groups_json.push(std::move(gj));
  }
  md +=
      "\nEvery command takes `--json` (or `--filter <path>`), `--persona <name>`, `--server <url>`, `--project "
      "<name>` and `-C <dir>`. `trov help <command>` (or `trov <command> --help`) shows one in full.\n";
  // Kept in a variable because the steps are used twice: as Markdown here and as the next array
  // further down.
  std::vector<std::string> steps = next_for(f);
  md += output::next_steps(steps);

  CommandOutput out;
  out.markdown = std::move(md);
  Json v = Json::object();
  v.set("dir", f.dir.string());
  v.set("here", here_json(f.here));
  // The key signed_in is set in both cases, so a script can read it without first testing that it
  // exists.
  if (f.signed_in) {
    Json s = Json::object();
    s.set("server", f.signed_in->server);
    s.set("user", f.signed_in->user);
    v.set("signed_in", std::move(s));
  } else {
    v.set("signed_in", Json());
  }
  v.set("groups", std::move(groups_json));
  Json next = Json::array();
  for (auto& s : steps) next.push(Json(s));
  v.set("next", std::move(next));
  out.value = std::move(v);
  return out;
}

CommandResult<CommandOutput> overview(const Ctx& ctx) { return compose_overview(gather(ctx)); }

// The words are the path to a command, such as task and split. The result carries the same help
// text as Markdown and inside the JSON value.
CommandResult<CommandOutput> help(const Ctx& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return overview(ctx);
  const parser::Command& root = grammar::root_command();
  auto chain = parser::find(root, words);
  if (!chain) {
    // The path of the error starts with the root command, so one less is the number of words that
    // matched and also the index of the first that did not. For task foo the path is root and
    // task: matched is 1, and the message says that trov task has no command foo.
    size_t matched = chain.error().path.size() - 1;
    // Only when the first word is unknown can it be a git verb typed out of habit. After a
    // matching word such as task, a git hint would mislead.
    if (matched == 0)
      if (auto git = git_command_error(words[0])) return std::unexpected(CommandError(std::move(*git)));
    std::string path = "trov";
    for (size_t i = 0; i < matched; ++i) path += " " + words[i];
    return std::unexpected(CommandError(UserError::make(fmt::format("`{}` has no command {}", path, words[matched]),
                                                        fmt::format("`{} --help` lists them", path))));
  }
  CommandOutput out;
  out.markdown = parser::long_help(*chain, ctx.env);
  // Repeats the words as they were given, so an alias such as breakdown is not replaced by the
  // command's main name.
  std::string command = "trov";
  for (const auto& w : words) command += " " + w;
  Json v = Json::object();
  v.set("command", command);
  v.set("help", out.markdown);
  out.value = std::move(v);
  return out;
}

}  // namespace trov::cli::help
