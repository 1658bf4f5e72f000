/*
 * Turns the text of an ignore file into a list of patterns and decides a path by trying them from
 * the last line to the first. Parsing sorts the patterns once: a plain name, or "*" followed by
 * plain text, is later compared directly, other patterns without an inner or leading slash are
 * globbed against the last component, and the rest go through match_components one component at a
 * time. Both matchers go back to one remembered star instead of recursing. A decision covers only
 * the path asked about, so callers have to ask about its parent directories themselves.
 */
#include "platform/ignore.h"

namespace trov::platform {

namespace {

// One "[...]" class at pattern[pi] (pattern[pi] == '['); on success sets
// `matched` and returns the index just after the closing bracket, else npos
// (an unclosed class).
size_t match_class(std::string_view p, size_t pi, unsigned char c, bool& matched) {
  size_t i = pi + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == '\\' && i + 1 < p.size()) lo = static_cast<unsigned char>(p[++i]);
    unsigned char hi = lo;
    // A "-" just before the closing bracket makes no range: "[a-]" matches "a" or "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = static_cast<unsigned char>(p[i + 2]);
      if (hi == '\\' && i + 3 < p.size()) {
        hi = static_cast<unsigned char>(p[i + 3]);
        ++i;
      }
      i += 2;
    }
    // The scan goes on after a hit, because the caller needs the index past the closing bracket.
    if (c >= lo && c <= hi) hit = true;
    ++i;
  }
  if (i >= p.size()) return std::string_view::npos;
  matched = hit != negate;
  return i + 1;
}

// Matches one pattern element at p[pi] against t[ti] (not '*').
// Returns the next pattern index, or npos when it does not match.
size_t match_one(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  if (ti >= t.size()) return std::string_view::npos;
  char pc = p[pi];
  unsigned char c = static_cast<unsigned char>(t[ti]);
  if (pc == '?') return c == '/' ? std::string_view::npos : pi + 1;
  if (pc == '[') {
    bool m = false;
    size_t next = match_class(p, pi, c, m);
    if (next == std::string_view::npos) {
      // An unclosed bracket stands for itself.
      return c == '[' ? pi + 1 : std::string_view::npos;
    }
    // Even a negated class such as "[!a]" refuses "/".
    return m && c != '/' ? next : std::string_view::npos;
  }
  if (pc == '\\' && pi + 1 < p.size()) return static_cast<unsigned char>(p[pi + 1]) == c ? pi + 2 : std::string_view::npos;
  return static_cast<unsigned char>(pc) == c ? pi + 1 : std::string_view::npos;
}

// The pieces are views into s, which has to outlive them. The result is never empty, since ""
// gives one empty piece; decide() relies on this to tell whether it has split the path yet.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  // Two-pointer matching with one remembered star: linear in practice and
  // without recursion.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // The star takes nothing at first and grows by one character each time what follows it
      // fails.
      star_p = pi++;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      size_t next = match_one(p, pi, t, ti);
      if (next != std::string_view::npos) {
        pi = next;
        ++ti;
        continue;
      }
    }
    // With "*ab" against "aab", "b" fails at index 1, so the star takes the first "a" and matching
    // resumes with "ab" at index 1. star_t never passes ti, which keeps the index in range.
    if (star_p != std::string_view::npos && t[star_t] != '/') {
      pi = star_p + 1;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One past the end stops the loop; a newline at the very end only yields a last empty line,
    // which is skipped.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Pattern pat;
    if (line[0] == '!') {
      pat.negate = true;
      line.remove_prefix(1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // The trailing slash is already gone and a leading one is still there, so "build/" stays
    // unanchored while "/build" is anchored.
    if (line.find('/') != std::string_view::npos) pat.anchored = true;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    // A pattern with an unclosed class or a dangling escape cannot be parsed.
    bool bad = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        if (i + 1 == line.size()) bad = true;
        ++i;
      } else if (line[i] == '[') {
        bool m = false;
        if (match_class(line, i, 0, m) == std::string_view::npos) bad = true;
      }
    }
    if (bad) continue;
    for (auto seg : split(line)) pat.segments.emplace_back(seg);
    if (!pat.anchored) {
      // Without a slash there is exactly one segment.
      std::string& only = pat.segments[0];
      auto special = [](std::string_view t) { return t.find_first_of("*?[\\") != std::string_view::npos; };
      if (!special(only)) {
        pat.plain = Pattern::Plain::Exact;
      } else if (only.size() > 1 && only[0] == '*' && !special(std::string_view(only).substr(1))) {
        // "*.o" is stored as ".o" for an ends_with test. A lone "*" remains a glob.
        pat.plain = Pattern::Plain::Suffix;
        only.erase(0, 1);
      }
    }
    f.patterns_.push_back(std::move(pat));
  }
  return f;
}

namespace {

std::string_view base_name(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace

bool IgnoreFile::match_components(const Pattern& p, const std::vector<std::string_view>& t) {
  // Segment-wise, "**" standing for any number of whole components (one at
  // least when it ends the pattern), with one remembered "**".
  const auto& s = p.segments;
  size_t si = 0, ti = 0;
  size_t star_s = std::string::npos, star_t = 0;
  while (ti < t.size()) {
    if (si < s.size() && s[si] == "**") {
      if (si + 1 == s.size()) return true;  // everything below
      star_s = si++;
      star_t = ti;
      continue;
    }
    if (si < s.size() && glob_match(s[si], t[ti])) {
      ++si;
      ++ti;
      continue;
    }
    if (star_s != std::string::npos) {
      si = star_s + 1;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  while (si < s.size() && s[si] == "**" && si + 1 < s.size()) ++si;
  return si == s.size();
}

std::optional<bool> IgnoreFile::decide(std::string_view rel_path, bool is_dir) const {
  // The path is taken apart once for all the lines.
  const std::string_view base = base_name(rel_path);
  std::vector<std::string_view> parts;
  // The first hit from the end settles it, so a later "!keep.o" overrides an earlier "*.o".
  for (size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& p = patterns_[i];
    if (p.dir_only && !is_dir) continue;
    bool hit = false;
    if (p.plain == Pattern::Plain::Exact) {
      hit = base == p.segments[0];
    } else if (p.plain == Pattern::Plain::Suffix) {
      hit = base.ends_with(p.segments[0]);  // "*" takes anything but "/", and base has none
    } else if (!p.anchored) {
      hit = glob_match(p.segments[0], base);
    } else {
      if (parts.empty()) parts = split(rel_path);
      hit = match_components(p, parts);
    }
    if (hit) return !p.negate;
  }
  // Distinct from false: the walker's ignored() goes on to the next ignore file only when there is
  // no decision.
  return std::nullopt;
}

}  // namespace trov::platform
