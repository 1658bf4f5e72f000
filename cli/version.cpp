/*
 * Builds the answers of the version and update commands and draws the download progress. Both rest
 * on the update module: version makes a short check that may fail unnoticed, while update either
 * checks and reports errors or installs. During an install, each progress call goes to draw, which
 * keeps its timing in a ProgressState local to that one command and writes to standard error,
 * apart from the command's own output.
 */
#include "cli/version.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cli/update.h"
#include "core/build_info.h"
#include "core/expected.h"

namespace trov::cli::version {

using Clock = std::chrono::steady_clock;

std::string byte_size(uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
}

CommandOutput version(const parser::Env& env) {
  CommandOutput out;
  out.markdown = fmt::format("trov {} ({})\n", build::version, build::target);
  bool run = true;
  // Empty and "0" leave the check on; other values turn it off, "false" included.
  if (auto it = env.find("TROV_NO_UPDATE_CHECK"); it != env.end()) run = it->second.empty() || it->second == "0";
  std::optional<update::UpdateCheck> check;
  // A failed check is dropped, so the version still prints without a network; `latest` is then
  // null in the JSON. The limit is 2.5 seconds to keep the command quick.
  if (run)
    if (auto c = update::check(update::releases_base(env), std::chrono::milliseconds(2500))) check = *c;
  // Unlike in update's JSON, `newer` here also requires a build for this platform, since the text
  // offers to install it.
  bool newer = check && check->newer && check->available;
  if (newer) out.markdown += fmt::format("\ntrov {} is out: `trov update` installs it.\n", check->latest);
  Json v = Json::object();
  v.set("version", build::version);
  v.set("target", build::target);
  v.set("latest", check ? Json(check->latest) : Json());
  v.set("newer", newer);
  out.value = std::move(v);
  return out;
}

// Starts by returning to the first column and clearing the line, so each call overwrites the last.
// For 3 MiB of 8 MiB, pct is 300 / 8 = 37 rounded down, and 37 / 5 = 7 of the 20 blocks are
// filled. A total of 0 shows 0% instead of dividing by it. The rate waits for 0.2 seconds, as a
// shorter time gives wild figures.
std::string progress_line(std::string_view version, uint64_t done, uint64_t total, double elapsed_seconds) {
  uint64_t pct = total == 0 ? 0 : std::min<uint64_t>(done * 100 / total, 100);
  std::string rate;
  if (elapsed_seconds > 0.2)
    rate = fmt::format(", {}/s", byte_size(static_cast<uint64_t>(static_cast<double>(done) / elapsed_seconds)));
  std::string bar;
  for (uint64_t i = 0; i < 20; ++i) bar += i < pct / 5 ? "\u2588" : "\u2591";
  return fmt::format("\r\x1b[2KDownloading trov {} {} {} of {} ({}%){}", version, bar, byte_size(done), byte_size(total),
                     pct, rate);
}

namespace {

struct ProgressState {
  bool terminal = false;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> last_drawn;
};

// Without a terminal, one plain line is printed on the first call and last_drawn marks it as done,
// so logs do not fill with redraws.
void draw(ProgressState& s, std::string_view version, uint64_t done, uint64_t total) {
  auto now = Clock::now();
  if (!s.started) s.started = now;
  if (!s.terminal) {
    if (!s.last_drawn) {
      std::fprintf(stderr, "Downloading trov %.*s (%s)\u2026\n", static_cast<int>(version.size()), version.data(),
                   byte_size(total).c_str());
      std::fflush(stderr);
      s.last_drawn = now;
    }
    return;
  }
  // Redraws at most every 100 ms, but a call with done equal to total gets through, so the line
  // ends at 100%.
  if (s.last_drawn && now - *s.last_drawn < std::chrono::milliseconds(100) && done < total) return;
  std::string line = progress_line(version, done, total, std::chrono::duration<double>(now - *s.started).count());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  s.last_drawn = now;
}

}  // namespace

CommandResult<CommandOutput> update(const Ctx& ctx, const commands::Update& args) {
  std::string base = update::releases_base(ctx.env);
  CommandOutput out;
  if (args.check) {
    update::UpdateCheck c = TROV_TRY(update::check(base, std::chrono::seconds(10)));
    if (c.newer && c.available)
      out.markdown = fmt::format("trov {} is out (this is {}): `trov update` installs it.\n", c.latest, c.current);
    else if (c.newer)
      out.markdown = fmt::format("trov {} is out, but not built for {} yet.\n", c.latest, c.target);
    else if (c.latest != c.current)
      out.markdown = fmt::format("This is trov {}, newer than the newest release ({}).\n", c.current, c.latest);
    else
      out.markdown = fmt::format("trov {} is the newest release.\n", c.current);
    Json v = Json::object();
    v.set("current", c.current);
    v.set("target", c.target);
    v.set("latest", c.latest);
    v.set("newer", c.newer);
    v.set("available", c.available);
    out.value = std::move(v);
    return out;
  }
  ProgressState state;
  state.terminal = ::isatty(2) == 1;
  auto result = update::install(base, args.to, args.force,
                                [&](std::string_view v, uint64_t done, uint64_t total) { draw(state, v, done, total); });
  // Clears the progress line before success or failure is reported, so neither lands on the end of
  // it.
  if (state.terminal && state.last_drawn) {
    std::fputs("\r\x1b[2K", stderr);
    std::fflush(stderr);
  }
  if (!result) return std::unexpected(std::move(result.error()));
  const update::UpdateOutcome& o = *result;
  std::string reinstall = output::next_steps({"`trov update --force` to reinstall it (e.g. over a local build)"});
  if (o.replaced)
    out.markdown = fmt::format("Updated trov from {} to {} (`{}`).\n", o.from, o.to, o.path.string());
  else if (!args.to)
    out.markdown = fmt::format("trov {} is already the newest release; nothing changed.\n", o.from) + reinstall;
  else
    out.markdown = fmt::format("This is trov {} already (asked for {}); nothing changed.\n", o.from, *args.to) + reinstall;
  Json v = Json::object();
  v.set("from", o.from);
  v.set("to", o.to);
  v.set("path", o.path.string());
  v.set("replaced", o.replaced);
  out.value = std::move(v);
  return out;
}

}  // namespace trov::cli::version
