/*
 * Turns a command's result or error into text and writes it to standard output or standard error.
 * For results, a filter wins over JSON and JSON over Markdown; a filter walks the value through
 * select, which yields pointers into it. Errors are first reduced to one record, from which both
 * the JSON and the Markdown form are built.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

namespace trov::cli::output {

namespace {

// Accepts decimal digits after an optional plus sign: "+3" and "03" both give 3, while "", "+" and
// "-1" give none.
std::optional<size_t> array_index(std::string_view seg) {
  std::string_view digits = seg;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = static_cast<size_t>(c - '0');
    // Tests before multiplying, so the check itself can't overflow. With a limit of 255, n = 25
    // could take the digit 5 (250 / 10 = 25) but not 6 (249 / 10 = 24).
    if (n > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The markdown without the white space that ends it.
std::string_view trimmed_markdown(const CommandOutput& out) {
  // The view points into `out.markdown` and must not outlive it.
  std::string_view md = out.markdown;
  while (!md.empty() && (md.back() == ' ' || md.back() == '\n' || md.back() == '\t' || md.back() == '\r'))
    md.remove_suffix(1);
  return md;
}

void write_all(std::FILE* f, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// Keeps the set of values reached so far and replaces it for each path segment. A segment that
// matches nothing leaves the set empty, and an empty path gives the value itself.
std::vector<const Json*> select(const Json& value, std::string_view path) {
  std::vector<const Json*> current{&value};
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    // Skipped, so "a..b" reads as "a.b". Below, a trailing "[]" is dropped: "files[]" means
    // "files".
    if (seg.empty()) continue;
    while (seg.size() >= 2 && seg.substr(seg.size() - 2) == "[]") seg.remove_suffix(2);
    std::vector<const Json*> next;
    for (const Json* v : current) {
      if (seg == "*") {
        if (v->is_array())
          for (const auto& e : *v->as_array()) next.push_back(&e);
        else if (v->is_object())
          for (const auto& [k, e] : sorted_members(*v)) next.push_back(e);
      } else if (v->is_object()) {
        if (const Json* m = v->find(seg)) next.push_back(m);
      } else if (v->is_array()) {
        const auto& a = *v->as_array();
        // A number picks one element, or nothing when out of range. Another name is looked up in
        // the elements, so on an array of objects "files.path" gives the same as "files.*.path".
        if (auto idx = array_index(seg)) {
          if (*idx < a.size()) next.push_back(&a[*idx]);
        } else {
          for (const auto& e : a)
            if (const Json* m = e.find(seg)) next.push_back(m);
        }
      }
    }
    current = std::move(next);
  }
  return current;
}

std::string render_value(const CommandOutput& out, bool json, const std::optional<std::string>& filter) {
  if (out.printed) return {};
  if ((json || filter) && out.complete_value) {
    // `out` is const, so a copy is completed. Its own complete_value is empty, which keeps the
    // recursive call from coming back here.
    CommandOutput whole{out.markdown, out.value, false, {}};
    out.complete_value(whole.value);
    return render_value(whole, json, filter);
  }
  if (filter) {
    std::string text;
    for (const Json* v : select(out.value, *filter)) {
      // Strings go out bare, without JSON quotes, and other values as compact JSON, so each match
      // ends with one line break.
      text += v->is_string() ? *v->as_string() : json_compact(*v);
      text += '\n';
    }
    return text;
  }
  if (json) return json_pretty(out.value) + "\n";
  const std::string_view md = trimmed_markdown(out);
  if (md.empty()) return {};
  std::string text;
  text.reserve(md.size() + 1);
  return text.append(md).append("\n");
}

void print_value(const CommandOutput& out, bool json, const std::optional<std::string>& filter) {
  // Markdown is written as it stands (the output of a large record is
  // megabytes long).
  if (!out.printed && !json && !filter) {
    // Must produce the same bytes as render_value does for Markdown: trailing white space cut, one
    // line break added, nothing at all for blank text.
    const std::string_view md = trimmed_markdown(out);
    if (!md.empty()) {
      std::fwrite(md.data(), 1, md.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return;
  }
  write_all(stdout, render_value(out, json, filter));
}

std::string next_steps(const std::vector<std::string>& steps) {
  if (steps.empty()) return {};
  std::string out = "\n**Next:**\n";
  for (const auto& s : steps) out += fmt::format("- {}\n", s);
  return out;
}

namespace {

struct Printed {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<Json> detail;
};

Printed printed_record(const CommandError& error) {
  if (const UserError* u = find_user_error(error)) return {u->code, u->message, u->hint, u->detail};
  // An error that is not a UserError gets the general code "error" and has only its display text
  // to offer.
  return {"error", error.display(), std::nullopt, std::nullopt};
}

}  // namespace

Json error_json(const CommandError& error) {
  Printed p = printed_record(error);
  Json o = Json::object();
  o.set("error", p.code);
  o.set("message", p.message);
  // A missing hint or detail is written as null, so the object has the same four members for any
  // error.
  o.set("hint", p.hint ? Json(*p.hint) : Json());
  o.set("detail", p.detail ? *p.detail : Json());
  return o;
}

std::string render_error(const CommandError& error, bool json) {
  if (json) return json_pretty(error_json(error)) + "\n";
  Printed p = printed_record(error);
  std::string out = fmt::format("**Error:** {}\n", p.message);
  // Only an array detail shows up in Markdown: {"path": "a.txt", "reason": "locked"} becomes "-
  // `a.txt`: locked". Entries that are neither strings nor objects with a path are left out.
  if (p.detail && p.detail->is_array()) {
    for (const Json& e : *p.detail->as_array()) {
      if (e.is_string()) {
        out += fmt::format("- {}\n", *e.as_string());
      } else if (e.is_object() && e.find("path")) {
        const Json* path = e.find("path");
        const Json* reason = e.find("reason");
        out += fmt::format("- `{}`: {}\n", path->is_string() ? *path->as_string() : std::string(),
                           reason && reason->is_string() ? *reason->as_string() : std::string());
      }
    }
  }
  if (p.hint) out += fmt::format("\n**Next:** {}\n", *p.hint);
  return out;
}

void print_error(const CommandError& error, bool json) { write_all(stderr, render_error(error, json)); }

}  // namespace trov::cli::output
