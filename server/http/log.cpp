/*
 * Filters log events by level, renders each as a text line or a JSON object, and hands the
 * finished line to a single spdlog logger on standard error. The threshold and the logger are
 * function-local statics, built once on first use, even with several threads calling. Only the
 * JSON switch can change while the server runs.
 */
#include "server/http/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/json_writer.h"

namespace trov::log {

namespace {

std::atomic<bool> json_lines{false};

Level threshold() {
  // The environment is read once, so later changes have no effect. Matching is exact: "WARN" in
  // capitals falls back to info.
  static const Level level = [] {
    const char* v = std::getenv("TROV_LOG");
    std::string_view s = v ? v : "info";
    if (s == "debug" || s == "trace") return Level::debug;
    if (s == "warn") return Level::warn;
    if (s == "error") return Level::error;
    return Level::info;
  }();
  return level;
}

spdlog::level::level_enum spd(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// One logger on standard error for the whole server, also spdlog's default,
// so that the layers that log through spdlog directly share its sink and level.
spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("trov", sink);
    // The pattern is the bare message, since write has already put in level and target; anything
    // more would break the JSON lines.
    lg->set_pattern("%v");
    lg->set_level(spd(threshold()));
    // Flushes after every message, so lines are not left in a buffer if the process dies.
    lg->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(lg);
    return lg;
  }();
  return *l;
}

const char* name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void use_json(bool on) {
  json_lines = on;
  // Builds the logger now, which also installs it as spdlog's default instead of waiting for the
  // first write.
  logger();
}

bool enabled(Level level) { return level >= threshold(); }

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level)) return;
  std::string line;
  if (json_lines) {
    json::Writer w(line);
    w.begin_object();
    w.key("level");
    w.string(name(level));
    w.key("target");
    w.string(target);
    w.key("message");
    w.string(message);
    for (const auto& f : fields) {
      w.key(f.name);
      if (f.number) {
        // A number field must hold decimal digits; text without leading digits would be written as
        // 0.
        w.u64(std::strtoull(f.value.c_str(), nullptr, 10));
      } else {
        w.string(f.value);
      }
    }
    w.end_object();
  } else {
    line = fmt::format("{:>5} {}: {}", name(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  }
  // The line is passed as an argument, not as the format, so braces in it (all JSON lines have
  // them) are not parsed.
  logger().log(spd(level), "{}", line);
}

}  // namespace trov::log
