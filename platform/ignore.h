#pragma once

// Ignore files in the syntax of .gitignore: one pattern a line, "#" comments,
// "!" to re-include, a trailing "/" for directories only, a "/" elsewhere to
// anchor the pattern to the file's directory, "*", "?", "[...]" and "**".
// Matching is case-sensitive. A line that cannot be parsed has no effect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov::platform {

class IgnoreFile {
 public:
  static IgnoreFile parse(std::string_view text);

  // The decision of the last matching line for a path relative to the
  // file's directory: true ignores, false re-includes, none when no line
  // matches.
  std::optional<bool> decide(std::string_view rel_path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::vector<std::string> segments;  // pattern split at "/"
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path
    // An unanchored line that is plain text, or "*" and plain text: matched
    // by comparing (most lines of real ignore files are one or the other).
    enum class Plain : uint8_t { No, Exact, Suffix } plain = Plain::No;
  };
  std::vector<Pattern> patterns_;
  // An anchored pattern against the path's components.
  static bool match_components(const Pattern& p, const std::vector<std::string_view>& components);
};

// Glob of one path component: "*" and "?" never match "/", "[...]" classes
// with "!" or "^" negation and ranges; "\" escapes the next character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace trov::platform
