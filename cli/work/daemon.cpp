/*
 * Runs the library's sync loop and prints the events it reports. The loop gets two callbacks:
 * print_daemon_event, which turns an event into a single message and writes it with a time stamp,
 * and a lambda that records an undo point. Messages for recorded and synced events are condensed
 * from longer rendered reports, and an event whose message comes out empty prints nothing.
 */
#include "cli/work/daemon.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "cli/oplog.h"
#include "cli/work/library.h"
#include "cli/work/record.h"
#include "cli/work/sync_report.h"
#include "core/expected.h"

namespace trov::cli::cmd_work {

namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return std::string(s.substr(a, b - a + 1));
}

// The text's lines without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Stopping at the end of the text means a final line break adds no empty line: "a\n\nb\n" gives
  // "a", "" and "b". The views point into the text, so the caller has to keep that string alive
  // while using them.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string remove_all(std::string text, std::string_view what) {
  // Each search resumes at the same position, because erasing pulls the following text down to it.
  // `what` must not be empty, or the loop would not end.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

std::string daemon_message(const daemon::DaemonEvent& event) {
  using namespace daemon;
  if (const auto* s = std::get_if<Started>(&event))
    return fmt::format("trov daemon watching {} (sync every {}s{}). Ctrl-C to stop.", s->root, s->interval,
                       s->record ? ", recording edits into the current changeset" : "");
  if (const auto* r = std::get_if<Recorded>(&event)) {
    std::string text = print_recorded(r->changeset, r->report);
    for (auto line : lines_of(text))
      if (!is_blank(line)) return trimmed(line);
    return {};
  }
  if (const auto* f = std::get_if<RecordFailed>(&event)) return "record: " + f->message;
  if (const auto* s = std::get_if<Synced>(&event)) {
    std::string text = render_sync_report(s->report);
    std::string out;
    int taken = 0;
    for (auto line : lines_of(text)) {
      if (taken == 3) break;
      // The blank test has to come first, since front() on an empty view is undefined. Headings
      // are skipped too, and at most three of the remaining lines are joined.
      if (is_blank(line) || line.front() == '#') continue;
      // taken++ yields 0 for the first line kept, so only the later ones get a space in front.
      out += (taken++ ? " " : "") + std::string(line);
    }
    return out;
  }
  if (std::holds_alternative<Offline>(event)) return "offline; edits stay batched locally until the server is reachable";
  if (std::holds_alternative<Online>(event)) return "back online";
  if (const auto* m = std::get_if<ProjectMoved>(&event)) return remove_all(m->notice, " Run the command again.");
  const auto& f = std::get<Failed>(event);
  return fmt::format("{} ({})", f.message, f.code);
}

void print_daemon_event(const daemon::DaemonEvent& event) {
  std::string message = daemon_message(event);
  if (message.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // HH:MM:SS takes 8 characters and a terminating null, which fits; a longer format has to stay
  // within 16.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line = fmt::format("{} {}\n", stamp, message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it goes to a file or pipe, so without the flush
  // lines would show up late.
  std::fflush(stdout);
}

CommandResult<CommandOutput> daemon(const Ctx& c, const commands::Daemon& args) {
  ctx::Ctx lib = TROV_TRY(library_ctx(c));
  // Captures c by reference, which relies on the loop not keeping the callback after it returns.
  auto undo_point = [&c](const std::string& command) -> client::Result<void> {
    return oplog::current().record_undo_point(c, command);
  };
  TROV_TRY(daemon::loop()(lib, args.interval, args.record, args.once, print_daemon_event, undo_point));
  CommandOutput out;
  // The events are already on standard output, so the result carries only this mark and no text.
  out.printed = true;
  return out;
}

}  // namespace trov::cli::cmd_work
