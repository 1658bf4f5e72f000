/*
 * Splits a pasted address into a server URL and a project name, and answers none for a plain name.
 * The text is normalised, then cut into scheme, host and path. A path holding "/projects/" is
 * tried first and settles the outcome; only without it is the path read as organisation and name.
 * Both branches check the name they cut out before returning it.
 */
#include "lib/project_address.h"

#include <fmt/format.h>

#include "core/names.h"
#include "lib/ctx.h"

namespace trov::checkout {

namespace {

constexpr std::string_view HINT = "copy the project's address from the web UI, e.g. https://trov.example.com/projects/<name>";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty, since an empty match never runs out.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

bool is_organisation_word(std::string_view w) {
  if (w.empty() || w.front() == '.' || w.back() == '.' || w.find('.') == std::string_view::npos) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_project_name(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return check_name("project", name).has_value();
  return is_organisation_word(name.substr(0, slash)) && check_name("project", name.substr(slash + 1)).has_value();
}

client::Result<std::optional<ProjectAddress>> parse_project_address(std::string_view text) {
  size_t slashes = 0;
  for (char c : text) slashes += c == '/';
  // Two slashes suffice without a scheme: "host/acme.com/app" is an address, while "acme.com/app"
  // has one slash and stays a name.
  if (text.find("://") == std::string_view::npos && slashes < 2) return std::nullopt;

  std::string url = ctx::normalize_server_url(text);
  std::string scheme = "https";
  std::string rest = url;
  if (size_t at = url.find("://"); at != std::string::npos) {
    scheme = url.substr(0, at);
    rest = url.substr(at + 3);
  }
  std::string host = rest, path;
  if (size_t at = rest.find('/'); at != std::string::npos) {
    host = rest.substr(0, at);
    path = "/" + rest.substr(at + 1);
  }
  if (size_t at = path.find_first_of("?#"); at != std::string::npos) path.resize(at);

  // Normalising dropped the final "/" of a path ending in "/projects/": its
  // segment is empty.
  if (path.ends_with("/projects") && path.find("/projects/") == std::string::npos) path += "/";
  if (size_t at = path.find("/projects/"); at != std::string::npos) {
    // An API address gives the same server as the web one: the base "/trov/api/v1" loses its last
    // 7 characters and becomes "/trov".
    std::string base = path.substr(0, at);
    while (base.ends_with("/api/v1")) base.resize(base.size() - 7);
    std::string segment = path.substr(at + 10);
    // Cut at "/" before decoding "%2F": "acme.com%2Fapp/files" becomes "acme.com%2Fapp", then
    // "acme.com/app". Decoded first, it would be cut to "acme.com".
    if (size_t end = segment.find('/'); end != std::string::npos) segment.resize(end);
    replace_all(segment, "%2F", "/");
    replace_all(segment, "%2f", "/");
    if (!valid_project_name(segment))
      return std::unexpected(client::Error::user(fmt::format("{} does not name a project", text), std::string(HINT)));
    return ProjectAddress{scheme + "://" + host + base, segment};
  }

  auto not_url = [&] {
    return std::unexpected(client::Error::user(fmt::format("{} is not a project URL", text), std::string(HINT)));
  };
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  size_t first_end = p.find('/');
  if (first_end == std::string_view::npos) return not_url();
  std::string_view org = p.substr(0, first_end);
  std::string_view name = p.substr(first_end + 1);
  if (size_t end = name.find('/'); end != std::string_view::npos) name = name.substr(0, end);
  while (name.ends_with(".git")) name.remove_suffix(4);
  // The organisation needs a dot, so "/docs/intro" is refused while "/acme.com/app.git" gives
  // "acme.com/app".
  if (!is_organisation_word(org) || !check_name("project", name)) return not_url();
  return ProjectAddress{scheme + "://" + host, std::string(org) + "/" + std::string(name)};
}

}  // namespace trov::checkout
