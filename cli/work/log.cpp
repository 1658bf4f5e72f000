/*
 * Fetches the mainline history and the blame of a file through the library, then renders each as
 * Markdown with the records' JSON beside it. The handlers at the end do the calls; the render
 * functions only format what came back. Text widths are counted in code points, not bytes, so that
 * cutting never splits a character and the padding of the blame columns is not thrown off by
 * multi-byte names.
 */
#include "cli/work/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "cli/work/library.h"
#include "core/expected.h"
#include "core/hash.h"
#include "core/quote.h"
#include "api/shared_records.h"

namespace trov::cli::cmd_work {

namespace {

std::string joined_seqs(const std::vector<uint64_t>& seqs) {
  std::string out;
  for (size_t i = 0; i < seqs.size(); ++i) out += fmt::format("{}@{}", i ? ", " : "", seqs[i]);
  return out;
}

// Characters (code points) of UTF-8 text.
size_t char_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a two-byte "é" counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The text cut to at most `limit` characters, the last one "…" when cut.
std::string cut(std::string_view s, size_t limit) {
  if (char_count(s) <= limit) return std::string(s);
  size_t kept = 0, i = 0;
  // With a limit of 12, a text of 13 characters keeps its first 11 and gains the ellipsis. The
  // loop stops on the first byte of the next character, so the cut falls between characters. The
  // limit must be at least 1, since limit - 1 would wrap at 0.
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (kept == limit - 1) break;
      ++kept;
    }
  }
  return std::string(s.substr(0, i)) + "\u2026";
}

std::string pad_right(const std::string& s, size_t width) {
  // Text wider than the column is returned whole, as padding never cuts.
  size_t n = char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}
std::string pad_left(const std::string& s, size_t width) {
  size_t n = char_count(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

}  // namespace

std::string revision_kind(const client::LogEntry& e) {
  // The first match wins, so an entry that undid others is called that even if it also carries a
  // reset or git record.
  if (!e.unlands.empty()) return "undid " + joined_seqs(e.unlands);
  if (e.reset_to) return fmt::format("reset to @{}", *e.reset_to);
  if (e.git) return "imported";
  return "landed";
}

std::string render_log(const history::LogPage& page, uint64_t limit, const LogShown& shown) {
  std::vector<std::string> filters;
  if (page.path) filters.push_back(fmt::format("touching `{}`", *page.path));
  if (shown.search) filters.push_back("matching " + trov::quoted(*shown.search));
  if (shown.by) filters.push_back("by " + *shown.by);
  if (shown.since) filters.push_back("since " + *shown.since);
  if (shown.until) filters.push_back("before " + *shown.until);
  std::string out = "## Mainline of " + page.project;
  for (size_t i = 0; i < filters.size(); ++i) out += (i ? ", " : " ") + filters[i];
  out += "\n\n";

  for (const auto& e : page.entries) {
    // Revision 0 is the creation of the project, so it gets a short line without files, tree or
    // changesets.
    if (e.seq == 0) {
      out += fmt::format("- **@0** — project created {}\n", e.created_at);
      continue;
    }
    std::string mark;
    if (e.unlanded_by) mark = fmt::format(" ~~undone~~ (in @{}, back in flight)", *e.unlanded_by);
    else if (e.abandoned_by) mark = fmt::format(" ~~abandoned~~ (reset in @{})", *e.abandoned_by);
    out += fmt::format("- **@{}**{} — {} file(s), {} by {} ({}) at {} — tree `{}`\n", e.seq, mark, e.files_changed,
                       revision_kind(e), e.user.value_or(""), e.persona.value_or(""), e.created_at, hash::short_hex(e.tree));
    for (const auto& c : e.changesets)
      out += fmt::format("  - `{}` {} ({})\n", short_id(c.id), c.title, c.owner);
    if (e.git) {
      out += fmt::format("  - git `{}` {} ({})\n", e.git->commit.substr(0, 10), e.git->summary, e.git->author);
      if (!e.git->url.empty())
        out += fmt::format("    from {}{}\n", e.git->url,
                           e.git->into.empty() ? std::string() : fmt::format(" into `{}`", e.git->into));
    }
  }

  uint64_t k = page.entries.size();
  if (k == 0) {
    bool filtered = shown.search || shown.by || shown.since || shown.until || page.path;
    // "Nothing yet" is said only of an unfiltered first page. A later page or a filter can be
    // empty although the log is not.
    out += (!filtered && shown.page < 2) ? "Nothing yet.\n" : "No revisions match.\n";
  }
  uint64_t current = std::max<uint64_t>(shown.page, 1);
  if (page.total) {
    // Pages count from 1, and 0 means the first too. Page 3 with a limit of 20 starts at offset
    // 40; if it holds 5 entries of 45, the line reads "41–45 of 45" and offers no further page.
    uint64_t offset = shown.page >= 1 ? (shown.page - 1) * limit : 0;
    if (k > 0) out += fmt::format("\n{}\u2013{} of {}", offset + 1, offset + k, *page.total);
    if (*page.total > offset + k) out += fmt::format("; older ones with `--page {}`", current + 1);
    out += "\n";
  } else if (k > 0 && k == limit && page.entries.back().seq != 0) {
    // Without a total, a full page is the only sign that more may follow, except when it ends with
    // revision 0, which has nothing before it.
    out += fmt::format("\nOlder ones with `--page {}`.\n", current + 1);
  }
  return out;
}

std::string render_blame(const history::BlameResult& b) {
  // Two passes are needed: the cells of every row are made first, because a column's width is
  // known only after the last row.
  std::vector<std::array<std::string, 5>> rows;
  std::array<size_t, 5> width{};
  for (const auto& l : b.lines) {
    std::array<std::string, 5> r = {
        std::to_string(l.line),
        fmt::format("@{}", l.seq),
        l.changeset_id ? short_id(*l.changeset_id) : "-",
        cut(l.user.value_or("").empty() ? std::string("-") : *l.user, 12),
        cut(l.changeset.value_or("-"), 32),
    };
    // Widths are taken after cutting, so the user column stays within 12 characters and the title
    // column within 32.
    for (size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], char_count(r[i]));
    rows.push_back(std::move(r));
  }
  std::string out = fmt::format("## Blame for `{}`\n\n```\n", b.path);
  for (size_t n = 0; n < rows.size(); ++n) {
    const auto& r = rows[n];
    out += fmt::format("{} {} {} {} {} | {}\n", pad_left(r[0], width[0]), pad_right(r[1], width[1]),
                       pad_right(r[2], width[2]), pad_right(r[3], width[3]), pad_right(r[4], width[4]),
                       b.lines[n].text);
  }
  out += "```\n";
  if (!b.lines.empty()) {
    const auto& first = b.lines.front();
    // The suggested command uses the first line as its example, falling back to the revision
    // number when that line has no changeset id.
    std::string rev = first.changeset_id ? short_id(*first.changeset_id) : fmt::format("@{}", first.seq);
    out += output::next_steps({fmt::format("`trov show {}` (a changeset id or `@N` from a line) to see the change", rev)});
  }
  return out;
}

Json log_entry_json(const client::LogEntry& e) { return record_json(e); }

Json blame_line_json(const client::BlameLine& l) { return record_json(l); }

CommandResult<CommandOutput> log(const Ctx& c, const commands::Log& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  // Pages 0 and 1 both go to the library as 0, while LogShown below keeps the number as typed for
  // the closing line.
  history::LogFilters filters{args.search, args.by, args.since, args.until, args.page > 1 ? args.page : 0};
  history::LogPage page = TROV_TRY(history::log(lib, args.path, args.limit, filters));
  LogShown shown{args.search, args.by, args.since, args.until, args.page};
  CommandOutput out;
  out.markdown = render_log(page, args.limit, shown);
  Json entries = Json::array();
  for (const auto& e : page.entries) entries.push(log_entry_json(e));
  out.value = std::move(entries);
  return out;
}

CommandResult<CommandOutput> blame(const Ctx& c, const commands::Blame& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  history::BlameResult b = TROV_TRY(history::blame(lib, args.path, args.seq));
  CommandOutput out;
  out.markdown = render_blame(b);
  Json lines = Json::array();
  for (const auto& l : b.lines) lines.push(blame_line_json(l));
  out.value = std::move(lines);
  return out;
}

}  // namespace trov::cli::cmd_work
